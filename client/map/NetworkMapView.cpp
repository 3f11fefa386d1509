/*
 * Shows the network map in a widget and lets the pointer select, drag, pan and zoom it. New inputs
 * are stored and lead to rebuild, which derives the scene, dates lost links and switched paths,
 * and asks for a repaint; out of sight this waits for catchUp. While animating says so, a timer
 * drives tick, which advances layout and fades and repaints just the moving parts when it can. All
 * of this works on one NetworkMapState shared with the painter and the texts. Each paint leaves
 * positions and rectangles there for the pointer handlers, so they go by the last frame.
 */
#include "NetworkMapView.h"

#include "NetworkMapLayout.h"
#include "Sight.h"

#include <QBackingStore>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QShowEvent>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

NetworkMapView::NetworkMapView(QWidget* parent)
    : QWidget(parent) {
    setMouseTracking(true);
    setAutoFillBackground(false);
    setCursor(Qt::OpenHandCursor);
    clock.start();
    timer = new QTimer(this);
    timer->setInterval(33);
    connect(timer, &QTimer::timeout, this, &NetworkMapView::tick);
    // Empty inputs give a first scene with positions, so painting and hit testing have something
    // to work on before any status arrives.
    m.scene = buildScene(QJsonObject(), QJsonObject(), 0, QString());
    syncPositions();
}

NetworkMapView::Scene NetworkMapView::buildScene(const QJsonObject& network,
                                                 const QJsonObject& status, int selfNumber,
                                                 const QString& selfName) {
    return netmap::buildScene(network, status, selfNumber, selfName);
}

QList<NetworkMapView::ActivePath> NetworkMapView::activePaths(const QJsonObject& status) {
    return netmap::activePaths(status);
}

bool NetworkMapView::isDisconnected(const QJsonObject& status) {
    return netmap::isDisconnected(status);
}

int NetworkMapView::clientFromWgAddress(const QString& text) {
    return netmap::clientFromWgAddress(text);
}

int NetworkMapView::routerFromRadioAddress(const QString& text) {
    return netmap::routerFromRadioAddress(text);
}

double NetworkMapView::radioWidth(int cost) {
    return NetworkMapPainter::radioWidth(cost);
}

QColor NetworkMapView::radioLinkColor(double rtt, int cost) {
    return NetworkMapPainter::radioLinkColor(rtt, cost);
}

QString NetworkMapView::topologyKey() const {
    return netmap::topologyKey(m.scene);
}

// Times already stored are not converted to the new clock, so it belongs before the first input.
void NetworkMapView::setClock(std::function<qint64()> nowFn) {
    clockFn = std::move(nowFn);
}

const NetworkMapState& NetworkMapView::internals() const {
    // A reader of the internals sees the scene of the latest inputs, as a shown map would.
    const_cast<NetworkMapView*>(this)->catchUp();
    return m;
}

qint64 NetworkMapView::now() const {
    return clockFn ? clockFn() : clock.elapsed();
}

int NetworkMapView::droppedClients() const {
    return m.scene.droppedClients;
}

int NetworkMapView::droppedLinks() const {
    return m.scene.droppedLinks;
}

QSize NetworkMapView::sizeHint() const {
    return QSize(340, 400);
}

QSize NetworkMapView::minimumSizeHint() const {
    return QSize(200, 160);
}

void NetworkMapView::setNetwork(const QJsonObject& network) {
    m.network = network;
    inputChanged();
}

void NetworkMapView::setSelf(int number, const QString& name) {
    // Every status names this computer again: only a change is worth a new scene.
    if (number == m.selfNumber && name == m.selfName)
        return;
    m.selfNumber = number;
    m.selfName = name;
    inputChanged();
}

void NetworkMapView::inputChanged() {
    // Out of sight the scene waits: it is built once, from the latest inputs, when shown.
    if (sight::outOfSight(this, windowInTray)) {
        // Only the first input of a gap sets the date. Later ones leave it, so catchUp can date
        // changes from the start of the gap.
        if (!behind)
            behindSince = now();
        behind = true;
        return;
    }
    rebuild();
}

// Compares the byte counters with those of the previous status. A rise marks traffic as flowing
// until rxUntil or txUntil, and animating keeps the timer going that long.
void NetworkMapView::setStatus(const QJsonObject& status) {
    const qint64 t = now();
    const QJsonObject wg = status.value(QLatin1String("wg")).toObject();
    const QJsonValue rxv = wg.value(QLatin1String("rx"));
    const QJsonValue txv = wg.value(QLatin1String("tx"));
    // -1 marks a counter that is absent or no number. The next real value then only sets a
    // baseline and does not pass for a rise.
    const double rx = rxv.isDouble() ? rxv.toDouble() : -1;
    const double tx = txv.isDouble() ? txv.toDouble() : -1;
    if (netmap::isDisconnected(status)) {
        // With the counters forgotten, the first status after a reconnect is a baseline and not a
        // burst of traffic.
        m.lastRx = m.lastTx = -1;
        m.rxUntil = m.txUntil = 0;
    } else {
        // The mark lasts one and a half times the gap between statuses, within 2 to 15 seconds, so
        // at a steady pace of up to ten seconds it holds until the next one. A gap of 1000 ms
        // gives 2000, 4000 gives 6000 and 20000 gives 15000.
        qint64 window = 2000;
        if (m.lastStatusAt >= 0)
            window =
                std::clamp<qint64>(qint64(std::floor((t - m.lastStatusAt) * 1.5)), 2000, 15000);
        if (m.lastRx >= 0 && rx > m.lastRx)
            m.rxUntil = t + window;
        if (m.lastTx >= 0 && tx > m.lastTx)
            m.txUntil = t + window;
        m.lastRx = rx;
        m.lastTx = tx;
    }
    // Set only after the window above is worked out, which needs the previous time.
    m.lastStatusAt = t;
    m.status = status;
    inputChanged();
}

void NetworkMapView::rebuild() {
    rebuild(now());
}

// t dates the losses and switches found here: the present for a map in sight, the start of the gap
// when catching up.
void NetworkMapView::rebuild(qint64 t) {
    // Cleared before the signals below, so a slot that reads internals() does not set off another
    // rebuild.
    behind = false;
    // The previous scene is copied because lost links are found by comparing the two.
    const Scene old = m.scene;
    m.scene = buildScene(m.network, m.status, m.selfNumber, m.selfName);
    if (m.scene.disconnected) {
        // A disconnected scene keeps no history. With pathKeys empty, the first paths after a
        // reconnect are not taken for switches.
        m.deadLinks.clear();
        m.switchMarks.clear();
        m.pathKeys.clear();
    } else {
        QSet<QString> keys;
        for (const Link& l : std::as_const(m.scene.links))
            keys.insert(l.key);
        if (!old.disconnected) {
            for (const Link& l : old.links) {
                // Links of other kinds are never marked as lost. Kind 2 counts only between two
                // scenes that are not degraded: a degraded one is described in the legend as
                // having no radio links, so they would all seem lost at once. A link already
                // marked keeps its first date.
                const bool lost =
                    l.kind == 3 || (l.kind == 2 && !old.degraded && !m.scene.degraded);
                // A link the bound left out is still there, only not drawn.
                if (lost && !keys.contains(l.key) && !m.scene.cutLinks.contains(l.key) &&
                    !m.deadLinks.contains(l.key))
                    m.deadLinks.insert(l.key, DeadLink{l, t});
            }
        }
        // A link that is back is no longer lost. erase returns the next entry, so only the other
        // branch steps on.
        for (auto it = m.deadLinks.begin(); it != m.deadLinks.end();) {
            if (keys.contains(it.key()))
                it = m.deadLinks.erase(it);
            else
                ++it;
        }
        QSet<int> boards;
        for (const ActivePath& p : std::as_const(m.scene.paths)) {
            // Names what the path runs over, such as radio|3 or vpn. A changed text for a known
            // board is a switch; a board seen for the first time has nothing to differ from and
            // gets no mark.
            const QString text = p.path == QLatin1String("radio")
                                     ? QStringLiteral("radio|%1").arg(p.viaRouter)
                                     : QStringLiteral("vpn");
            const auto it = m.pathKeys.constFind(p.board);
            if (it != m.pathKeys.constEnd() && *it != text)
                m.switchMarks.insert(p.board, t);
            m.pathKeys.insert(p.board, text);
            boards.insert(p.board);
        }
        // Boards without a path are forgotten, so one that returns starts afresh instead of
        // counting as switched.
        for (auto it = m.pathKeys.begin(); it != m.pathKeys.end();) {
            if (!boards.contains(it.key()))
                it = m.pathKeys.erase(it);
            else
                ++it;
        }
    }
    syncPositions();
    // The revision rises only with a new signature, so a status that leaves it alone does not make
    // the painter discard what it keeps.
    const quint64 signature = NetworkMapPainter::layerSignature(m.scene);
    if (signature != m.sceneSignature) {
        m.sceneSignature = signature;
        ++m.revision;
    }
    // The selection survives by id. Its details are sent again even when it stays the same, since
    // ages and metrics in them may have moved on.
    if (!m.selectedId.isEmpty()) {
        if (m.scene.indexOf(m.selectedId) < 0) {
            m.selectedId.clear();
            emit nodeSelected(QString());
        } else {
            emit nodeSelected(details(m.selectedId));
        }
    }
    // hoverLink is an index into the links and may lie past the end of the new list. Both hover
    // fields are then cleared until the pointer moves again.
    if ((!m.hoverNode.isEmpty() && m.scene.indexOf(m.hoverNode) < 0) ||
        m.hoverLink >= m.scene.links.size()) {
        m.hoverNode.clear();
        m.hoverLink = -1;
    }
    if (old.droppedClients != m.scene.droppedClients || old.droppedLinks != m.scene.droppedLinks)
        emit sceneLimited(m.scene.droppedClients, m.scene.droppedLinks);
    updateAnimation();
    // A status mostly changes no more than the card and the moving parts: the rest of the
    // widget stays as painted.
    update(painter.stillChanges(size(), devicePixelRatioF(), m));
}

// Keeps m.positions to just the nodes of the scene: new ones start where the scene puts them,
// known ones stay, vanished ones go. Only a changed topology key leads to a new layout, so an
// ordinary status moves nothing.
void NetworkMapView::syncPositions() {
    QSet<QString> ids;
    for (const Node& n : std::as_const(m.scene.nodes)) {
        ids.insert(n.id);
        if (!m.positions.contains(n.id))
            m.positions.insert(n.id, n.pos);
    }
    for (auto it = m.positions.begin(); it != m.positions.end();) {
        if (!ids.contains(it.key()))
            it = m.positions.erase(it);
        else
            ++it;
    }
    const QString key = topologyKey();
    if (key != m.layoutKey) {
        m.layoutKey = key;
        m.settleTicks = 0;
        // Once the user has dragged a node, the present places are the starting point of the
        // simulation. Otherwise every node goes back to the scene's position first, and the
        // earlier layout has no part in the result.
        if (!m.layoutEdited) {
            for (const Node& n : std::as_const(m.scene.nodes))
                m.positions.insert(n.id, n.pos);
        }
        painter.invalidate();
        simulate(200, 0.18, true, QString());
    }
}

// Every simulation run passes through here so that the revision rises with it; without that the
// painter could keep a drawing of old positions. The result is the movement that tick weighs to
// end the settling.
double NetworkMapView::simulate(int steps, double temperature, bool anneal, const QString& pinned) {
    ++m.revision;
    return NetworkMapLayout::simulate(m.scene, m.positions, steps, temperature, anneal, pinned);
}

double NetworkMapView::focusTarget() const {
    return focus().active ? 1 : 0;
}

void NetworkMapView::tick() {
    const qint64 t = now();
    // Noted before anything changes: the comparison further down decides between a full repaint
    // and one of the moving parts.
    const quint64 revision = m.revision;
    const double fade = m.focusFade;
    if (m.settleTicks > 0) {
        const double move = simulate(8, 0.035, false, QString());
        --m.settleTicks;
        // move is in layout units, and scale and zoom turn it into pixels. At scale 100 and zoom 1
        // the settling ends early once move is 0.002 or less.
        if (m.settleTicks == 0 || move * m.view.scale * m.view.zoom <= 0.2)
            m.settleTicks = 0;
    }
    // The fade goes in steps of 0.165 and stops at the target, so the way from 0 to 1 takes seven
    // ticks, a little under a quarter of a second.
    const double target = focusTarget();
    if (m.focusFade < target)
        m.focusFade = std::min(target, m.focusFade + 0.165);
    else if (m.focusFade > target)
        m.focusFade = std::max(target, m.focusFade - 0.165);
    const qsizetype dead = m.deadLinks.size();
    // Lost links stay for 60 seconds and switch marks for 2. catchUp uses the same spans, so they
    // have to change together.
    for (auto it = m.deadLinks.begin(); it != m.deadLinks.end();) {
        if (t - it->since > 60000)
            it = m.deadLinks.erase(it);
        else
            ++it;
    }
    for (auto it = m.switchMarks.begin(); it != m.switchMarks.end();) {
        if (t - *it > 2000)
            it = m.switchMarks.erase(it);
        else
            ++it;
    }
    // Only the moving parts need a repaint while the layout, the focus and the view stay.
    if (m.revision != revision || m.focusFade != fade || m.deadLinks.size() != dead ||
        m.screenPos.isEmpty())
        update();
    else
        updateLive(painter.liveRegion(m, t), t);
    // Asked last, when the fades and the expired marks are up to date, so the timer stops right
    // after the final frame.
    if (!animating())
        timer->stop();
}

bool NetworkMapView::animating() const {
    if (!isVisible())
        return false;
    // Settling and the focus fade need ticks in a disconnected scene too, so they come before the
    // test for it.
    if (m.settleTicks > 0 || !m.deadLinks.isEmpty() || !m.switchMarks.isEmpty())
        return true;
    if (std::abs(m.focusFade - focusTarget()) > 0.001)
        return true;
    const Scene& s = m.scene;
    if (s.disconnected)
        return false;
    const qint64 t = now();
    if (t < m.rxUntil || t < m.txUntil)
        return true;
    // A path link, a kind 1 node in state 0 or an online kind 2 node keeps the timer running for
    // as long as the map is visible and connected.
    for (const Link& l : s.links) {
        if (l.kind == 4 || l.kind == 5)
            return true;
    }
    for (const Node& n : s.nodes) {
        if ((n.kind == 1 && n.state == 0) || (n.kind == 2 && n.online))
            return true;
        if (n.kind == 0 && n.state == 0 && n.id == m.selectedId)
            return true;
    }
    return false;
}

// To be called after a change of anything animating looks at. A running timer is left alone, since
// start would begin its interval again.
void NetworkMapView::updateAnimation() {
    if (animating()) {
        if (!timer->isActive())
            timer->start();
    } else if (timer->isActive()) {
        timer->stop();
    }
}

QPointF NetworkMapView::toScreen(const QPointF& canvas) const {
    return m.view.toScreen(canvas);
}

QPointF NetworkMapView::toCanvas(const QPointF& widget) const {
    return m.view.toCanvas(widget);
}

QPointF NetworkMapView::computeTransform() {
    return painter.computeTransform(m);
}

NetworkMapView::Hit NetworkMapView::hitTest(const QPointF& widgetPoint) const {
    return painter.hitTest(m, widgetPoint);
}

// Worked out from selection and hover on each call. Only the fade towards it is stored.
NetworkMapView::Focus NetworkMapView::focus() const {
    return netmap::focusOf(m.scene, m.selectedId, m.hoverNode, m.hoverLink);
}

QString NetworkMapView::details(const QString& id) const {
    return NetworkMapTexts::details(m, id);
}

QString NetworkMapView::nodeDetails(const Node& node) const {
    return NetworkMapTexts::nodeDetails(m, node);
}

QString NetworkMapView::linkDetails(const Link& link) const {
    return NetworkMapTexts::linkDetails(m, link);
}

void NetworkMapView::setLegendVisible(bool visible) {
    if (visible == m.legendVisible)
        return;
    m.legendVisible = visible;
    update();
}

bool NetworkMapView::isLegendVisible() const {
    return m.legendVisible;
}

// The order is a ranking: panning, then the reset button, then the node. vps gets the pointing
// hand since it can be selected but not dragged, see mousePressEvent.
void NetworkMapView::applyCursor() {
    if (m.panning) {
        setCursor(Qt::ClosedHandCursor);
    } else if (m.resetHover) {
        setCursor(Qt::PointingHandCursor);
    } else if (m.hoverNode == QLatin1String("vps")) {
        setCursor(Qt::PointingHandCursor);
    } else if (!m.hoverNode.isEmpty()) {
        setCursor(Qt::SizeAllCursor);
    } else {
        setCursor(Qt::OpenHandCursor);
    }
}

// Acts only when the target changes, so a resting pointer does not bring the tool tip up again
// with every move.
void NetworkMapView::setHover(const Hit& hit, const QPoint& globalPos) {
    if (hit.node == m.hoverNode && hit.link == m.hoverLink)
        return;
    m.hoverNode = hit.node;
    m.hoverLink = hit.link;
    QString text;
    if (!hit.node.isEmpty())
        text = details(hit.node);
    else if (hit.link >= 0 && hit.link < m.scene.links.size())
        text = linkDetails(m.scene.links.at(hit.link));
    // Names come from the hub: shown escaped, never as markup.
    if (!text.isEmpty())
        QToolTip::showText(globalPos, NetworkMapTexts::toolTip(text), this);
    else
        QToolTip::hideText();
    applyCursor();
    updateAnimation();
    update();
}

// An empty id means no selection and is announced as an empty text. Selecting the same node again
// emits nothing.
void NetworkMapView::setSelected(const QString& id) {
    if (id == m.selectedId)
        return;
    m.selectedId = id;
    emit nodeSelected(id.isEmpty() ? QString() : details(id));
    updateAnimation();
    update();
}

// An id the scene does not have clears the selection.
void NetworkMapView::selectNode(const QString& id) {
    setSelected(m.scene.indexOf(id) >= 0 ? id : QString());
}

void NetworkMapView::fitToView() {
    m.view.fitToView();
    update();
}

void NetworkMapView::resetView() {
    fitToView();
    // With positions and key cleared, syncPositions takes the topology for new. layoutEdited has
    // to be off by then, so that the layout starts from the scene's own positions.
    m.positions.clear();
    m.layoutKey.clear();
    m.layoutEdited = false;
    m.settleTicks = 0;
    syncPositions();
    ++m.revision;
    update();
}

void NetworkMapView::updateLive(const QRegion& region, qint64 t) {
    // The region holds the moving parts as they stand at t: the paint shows them so. An empty
    // one brings no paint.
    if (region.isEmpty())
        return;
    liveAt = t;
    // The map paints every pixel of the moving parts, so while they stay clear of the
    // unpainted corners nothing beneath (parents, background) needs painting first.
    if (!region.intersects(NetworkMapPainter::cornerRegion(size())))
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    // Painted at once, from the animation's own timer: a frame needs no trip through the event
    // queue and the wake-up that brings.
    repaint(region);
}

void NetworkMapView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (testAttribute(Qt::WA_OpaquePaintEvent)) {
        // The attribute holds for a single paint, since later ones may need the background beneath
        // the corners again.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        const QRegion corners = event->region() & NetworkMapPainter::cornerRegion(size());
        if (!corners.isEmpty()) {
            // A full repaint came along with a partial one: the corners' background was not
            // drawn this time.
            for (const QRect& r : corners)
                p.fillRect(r, palette().brush(QPalette::Window));
            // The fill only bridges the time to this next paint, for which Qt draws what really
            // lies beneath, the attribute now being off.
            update(corners);
        }
    }
    // A grab or render of the widget paints elsewhere; the window keeps showing the last frame.
    QBackingStore* store = window()->backingStore();
    const bool onScreen =
        store && p.paintEngine() && p.paintEngine()->paintDevice() == store->paintDevice();
    // A paint of part of the widget draws only the moving parts, at the time their region was
    // asked for; any other part of the widget shows them as they were.
    qint64 t = now();
    const QRegion& region = event->region();
    // liveAt is -1 when no live frame is pending. The time of the last paint then keeps the
    // repainted part in step with the rest of the widget.
    if (region.rectCount() != 1 || !region.boundingRect().contains(rect()))
        t = liveAt >= 0 ? liveAt : m.paintedAt;
    // Only a paint that reaches the window uses up the pending time; a grab in between leaves it
    // in place.
    if (onScreen)
        liveAt = -1;
    painter.paint(p, size(), m, t, region, onScreen);
    if (const QRegion missed = painter.takeMissed(); !missed.isEmpty())
        update(missed);
}

void NetworkMapView::wheelEvent(QWheelEvent* event) {
    const double delta = event->angleDelta().y();
    if (delta == 0)
        return;
    if (m.view.wheel(event->position(), delta))
        update();
    // Accepted at the zoom limit as well, so a scrolling parent does not start to move when the
    // map can zoom no further.
    event->accept();
}

void NetworkMapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF pt = event->position();
    // The button and the card are asked before the map. A press on either leaves pressed unset, so
    // no drag, pan or click follows from it.
    if (!m.resetRect.isEmpty() && m.resetRect.contains(pt)) {
        resetView();
        return;
    }
    if (!m.cardRect.isEmpty() && m.cardRect.contains(pt))
        return;
    m.pressed = true;
    m.panning = false;
    m.pressPos = pt;
    // mouseMoveEvent adds the whole distance since the press to this pan, so no error builds up
    // from move to move.
    m.pressPan = m.view.pan;
    m.pressedNode = hitTest(pt).node;
    // vps cannot be dragged: with the node cleared, a drag from there pans the map. A plain click
    // still selects it, as the release does its own hit test.
    if (m.pressedNode == QLatin1String("vps"))
        m.pressedNode.clear();
}

void NetworkMapView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pt = event->position();
    const bool overReset = !m.resetRect.isEmpty() && m.resetRect.contains(pt);
    if (overReset != m.resetHover) {
        m.resetHover = overReset;
        // Leaving the button must give back the cursor of what lies beneath.
        applyCursor();
        update();
    }
    // Without a press the move only changes the hover, which is blank over the reset button so
    // that nothing beneath it is picked.
    if (!m.pressed) {
        setHover(overReset ? Hit() : hitTest(pt), event->globalPosition().toPoint());
        if (overReset)
            setCursor(Qt::PointingHandCursor);
        return;
    }
    const QPointF d = pt - m.pressPos;
    if (!m.dragging && !m.panning) {
        // Up to 4 pixels still counts as a click: 3 across and 2 down make about 3.6 and are
        // ignored, 4 and 3 make 5 and start a drag or a pan.
        if (std::hypot(d.x(), d.y()) <= 4)
            return;
        QToolTip::hideText();
        if (!m.pressedNode.isEmpty()) {
            m.dragging = true;
            // Settling left from an earlier drag runs without a pinned node and would work against
            // the pointer.
            m.settleTicks = 0;
        } else {
            m.panning = true;
            setCursor(Qt::ClosedHandCursor);
        }
    }
    if (m.dragging) {
        // The pointer goes back through pan and zoom to the canvas and from there to layout units.
        // A point beyond kMaxRadius is pulled in along its own direction.
        QPointF p = m.view.layoutOf(m.view.toCanvas(pt));
        const double len = std::hypot(p.x(), p.y());
        if (len > NetworkMapLayout::kMaxRadius)
            p *= NetworkMapLayout::kMaxRadius / len;
        m.positions.insert(m.pressedNode, p);
        ++m.revision;
        simulate(6, 0.08, false, m.pressedNode);
        // From here on a new topology starts from the present places, until resetView.
        m.layoutEdited = true;
        update();
    } else if (m.panning) {
        m.view.pan = m.pressPan + d;
        update();
    }
}

void NetworkMapView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m.pressed)
        return;
    m.pressed = false;
    if (m.dragging) {
        m.dragging = false;
        // Allows up to 45 ticks of settling, about one and a half seconds. updateAnimation has to
        // follow, as the timer may be idle.
        m.settleTicks = 45;
        updateAnimation();
    } else if (m.panning) {
        m.panning = false;
        setCursor(m.hoverNode.isEmpty() ? Qt::OpenHandCursor : Qt::SizeAllCursor);
    } else {
        // A press that became neither drag nor pan is a click. On the selected node or on empty
        // space it clears the selection.
        QString id = hitTest(event->position()).node;
        if (id == m.selectedId)
            id.clear();
        setSelected(id);
    }
}

void NetworkMapView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // A release still follows the double click. With pressed unset it is ignored and does not
    // count as one more click.
    m.pressed = false;
    m.dragging = false;
    m.panning = false;
    fitToView();
}

void NetworkMapView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m.resetHover = false;
    setHover(Hit(), QPoint());
    // Needed besides setHover, which returns early when only the reset button was under the
    // pointer.
    applyCursor();
}

void NetworkMapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Comes first because updateAnimation judges by the scene.
    catchUp();
    updateAnimation();
}

void NetworkMapView::catchUp() {
    if (behind) {
        // A link lost or a path switched while out of sight did so at the first input since
        // the last build or later: dated then, it fades no longer than in sight, and what has
        // faded by now is not shown at all.
        rebuild(behindSince);
        // A loss dated 300000 ms back goes at once, while one dated 20000 ms back shows for
        // another 40 seconds.
        const qint64 t = now();
        m.deadLinks.removeIf([t](const auto& it) { return t - it.value().since > 60000; });
        m.switchMarks.removeIf([t](const auto& it) { return t - it.value() > 2000; });
    }
}

void NetworkMapView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // No frames are made while hidden; showEvent starts the timer again if something moves.
    timer->stop();
}
