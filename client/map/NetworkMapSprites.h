#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>

#include <vector>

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

// A sprite where a frame lays it, at opacity (0..255).
struct Placement {
    Sprite sprite;
    QPoint at;
    int opacity = 255;
};

// The region of the rectangles' union, clipped to bounds, in as few rectangles as its rows
// allow; built in one pass rather than one union at a time.
QRegion unionRegion(QList<QRect> rects, const QRect& bounds);

// A picture in memory of its own, laid on large pages where the system allows: the map reads
// its pictures a few pixels per row, and with small pages nearly every row is a page of its
// own to look up.
QImage largePageImage(const QSize& size, QImage::Format format);

// A disc of the premultiplied colour around a device point, antialiased at its edge; 'at'
// receives the sprite's top left corner.
Sprite disc(const QPointF& centre, double radius, quint32 colour, QPoint& at);

// A bit for each pixel of a picture, all clear at first.
struct Bits {
    QList<quint64> words;
    int perRow = 0; // words

    Bits() = default;
    explicit Bits(const QSize& size);
};

// Which pixels of a picture are not clear, and which of those are opaque, a bit each: a
// fraction of the picture's bytes, so that asking costs no trip to memory.
struct Mask {
    QList<quint64> words;  // not clear
    QList<quint64> opaque; // asked only where words says a pixel shows
    int perRow = 0;        // words

    Mask() = default;
    explicit Mask(const QSize& size); // all clear
    // Takes within rect (inside the mask) which pixels of image are not clear, and which are
    // opaque.
    void take(const QImage& image, const QRect& rect);
};

// A frame is the still picture (the lower layer with the upper one over it) with the moving
// parts laid between the two layers. dst holds the frame at 'offset' (dst may be larger, as a
// window's backing store is) and is written where its pixels lie, not detached: a picture that
// shares them sees the change. below and above are the frame's size.
//
// Copies the rows of area (pixels of src, which is the frame's size) into dst at offset.
void copyRows(QImage& dst, const QPoint& offset, const QImage& src, const QRegion& area);
// Lays the parts in order over dst, clipped to it.
void layOver(QImage& dst, const QList<Placement>& parts);

// What laying parts works in, of the frame's size; its masks are clear between frames.
struct Scratch {
    QImage mid;
    Bits seen;
    Bits again;
    struct Beneath {
        int y, x;
        quint32 colour;
    };
    std::vector<Beneath> beneath; // kept for its room

    Scratch() = default;
    explicit Scratch(const QSize& size);
};

// Lays the parts in order over dst, which holds the still picture where they lie. Where the
// upper layer is clear (upperMask tells), each is laid over what dst holds; where it hides the
// pixel, dst holds it already; where it shows something through, the pixel is built anew from
// the lower layer and the parts, and the upper layer laid over that.
void layUnder(QImage& dst, const QPoint& offset, const QList<Placement>& parts, const QImage& below,
              const QImage& above, const Mask& upperMask, Scratch& scratch);
// Clears the runs (absolute, inside img).
void clearRuns(QImage& img, const QList<Run>& runs);
// Appends the runs of a rectangle, clipped to bounds.
void appendRect(QList<Run>& runs, const QRect& rect, const QRect& bounds);
// Appends, row by row, the pixels within half of the segment from a to b, clipped to bounds.
void appendBand(QList<Run>& runs, const QPointF& a, const QPointF& b, double half,
                const QRect& bounds);

} // namespace netmap
