#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSet>

class QUdpSocket;

namespace qelmor {

class NetPlatform;

namespace babel {

inline constexpr quint16 kBabelPort = 6696;

// Where the babel listener gets the datagrams sent to the babel port; never sends anything.
class DatagramSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DatagramSource() override;

    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    // Listens on exactly these interfaces as far as possible; returns the ones listened on.
    virtual QSet<int> setInterfaces(const QSet<int>& ifindexes) = 0;

signals:
    void datagram(int ifindex, QHostAddress from, QByteArray payload);
};

// Portable source: UDP sockets on port 6696 with the groups joined through the platform.
class UdpDatagramSource : public DatagramSource {
    Q_OBJECT
public:
    UdpDatagramSource(NetPlatform* platform, QObject* parent);
    ~UdpDatagramSource() override;

    bool open(QString* error) override;
    void close() override;
    QSet<int> setInterfaces(const QSet<int>& ifindexes) override;

private:
    void drain(QUdpSocket* socket);

    NetPlatform* platform;
    QUdpSocket* socket4 = nullptr;
    QUdpSocket* socket6 = nullptr;
    QSet<int> joined;
};

} // namespace babel

// Linux source: packet sockets with kernel filters, groups joined at the link layer only.
babel::DatagramSource* createPacketBabelSource(QObject* parent);

} // namespace qelmor
