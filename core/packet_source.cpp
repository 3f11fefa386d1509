#include "packet_source.h"

// Stand-in until the datagram sources land: both sources open nothing and hear nothing.
namespace qelmor {

namespace babel {

DatagramSource::~DatagramSource() = default;

UdpDatagramSource::UdpDatagramSource(NetPlatform* p, QObject* parent)
    : DatagramSource(parent)
    , platform(p) {}

UdpDatagramSource::~UdpDatagramSource() = default;

bool UdpDatagramSource::open(QString* error) {
    if (error)
        *error = QStringLiteral("not available");
    return false;
}

void UdpDatagramSource::close() {}

QSet<int> UdpDatagramSource::setInterfaces(const QSet<int>&) {
    return {};
}

void UdpDatagramSource::drain(QUdpSocket*) {}

} // namespace babel

babel::DatagramSource* createPacketBabelSource(QObject* parent) {
    return new babel::UdpDatagramSource(nullptr, parent);
}

} // namespace qelmor
