#pragma once

#include "ipv4.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace qelmor::babel {

struct Hello {
    quint16 seqno = 0;
    quint16 interval = 0; // centiseconds, 0 = none announced
    bool unicast = false;
};

struct Ihu {
    quint8 ae = 0;
    quint16 rxcost = 0;
    quint16 interval = 0; // centiseconds
    QHostAddress address; // null for encoding 0
};

struct Update {
    quint8 ae = 0;
    bool ipv4 = false;
    bool wildcard = false;
    Ipv4Prefix prefix;    // invalid unless ipv4
    quint16 interval = 0; // centiseconds
    quint16 seqno = 0;
    quint16 metric = 0;  // 0xFFFF = retraction
    QByteArray routerId; // 8 bytes, or empty when none was in force
    quint32 nextHop = 0; // host order, 0 = none
};

struct Packet {
    QList<Hello> hellos;
    QList<Ihu> ihus;
    QList<Update> updates;
    int ignored = 0;
};

// Decodes one UDP payload; keeps no state between packets.
bool parsePacket(const QByteArray& data, Packet* out, QString* error);

} // namespace qelmor::babel

Q_DECLARE_METATYPE(qelmor::babel::Packet)
