#include "Format.h"

#include <QTest>

class TstFormat : public QObject {
    Q_OBJECT
private slots:
    void bytes_data();
    void bytes();
    void engineText_data();
    void engineText();
};

void TstFormat::bytes_data() {
    QTest::addColumn<double>("n");
    QTest::addColumn<QString>("text");
    QTest::newRow("below a KiB, truncated") << 1023.9 << "1023 B";
    QTest::newRow("one KiB") << 1024.0 << "1.0 KiB";
    QTest::newRow("one and a half KiB") << 1536.0 << "1.5 KiB";
    QTest::newRow("one GiB") << 1073741824.0 << "1.00 GiB";
    QTest::newRow("above 2 GiB") << 3221225472.0 << "3.00 GiB";
}

void TstFormat::bytes() {
    QFETCH(double, n);
    QFETCH(QString, text);
    QCOMPARE(fmt::bytes(n), text);
}

void TstFormat::engineText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << "something else"
                             << "something else";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("server text with status") << "invalid code (HTTP 404)"
                                             << "No such code. Check the code in the cabinet.";
    QTest::newRow("router code")
        << "This code was issued for a router (role relay, number 12), not for a computer."
        << "This code was created for a router (role relay, number 12), not for a computer. "
           "Remove router 12 in the dashboard and create a code for a computer.";
    // A marker inside captured text is not filled again with the next capture.
    QTest::newRow("marker in a capture")
        << "This code was issued for a router (role %2x, number 7), not for a computer."
        << "This code was created for a router (role %2x, number 7), not for a computer. "
           "Remove router 7 in the dashboard and create a code for a computer.";
    QTest::newRow("wrapped address refusal")
        << "Configuration rejected: Address 10.0.0.5 is not a client address (200-254)"
        << "Address 10.0.0.5 is not a computer address (10.0.0.200–254).";
}

void TstFormat::engineText() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(fmt::engineText(message), text);
}

QTEST_GUILESS_MAIN(TstFormat)
#include "tst_format.moc"
