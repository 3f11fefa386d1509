#pragma once

#include "ipv4.h"

#include <QList>
#include <QString>

namespace qelmor {

// The fixed address plan of the field network.
inline constexpr int kFirstClientNumber = 200;
inline constexpr int kLastClientNumber = 254;

bool isClientNumber(int n);
// 172.16.0.N for a client number, 0 otherwise.
quint32 radioAddressFor(int n);
Ipv4Prefix radioSubnet();  // 172.16.0.0/24
Ipv4Prefix tunnelSubnet(); // 10.0.0.0/24
// 192.168.0.0/16, 172.16.0.0/16, 10.0.0.0/24, in this order.
const QList<Ipv4Prefix>& acceptedSupernets();
bool isAcceptedPrefix(const Ipv4Prefix& p);
// N for a tunnel address 10.0.0.N with N a client number, else 0.
int clientNumberFromWgAddress(const QString& text);

} // namespace qelmor
