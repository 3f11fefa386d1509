#pragma once

// A fresh network namespace per test function that the test's main thread enters, so that the
// netlink sockets it opens see only what the test built there; `ip -n` is the oracle.

#include "support/testsupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTest>

#include <memory>
#include <net/if.h>

namespace nettest {

class Sandbox {
public:
    explicit Sandbox(const QString& tag)
        : ns(tag) {
        if (ns.isValid())
            enter = std::make_unique<testsupport::EnterNetns>(ns.name());
    }
    bool isValid() const { return ns.isValid() && enter && enter->isValid(); }
    const QString& name() const { return ns.name(); }

    // "link add a type veth peer name b" and the like, inside the namespace.
    bool ip(const QString& line, QString* why) const { return testsupport::runOk(argv(line), why); }
    testsupport::CommandResult ipRun(const QString& line) const {
        return testsupport::run(argv(line));
    }
    QJsonArray ipJson(const QString& line) const {
        return testsupport::ipJson(line.split(QLatin1Char(' '), Qt::SkipEmptyParts), ns.name())
            .array();
    }
    // The main thread is inside, so the name lookup is too.
    static int index(const QString& ifname) {
        return static_cast<int>(if_nametoindex(ifname.toLocal8Bit().constData()));
    }

private:
    QStringList argv(const QString& line) const {
        return QStringList{QStringLiteral("ip"), QStringLiteral("-n"), ns.name()} +
               line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

    testsupport::Netns ns;
    std::unique_ptr<testsupport::EnterNetns> enter;
};

// One route of `ip -N -j route show` in a compact form: "[type T ][via G ]dev D [tos X ]metric M
// proto P" (ip leaves out the boot protocol 3 and metric 0).
inline QString describeRoute(const QJsonObject& r) {
    QStringList parts;
    if (r.contains(QLatin1String("type")))
        parts << QStringLiteral("type ") + r.value(QLatin1String("type")).toString();
    if (r.contains(QLatin1String("gateway")))
        parts << QStringLiteral("via ") + r.value(QLatin1String("gateway")).toString();
    if (r.contains(QLatin1String("dev")))
        parts << QStringLiteral("dev ") + r.value(QLatin1String("dev")).toString();
    if (r.contains(QLatin1String("tos")))
        parts << QStringLiteral("tos ") + r.value(QLatin1String("tos")).toString();
    parts << QStringLiteral("metric %1").arg(r.value(QLatin1String("metric")).toInt());
    parts << QStringLiteral("proto ") +
                 r.value(QLatin1String("protocol")).toString(QStringLiteral("3"));
    return parts.join(QLatin1Char(' '));
}

// Every main-table route at one destination ("default" or "a.b.c.d/len"), described.
inline QStringList routesAt(const Sandbox& sb, const QString& dst) {
    QStringList out;
    const QJsonArray all = sb.ipJson(QStringLiteral("-N route show table main"));
    for (const QJsonValue& v : all) {
        const QJsonObject r = v.toObject();
        if (r.value(QLatin1String("dst")).toString() == dst)
            out << describeRoute(r);
    }
    return out;
}

} // namespace nettest

#define SANDBOX_IP(sb, line)                                                                       \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2((sb).ip(QStringLiteral(line), &why_), qPrintable(why_));                          \
    } while (0)

#define SANDBOX_IP_STR(sb, line)                                                                   \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2((sb).ip(line, &why_), qPrintable(why_));                                          \
    } while (0)

#define REQUIRE_SANDBOX(sb)                                                                        \
    do {                                                                                           \
        QELMOR_REQUIRE_ROOT();                                                                     \
        QVERIFY2((sb).isValid(), "cannot make and enter a network namespace");                     \
    } while (0)
