#pragma once

#include <QHashFunctions>
#include <QString>
#include <QtGlobal>

namespace qelmor {

// Dotted text of an address in host order (first octet most significant).
QString ipv4ToString(quint32 a);

// Strict dotted-quad parser: four parts of one to three digits, each below 256.
bool parseIpv4(const QString& text, quint32* out);

struct Ipv4Prefix {
    quint32 addr = 0;
    int len = -1;

    Ipv4Prefix() = default;
    // Masks the host bits; an out-of-range length gives the invalid prefix.
    Ipv4Prefix(quint32 address, int length);

    bool isValid() const { return static_cast<unsigned>(len) <= 32; }
    QString toString() const;
    static Ipv4Prefix parse(const QString& text);

    // Network mask of the length, 0 for the invalid prefix.
    quint32 mask() const;
    bool contains(quint32 address) const;

    bool operator==(const Ipv4Prefix& o) const { return addr == o.addr && len == o.len; }
    bool operator!=(const Ipv4Prefix& o) const { return !(*this == o); }
};

inline size_t qHash(const Ipv4Prefix& p, size_t seed = 0) noexcept {
    return ::qHash((static_cast<quint64>(p.addr) << 8) | static_cast<quint64>(p.len & 0xFF), seed);
}

} // namespace qelmor
