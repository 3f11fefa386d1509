/*
 * Supplies the fallback behaviour of the platform interface for systems that do not override it,
 * plus two checks on interface names. The change queries answer true so that the caller keeps
 * reading the real state, optional features report that they did nothing, and the factories return
 * the portable UDP and TCP implementations.
 */
#include "platform.h"

#include "lanprobe.h"
#include "packet_source.h"

namespace qelmor {

NetPlatform::~NetPlatform() = default;

QStringList NetPlatform::addRoutes(const QList<Route>& routes) {
    QStringList errors;
    errors.reserve(routes.size());
    for (const Route& r : routes) {
        QString error;
        // An empty text means the route was added, so a failure that left no text gets one here.
        if (!addRoute(r, &error) && error.isEmpty())
            error = QStringLiteral("failed");
        errors.append(error);
    }
    return errors;
}

void NetPlatform::beginTick() {}

bool NetPlatform::ownedRoutesChanged() {
    return true;
}

bool NetPlatform::tunnelLinkChanged() {
    return true;
}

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

QString NetPlatform::preparedNicName(int) const {
    return {};
}

bool NetPlatform::restoreNicByName(const QString&) {
    return false;
}

bool isInterfaceName(const QString& name) {
    // The limit counts UTF-8 bytes, not characters: eight two-byte letters make 16 and are
    // refused.
    const QByteArray bytes = name.toUtf8();
    if (bytes.isEmpty() || bytes.size() > 15 || bytes == "." || bytes == "..")
        return false;
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the space test
        // below.
        const auto u = static_cast<unsigned char>(c);
        // The kernel's own rule (dev_valid_name), plus control characters.
        if (c == '/' || c == ':' || u <= ' ' || u == 0x7f)
            return false;
    }
    return true;
}

bool isSysctlAlias(const QString& name) {
    return name == QLatin1String("all") || name == QLatin1String("default");
}

} // namespace qelmor
