#pragma once

#include "NetworkMapLook.h"
#include "NetworkMapScene.h"
#include "NetworkMapTexts.h"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QHash>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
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
    void paint(QPainter& p, const QSize& size, NetworkMapState& m, qint64 t);
    // The per-frame geometry alone (what paint does before it draws).
    void layoutFrame(const QSize& size, NetworkMapState& m);
    QPointF computeTransform(NetworkMapState& m) const;
    netmap::Hit hitTest(const NetworkMapState& m, const QPointF& widgetPoint) const;
    void invalidate();

    static double radioWidth(int cost);
    static QColor radioLinkColor(double rtt, int cost);

    const NetworkMapLook& look() const { return nodeLook; }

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
    struct TextShape {
        QPainterPath path; // at the origin of its base line
        double advance = 0;
    };

    void measureLegend(const QSize& size, const NetworkMapState& m);
    void drawLegend(QPainter& p, const NetworkMapState& m);
    void drawResetButton(QPainter& p, const QSize& size, NetworkMapState& m);
    void drawCard(QPainter& p, const QSize& size, NetworkMapState& m);
    void drawBadge(QPainter& p, const NetworkMapState& m);
    const TextShape& linkText(const QString& text);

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
};
