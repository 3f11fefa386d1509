/*
 * Hands babel datagrams from the platform's source to the parser and emits each as a packet or as
 * malformed, dropping those from interfaces outside the active set, which stays empty until open()
 * and then setInterfaces() succeed.
 */
#include "listener.h"

#include "packet_source.h"
#include "platform.h"

namespace qelmor::babel {

Listener::Listener(NetPlatform* platform, QObject* parent)
    : QObject(parent)
    , source(platform->createBabelSource(this)) {
    connect(source, &DatagramSource::datagram, this, &Listener::onDatagram);
}

Listener::~Listener() {
    close();
}

bool Listener::open(QString* error) {
    if (opened)
        return true;
    opened = source->open(error);
    return opened;
}

void Listener::close() {
    if (!opened)
        return;
    // Emptied first, so that a datagram delivered while the source closes is dropped.
    active.clear();
    source->close();
    opened = false;
}

void Listener::setInterfaces(const QSet<int>& ifindexes) {
    // Asked every tick; what it already listens on, the source would only confirm.
    if (!opened || ifindexes == active)
        return;
    // The source may take fewer than asked; the sets then differ, and the next call tries again.
    active = source->setInterfaces(ifindexes);
}

void Listener::onDatagram(int ifindex, const QHostAddress& from, const QByteArray& payload) {
    if (!active.contains(ifindex))
        return;
    Packet packet;
    QString error;
    if (parsePacket(payload, &packet, &error))
        emit packetReceived(ifindex, from, packet);
    else
        emit malformedPacket(ifindex, from, error);
}

} // namespace qelmor::babel
