#include "lanprobe.h"

// Stand-in until the TCP probe lands: every question fails at once.
namespace qelmor {

bool LanProbe::parseReport(const QByteArray&, int, QString*) {
    return false;
}

void TcpLanProbe::probe(int ifindex, quint32, quint32, int routerNum) {
    emit result(ifindex, routerNum, false, QString());
}

} // namespace qelmor
