/*
 * Checks reading, masking and classifying of WireGuard configuration text, and the key arithmetic
 * behind it. Most tests come in pairs: a function ending in `_data` fills a table of texts with
 * expected results, and the function of the same name runs once per row. Parsed records are
 * flattened to one line by `summary()`, so a row can state a whole `WgConfig` as a string, and a
 * failed parse is compared with a default record in the same way. The fixture texts at the top are
 * shared, and expected messages quote line numbers in them, so adding or moving a fixture line
 * breaks rows far below.
 */
#include "core/wgconfig.h"

#include "support/testsupport.h"

#include <QFileInfo>
#include <QTest>

using namespace qelmor;

namespace {

// Key pairs made once with `wg genkey | tee priv | wg pubkey`, and three fixed private keys that
// `wg pubkey` clamps (all zeros, all ones, 1..32).
struct KeyPair {
    // Both fields hold Base64 text of 32 bytes: 43 characters and one "=", 44 in all.
    const char* privateKey;
    const char* publicKey;
};
// Positions matter. The first private key is the same text as PRIV and `successFields()` expects
// its public key from `kPairs[0]`. The second pair is PRIV2 with HUB as its public key.
// `decodeKey_data()` picks `kPairs[4]`, so new pairs belong at the end.
const KeyPair kPairs[] = {
    {"GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0=",
     "cDOQ/DjXPpngJArqLHTksiLNtgu8+62s46e3QMGx/xI="},
    {"eMe24oWoMPcI8i32ZWc6LUPurb3RU3fWSDXYNV4u3UU=",
     "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="},
    {"uAZB9kjI1AphuCUqP9H9BO7G8j80s6UnfesS39pEGGE=",
     "1eznVl+8kRC2keQ2lWiNUNF7E2GhTKe5q37Xx6LfMSs="},
    {"ALYhuWhOfhbA/RwcPaQIY7dIhZXORpo6xg4hesSg0UM=",
     "mk/4CE1JjKLPEQ6qjbZUSpmuiJDPn4zA8E0PivD8hFA="},
    {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
     "L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q="},
    {"//////////////////////////////////////////8=",
     "hHwNLDdSNPNl5mCVUYejc1oPdhPRYJ06ak2MU66qWiI="},
    {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
     "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw="},
};

// Macros and not constants, because the compiler joins adjacent string literals: `"PrivateKey = "
// PRIV "\n"` becomes one literal, which also works inside `QStringLiteral`.
#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define PRIV2 "eMe24oWoMPcI8i32ZWc6LUPurb3RU3fWSDXYNV4u3UU="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="
#define PSK "zo7z0ASVo9VtJVJE+6fVOF/iVX0U6tmWBTlntEKX8V4="

#define IFACE "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n"
#define PEER                                                                                       \
    "[Peer]\nPublicKey = " HUB "\nEndpoint = hub.example.net:51820\n"                              \
    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n"

const char kBase[] = "# issued for this computer\n"
                     "[Interface]\n"
                     "PrivateKey = " PRIV "\n"
                     "Address = 10.0.0.201/24, fd00::c9/64\n"
                     "DNS = 10.0.0.1\n"
                     "\n"
                     "[Peer]\n"
                     "PublicKey = " HUB "\n"
                     "PresharedKey = " PSK "\n"
                     "Endpoint = Hub.Example.NET:51820\n"
                     "AllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/24, 192.168.0.0/16, 172.16.0.0/16\n"
                     "PersistentKeepalive = 25\n";

const char kBaseSummary[] =
    "key=priv addr=10.0.0.201 n=201 peer=hub psk=psk ep=Hub.Example.NET:51820 "
    "allowed=0.0.0.0/0,10.0.0.0/24,192.168.0.0/16,172.16.0.0/16 "
    "routes=10.0.0.0/24,192.168.0.0/16,172.16.0.0/16 ka=25";

// An unknown key is printed as Base64, so a failed comparison shows which key was found. An empty
// key becomes "-", which keeps "absent" visible in the summary.
QString keyName(const QByteArray& key) {
    if (key.isEmpty())
        return QStringLiteral("-");
    const QByteArray b64 = key.toBase64();
    if (b64 == PRIV)
        return QStringLiteral("priv");
    if (b64 == PRIV2)
        return QStringLiteral("priv2");
    if (b64 == HUB)
        return QStringLiteral("hub");
    if (b64 == PSK)
        return QStringLiteral("psk");
    return QString::fromLatin1(b64);
}

// Keeps order and duplicates, as several rows test exactly these. An empty list gives an empty
// string.
QString prefixes(const QList<Ipv4Prefix>& list) {
    QStringList out;
    for (const Ipv4Prefix& p : list)
        out << p.toString();
    return out.join(QLatin1Char(','));
}

// Every field of a record on one line, keys by fixture name.
QString summary(const WgConfig& c) {
    // One `arg()` call with nine strings replaces the markers in a single pass. With chained
    // calls, a value that happened to contain something like "%1" would be taken for a marker by
    // the next call.
    return QStringLiteral("key=%1 addr=%2 n=%3 peer=%4 psk=%5 ep=%6 allowed=%7 routes=%8 ka=%9")
        .arg(keyName(c.privateKey), ipv4ToString(c.address), QString::number(c.clientNumber),
             keyName(c.peerPublicKey), keyName(c.presharedKey), c.endpoint(),
             prefixes(c.allowedIps), prefixes(c.tunnelRoutes()),
             QString::number(c.persistentKeepalive));
}

// Takes the text by value because `replace()` edits in place, so the caller's string stays as it
// was. The input must have plain LF ends: an existing CR LF would turn into CR CR LF.
QString toCrlf(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
}

} // namespace

// Qt Test finds the tests through the meta-object and calls the private slots in the order of
// declaration. The tests share no state beyond the constant fixtures, so each can also be run
// alone.
class TestWgConfig : public QObject {
    Q_OBJECT
private slots:
    // Rows that must parse. Many spell the minimal configuration in another way and expect the
    // same summary, and the others state only the part that differs.
    void success_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString base = QString::fromUtf8(kBase);
        const QString minimal = QStringLiteral(IFACE PEER);
        const QString minimalSummary =
            QStringLiteral("key=priv addr=10.0.0.201 n=201 peer=hub psk=- ep=hub.example.net:51820 "
                           "allowed=10.0.0.0/24,192.168.0.0/16 routes=10.0.0.0/24,192.168.0.0/16 "
                           "ka=0");
        // Builds an expected summary by changing one piece of the minimal one, on a copy as
        // `replace()` works in place. If `from` does not occur the summary comes back unchanged
        // without a warning, so `from` has to match the text above to the letter.
        auto withMinimal = [&](const char* from, const char* to) {
            return QString(minimalSummary).replace(QLatin1String(from), QLatin1String(to));
        };

        QTest::newRow("base") << base << QString::fromUtf8(kBaseSummary);
        QTest::newRow("crlf") << toCrlf(base) << QString::fromUtf8(kBaseSummary);
        QTest::newRow("minimal") << minimal << minimalSummary;
        QTest::newRow("minimal crlf") << toCrlf(minimal) << minimalSummary;
        QTest::newRow("comment after value") << minimal + "PersistentKeepalive = 25 # every 25 s\n"
                                             << withMinimal("ka=0", "ka=25");
        // "off" is read without regard to case and stored as 0, the same value as a configuration
        // without the key.
        QTest::newRow("keepalive OFF") << minimal + "PersistentKeepalive = OFF\n" << minimalSummary;
        QTest::newRow("keepalive 65535") << minimal + "PersistentKeepalive=65535\n"
                                         << withMinimal("ka=0", "ka=65535");
        // The last line wins even when it switches the setting off: 10 is stored first, then "off"
        // puts it back to 0.
        QTest::newRow("keepalive later replaces")
            << minimal + "PersistentKeepalive = 10\nPersistentKeepalive = off\n"
            << minimalSummary;
        // Section and key names match in any case, blanks around "=" are optional, and the address
        // may come without a length.
        QTest::newRow("case of headers and keys")
            << QStringLiteral("[interface]\nPRIVATEKEY=" PRIV "\naddress=10.0.0.201\n[PEER]\n"
                              "publickey=" HUB "\nENDPOINT=hub.example.net:51820\n"
                              "allowedips=10.0.0.0/24,192.168.0.0/16\n")
            << minimalSummary;
        // The commented "#[Peer]" must not open a section. If it did, the real header below would
        // be a second peer and the text would be refused.
        QTest::newRow("comments and blanks")
            << QStringLiteral("[Interface] # this computer\n  PrivateKey   =   " PRIV
                              "   # secret\n\tAddress = 10.0.0.201/24\n#[Peer]\n\n"
                              "[Peer]\nPublicKey = " HUB "\nEndpoint = hub.example.net:51820\n"
                              "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16 # field only\n")
            << minimalSummary;
        // Blanks outside ASCII are trimmed around names and values: no-break space, em space and
        // ideographic space here. Because the parser is this generous, `maskWgConfig()` has to
        // recognise the same blanks or it would show a key that the parser accepts.
        QTest::newRow("unicode blanks")
            << QStringLiteral("[Interface]\n\u00A0PrivateKey\u2003=\u3000" PRIV
                              "\u00A0\nAddress = 10.0.0.201\n" PEER)
            << minimalSummary;
        // IPv6 parts of an Address are skipped and do not count as the one IPv4 address that is
        // allowed, on the same line or, as in the next row, on lines before and after it.
        QTest::newRow("ipv6 then ipv4 address")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV
                              "\nAddress = fd00::c9/64, 10.0.0.201/24\n" PEER)
            << minimalSummary;
        QTest::newRow("ipv6 address lines around")
            << QStringLiteral(
                   "[Interface]\nPrivateKey = " PRIV
                   "\nAddress = fd00::c9/64\nAddress = 10.0.0.201\nAddress = fd01::1\n" PEER)
            << minimalSummary;
        QTest::newRow("address length unused")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.254/8\n" PEER)
            << withMinimal("addr=10.0.0.201 n=201", "addr=10.0.0.254 n=254");
        QTest::newRow("first client number")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.200\n" PEER)
            << withMinimal("addr=10.0.0.201 n=201", "addr=10.0.0.200 n=200");
        // A second [Interface] header just continues the section, so the key from the first part
        // and the address from the second end up in one record. A second [Peer] is an error, see
        // `errors_data()`.
        QTest::newRow("repeated interface header")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV "\n[Interface]\n"
                              "Address = 10.0.0.201\n" PEER)
            << minimalSummary;
        // PrivateKey and Endpoint are overwritten by a later line of the same name. Address is
        // different: a second IPv4 address is refused.
        QTest::newRow("later keys replace")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201\n"
                              "PrivateKey = " PRIV2 "\n" PEER "Endpoint = 203.0.113.5:1\n")
            << withMinimal("key=priv ", "key=priv2 ")
                   .replace("hub.example.net:51820", "203.0.113.5:1");
        QTest::newRow("allowed ips add up")
            << QStringLiteral(IFACE
                              "[Peer]\nPublicKey = " HUB "\nEndpoint = hub.example.net:51820\n"
                              "AllowedIPs = 10.0.0.0/24,, ::/0,\n"
                              "AllowedIPs =\nAllowedIPs = 192.168.7.9/24, 0.0.0.0/0, 8.8.8.8\n")
            << withMinimal("allowed=10.0.0.0/24,192.168.0.0/16 routes=10.0.0.0/24,192.168.0.0/16",
                           "allowed=10.0.0.0/24,192.168.7.0/24,0.0.0.0/0,8.8.8.8/32 "
                           "routes=10.0.0.0/24,192.168.7.0/24");
        QTest::newRow("duplicate allowed ip")
            << QStringLiteral(IFACE
                              "[Peer]\nPublicKey = " HUB "\nEndpoint = hub.example.net:51820\n"
                              "AllowedIPs = 10.0.0.0/24, 10.0.0.0/24\nAllowedIPs = 10.0.0.7/24\n")
            << withMinimal("allowed=10.0.0.0/24,192.168.0.0/16 routes=10.0.0.0/24,192.168.0.0/16",
                           "allowed=10.0.0.0/24,10.0.0.0/24,10.0.0.0/24 routes=10.0.0.0/24");
        // Host and port are trimmed separately after the split at the colon. 65535 is the highest
        // port; 65536 is refused in `errors_data()`.
        QTest::newRow("endpoint blanks around colon")
            << QStringLiteral(IFACE "[Peer]\nPublicKey = " HUB
                                    "\nEndpoint = hub.example.net : 65535\n"
                                    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n")
            << withMinimal("hub.example.net:51820", "hub.example.net:65535");
        // The longest host that is accepted. The limit counts the whole name: 253 letters pass,
        // while 254 fail in `errors_data()`.
        const QString longHost = QString(253, QLatin1Char('a'));
        QTest::newRow("endpoint host of 253")
            << QStringLiteral(IFACE "[Peer]\nPublicKey = " HUB "\nEndpoint = %1:1\n"
                                    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n")
                   .arg(longHost)
            << withMinimal("hub.example.net:51820", qPrintable(longHost + ":1"));
        // A key in the wrong section is treated like an unknown one, and its value is not looked
        // at. "nonsense" would otherwise be reported as a bad key, address or endpoint.
        QTest::newRow("unknown and misplaced keys ignored")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV
                              "\nAddress = 10.0.0.201\nMTU = 1380\n"
                              "PublicKey = nonsense\nEndpoint = nonsense\n[Peer]\nPublicKey = " HUB
                              "\nPrivateKey = nonsense\nAddress = nonsense\nEndpoint = "
                              "hub.example.net:51820\nAllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n")
            << minimalSummary;
    }
    void success() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // Starts with old text so that the check below proves that a successful parse resets the
        // message to a null string and does not just leave it alone.
        QString error = QStringLiteral("stale message");
        const WgConfig c = parseWgConfig(text, &error);
        QVERIFY2(error.isNull(), qPrintable(error));
        QCOMPARE(summary(c), expected);
        // The error pointer is optional: the result must be the same without it.
        QCOMPARE(summary(parseWgConfig(text, nullptr)), expected);
    }

    // Checks the fields themselves, with their types and raw values, which `summary()` turns into
    // text.
    void successFields() {
        QString error;
        const WgConfig c = parseWgConfig(QString::fromUtf8(kBase), &error);
        QVERIFY(error.isNull());
        QCOMPARE(c.privateKey, QByteArray::fromBase64(PRIV));
        QCOMPARE(c.privateKey.size(), 32);
        // The address is a number with the first octet in the highest byte: 0x0A is 10, two zero
        // bytes follow, and 0xC9 is 201.
        QCOMPARE(c.address, 0x0A0000C9u);
        QCOMPARE(c.clientNumber, 201);
        QCOMPARE(c.peerPublicKey, QByteArray::fromBase64(HUB));
        QCOMPARE(c.presharedKey, QByteArray::fromBase64(PSK));
        QCOMPARE(c.endpointHost, QStringLiteral("Hub.Example.NET"));
        QCOMPARE(c.endpointPort, quint16(51820));
        QCOMPARE(c.endpoint(), QStringLiteral("Hub.Example.NET:51820"));
        QCOMPARE(c.persistentKeepalive, 25);
        // The parsed key is raw bytes, while `wgPublicKey()` returns Base64 text, hence the
        // comparison with a string.
        QCOMPARE(wgPublicKey(c.privateKey), QLatin1String(kPairs[0].publicKey));
    }

    // Each row breaks one thing and names the exact message. The numbered groups follow one
    // another roughly as the parser works: errors found while reading lines come first, then the
    // checks of what is absent or out of range once the text has been read.
    void errors_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString good = QStringLiteral(IFACE PEER "PresharedKey = " PSK "\n");
        // The good configuration with one line replaced.
        auto with = [&](const char* from, const QString& to) {
            QString t = good;
            // The first match counts, and the replacement runs from there to the end of that line.
            // `to` may contain line breaks and so add lines. An empty `to` leaves a blank line,
            // which keeps the numbers of the lines below.
            const int at = t.indexOf(QLatin1String(from));
            // A name that is not in the text is a mistake in the table. In builds with assertions
            // it stops here and does not surface as a puzzling row.
            Q_ASSERT(at >= 0);
            // Found for every line, as the last one ends with a line break too.
            const int end = t.indexOf(QLatin1Char('\n'), at);
            return t.replace(at, end - at, to);
        };
        // Adds the same 13 malformed values for one of the key settings. Most of them still have
        // 44 characters, so a check of the length alone would let them through. Nor is decoding
        // alone enough: by default `QByteArray::fromBase64()` skips characters outside the
        // alphabet. With "==" at the end, 42 characters carry 252 bits, which is only 31 whole
        // bytes.
        auto badKeys = [&](const char* line, const char* message) {
            const QString name = QString::fromLatin1(line);
            const QString good44 = QStringLiteral(PRIV);
            const QStringList keys = {
                good44.left(43),                                  // 43 characters
                good44.left(43) + "A",                            // no "=" at the end
                good44.left(40) + "!X0=",                         // outside the alphabet
                good44.left(40) + "-X0=",                         // URL-safe alphabet
                good44.left(40) + "_X0=",                         // URL-safe alphabet
                good44.left(42) + "==",                           // decodes to 31 bytes
                good44.left(20) + "=" + good44.mid(21),           // padding inside
                good44.left(20) + " " + good44.mid(21),           // blank inside
                QString(44, QLatin1Char('=')),                    // nothing but padding
                good44.left(40) + QString(QChar(0x00E9)) + "X0=", // Latin-1, not Base64
                good44.left(40) + QString(QChar(0x0416)) + "X0=", // not Latin-1
                good44 + "=",                                     // 45 characters
                QString(),                                        // empty
            };
            for (int i = 0; i < keys.size(); ++i) {
                // The index goes into the row name, so a failure can be traced to its entry in the
                // list above.
                QTest::addRow("%s bad key %d", line, i)
                    << with(line, name + " = " + keys.at(i)) << QString::fromLatin1(message);
            }
        };

        // 1
        QTest::newRow("unknown section") << good + "[Peers]\n"
                                         << "line 9: unknown section [Peers]";
        // Blanks around a header are trimmed, but those inside the brackets belong to the name,
        // which then matches no section.
        QTest::newRow("blanks inside brackets")
            << "[ Interface ]\n" + good << "line 1: unknown section [ Interface ]";
        QTest::newRow("text after header") << QStringLiteral("# c\n\n[Interface] x # y\n")
                                           << "line 3: unknown section [Interface] x";
        // CR LF counts as one line end, and the CR is trimmed before the header is quoted.
        QTest::newRow("unknown section crlf")
            << toCrlf("\n[Interface]\n\n[Wat]\n") << "line 4: unknown section [Wat]";
        // 2
        QTest::newRow("no equals sign")
            << with("Address", "Address 10.0.0.201") << "line 3: expected key = value";
        // An equals sign with no name before it gets the same message as a line that has no equals
        // sign.
        QTest::newRow("equals sign first")
            << with("Address", " = 10.0.0.201") << "line 3: expected key = value";
        // The form of a line is checked before its section: "hello" is reported as no key = value,
        // although it also stands outside of a section.
        QTest::newRow("no equals before any header")
            << "hello\n" + good << "line 1: expected key = value";
        // 3
        QTest::newRow("key before any header") << "# made by hand\n\nPrivateKey = " PRIV "\n" + good
                                               << "line 3: key outside of a section";
        QTest::newRow("key before any header crlf")
            << toCrlf("\n\nfoo = bar\n") << "line 3: key outside of a section";
        // 4
        badKeys("PrivateKey", "PrivateKey is not a valid key");
        // 5
        QTest::newRow("two address lines")
            << with("Address", "Address = 10.0.0.201\nAddress = 10.0.0.202")
            << "more than one IPv4 Address";
        // The limit holds over the whole section, whether the second address is on its own line or
        // behind a comma.
        QTest::newRow("two on one line")
            << with("Address", "Address = 10.0.0.201, 10.0.0.202") << "more than one IPv4 Address";
        // Once an IPv4 address is stored, the next part that is not IPv6 is refused before its
        // content is looked at, so the empty part after the comma counts as a second address.
        // AllowedIPs, in contrast, skips empty parts.
        QTest::newRow("trailing comma")
            << with("Address", "Address = 10.0.0.201/24,") << "more than one IPv4 Address";
        // 6
        QTest::newRow("empty address")
            << with("Address", "Address =") << "line 3: Address  is invalid";
        // The parts are read from left to right, so the empty one fails before the good address is
        // reached. The message has two blanks because it quotes an empty text between them.
        QTest::newRow("empty first part")
            << with("Address", "Address = , 10.0.0.201") << "line 3: Address  is invalid";
        // Only the offending part is quoted, not the whole value. The IPv6 part before it has been
        // skipped.
        QTest::newRow("bad octet") << with("Address", "Address = fd00::1, 10.0.0.256/24")
                                   << "line 3: Address 10.0.0.256/24 is invalid";
        QTest::newRow("not an address")
            << with("Address", "Address = computer") << "line 3: Address computer is invalid";
        // A length that is none: the address before it is fine, the line is not.
        for (const char* a : {"10.0.0.201/33", "10.0.0.201/abc", "10.0.0.201/", "10.0.0.201/-1"}) {
            QTest::addRow("address %s", a)
                << with("Address", QStringLiteral("Address = %1").arg(QLatin1String(a)))
                << QStringLiteral("line 3: Address %1 is invalid").arg(QLatin1String(a));
        }
        // 7
        QTest::newRow("second peer with key") << good + "[Peer]\nPublicKey = " HUB "\n"
                                              << "more than one [Peer]";
        // Any key line below a second [Peer] raises this error, even one with a name the parser
        // does not know. A second header without keys gets another message, see "second empty
        // peer" below.
        QTest::newRow("second peer with ignored key") << good + "[peer]\nFoo = bar\n"
                                                      << "more than one [Peer]";
        // 8, 9
        badKeys("PublicKey", "PublicKey is not a valid key");
        // A line that is present but empty is an invalid key. If the line is absent, the message
        // is "no peer PublicKey".
        QTest::newRow("empty public key")
            << with("PublicKey", "PublicKey =") << "PublicKey is not a valid key";
        // PresharedKey may be left out, but when the line is there its value must be a full key:
        // the empty value in the list fails here as well.
        badKeys("PresharedKey", "PresharedKey is not a valid key");
        // 10
        const QStringList endpoints = {
            "hub.example.net:0",
            "hub.example.net:65536",
            "hub.example.net",
            "hub.example.net:",
            ":51820",
            "hub_1.example.net:51820",
            "hub.example.net:-1",
            "hub.example.net:51820x",
            "hub.example.net:+",
            QString(254, QLatin1Char('a')) + ":1",
            "hub example.net:51820",
            "h\u00FCb.example.net:1",
            // Labels empty or with a hyphen at an end.
            "-:1",
            "..:1",
            ".hub.example.net:1",
            "hub.example.net.:1",
            "hub..example.net:1",
            "-hub.example.net:1",
            "hub-.example.net:1",
        };
        for (const QString& e : endpoints) {
            // The row name is cut to 30 characters because one host has 254. The two blanks after
            // the value do not appear in the message, which shows that the value is trimmed before
            // it is quoted.
            QTest::addRow("endpoint %s", qPrintable(e.left(30)))
                << with("Endpoint", "Endpoint = " + e + "  ")
                << QStringLiteral("line 6: Endpoint %1 is invalid").arg(e);
        }
        QTest::newRow("empty endpoint")
            << with("Endpoint", "Endpoint =") << "line 6: Endpoint  is invalid";
        // Not malformed, only not supported.
        for (const char* e : {"[fd00::1]:51820", "fd00::1", "[::1]:1", "fd00::1:51820"}) {
            // These texts have two or more colons. Those in the list above have one at most and
            // are called invalid.
            QTest::addRow("ipv6 endpoint %s", e)
                << with("Endpoint", QStringLiteral("Endpoint = %1").arg(QLatin1String(e)))
                << QStringLiteral("line 6: Endpoint %1: IPv6 endpoints are not supported")
                       .arg(QLatin1String(e));
        }
        // 11
        QTest::newRow("allowed ip length")
            << with("AllowedIPs", "AllowedIPs = 10.0.0.0/24, 10.0.0.0/33")
            << "AllowedIPs entry 10.0.0.0/33 is invalid";
        // ::/0 is skipped, "banana" is quoted without its blanks, and the empty part after the
        // last comma does not matter.
        QTest::newRow("allowed ip word") << with("AllowedIPs", "AllowedIPs = ::/0,  banana  ,")
                                         << "AllowedIPs entry banana is invalid";
        // 12
        for (const char* v : {"-1", "65536", "abc", "", "2.5", "0x10", "on"}) {
            // Besides "off", only a plain decimal number up to 65535 is accepted: no sign,
            // fraction or hexadecimal form, and no "on".
            QTest::addRow("keepalive '%s'", v) << good + "PersistentKeepalive = " + v + "\n"
                                               << "PersistentKeepalive is invalid";
        }
        // 13
        QTest::newRow("no private key") << with("PrivateKey", "# no key") << "no PrivateKey";
        // An empty text lacks everything, and the message names what is checked first. The later
        // groups follow the order of the remaining checks.
        QTest::newRow("nothing at all") << QString() << "no PrivateKey";
        // The appended line lands in the [Peer] section, where PrivateKey is ignored, so the
        // interface still has none.
        QTest::newRow("private key in peer only")
            << with("PrivateKey", "") + "PrivateKey = " PRIV "\n"
            << "no PrivateKey";
        // 14
        QTest::newRow("no address") << with("Address", "") << "no IPv4 Address";
        // Skipped IPv6 parts are no error by themselves. The lack of an IPv4 address is noticed
        // only after the whole text has been read.
        QTest::newRow("ipv6 address only")
            << with("Address", "Address = fd00::c9/64, fd01::1") << "no IPv4 Address";
        // 15
        QTest::newRow("router address")
            << with("Address", "Address = 10.0.0.50/32")
            << QStringLiteral("Address 10.0.0.50 is not a client address (10.0.0.200\u2013254)");
        // The last octet alone would pass as a client number, but the first three must be 10.0.0
        // as well.
        QTest::newRow("other subnet")
            << with("Address", "Address = 10.0.1.201/24")
            << QStringLiteral("Address 10.0.1.201 is not a client address (10.0.0.200\u2013254)");
        QTest::newRow("client address before peers")
            << QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.255\n")
            << QStringLiteral("Address 10.0.0.255 is not a client address (10.0.0.200\u2013254)");
        // 16
        QTest::newRow("no peer") << QStringLiteral(IFACE) << "exactly one [Peer] is required";
        // With no key line below the second header nothing fails while reading, and the count of
        // headers at the end finds two.
        QTest::newRow("second empty peer") << good + "[Peer]\n# later\n"
                                           << "exactly one [Peer] is required";
        // 17
        QTest::newRow("no peer public key") << with("PublicKey", "") << "no peer PublicKey";
        // PublicKey in [Interface] is ignored, so the peer has none. The endpoint "h:1" is valid;
        // a bad one would have been reported first.
        QTest::newRow("public key in interface only")
            << QStringLiteral(IFACE "PublicKey = " HUB "\n[Peer]\nEndpoint = h:1\n"
                                    "AllowedIPs = 10.0.0.0/24\n")
            << "no peer PublicKey";
        // 18
        QTest::newRow("no endpoint") << with("Endpoint", "") << "no Endpoint";
        // 19
        QTest::newRow("default route only") << with("AllowedIPs", "AllowedIPs = 0.0.0.0/0, ::/0")
                                            << "AllowedIPs contain none of the QELMOR networks";
        QTest::newRow("no allowed ips")
            << with("AllowedIPs", "") << "AllowedIPs contain none of the QELMOR networks";
        QTest::newRow("outside networks")
            << with("AllowedIPs", "AllowedIPs = 10.0.0.0/8, 10.0.1.0/24, 172.17.0.0/16")
            << "AllowedIPs contain none of the QELMOR networks";
        // Parsing stops at the first failure.
        QTest::newRow("first failure wins")
            << QStringLiteral("[Interface]\nPrivateKey = x\n[Oops]\n")
            << "PrivateKey is not a valid key";
    }
    void errors() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QString error = QStringLiteral("stale");
        const WgConfig c = parseWgConfig(text, &error);
        QCOMPARE(error, message);
        // A failed parse hands back a default record. Fields that were read before the error must
        // not leak out of it.
        QCOMPARE(summary(c), summary(WgConfig()));
        // Compares with a literal 0, as the line above would also pass if the default were another
        // number. A caller that gives no error pointer can tell failure by this value, because a
        // real client number is 200 or more.
        QCOMPARE(c.clientNumber, 0);
        // The same text with CR LF ends must fail too, and a null error pointer must be accepted
        // on the failing path.
        QCOMPARE(summary(parseWgConfig(toCrlf(text), nullptr)), summary(WgConfig()));
    }

    // Pins the bytes of the message: the range is written with an en dash, U+2013, which is E2 80
    // 93 in UTF-8. A source file read in the wrong encoding would show up here.
    void clientAddressMessageDash() {
        QString error;
        parseWgConfig(QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.9\n"),
                      &error);
        // The literal is split before "254" because a hexadecimal escape takes all hexadecimal
        // digits that follow, and "\x93254" would be read as one number.
        QCOMPARE(error.toUtf8(),
                 QByteArray("Address 10.0.0.9 is not a client address (10.0.0.200\xE2\x80\x93"
                            "254)"));
    }

    // An empty array stands for "not a key". `decodeWgKey()` gives no reason, and the parser puts
    // the name of the setting into its message.
    void decodeKey_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("plain") << PRIV << QByteArray::fromBase64(PRIV);
        // Blanks, tabs and a CR around the key are trimmed before the length is checked.
        QTest::newRow("blanks") << " \t" PRIV "\r" << QByteArray::fromBase64(PRIV);
        QTest::newRow("all zeros") << kPairs[4].privateKey << QByteArray(32, 0);
        QTest::newRow("43") << QString(PRIV).left(43) << QByteArray();
        QTest::newRow("45") << PRIV "=" << QByteArray();
        QTest::newRow("no padding") << QString(PRIV).left(43) + "A" << QByteArray();
        QTest::newRow("31 bytes") << QString(PRIV).left(42) + "==" << QByteArray();
        // One character is swapped for another, so the length is still 44 and only the check of
        // the alphabet can refuse it.
        QTest::newRow("bad character") << QString(PRIV).replace(5, 1, "*") << QByteArray();
        QTest::newRow("url alphabet") << QString(PRIV).replace(5, 1, "_") << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
    }
    void decodeKey() {
        QFETCH(QString, text);
        QFETCH(QByteArray, key);
        QCOMPARE(decodeWgKey(text), key);
    }

    void publicKey_data() {
        QTest::addColumn<QString>("privateKey");
        QTest::addColumn<QString>("publicKey");
        // The row is named after the private key, so a failure names the pair.
        for (const KeyPair& p : kPairs)
            QTest::newRow(p.privateKey) << p.privateKey << p.publicKey;
    }
    void publicKey() {
        QFETCH(QString, privateKey);
        QFETCH(QString, publicKey);
        const QByteArray key = decodeWgKey(privateKey);
        // Separates the two steps: if decoding failed, `wgPublicKey()` would return a null string
        // and the blame would fall on the wrong function.
        QCOMPARE(key.size(), 32);
        QCOMPARE(wgPublicKey(key), publicKey);
    }

    // Anything but 32 bytes gives a null string. The sizes are none, one below, one above and
    // twice the right one.
    void publicKeyOfWrongSize() {
        QVERIFY(wgPublicKey(QByteArray()).isNull());
        QVERIFY(wgPublicKey(QByteArray(31, 1)).isNull());
        QVERIFY(wgPublicKey(QByteArray(33, 1)).isNull());
        QVERIFY(wgPublicKey(QByteArray(64, 1)).isNull());
    }

    // The fixtures above came from `wg pubkey`; where wireguard-tools is installed, ask it again.
    void publicKeyAgreesWithWg() {
        const QString wg = QStringLiteral("/usr/bin/wg");
        // The tool is optional on the computer that runs the tests, so its absence skips this test
        // and does not fail it.
        if (!QFileInfo(wg).isExecutable())
            QSKIP("/usr/bin/wg (wireguard-tools) is not installed");
        for (const KeyPair& p : kPairs) {
            // `wg pubkey` reads the private key from standard input, so the key is handed over as
            // data and is not part of the command line.
            const testsupport::CommandResult r =
                testsupport::run({wg, "pubkey"}, 10000, QByteArray(p.privateKey) + "\n");
            QVERIFY2(r.ok(), r.err.constData());
            // Compares the tool with the fixture first and then with our own code, so a failure
            // shows which of the two is off. The output is trimmed because it ends with a line
            // break.
            QCOMPARE(r.out.trimmed(), QByteArray(p.publicKey));
            QCOMPARE(wgPublicKey(decodeWgKey(p.privateKey)), QString::fromLatin1(r.out.trimmed()));
        }
    }

    // `tunnelRoutes()` filters the allowed list: it keeps what lies inside the tunnel networks,
    // drops repeats and leaves the order as it was.
    void tunnelRoutes_data() {
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QString>("routes");
        QTest::newRow("none") << QStringList() << "";
        QTest::newRow("field only, in order")
            << QStringList{"192.168.7.0/24", "10.0.0.0/24", "172.16.0.0/16"}
            << "192.168.7.0/24,10.0.0.0/24,172.16.0.0/16";
        QTest::newRow("default route dropped")
            << QStringList{"0.0.0.0/0", "10.0.0.0/24"} << "10.0.0.0/24";
        QTest::newRow("duplicates once")
            << QStringList{"10.0.0.0/24", "192.168.5.0/24", "10.0.0.0/24", "192.168.5.0/24"}
            << "10.0.0.0/24,192.168.5.0/24";
        QTest::newRow("same address, other length kept")
            << QStringList{"10.0.0.0/24", "10.0.0.0/32", "10.0.0.0/24"}
            << "10.0.0.0/24,10.0.0.0/32";
        QTest::newRow("outside dropped")
            << QStringList{"8.8.8.8/32",    "10.0.0.0/8",     "10.0.0.0/16",    "10.0.1.0/24",
                           "172.16.0.0/12", "192.168.0.0/15", "192.168.0.0/16", "10.0.0.5/32"}
            << "192.168.0.0/16,10.0.0.5/32";
    }
    void tunnelRoutes() {
        QFETCH(QStringList, allowed);
        QFETCH(QString, routes);
        WgConfig c;
        // Fills the list directly, without `parseWgConfig()`, so that only the filter is tested.
        for (const QString& a : allowed)
            c.allowedIps << Ipv4Prefix::parse(a);
        QCOMPARE(prefixes(c.tunnelRoutes()), routes);
        // The routes are a separate list: asking for them must not shorten the allowed one.
        QCOMPARE(c.allowedIps.size(), allowed.size());
    }

    void kind_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        // The enum values go through the table as `int`, so Qt Test needs no support for the enum
        // type.
        const int client = int(ConfigKind::Client);
        const int router = int(ConfigKind::Router);
        const int unknown = int(ConfigKind::Unknown);
        QTest::newRow("client") << QString::fromUtf8(kBase) << client;
        QTest::newRow("client crlf") << toCrlf(QString::fromUtf8(kBase)) << client;
        QTest::newRow("indented header") << "  \t[Interface]\n" << client;
        // The kind is judged by single lines anywhere in the text, not by parsing it: "foo" would
        // be an error to `parseWgConfig()`.
        QTest::newRow("header later") << "# x\nfoo\n[Interface] # this one\n" << client;
        QTest::newRow("router") << "ROUTER_NUM=7\nLTE_APN=internet\n" << router;
        // Both marks are present here. The ROUTER_NUM line decides, wherever it stands, and blanks
        // around the name do not matter.
        QTest::newRow("router wins") << QString::fromUtf8(kBase) + "  ROUTER_NUM = 7\n" << router;
        QTest::newRow("router crlf") << "[Interface]\r\nROUTER_NUM=7\r\n" << router;
        // Case counts here, for ROUTER_NUM as for [Interface] below. The parser, in contrast,
        // accepts "[interface]".
        QTest::newRow("router lower case") << "router_num=7\n" << unknown;
        QTest::newRow("router without equals") << "ROUTER_NUM 7\n" << unknown;
        // The name must be the first thing on its line after blanks, so the commented line does
        // not count and the header decides.
        QTest::newRow("router not at line start") << "# ROUTER_NUM=7\n[Interface]\n" << client;
        QTest::newRow("interface lower case") << "[interface]\n" << unknown;
        QTest::newRow("interface after text") << "x [Interface]\n" << unknown;
        QTest::newRow("peer only") << "[Peer]\nPublicKey = " HUB "\n" << unknown;
        QTest::newRow("empty") << "" << unknown;
    }
    void kind() {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QCOMPARE(int(detectConfigKind(text)), kind);
    }

    // The value of a private or preshared key line is replaced by "(hidden)", while the name keeps
    // its spelling and the blanks before the value stay.
    void mask_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        QTest::newRow("private key") << "PrivateKey = " PRIV << "PrivateKey = (hidden)";
        QTest::newRow("no blanks") << "privatekey=" PRIV << "privatekey=(hidden)";
        QTest::newRow("upper case") << "PRESHAREDKEY = " PSK << "PRESHAREDKEY = (hidden)";
        QTest::newRow("indented") << "  \tPresharedKey = " PSK << "  \tPresharedKey = (hidden)";
        QTest::newRow("no-break space")
            << "\u00A0PrivateKey = " PRIV << "\u00A0PrivateKey = (hidden)";
        QTest::newRow("em space") << "\u2003presharedkey=" PSK << "\u2003presharedkey=(hidden)";
        QTest::newRow("unicode blanks around equals") << "PrivateKey\u3000=\u00A0" PRIV "\u2003"
                                                      << "PrivateKey\u3000=\u00A0(hidden)";
        // U+212A, the Kelvin sign, equals "k" when case is ignored. The parser takes this line as
        // PrivateKey, which `maskHidesParsedKeys()` relies on, so the mask has to take it too.
        QTest::newRow("kelvin sign") << "Private\u212Aey = " PRIV << "Private\u212Aey = (hidden)";
        QTest::newRow("crlf") << "PresharedKey = " PSK "\r\nPublicKey = " HUB "\r\n"
                              << "PresharedKey = (hidden)\r\nPublicKey = " HUB "\r\n";
        // Everything after the value goes as well, the comment included, up to the line end.
        QTest::newRow("comment after key") << "PrivateKey = " PRIV " # mine"
                                           << "PrivateKey = (hidden)";
        QTest::newRow("empty value") << "PrivateKey ="
                                     << "PrivateKey =(hidden)";
        // The value need not look like a key: a mistyped one could still give most of the real key
        // away.
        QTest::newRow("invalid value hidden too") << "PrivateKey = abc"
                                                  << "PrivateKey = (hidden)";
        // The section plays no part, although the parser ignores PrivateKey in [Peer].
        QTest::newRow("in peer section too")
            << "[Peer]\nPrivateKey = " PRIV << "[Peer]\nPrivateKey = (hidden)";
        QTest::newRow("public key kept") << "PublicKey = " HUB << "PublicKey = " HUB;
        QTest::newRow("other lines kept")
            << "[Interface]\nAddress = 10.0.0.201/24\n# PrivateKey comes below\n\n"
            << "[Interface]\nAddress = 10.0.0.201/24\n# PrivateKey comes below\n\n";
        // Only the exact name followed by "=" counts: not a longer name, not one with a blank
        // inside, and not a name without a value.
        QTest::newRow("not the key") << "PrivateKeyFile = /etc/key\nPrivate Key = x\nPrivateKey"
                                     << "PrivateKeyFile = /etc/key\nPrivate Key = x\nPrivateKey";
        QTest::newRow("key after a comment sign") << "#PrivateKey = x"
                                                  << "#PrivateKey = x";
        QTest::newRow("header") << "[PrivateKey = x]"
                                << "[PrivateKey = x]";
        QTest::newRow("empty") << ""
                               << "";
    }
    void mask() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(maskWgConfig(text), masked);
        // Masking a masked text changes nothing, so it does no harm if a text passes through
        // twice.
        QCOMPARE(maskWgConfig(masked), masked);
    }

    // Whatever blanks and line ends a configuration uses, the keys the parser takes from it never
    // reach the masked text, and the rest of it is left as it was.
    void maskHidesParsedKeys_data() {
        QTest::addColumn<QString>("text");
        const QString base = QString::fromUtf8(kBase);
        QTest::newRow("base") << base;
        QTest::newRow("crlf") << toCrlf(base);
        // The name is given a blank outside ASCII in front, once for one key and twice for the
        // other, and the parser must still find both.
        QTest::newRow("no-break space")
            << QString(base)
                   .replace("PrivateKey =", "\u00A0PrivateKey =")
                   .replace("PresharedKey =", "\u00A0\u00A0PresharedKey =");
        // U+2028, the line separator, is a blank to the parser and not a line end, so the key line
        // behind it is still read as one.
        QTest::newRow("em space, crlf")
            << toCrlf(QString(base)
                          .replace("PresharedKey = ", "\u2003presharedkey=")
                          .replace("PrivateKey = ", "\u2028PRIVATEKEY\u2003=\u3000"));
        // The comment sign follows the key directly, without a blank: the parser cuts it off there
        // and still gets a whole key.
        QTest::newRow("kelvin sign and comments") << QString(base)
                                                         .replace("PrivateKey", "Private\u212Aey")
                                                         .replace(PSK, PSK "# from the hub");
    }
    void maskHidesParsedKeys() {
        QFETCH(QString, text);
        QString error;
        const WgConfig c = parseWgConfig(text, &error);
        QVERIFY2(error.isNull(), qPrintable(error));
        // Shows first that the parser takes both keys from this text. Without that, the checks on
        // the mask would prove nothing.
        QCOMPARE(c.privateKey, QByteArray::fromBase64(PRIV));
        QCOMPARE(c.presharedKey, QByteArray::fromBase64(PSK));

        const QString masked = maskWgConfig(text);
        QVERIFY(!masked.contains(QLatin1String(PRIV)));
        QVERIFY(!masked.contains(QLatin1String(PSK)));
        // The public key must stay readable, so a mask that hides too much fails here.
        QVERIFY(masked.contains(QLatin1String("PublicKey = " HUB)));

        const QStringList before = text.split(QLatin1Char('\n'));
        const QStringList after = masked.split(QLatin1Char('\n'));
        // Has to come before the loop, which uses the same index for both lists.
        QCOMPARE(after.size(), before.size());
        int hidden = 0;
        for (int i = 0; i < before.size(); ++i) {
            if (before.at(i) == after.at(i))
                continue;
            ++hidden;
            // A line may differ only because something in it was hidden.
            QVERIFY2(after.at(i).contains(QLatin1String("(hidden)")), qPrintable(after.at(i)));
            // The split at LF leaves the CR at the end of each line, and the mask must not swallow
            // it together with the value.
            QCOMPARE(after.at(i).endsWith(QLatin1Char('\r')),
                     before.at(i).endsWith(QLatin1Char('\r')));
        }
        // One line for PrivateKey and one for PresharedKey, no more and no fewer.
        QCOMPARE(hidden, 2);
    }

    // Configurations broken in the ways that put keys into the quoted part of a message: CR
    // line ends (one line to the parser), a stray CR before a key line, a configuration
    // flattened into one line. The message quotes masked text only.
    void errorsCarryNoKeys_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString base = QString::fromUtf8(kBase);
        // Drops the first line, a comment. With CR ends the whole text is one line to the parser,
        // and a leading "#" would turn all of it into a comment.
        QString cr = base.mid(base.indexOf(QLatin1Char('\n')) + 1);
        cr.replace(QLatin1Char('\n'), QLatin1Char('\r'));
        // The line starts with "[", so all of it is quoted as an unknown section. Messages hide
        // whatever has the form of a key, which is why PublicKey is hidden here although
        // `maskWgConfig()` keeps it. The last CR is trimmed.
        QTest::newRow("CR line ends")
            << cr
            << "line 1: unknown section [Interface]\r"
               "PrivateKey = (hidden)\rAddress = 10.0.0.201/24, fd00::c9/64\rDNS = 10.0.0.1\r\r"
               "[Peer]\rPublicKey = (hidden)\rPresharedKey = (hidden)\r"
               "Endpoint = Hub.Example.NET:51820\r"
               "AllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/24, 192.168.0.0/16, 172.16.0.0/16\r"
               "PersistentKeepalive = 25";
        QTest::newRow("CR line ends, no comment")
            << QStringLiteral("[Interface]\rPrivateKey = " PRIV "\rAddress = 10.0.0.201/24\r")
            << "line 1: unknown section [Interface]\rPrivateKey = (hidden)\r"
               "Address = 10.0.0.201/24";
        // The CR is no line end, so the second setting becomes part of the Endpoint value and is
        // quoted with it.
        QTest::newRow("stray CR after the endpoint")
            << QString(base).replace("NET:51820\n", "NET:51820\rpresharedkey=" PSK "\n")
            << "line 10: Endpoint Hub.Example.NET:51820\rpresharedkey=(hidden) is invalid";
        // The CR at the start of the value is trimmed as a blank. The value is then split at
        // commas, so the message quotes only the first part, the one with the key.
        QTest::newRow("stray CR in the address")
            << QString(base).replace("Address = ", "Address = \rPrivateKey = " PRIV2 ", ")
            << "line 4: Address PrivateKey = (hidden) is invalid";
        QTest::newRow("stray CR in allowed IPs")
            << QString(base).replace("172.16.0.0/16\n", "172.16.0.0/16\rPresharedKey=" PSK "\n")
            << "AllowedIPs entry 172.16.0.0/16\rPresharedKey=(hidden) is invalid";
        // No line ends at all: the keys are found in the middle of the text, and the words between
        // them stay readable.
        QTest::newRow("one flattened line")
            << QStringLiteral("[Interface] PrivateKey = " PRIV " Address = 10.0.0.201/24 "
                              "[Peer] PublicKey = " HUB " PresharedKey = " PSK)
            << "line 1: unknown section [Interface] PrivateKey = (hidden) Address = "
               "10.0.0.201/24 [Peer] PublicKey = (hidden) PresharedKey = (hidden)";
        QTest::newRow("key glued to a header")
            << QStringLiteral("[Interface]PrivateKey=" PRIV "\n")
            << "line 1: unknown section [Interface]PrivateKey=(hidden)";
        // No name marks this value as secret; it is hidden for its form alone. The last row shows
        // the limit: 43 characters without "=" are not taken for a key and stay.
        QTest::newRow("key as an endpoint") << QString(base).replace("Hub.Example.NET:51820", PSK)
                                            << "line 10: Endpoint (hidden) is invalid";
        QTest::newRow("key as an allowed IP") << QString(base).replace("172.16.0.0/16\n", PRIV "\n")
                                              << "AllowedIPs entry (hidden) is invalid";
        // The "=" ends the key, so the text glued on behind it is kept.
        QTest::newRow("key glued to the next key")
            << QStringLiteral("[Interface]PrivateKey=" PRIV "Address=10.0.0.201/24\n")
            << "line 1: unknown section [Interface]PrivateKey=(hidden)Address=10.0.0.201/24";
        QTest::newRow("flattened without blanks")
            << QStringLiteral("[Peer]PublicKey=" HUB "PresharedKey=" PSK "Endpoint=a:1")
            << "line 1: unknown section [Peer]PublicKey=(hidden)PresharedKey=(hidden)Endpoint=a:1";
        // "x" could itself be a character of the key, so there is no telling where the key starts,
        // and the whole run is hidden with it.
        QTest::newRow("key glued to the word before")
            << QString(base).replace("Hub.Example.NET:51820", "x" PSK)
            << "line 10: Endpoint (hidden) is invalid";
        // U+0085, a line end in some systems, does not end a line here. The "#" starts a comment,
        // which is cut off before the value is quoted.
        QTest::newRow("key after NEL, glued")
            << QString(base).replace("NET:51820\n", "NET:51820\u0085PrivateKey=" PRIV "#\n")
            << "line 10: Endpoint Hub.Example.NET:51820\u0085PrivateKey=(hidden) is invalid";
        // Near misses stay readable.
        QTest::newRow("not a key: 43 characters")
            << QString(base).replace("Hub.Example.NET:51820",
                                     "abcdefghijABCDEFGHIJ0123456789+/abcdefghijk")
            << "line 10: Endpoint abcdefghijABCDEFGHIJ0123456789+/abcdefghijk is invalid";
    }
    void errorsCarryNoKeys() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QString error;
        // Client number 0 is the mark of a failed parse: these texts must not be accepted by
        // accident.
        QCOMPARE(parseWgConfig(text, &error).clientNumber, 0);
        QCOMPARE(error, message);
        // Looks for all the fixture keys, whichever of them the row used, and prints the one that
        // was found.
        for (const char* key : {PRIV, PRIV2, PSK, HUB})
            QVERIFY2(!error.contains(QLatin1String(key)), key);
    }

    // A stray CR before a key line inside another line: the mask hides that key too.
    void maskCutsAtCr_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        // To the parser all of this is the value of DNS, which it ignores, so no message would
        // show the key. The mask still has to look behind the CR for the name.
        QTest::newRow("after an ignored key") << "DNS = 10.0.0.1\rPresharedKey = " PSK "\n"
                                              << "DNS = 10.0.0.1\rPresharedKey = (hidden)\n";
        QTest::newRow("CR line ends")
            << "[Interface]\rPrivateKey = " PRIV "\rAddress = 10.0.0.201/24\r"
            << "[Interface]\rPrivateKey = (hidden)\rAddress = 10.0.0.201/24\r";
        // Both CRs and the LF are kept: only the text before the first CR is replaced.
        QTest::newRow("CR CR LF") << "PrivateKey = " PRIV "\r\r\n"
                                  << "PrivateKey = (hidden)\r\r\n";
        // Taken by the parser (the rest is an IPv6 part it skips), shown masked.
        QTest::newRow("in a skipped address part")
            << "Address = 10.0.0.201/24, fd00::c9/64\rPrivateKey = " PRIV2 "\n"
            << "Address = 10.0.0.201/24, fd00::c9/64\rPrivateKey = (hidden)\n";
        // The parser's line ends at LF only: a CR between name and sign is blank space to it.
        QTest::newRow("CR inside a key line") << "PrivateKey\r= " PRIV "\n"
                                              << "PrivateKey\r= (hidden)\n";
        // Cutting the text at each CR would not do: the name and its "=" would fall into different
        // pieces and the key would stay visible. The CR before the LF is still kept as the line
        // end.
        QTest::newRow("CR inside an indented key line") << "\u00A0PresharedKey \r = " PSK "\r\n"
                                                        << "\u00A0PresharedKey \r = (hidden)\r\n";
    }
    void maskCutsAtCr() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(maskWgConfig(text), masked);
    }
};

// No window system is needed, as this main function creates only a `QCoreApplication`. The
// generated moc code is included below it because the class with `Q_OBJECT` is declared in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestWgConfig)
#include "tst_wgconfig.moc"
