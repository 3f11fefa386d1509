#pragma once

#include "packet.h"

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

namespace qelmor {

class NetPlatform;

namespace babel {

class DatagramSource;

// Receives babel traffic on the interfaces it is given and decodes it; never sends.
class Listener : public QObject {
    Q_OBJECT
public:
    Listener(NetPlatform* platform, QObject* parent);
    ~Listener() override;

    bool open(QString* error);
    void close();
    // Only while open; the interfaces kept are those the source really listens on.
    void setInterfaces(const QSet<int>& ifindexes);

signals:
    void packetReceived(int ifindex, QHostAddress from, qelmor::babel::Packet packet);
    void malformedPacket(int ifindex, QHostAddress from, QString error);

private:
    void onDatagram(int ifindex, const QHostAddress& from, const QByteArray& payload);

    DatagramSource* source = nullptr;
    bool opened = false;
    QSet<int> active;
};

} // namespace babel
} // namespace qelmor
