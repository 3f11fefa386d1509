#include "core/platform.h"
#include "core/wgdevice.h"
#include "support/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace qelmor;
using namespace qelmor::wg;

namespace {

const char kProgram[] = "/usr/bin/wireguard-go";

bool sameInode(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// Whether the mount holding path propagates nothing to other namespaces.
bool mountIsPrivate(const QByteArray& path) {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray best;
    bool bestPrivate = false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7)
            continue;
        const QByteArray& point = fields[4];
        const bool under = point == "/" || path == point || path.startsWith(point + '/');
        if (!under || point.size() < best.size())
            continue;
        best = point;
        bestPrivate = true;
        for (int i = 6; i < fields.size() && fields[i] != "-"; ++i)
            if (fields[i].startsWith("shared:"))
                bestPrivate = false;
    }
    return !best.isEmpty() && bestPrivate;
}

} // namespace

// With neither the kernel's WireGuard nor the userspace program, nothing can be created. The
// program is hidden inside this test's own mount namespace (of in-netns.sh), never outside.
class TestWgDeviceNone : public QObject {
    Q_OBJECT

    bool hidden = false;

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        if (testsupport::run({"ip", "link", "add", "qwgprobe", "type", "wireguard"}).ok()) {
            testsupport::run({"ip", "link", "del", "qwgprobe"});
            QSKIP("this kernel has WireGuard");
        }
        if (QFileInfo::exists(QString::fromLatin1(kProgram))) {
            if (sameInode("/proc/self/ns/mnt", "/proc/1/ns/mnt"))
                QSKIP("wireguard-go is installed and there is no private mount namespace");
            if (!mountIsPrivate(kProgram))
                QSKIP("wireguard-go is installed and its mount propagates");
            QVERIFY2(mount("/dev/null", kProgram, nullptr, MS_BIND, nullptr) == 0, strerror(errno));
            hidden = true;
        }
    }

    void cleanupTestCase() {
        if (hidden)
            umount2(kProgram, MNT_DETACH);
    }

    void addFails() {
        QCOMPARE(wg_add_device(kInterfaceName), -EOPNOTSUPP);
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
        QCOMPARE(wg_set_device(&set), -EOPNOTSUPP);
        testsupport::run({"ip", "link", "del", kInterfaceName});
    }
};

QTEST_GUILESS_MAIN(TestWgDeviceNone)
#include "tst_wgdevice_none.moc"
