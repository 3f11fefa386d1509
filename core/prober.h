#pragma once

#include <QObject>

namespace qelmor {

// Sends ICMP echo requests and reports the replies that match them; the engine decides the rest.
class Prober : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // dst and src in host order; failures are silent.
    virtual void send(quint32 dst, quint32 src, quint16 seq) = 0;

signals:
    void replied(quint16 seq, int rttMs);
};

// The ICMP prober of the tunnel interface (raw socket, else an unprivileged datagram socket).
Prober* createIcmpProber(QObject* parent);

} // namespace qelmor
