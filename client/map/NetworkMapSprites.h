#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>

// The map's moving parts are thin curves in large squares: a pulse ring, a dashed line, a dot.
// Kept as their runs of pixels only, they are laid on at the cost of the curve, not of the
// square. Every picture here is premultiplied ARGB32 (or RGB32) in device pixels.
namespace netmap {

// The pixels [x0, x1) of row y.
struct Run {
    int y = 0;
    int x0 = 0;
    int x1 = 0;
};

struct Sprite {
    QList<Run> runs;       // relative to the sprite's top left corner
    QList<quint32> pixels; // premultiplied ARGB, run after run

    bool isEmpty() const { return runs.isEmpty(); }
    qsizetype bytes() const {
        return runs.size() * qsizetype(sizeof(Run)) + pixels.size() * qsizetype(sizeof(quint32));
    }
    // The pixels of image on the runs given that are not clear, with origin as the sprite's
    // top left corner.
    static Sprite cut(const QImage& image, const QList<Run>& within, const QPoint& origin);
};

// A picture in memory of its own, laid on large pages where the system allows: the map reads
// its pictures a few pixels per row, and with small pages nearly every row is a page of its
// own to look up.
QImage largePageImage(const QSize& size, QImage::Format format);

// A disc of the premultiplied colour around a device point, antialiased at its edge; 'at'
// receives the sprite's top left corner.
Sprite disc(const QPointF& centre, double radius, quint32 colour, QPoint& at);
// Lays sprite over dst with its top left at 'at', at opacity (0..255), clipped to dst.
void layOver(QImage& dst, const Sprite& sprite, const QPoint& at, int opacity);
// Clears the runs (absolute, inside img).
void clearRuns(QImage& img, const QList<Run>& runs);
// Appends the runs of a rectangle, clipped to bounds.
void appendRect(QList<Run>& runs, const QRect& rect, const QRect& bounds);
// Appends, row by row, the pixels within half of the segment from a to b, clipped to bounds.
void appendBand(QList<Run>& runs, const QPointF& a, const QPointF& b, double half,
                const QRect& bounds);

} // namespace netmap
