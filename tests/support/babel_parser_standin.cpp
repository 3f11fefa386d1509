// Test-only: stands in for the babel parser while it is not part of the core library, so
// that the tests link. It knows just the header faults that the listener tests use.
#include "core/packet.h"

namespace qelmor::babel {

bool parsePacket(const QByteArray& data, Packet* out, QString* error) {
    *out = Packet();
    QString fault;
    if (data.size() < 4)
        fault = QStringLiteral("short packet");
    else if (quint8(data[0]) != 42)
        fault = QStringLiteral("bad magic %1").arg(quint8(data[0]));
    if (error)
        *error = fault;
    return fault.isNull();
}

} // namespace qelmor::babel
