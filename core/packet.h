#pragma once

#include "ipv4.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace qelmor {
namespace babel {

struct Hello {
    quint16 seqno = 0;
    quint16 interval = 0; // centiseconds; 0 = none announced
    bool unicast = false;
};

struct Ihu {
    quint8 ae = 0;
    quint16 rxcost = 0;
    quint16 interval = 0; // centiseconds
    QHostAddress address; // null for the wildcard encoding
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
    quint32 nextHop = 0; // host order; 0 = none announced
};

// One decoded babel packet with the per-packet parser state already resolved into each Update.
struct Packet {
    QList<Hello> hellos;
    QList<Ihu> ihus;
    QList<Update> updates; // wildcard and IPv4 Updates only
    int ignored = 0;       // TLVs and Updates skipped
};

// Decodes one UDP payload. Reads only inside data, whatever it holds; on false *error carries
// the reason and *out what was decoded before the fault.
bool parsePacket(const QByteArray& data, Packet* out, QString* error);

} // namespace babel
} // namespace qelmor

Q_DECLARE_METATYPE(qelmor::babel::Packet)
