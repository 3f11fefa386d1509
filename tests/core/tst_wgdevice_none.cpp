/*
 * Pins the negative errno values that the device calls return when no WireGuard backend can be
 * had. initTestCase skips the run unless it is root, the kernel refuses a WireGuard link and the
 * program could be hidden. The two tests then differ in whether an interface of the wanted name
 * exists: addFails needs the name free, so existingName deletes its link at the end.
 */
#include "core/platform.h"
#include "core/wgdevice.h"
#include "support/testsupport.h"

#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <memory>
#include <net/if.h>

using namespace qelmor;
using namespace qelmor::wg;

namespace {

const char kProgram[] = "/usr/bin/wireguard-go";

} // namespace

// With neither the kernel's WireGuard nor the userspace program, nothing can be created. The
// program is hidden inside this test's own mount namespace (of in-netns.sh), never outside.
class TestWgDeviceNone : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::HiddenFile> hidden;

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        // Adding a link is the probe itself, so one that succeeds must be deleted again before the
        // skip.
        if (testsupport::run({"ip", "link", "add", "qwgprobe", "type", "wireguard"}).ok()) {
            testsupport::run({"ip", "link", "del", "qwgprobe"});
            QSKIP("this kernel has WireGuard");
        }
        hidden = std::make_unique<testsupport::HiddenFile>(QString::fromLatin1(kProgram));
        if (!hidden->isHidden())
            QSKIP(qPrintable(hidden->why()));
    }

    void cleanupTestCase() { hidden.reset(); }

    void addFails() {
        QCOMPARE(wg_add_device(kInterfaceName), -EOPNOTSUPP);
        // The failed add must leave nothing behind, neither an interface nor a control socket.
        QCOMPARE(if_nametoindex(kInterfaceName), 0u);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/run/wireguard/qelmor.sock")));
        wg_device* dev = nullptr;
        QCOMPARE(wg_get_device(&dev, kInterfaceName), -ENODEV);
        QVERIFY(!dev);
        wg_device set;
        qstrncpy(set.name, kInterfaceName, sizeof set.name);
        QCOMPARE(wg_set_device(&set), -ENODEV);
        QCOMPARE(wg_del_device(kInterfaceName), -ENODEV);
    }

    // An existing name is reported as existing even then.
    void existingName() {
        QString why;
        QVERIFY2(testsupport::makeVeth(QString::fromLatin1(kInterfaceName), {},
                                       QStringLiteral("qpeer"), {}, &why),
                 qPrintable(why));
        QCOMPARE(wg_add_device(kInterfaceName), -EEXIST);
        wg_device set;
        qstrncpy(set.name, kInterfaceName, sizeof set.name);
        // The name now belongs to a veth link, so the answer differs from the -ENODEV of addFails.
        QCOMPARE(wg_set_device(&set), -EOPNOTSUPP);
        testsupport::run({"ip", "link", "del", kInterfaceName});
    }
};

QTEST_GUILESS_MAIN(TestWgDeviceNone)
#include "tst_wgdevice_none.moc"
