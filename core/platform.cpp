#include "platform.h"

#include "lanprobe.h"
#include "packet_source.h"

namespace qelmor {

NetPlatform::~NetPlatform() = default;

QString NetPlatform::foreignRouteTo(quint32) {
    return {};
}

bool NetPlatform::claimRadioNic(int) {
    return false;
}

void NetPlatform::releaseRadioNic(int) {}

babel::DatagramSource* NetPlatform::createBabelSource(QObject* parent) {
    return new babel::UdpDatagramSource(this, parent);
}

LanProbe* NetPlatform::createLanProbe(QObject* parent) {
    return new TcpLanProbe(parent);
}

} // namespace qelmor
