#include "core/addressing.h"
#include "core/ipv4.h"
#include "core/route.h"

#include <QHash>
#include <QTest>

using namespace qelmor;

class TestIpv4 : public QObject {
    Q_OBJECT
private slots:
    void smoke() {
        QCOMPARE(Ipv4Prefix(0x0A000007u, 24).toString(), QStringLiteral("10.0.0.0/24"));
    }
};

QTEST_GUILESS_MAIN(TestIpv4)
#include "tst_ipv4.moc"
