#pragma once

#include "NetworkMapLook.h"
#include "NetworkMapScene.h"
#include "NetworkMapTexts.h"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSize>

class QPainter;
struct NetworkMapState;

// Paints the whole map onto any painter (the widget, an image in a test or a benchmark) and
// answers what lies under a point. Fonts, text measures and text outlines are kept between
// paints; the widget calls invalidate() when its data changes.
class NetworkMapPainter {
    Q_DECLARE_TR_FUNCTIONS(NetworkMapView)

public:
    NetworkMapPainter();

    // One frame at clock time t. Refreshes the state's viewport, transform, screen positions and
    // radii, and the legend, reset-button and card rectangles.
    // Only the dirty region (widget pixels) needs to be right; empty means the whole widget.
    void paint(QPainter& p, const QSize& size, NetworkMapState& m, qint64 t,
               const QRegion& dirty = QRegion());
    // The per-frame geometry alone (what paint does before it draws).
    void layoutFrame(const QSize& size, NetworkMapState& m);
    QPointF computeTransform(NetworkMapState& m) const;
    // Where a frame at clock time next (or up to 40 ms later) differs from the last paint, in
    // widget pixels, as long as nothing but the moving parts changes.
    QRegion liveRegion(const NetworkMapState& m, qint64 next) const;
    netmap::Hit hitTest(const NetworkMapState& m, const QPointF& widgetPoint) const;
    void invalidate();

    // Changes whenever something the cached layers show changes.
    static quint64 layerSignature(const netmap::Scene& scene);
    // The widget's corners outside its rounded edge, which the map leaves unpainted.
    static QRegion cornerRegion(const QSize& size);
    static double radioWidth(int cost);
    static QColor radioLinkColor(double rtt, int cost);

    const NetworkMapLook& look() const { return nodeLook; }
    // How often the still layers were drawn; a running animation should not add to it.
    int layerRenders() const { return renders; }
    // Pulse rings drawn earlier are kept up to this many bytes; 0 strokes every ring anew.
    void setRingCacheLimit(qsizetype bytes);
    qsizetype ringCacheBytes() const { return ringBytes; }
    static constexpr qsizetype kRingCacheLimit = 6 << 20;
    // A pulse period is shown in this many steps, one per frame of the 33 ms timer.
    static constexpr int kPulseSteps = 76;
    static constexpr int kPulsePeriod = 2500; // ms

private:
    struct LegendLayout {
        int width = -1;
        bool compact = false;
        int standbyRouter = -1;
        bool degraded = false;
        QList<QList<QList<NetworkMapTexts::LegendItem>>> rows; // group -> row -> entries
        double height = 0;
        double widest = 0;
    };
    struct LayerKey {
        QSize size;
        qreal dpr = 0;
        quint64 revision = 0;
        double scale = 0;
        QPointF origin;
        double zoom = 0;
        QPointF pan;
        double focusFade = -1;
        QString selectedId;
        QString hoverNode;
        int hoverLink = -2;
        bool legendVisible = false;
        const void* scene = nullptr;
        qsizetype links = -1;
        bool operator==(const LayerKey& o) const {
            return size == o.size && dpr == o.dpr && revision == o.revision && scale == o.scale &&
                   origin == o.origin && zoom == o.zoom && pan == o.pan &&
                   focusFade == o.focusFade && selectedId == o.selectedId &&
                   hoverNode == o.hoverNode && hoverLink == o.hoverLink &&
                   legendVisible == o.legendVisible && scene == o.scene && links == o.links;
        }
    };
    struct TextShape {
        QPainterPath path; // at the origin of its base line
        double advance = 0;
    };

    static void restore(QImage& frame, const QImage& layer, const QList<QRect>& rects);
    static void blend(QPainter& p, const QImage& layer, const QList<QRect>& rects, qreal dpr,
                      bool userClip, const QPainterPath* corners, const QSize& size);
    static bool touchesCorner(const QRectF& r, const QSize& size, double c);
    void drawLive(QPainter& p, const NetworkMapState& m, qint64 t, const netmap::Focus& focus,
                  double dim, qreal dpr);
    static void applyView(QPainter& p, const NetworkMapState& m);
    void renderLayers(const QSize& size, qreal dpr, NetworkMapState& m, const netmap::Focus& focus,
                      double dim);
    void measureLegend(const QSize& size, const NetworkMapState& m);
    void drawLegend(QPainter& p, const NetworkMapState& m);
    void drawResetButton(QPainter& p, const QSize& size, NetworkMapState& m);
    void drawCard(QPainter& p, const QSize& size, NetworkMapState& m);
    void drawBadge(QPainter& p, const NetworkMapState& m);
    const TextShape& linkText(const QString& text);
    const QImage& linkSprite(const QString& text, const QColor& colour, double alpha, double scale);
    static constexpr double kSpriteMargin = 3;

    NetworkMapLook nodeLook;
    QFont legendFont;
    QFont linkFont;
    QFont resetFont;
    QFont badgeFont;
    QFont titleFont;
    QFont cardLabelFont;
    QFont cardValueFont;
    double linkAscent = 0;
    double linkHeight = 0;
    LegendLayout legend;
    QHash<QString, TextShape> textShapes;
    QHash<QString, QImage> linkSprites;
    LayerKey layerKey;
    int renders = 0;
    QImage below;
    QImage above;
    QImage frame; // the composed frame, reused between paints
    struct Ring {
        QImage image;   // the square around the ring only
        QPointF offset; // of its top left corner from the node, in canvas units
    };
    QHash<QPair<QPair<QRgb, qint64>, int>, Ring> ringCache; // (colour, radius, step)
    qreal ringScale = 0;
    double ringViewScale = 0;
    qsizetype ringBytes = 0;
    qsizetype ringLimit = kRingCacheLimit;
};
