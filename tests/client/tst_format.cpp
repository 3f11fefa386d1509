#include "Format.h"

#include <QTest>

#include <limits>

class TstFormat : public QObject {
    Q_OBJECT
private slots:
    void metric_data();
    void metric();
    void bytes_data();
    void bytes();
    void rate_data();
    void rate();
    void ago_data();
    void ago();
    void clampedInt_data();
    void clampedInt();
    void seconds_data();
    void seconds();
    void boards_data();
    void boards();
    void engineText_data();
    void engineText();
};

// 65534 is the last value shown as a number. 65535 and above, and negative values, show the
// infinity sign.
void TstFormat::metric_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << "0";
    QTest::newRow("256") << 256 << "256";
    QTest::newRow("65534") << 65534 << "65534";
    QTest::newRow("infinity") << 65535 << "∞";
    QTest::newRow("above") << 70000 << "∞";
    QTest::newRow("negative") << -1 << "∞";
}

void TstFormat::metric() {
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(fmt::metric(value), text);
}

void TstFormat::bytes_data() {
    QTest::addColumn<double>("n");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0 B";
    QTest::newRow("below a KiB, truncated") << 1023.9 << "1023 B";
    QTest::newRow("one KiB") << 1024.0 << "1.0 KiB";
    QTest::newRow("one and a half KiB") << 1536.0 << "1.5 KiB";
    QTest::newRow("just below a MiB") << 1048575.0 << "1024.0 KiB";
    QTest::newRow("one MiB") << 1048576.0 << "1.0 MiB";
    QTest::newRow("just below a GiB") << 1073741823.0 << "1024.0 MiB";
    QTest::newRow("one GiB") << 1073741824.0 << "1.00 GiB";
    QTest::newRow("above 2 GiB") << 3221225472.0 << "3.00 GiB";
    QTest::newRow("TiB stays GiB") << 1099511627776.0 << "1024.00 GiB";
    QTest::newRow("negative is unknown") << -1.0 << "—";
    QTest::newRow("very negative") << -1e308 << "—";
    QTest::newRow("past 64-bit counters") << 1e308 << "—";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "—";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "—";
}

void TstFormat::bytes() {
    QFETCH(double, n);
    QFETCH(QString, text);
    QCOMPARE(fmt::bytes(n), text);
}

void TstFormat::rate_data() {
    QTest::addColumn<double>("n");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << -5.0 << "0 B/s";
    QTest::newRow("large negative") << -1e12 << "0 B/s";
    QTest::newRow("zero") << 0.0 << "0 B/s";
    QTest::newRow("bytes") << 512.7 << "512 B/s";
    QTest::newRow("KiB") << 2048.0 << "2.0 KiB/s";
    QTest::newRow("MiB") << 5.5 * 1048576 << "5.5 MiB/s";
    QTest::newRow("GiB") << 1.25 * 1073741824 << "1.25 GiB/s";
    QTest::newRow("very negative") << -1e308 << "0 B/s";
    QTest::newRow("past 64-bit counters") << 1e308 << "—";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "—";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "—";
}

void TstFormat::rate() {
    QFETCH(double, n);
    QFETCH(QString, text);
    QCOMPARE(fmt::rate(n), text);
}

// Input is in milliseconds and the result is cut to whole units: 119000 ms is 119 s and gives "1
// min", not 2. Hours are the largest unit, so two days read "48 h". Negative and not-a-number
// inputs give a dash.
void TstFormat::ago_data() {
    QTest::addColumn<double>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << -1.0 << "—";
    QTest::newRow("zero") << 0.0 << "0 s";
    QTest::newRow("59999 ms") << 59999.0 << "59 s";
    QTest::newRow("60000 ms") << 60000.0 << "1 min";
    QTest::newRow("119 s") << 119000.0 << "1 min";
    QTest::newRow("3599 s") << 3599000.0 << "59 min";
    QTest::newRow("3600000 ms") << 3600000.0 << "1 h";
    QTest::newRow("7199 s") << 7199000.0 << "1 h";
    QTest::newRow("two days") << 172800000.0 << "48 h";
    // Too large for a 64-bit integer, so the expected text is that of the largest qint64 taken as
    // seconds: 9223372036854775807 / 3600 gives 2562047788015215 whole hours. Infinity ends at the
    // same value.
    QTest::newRow("beyond 64 bits") << 1e300 << "2562047788015215 h";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "2562047788015215 h";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "—";
}

void TstFormat::ago() {
    QFETCH(double, ms);
    QFETCH(QString, text);
    QCOMPARE(fmt::ago(ms), text);
}

void TstFormat::clampedInt_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<qint64>("whole");
    QTest::newRow("fraction truncated") << 75.9 << qint64(75);
    QTest::newRow("negative fraction") << -1.5 << qint64(-1);
    QTest::newRow("2^63 is past the range")
        << 9223372036854775808.0 << std::numeric_limits<qint64>::max();
    QTest::newRow("9.3e18") << 9.3e18 << std::numeric_limits<qint64>::max();
    QTest::newRow("1e308") << 1e308 << std::numeric_limits<qint64>::max();
    QTest::newRow("-1e308") << -1e308 << std::numeric_limits<qint64>::min();
    QTest::newRow("-2^63 itself") << -9223372036854775808.0 << std::numeric_limits<qint64>::min();
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(-7);
}

void TstFormat::clampedInt() {
    QFETCH(double, value);
    QFETCH(qint64, whole);
    QCOMPARE(fmt::clampedInt(value, -7), whole);
}

// Takes whole seconds and uses the same units as the millisecond variant, but -1 reads "never"
// here where that one shows a dash.
void TstFormat::seconds_data() {
    QTest::addColumn<qint64>("s");
    QTest::addColumn<QString>("text");
    QTest::newRow("never") << qint64(-1) << "never";
    QTest::newRow("zero") << qint64(0) << "0 s";
    QTest::newRow("59") << qint64(59) << "59 s";
    QTest::newRow("180") << qint64(180) << "3 min";
    QTest::newRow("3600") << qint64(3600) << "1 h";
    // The upper limit must come through without overflow; it gives the same hours as the oversized
    // rows of the millisecond table.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "2562047788015215 h";
}

void TstFormat::seconds() {
    QFETCH(qint64, s);
    QFETCH(QString, text);
    QCOMPARE(fmt::seconds(s), text);
}

// A prefix yields a number only when the whole string has the form 192.168.N.0/24. Otherwise the
// number is 0 and the name is the prefix itself, unchanged, so the user still sees which network
// is meant.
void TstFormat::boards_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    QTest::newRow("router LAN") << "192.168.17.0/24" << 17 << "Board 17";
    QTest::newRow("first") << "192.168.2.0/24" << 2 << "Board 2";
    // N is not limited to 255; a value that fits an int is taken as it stands.
    QTest::newRow("no range check") << "192.168.300.0/24" << 300 << "Board 300";
    // 99999999999 is above the int maximum of 2147483647, so it counts as no number and the prefix
    // is shown.
    QTest::newRow("too long to be a number")
        << "192.168.99999999999.0/24" << 0 << "192.168.99999999999.0/24";
    QTest::newRow("/25") << "192.168.17.0/25" << 0 << "192.168.17.0/25";
    QTest::newRow("tunnel host") << "10.0.0.17/32" << 0 << "10.0.0.17/32";
    QTest::newRow("not the network") << "192.168.17.1/24" << 0 << "192.168.17.1/24";
    // Board 0 cannot be told from "no number", so this prefix keeps its own text as the name.
    QTest::newRow("zero") << "192.168.0.0/24" << 0 << "192.168.0.0/24";
    // One trailing space is enough to break the match, and the fallback name keeps that space.
    QTest::newRow("trailing text") << "192.168.17.0/24 " << 0 << "192.168.17.0/24 ";
    QTest::newRow("empty") << "" << 0 << "";
}

// Both helpers are checked on the same row, so the number and the name cannot drift apart.
void TstFormat::boards() {
    QFETCH(QString, prefix);
    QFETCH(int, number);
    QFETCH(QString, name);
    QCOMPARE(fmt::boardNumber(prefix), number);
    QCOMPARE(fmt::boardName(prefix), name);
}

// Messages with a known beginning are replaced by a sentence for the user; anything else passes
// through unchanged, including the empty string. The status suffix, such as "(HTTP 404)", does not
// appear in the new text.
void TstFormat::engineText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << "something else"
                             << "something else";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("server text with status") << "invalid code (HTTP 404)"
                                             << "No such code. Check the code in the cabinet.";
    QTest::newRow("rules match the start only") << "server: invalid code"
                                                << "server: invalid code";
    QTest::newRow("case-sensitive") << "Invalid code"
                                    << "Invalid code";
    // The role and the number are carried over from the message, and the number is used twice: 12
    // appears in the first sentence and again in the advice.
    QTest::newRow("router code")
        << "This code was issued for a router (role relay, number 12), not for a computer."
        << "This code was created for a router (role relay, number 12), not for a computer. "
           "Remove router 12 in the dashboard and create a code for a computer.";
    // A marker inside captured text is not filled again with the next capture.
    QTest::newRow("marker in a capture")
        << "This code was issued for a router (role %2x, number 7), not for a computer."
        << "This code was created for a router (role %2x, number 7), not for a computer. "
           "Remove router 7 in the dashboard and create a code for a computer.";
    // Chained QString::arg calls would go wrong here: once the role "%1" is filled in, the next
    // call would see it as the lowest marker and put 7 in its place.
    QTest::newRow("marker %1 in a capture")
        << "This code was issued for a router (role %1, number 7), not for a computer."
        << "This code was created for a router (role %1, number 7), not for a computer. "
           "Remove router 7 in the dashboard and create a code for a computer.";
    QTest::newRow("used") << "code already used (HTTP 409)"
                          << "This code has already been used. Create a new one.";
    QTest::newRow("expired") << "code expired (HTTP 410)"
                             << "The code has expired. Create a new one.";
    QTest::newRow("not ready") << "installation not ready (HTTP 503)"
                               << "The installation is not ready yet. Try again later.";
    QTest::newRow("router configuration")
        << "This is a router configuration (router.conf); import the client configuration"
        << "This is a router configuration (router.conf), not a configuration for a computer.";
    QTest::newRow("polled router configuration")
        << "The server issued a router configuration; it was not applied"
        << "The server issued a router configuration for this code. Create a code for a "
           "computer in the dashboard.";
    // The address is carried over while the wording changes from "client" to "computer".
    QTest::newRow("address refusal")
        << "Address 10.0.0.5 is not a client address (10.0.0.200–254)"
        << "Address 10.0.0.5 is not a computer address (10.0.0.200–254).";
    // The wrapper text is dropped for this refusal. The range is written "200-254" here and in
    // full in the row above, yet both give the same sentence.
    QTest::newRow("wrapped address refusal")
        << "Configuration rejected: Address 10.0.0.5 is not a client address (200-254)"
        << "Address 10.0.0.5 is not a computer address (10.0.0.200–254).";
    // Only refusals with a wording of their own lose the wrapper; this one keeps it, so the reason
    // stays readable.
    QTest::newRow("other wrapped refusal stays")
        << "Configuration rejected: missing [Peer] section"
        << "Configuration rejected: missing [Peer] section";
    QTest::newRow("429") << "Too many requests (HTTP 429)"
                         << "Too many requests to the server. Wait a minute and try again.";
    QTest::newRow("no machine id")
        << "No machine id: cannot claim"
        << "This computer has no machine id: binding by code is impossible, import a "
           "configuration file instead.";
}

void TstFormat::engineText() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(fmt::engineText(message), text);
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstFormat)
#include "tst_format.moc"
