#pragma once

#include "NetworkMapPainter.h"
#include "NetworkMapScene.h"
#include "NetworkMapState.h"
#include "NetworkMapTexts.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QWidget>

#include <functional>

class QTimer;

// The interactive map of hub, routers and computers. It draws what the main window hands it:
// the network feed's object, the engine's status and this computer's number and name.
class NetworkMapView : public QWidget {
    Q_OBJECT

public:
    using Node = netmap::Node;
    using Link = netmap::Link;
    using ActivePath = netmap::ActivePath;
    using Scene = netmap::Scene;
    using DeadLink = netmap::DeadLink;
    using Hit = netmap::Hit;
    using Focus = netmap::Focus;
    using LegendItem = NetworkMapTexts::LegendItem;
    using CardRow = NetworkMapTexts::CardRow;

    explicit NetworkMapView(QWidget* parent = nullptr);

    static Scene buildScene(const QJsonObject& network, const QJsonObject& status, int selfNumber,
                            const QString& selfName);
    static QList<ActivePath> activePaths(const QJsonObject& status);
    static bool isDisconnected(const QJsonObject& status);
    static int clientFromWgAddress(const QString& text);
    static int routerFromRadioAddress(const QString& text);
    static double radioWidth(int cost);
    static QColor radioLinkColor(double rtt, int cost);

    QString topologyKey() const;
    void rebuild();
    void syncPositions();
    double simulate(int steps, double temperature, bool anneal, const QString& pinned);
    void tick();
    bool animating() const;
    void updateAnimation();

    QPointF toScreen(const QPointF& canvas) const;
    QPointF toCanvas(const QPointF& widget) const;
    QPointF computeTransform();
    Hit hitTest(const QPointF& widgetPoint) const;
    void setHover(const Hit& hit, const QPoint& globalPos);
    Focus focus() const;
    void setSelected(const QString& id);

    QString details(const QString& id) const;
    QString nodeDetails(const Node& node) const;
    QString linkDetails(const Link& link) const;
    void setLegendVisible(bool visible);
    bool isLegendVisible() const;

    // Entries of the last network object left out of the scene (thousands of computers or
    // links would stall the window); the Network tab can say so.
    int droppedClients() const;
    int droppedLinks() const;

    // The window lives on in the tray while hidden: inputs wait for the map to be shown.
    void setWindowInTray(bool inTray) { windowInTray = inTray; }
    // Inputs arrived while out of sight and the scene has not caught up with them yet.
    bool isBehind() const { return behind; }

    // Test seams: the time base of every animation, and a read-only view of the internals.
    void setClock(std::function<qint64()> now);
    const NetworkMapState& internals() const;
    const NetworkMapPainter& mapPainter() const { return painter; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    void setNetwork(const QJsonObject& network);
    void setStatus(const QJsonObject& status);
    void setSelf(int number, const QString& name);
    void fitToView();
    void resetView();
    void selectNode(const QString& id);

signals:
    void nodeSelected(const QString& text);
    // Emitted after a rebuild whenever the counts of left-out entries change.
    void sceneLimited(int droppedClients, int droppedLinks);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void inputChanged();
    void catchUp();
    void rebuild(qint64 changedAt);
    void updateLive(const QRegion& region, qint64 t);
    qint64 now() const;
    double focusTarget() const;
    void applyCursor();

    NetworkMapState m;
    NetworkMapPainter painter;
    QElapsedTimer clock;
    std::function<qint64()> clockFn;
    QTimer* timer = nullptr;
    bool windowInTray = false;
    bool behind = false;
    qint64 behindSince = 0; // clock time of the first input the scene has not caught up with
    qint64 liveAt = -1;     // clock time of the moving parts' region waiting to be painted
};
