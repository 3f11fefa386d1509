/*
 * Gives tests a complete NetPlatform with no effect on the system, so that a subclass needs to
 * write only the calls it wants to observe. Queries return empty values, and operations that add,
 * write or apply report false, while removals report 0.
 */
#pragma once

#include "core/platform.h"

// A platform that does nothing and owns nothing; tests override the operations they watch.
namespace testsupport {

class StubPlatform : public qelmor::NetPlatform {
public:
    QString osName() const override { return QStringLiteral("stub"); }
    QByteArray machineId() const override { return {}; }
    QString dataDir() const override { return {}; }
    QString runtimeDir() const override { return {}; }
    // The error text is left untouched, so code that shows it after a failure sees whatever it
    // held before.
    bool writeSecretFile(const QString&, const QByteArray&, QString*) override { return false; }
    QList<qelmor::NicInfo> nics() override { return {}; }
    bool wgApply(const qelmor::WgConfig&, quint32, QString*) override { return false; }
    void wgRebind(const qelmor::WgConfig&, quint32) override {}
    int wgRemove() override { return 0; }
    qelmor::WgStatus wgStatus() override { return {}; }
    bool addressPresent(int, quint32, int) override { return false; }
    bool addAddress(int, quint32, int, QString*) override { return false; }
    // Zero is the success value in the platform contract, so teardown code carries on as if the
    // address had gone.
    int removeAddress(int, quint32, int) override { return 0; }
    QList<qelmor::Route> ownedRoutes(QString*) override { return {}; }
    bool addRoute(const qelmor::Route&, QString*) override { return false; }
    int removeRoute(const qelmor::Route&) override { return 0; }
    QString defaultRouteSignature() override { return {}; }
    void prepareNic(int) override {}
    void releaseNic(int) override {}
    bool joinMulticast(qintptr, bool, int, bool) override { return false; }
    // There is no prober to hand out; a test of code that uses one has to override this.
    qelmor::Prober* createProber(QObject*) override { return nullptr; }
};

} // namespace testsupport
