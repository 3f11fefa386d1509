#pragma once

#include <QJsonObject>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QString>

// The value the network map lays out, paints and hit-tests, and the pure functions that make it.
namespace netmap {

// One scene takes at most this many computers and radio links between routers; a hub that lists
// thousands would otherwise stall the window in layout and painting. What is left out is counted.
constexpr int kMaxClients = 64;
constexpr int kMaxRadioLinks = 600;

struct Node {
    int kind = 0; // 0 hub, 1 router, 2 computer
    int state = 3;
    QString id;
    int num = 0;
    QString label;
    QString hostname;
    QString address;
    QString lanSubnet;
    QString role;
    bool online = false;
    bool radioOnly = false;
    bool hasRadio = false;
    bool isSelf = false;
    int babel = -1;
    double handshakeAgo = -1;
    int rxcost = -1;
    double lastHelloAgoMs = -1;
    QPointF pos;
};

struct Link {
    int kind = 0;
    QString a;
    QString b;
    QString key;
    int metric = -1;
    double rtt = -1;
    bool confirmed = true;
    bool stale = false;
    bool online = true;
    QList<int> boards;
};

struct ActivePath {
    int board = 0;
    QString prefix;
    QString path;
    QString via;
    int viaRouter = 0;
    int metric = -1;
};

struct Scene {
    QList<Node> nodes;
    QList<Link> links;
    QList<ActivePath> paths;
    bool disconnected = false;
    bool degraded = false;
    bool vpnUp = false;
    int standbyRouter = 0;
    QString standbyGateway;
    // Computers beyond kMaxClients, and router pairs whose radio link lies beyond kMaxRadioLinks.
    int droppedClients = 0;
    int droppedLinks = 0;
    // Keys of the radio links left out by the bound: still in the feed, so not lost.
    QSet<QString> cutLinks;

    int indexOf(const QString& id) const;
    const Node* node(const QString& id) const;
};

struct DeadLink {
    Link link;
    qint64 since = 0;
};

struct Hit {
    QString node;
    int link = -1;
    bool operator==(const Hit& o) const { return node == o.node && link == o.link; }
    bool operator!=(const Hit& o) const { return !(*this == o); }
};

struct Focus {
    bool active = false;
    QSet<QString> nodes;
    QSet<int> links;
};

Scene buildScene(const QJsonObject& network, const QJsonObject& status, int selfNumber,
                 const QString& selfName);
QList<ActivePath> activePaths(const QJsonObject& status);
bool isDisconnected(const QJsonObject& status);
int clientFromWgAddress(const QString& text);
int routerFromRadioAddress(const QString& text);
QString topologyKey(const Scene& scene);
// What is highlighted for a selected (else hovered) node id or a hovered link index.
Focus focusOf(const Scene& scene, const QString& selectedId, const QString& hoverNode,
              int hoverLink);

} // namespace netmap
