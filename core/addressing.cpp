/*
 * Converts between client numbers and their radio and tunnel addresses and tests prefixes against
 * the accepted nets, with 0 as the failure value, which no client number can be since they start
 * at 200.
 */
#include "addressing.h"

namespace qelmor {

namespace {
constexpr quint32 kRadioNet = 0xAC100000u;  // 172.16.0.0
constexpr quint32 kTunnelNet = 0x0A000000u; // 10.0.0.0
} // namespace

bool isClientNumber(int n) {
    return n >= kFirstClientNumber && n <= kLastClientNumber;
}

quint32 radioAddressFor(int n) {
    return isClientNumber(n) ? kRadioNet | quint32(n) : 0;
}

Ipv4Prefix radioSubnet() {
    return Ipv4Prefix(kRadioNet, 24);
}

Ipv4Prefix tunnelSubnet() {
    return Ipv4Prefix(kTunnelNet, 24);
}

const QList<Ipv4Prefix>& acceptedSupernets() {
    static const QList<Ipv4Prefix> nets{Ipv4Prefix(0xC0A80000u, 16), Ipv4Prefix(kRadioNet, 16),
                                        Ipv4Prefix(kTunnelNet, 24)};
    return nets;
}

bool isAcceptedPrefix(const Ipv4Prefix& p) {
    if (!p.isValid())
        return false;
    for (const Ipv4Prefix& net : acceptedSupernets()) {
        if (p.len >= net.len && (p.addr & net.mask()) == net.addr)
            return true;
    }
    return false;
}

int clientNumberFromWgAddress(const QString& text) {
    const Ipv4Prefix p = Ipv4Prefix::parse(text.section(QLatin1Char('/'), 0, 0));
    if (!p.isValid() || (p.addr & 0xFFFFFF00u) != kTunnelNet)
        return 0;
    const int n = int(p.addr & 0xFF);
    return isClientNumber(n) ? n : 0;
}

} // namespace qelmor
