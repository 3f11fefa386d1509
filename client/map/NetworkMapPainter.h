#pragma once

#include "NetworkMapLook.h"
#include "NetworkMapScene.h"
#include "NetworkMapSprites.h"
#include "NetworkMapTexts.h"

#include <QBitArray>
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

#include <functional>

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
    // Only the dirty region (widget pixels) needs to be right; empty means the whole widget. A
    // paint of less than the whole widget is taken to follow liveRegion() and stillChanges():
    // only the moving parts are drawn anew, and the overlays (card, reset button, badge) where
    // stillChanges() found them changed. A paint that does not go to the screen (a grab of the
    // widget) leaves alone what the next frame on screen builds on.
    void paint(QPainter& p, const QSize& size, NetworkMapState& m, qint64 t,
               const QRegion& dirty = QRegion(), bool onScreen = true);
    // The per-frame geometry alone (what paint does before it draws).
    void layoutFrame(const QSize& size, NetworkMapState& m);
    QPointF computeTransform(NetworkMapState& m) const;
    // Every widget pixel where a frame at clock time next differs from the last paint, as long
    // as nothing but the moving parts changes; the whole widget when the last paint showed
    // something else.
    QRegion liveRegion(const NetworkMapState& m, qint64 next) const;
    // What a change of the state leaves to paint beyond the moving parts, which the animation
    // paints: the whole widget while the layers are to be drawn anew, else where the overlays
    // (reset button, card, badge) were and will be if they change; nothing if they stay.
    // dpr is that of the paint to come.
    QRegion stillChanges(const QSize& size, qreal dpr, NetworkMapState& m);
    // Where the last paint changed the overlays outside its region, in widget pixels, for
    // another paint to show; cleared by the call.
    QRegion takeMissed();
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
    // How many frames were composed in the region asked for straight on the device.
    int framesInPlace() const { return framesLaidInPlace; }
    // Pulse rings drawn earlier are kept up to this many bytes; 0 strokes every ring anew.
    void setRingCacheLimit(qsizetype bytes);
    qsizetype ringCacheBytes() const { return ringBytes; }
    static constexpr qsizetype kRingCacheLimit = 6 << 20;
    // A pulse period is shown in this many steps, one per frame of the 33 ms timer.
    static constexpr int kPulseSteps = 76;
    static constexpr int kPulsePeriod = 2500; // ms
    // The dashes of an active path march one pattern (12 px) in kDashPeriod, in kDashSteps.
    static constexpr int kDashSteps = 32;
    static constexpr int kDashPeriod = 300; // ms
    // Dashed lines of the active paths are kept up to this many bytes.
    static constexpr qsizetype kDashCacheLimit = 8 << 20;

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
    struct LayoutKey {
        const NetworkMapState* state = nullptr;
        QSize size;
        quint64 revision = 0;
        const void* nodes = nullptr;
        qsizetype nodeCount = -1;
        bool legendVisible = false;
        int standbyRouter = -1;
        bool degraded = false;
        // What the layout wrote, as it left it.
        QRectF viewport;
        double scale = 0;
        QPointF origin;
        QRectF legendRect;
        qsizetype placed = -1;
        bool operator==(const LayoutKey& o) const {
            return state == o.state && size == o.size && revision == o.revision &&
                   nodes == o.nodes && nodeCount == o.nodeCount &&
                   legendVisible == o.legendVisible && standbyRouter == o.standbyRouter &&
                   degraded == o.degraded && viewport == o.viewport && scale == o.scale &&
                   origin == o.origin && legendRect == o.legendRect && placed == o.placed;
        }
    };
    struct TextShape {
        QPainterPath path; // at the origin of its base line
        double advance = 0;
    };

    static void blit(QPainter& p, const QImage& frame, const QRegion& region, bool userClip,
                     const QPainterPath& corners, const QSize& size);
    static bool touchesCorner(const QRectF& r, const QSize& size, double c);
    // Finds what moves, and where, once per drawing of the layers.
    void planLive(const NetworkMapState& m, const netmap::Focus& focus, double dim);
    // Places this frame's moving parts, drawing those not yet kept.
    void updateLive(const NetworkMapState& m, qint64 t, qreal dpr);
    // Device rectangles that hold every pixel the moving parts cover at clock time t.
    QList<QRect> coversAt(const NetworkMapState& m, qint64 t, qreal dpr) const;
    // Draws with Qt, in canvas units, and keeps what it drew on the runs given.
    netmap::Sprite drawSprite(const NetworkMapState& m, qreal dpr, const QList<netmap::Run>& within,
                              QPoint& at, const std::function<void(QPainter&)>& draw);
    LayerKey keyOf(const QSize& size, qreal dpr, const NetworkMapState& m) const;
    // What the overlays show; their colours follow the scene, which the layers' key holds.
    struct OverlayKey {
        QRectF reset;
        bool resetHover = false;
        QRectF card;
        QString title;
        QList<NetworkMapTexts::CardRow> rows;
        QRectF badge;
        bool operator==(const OverlayKey& o) const;
    };
    // Also sets the state's reset-button and card rectangles.
    OverlayKey overlayKeyOf(const QSize& size, NetworkMapState& m);
    // What of the upper layer an overlay's rectangle reaches, in widget pixels.
    static QRectF overlayReach(const QRectF& r);
    // Returns the device pixels of the upper layer it changed; records what they show.
    QRegion drawOverlays(const QSize& size, NetworkMapState& m, qreal dpr);
    // The still picture and the upper layer's mask, taken anew in area (device pixels).
    void takeStill(const QRegion& area, qreal dpr);
    // Lays the upper layer over dst (a frame's size) in area (device pixels).
    void layAbove(QImage& dst, const QRegion& area, qreal dpr) const;
    static void applyView(QPainter& p, const NetworkMapState& m);
    void renderLayers(const QSize& size, qreal dpr, NetworkMapState& m, const netmap::Focus& focus,
                      double dim);
    void measureLegend(const QSize& size, const NetworkMapState& m);
    void drawLegend(QPainter& p, const NetworkMapState& m);
    // Each sets its rectangle (the badge returns it) and, given a painter, draws.
    void drawResetButton(QPainter* p, const QSize& size, NetworkMapState& m);
    void drawCard(QPainter* p, const QSize& size, NetworkMapState& m);
    QRectF drawBadge(QPainter* p, const NetworkMapState& m);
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
    LayoutKey layoutKey;
    int renders = 0;
    int framesLaidInPlace = 0;
    QImage below;
    QImage above;
    struct Overlay {
        QRect box;      // device pixels
        QImage beneath; // what of the upper layer it covers
    };
    QList<Overlay> overlays;         // reset button, card and badge, drawn on the upper layer
    OverlayKey overlayKey;           // what they show
    bool overlaysStale = false;      // they show something else now
    QRegion missed;                  // takeMissed()
    QImage frame;                    // a frame composed for a device not written to in place
    QImage scratch;                  // clear; moving parts are drawn here with Qt and cut out
    QList<netmap::Placement> placed; // this frame's moving parts, in the order they are laid
    QRegion nodeArea;                // device pixels the nodes cover in the upper layer
    QRegion aboveArea;               // and with the overlays
    QImage still;                    // the lower layer with the upper one over it
    QRegion staleStill;              // where it does not show the layers yet
    netmap::Mask aboveMask;          // where the upper layer shows anything
    netmap::Scratch partsWork;       // what laying the moving parts works in
    // The picture p paints on when it can be written to directly in needed (device pixels of the
    // frame), which lies in it at offset; else none.
    static QImage* writableDevice(QPainter& p, qreal dpr, const QSize& pixels,
                                  const QRegion& needed, QPoint& offset);
    // The last liveRegion(): the paint at that time takes its work from it.
    mutable qint64 askedAt = -1;
    mutable QList<QRect> askedCovers;
    mutable QRegion askedRegion;
    mutable QRegion askedDevice; // in device pixels
    QList<QRect> paintedCovers;  // coversAt() of the last paint on screen
    struct Ring {
        netmap::Sprite sprite;
        QPointF offset; // of its top left corner from the node, in canvas units
    };
    QHash<QPair<QPair<QRgb, qint64>, int>, Ring> ringCache; // (colour, radius, step)
    qreal ringScale = 0;
    double ringViewScale = 0;
    qsizetype ringBytes = 0;
    qsizetype ringLimit = kRingCacheLimit;
    // One active path and its moving parts as they stand until the layers change; the
    // pictures are drawn when first shown.
    struct PathPlan {
        int link = -1;
        QPointF start, end, u, n;
        QColor colour;
        double base = 1;
        bool traffic = false;         // this computer's own path shows its traffic
        QList<netmap::Sprite> dashes; // by step
        QList<QPoint> dashAt;
        QBitArray made;
        netmap::Sprite arrow;
        QPoint arrowAt;
    };
    struct RingPlan {
        QPointF pos;
        double radius = 0;
        QColor colour;
        bool inFocus = true;
    };
    QList<PathPlan> pathPlan;
    QList<RingPlan> ringPlan;
    bool planFocused = false;
    double planDim = 1;
    qsizetype dashBytes = 0;
    struct DeadSprite {
        netmap::Sprite sprite; // at full opacity
        QPoint at;
    };
    QHash<QString, DeadSprite> deadSprites;
};
