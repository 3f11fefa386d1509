#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace qelmor {

// Asks a router on its LAN whether the LAN is really its own.
class LanProbe : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Addresses in host order; the answer comes later as exactly one result().
    virtual void probe(int ifindex, quint32 localAddr, quint32 gateway, int routerNum) = 0;

    static bool parseReport(const QByteArray& line, int routerNum, QString* hostname);

signals:
    void result(int ifindex, int routerNum, bool ok, const QString& hostname);
};

// The report exchange over TCP port 5959 of the gateway.
class TcpLanProbe : public LanProbe {
    Q_OBJECT
public:
    using LanProbe::LanProbe;
    void probe(int ifindex, quint32 localAddr, quint32 gateway, int routerNum) override;
};

} // namespace qelmor
