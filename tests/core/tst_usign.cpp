/*
 * Checks usign::verify against signatures made by the signify-openbsd program, hand-built texts
 * and published Ed25519 vectors. initTestCase looks for the program and has it make two key pairs
 * in a temporary directory, which sign and publicKey later read by key name. The table-driven
 * tests need no program: signifyText wraps raw bytes as a key or signature text and verify judges
 * them. Failures are compared by their exact message, so a changed wording in verify has to be
 * repeated here.
 */
#include "core/usign.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qelmor;

namespace {

// A signify text around raw bytes: the format's comment line and one base64 line.
QByteArray signifyText(const QByteArray& comment, const QByteArray& block) {
    return "untrusted comment: " + comment + "\n" + block.toBase64() + "\n";
}

// An unreadable file and an empty one both give an empty array, so a caller can't tell them apart.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestUsign : public QObject {
    Q_OBJECT

    QString signify;
    // Lives as long as the test object, since the key pairs are made once and read by later tests.
    // Its destructor removes the directory and its content.
    QTemporaryDir dir;

    // A fresh key pair made by signify; the secret key never leaves the temporary directory.
    bool makeKeys(const QString& name) {
        QProcess p;
        // -n makes a secret key without a passphrase; otherwise signify would ask for one, and
        // nobody is there to answer.
        p.start(signify, {QStringLiteral("-G"), QStringLiteral("-n"), QStringLiteral("-p"),
                          dir.filePath(name + QStringLiteral(".pub")), QStringLiteral("-s"),
                          dir.filePath(name + QStringLiteral(".sec"))});
        // waitForFinished is false when the program couldn't start or took longer than 10 seconds.
        // The exit status is checked as well because the exit code means nothing after a crash.
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    // The detached signature text of message by the named key.
    QByteArray sign(const QString& key, const QByteArray& message) {
        const QString file = dir.filePath(QStringLiteral("message-%1").arg(key));
        QFile f(file);
        // The file is named by the key and used again by later tests, so Truncate drops the
        // earlier message. A short write counts as a failure, or signify would sign other bytes
        // than the caller verifies.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(message) != message.size())
            return {};
        // Closing flushes QFile's buffer. signify is a separate process and could otherwise read
        // an incomplete message.
        f.close();
        QProcess p;
        p.start(signify, {QStringLiteral("-S"), QStringLiteral("-s"),
                          dir.filePath(key + QStringLiteral(".sec")), QStringLiteral("-m"), file,
                          QStringLiteral("-x"), file + QStringLiteral(".sig")});
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return {};
        return readAll(file + QStringLiteral(".sig"));
    }

    QString publicKey(const QString& key) {
        return QString::fromLatin1(readAll(dir.filePath(key + QStringLiteral(".pub"))));
    }

    void needSignify() {
        if (signify.isEmpty())
            QSKIP("signify-openbsd is not installed");
    }

private slots:
    // Qt Test runs this slot before the tests. A missing program is no failure here: signify stays
    // empty and no keys are made, while the tests built on fixed bytes don't depend on it.
    void initTestCase() {
        QVERIFY(dir.isValid());
        signify = QStandardPaths::findExecutable(QStringLiteral("signify-openbsd"));
        if (!signify.isEmpty()) {
            // Two pairs are needed because anotherKeyNamesBothKeyNumbers signs with one and
            // verifies with the other.
            QVERIFY(makeKeys(QStringLiteral("release")));
            QVERIFY(makeKeys(QStringLiteral("other")));
        }
    }

    void signifySignatureVerifies() {
        needSignify();
        const QByteArray manifest = "{\"version\":\"0.2.4\"}\n";
        const QByteArray sig = sign(QStringLiteral("release"), manifest);
        QVERIFY(!sig.isEmpty());
        // The marker text shows that a successful verify leaves the error string as it found it.
        QString error = QStringLiteral("untouched");
        QVERIFY(usign::verify(manifest, sig, publicKey(QStringLiteral("release")), &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QVERIFY(usign::verify(manifest, sig, publicKey(QStringLiteral("release")), nullptr));
    }

    void commentsAndBlankLinesAroundTheBlock() {
        needSignify();
        const QByteArray manifest = "manifest bytes";
        const QByteArray sig = sign(QStringLiteral("release"), manifest);
        // Decoding and encoding again strips signify's own comment line, leaving the bare base64
        // to be padded below.
        const QByteArray block = usign::decodeBlock(sig).toBase64();
        // Puts comment lines, empty lines, blanks on both sides of the block and a CR around the
        // base64. The verifier has to find the block among them.
        const QByteArray padded =
            "untrusted comment: one\n\nuntrusted comment: two\n  " + block + "  \r\n\n   \n\n";
        QString error;
        QVERIFY2(usign::verify(manifest, padded, publicKey(QStringLiteral("release")), &error),
                 qPrintable(error));
    }

    void anotherKeyNamesBothKeyNumbers() {
        needSignify();
        const QByteArray manifest = "manifest";
        const QByteArray sig = sign(QStringLiteral("other"), manifest);
        const QString pub = publicKey(QStringLiteral("release"));
        // Skips the two bytes "Ed" and takes the eight bytes of the key number, which give 16 hex
        // digits. The public key block has its number at the same place.
        const QString sigNumber = QString::fromLatin1(usign::decodeBlock(sig).mid(2, 8).toHex());
        const QString pubNumber =
            QString::fromLatin1(usign::decodeBlock(pub.toLatin1()).mid(2, 8).toHex());
        QCOMPARE(sigNumber.size(), 16);
        QVERIFY(sigNumber != pubNumber);
        QString error;
        QVERIFY(!usign::verify(manifest, sig, pub, &error));
        QCOMPARE(error, QStringLiteral("signed by key %1, expected %2").arg(sigNumber, pubNumber));
    }

    void changedMessageDoesNotMatch() {
        needSignify();
        const QByteArray sig = sign(QStringLiteral("release"), "version 0.2.4");
        QString error;
        // Same length, one digit changed: the key numbers agree, so the failure has to come from
        // the signature check itself.
        QVERIFY(!usign::verify("version 9.2.4", sig, publicKey(QStringLiteral("release")), &error));
        QCOMPARE(error, QStringLiteral("signature does not match"));
        // One extra byte at the end is a different message too.
        QVERIFY(
            !usign::verify("version 0.2.4\n", sig, publicKey(QStringLiteral("release")), &error));
        QCOMPARE(error, QStringLiteral("signature does not match"));
    }

    void malformedTexts_data() {
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        // Readable digits make the expected hex easy to follow: "1" is 0x31, so the number prints
        // as 3132333435363738.
        const QByteArray number = "12345678";
        // A key block is 2 + 8 + 32 = 42 bytes, a signature block 2 + 8 + 64 = 74. The rows below
        // go one byte off these sizes.
        const QByteArray goodKey = "Ed" + number + QByteArray(32, '\x01');
        const QByteArray goodSig = "Ed" + number + QByteArray(64, '\x02');
        const QString key = QString::fromLatin1(signifyText("pub", goodKey));
        const QByteArray sig = signifyText("sig", goodSig);

        QTest::newRow("empty key") << sig << QString() << "bad public key";
        QTest::newRow("key of comments only")
            << sig << QStringLiteral("untrusted comment: x\n\n") << "bad public key";
        QTest::newRow("key 41 bytes")
            << sig << QString::fromLatin1(signifyText("k", goodKey.left(41))) << "bad public key";
        QTest::newRow("key 43 bytes")
            << sig << QString::fromLatin1(signifyText("k", goodKey + "x")) << "bad public key";
        QTest::newRow("key without Ed")
            << sig << QString::fromLatin1(signifyText("k", "Ee" + goodKey.mid(2)))
            << "bad public key";
        // Replacing one character keeps the text length, so the decoder has to reject the
        // character. Qt's default decoding would skip it.
        QTest::newRow("key with a bad character")
            << sig
            << QString::fromLatin1("untrusted comment: k\n" + goodKey.toBase64().replace(5, 1, "*"))
            << "bad public key";
        // Both broken: the key is judged first.
        QTest::newRow("both broken") << QByteArray() << QString() << "bad public key";
        QTest::newRow("empty signature") << QByteArray() << key << "bad signature file";
        QTest::newRow("signature 73 bytes")
            << signifyText("s", goodSig.left(73)) << key << "bad signature file";
        // The two letters are compared with their case, so "ED" isn't accepted for "Ed".
        QTest::newRow("signature without Ed")
            << signifyText("s", "ED" + goodSig.mid(2)) << key << "bad signature file";
        QTest::newRow("signature with a bad character")
            << QByteArray("untrusted comment: s\n" + goodSig.toBase64().replace(7, 1, "!")) << key
            << "bad signature file";
        // 74 bytes make 100 base64 characters. Cutting the last four leaves valid base64 of 72
        // bytes, so the size has to be checked after decoding.
        QTest::newRow("signature base64 cut short")
            << QByteArray("untrusted comment: s\n" + goodSig.toBase64().chopped(4)) << key
            << "bad signature file";
        // The base64 sits on the comment line itself and must not be taken for the block.
        QTest::newRow("only an untrusted comment")
            << QByteArray("untrusted comment: " + goodSig.toBase64()) << key
            << "bad signature file";
        // The filler signature would fail too, so this message shows that key numbers are compared
        // before the signature. The signature's number comes first in the text, the key's second.
        QTest::newRow("other key number")
            << signifyText("s", "Ed87654321" + QByteArray(64, '\x02')) << key
            << "signed by key 3837363534333231, expected 3132333435363738";
        // Sizes, letters and key numbers are all right here, so the row gets as far as the
        // signature check.
        QTest::newRow("well formed, wrong signature") << sig << key << "signature does not match";
    }

    void malformedTexts() {
        QFETCH(QByteArray, signature);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QString error;
        QVERIFY(!usign::verify("message", signature, key, &error));
        QCOMPARE(error, expected);
        QVERIFY(!usign::verify("message", signature, key, nullptr));
    }

    // RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc), wrapped in the signify format.
    void rfc8032Vectors_data() {
        // The columns hold hex digits; rfc8032Vectors turns them into bytes.
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        // An empty message is valid input and has a signature of its own.
        QTest::newRow("test 1")
            << QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
            << QByteArray()
            << QByteArray("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("test 2")
            << QByteArray("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
            << QByteArray("72")
            << QByteArray("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("test 3")
            << QByteArray("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")
            << QByteArray("af82")
            << QByteArray("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                          "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
        QTest::newRow("sha abc")
            << QByteArray("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")
            << QByteArray("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")
            << QByteArray("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
                          "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
    }

    void rfc8032Vectors() {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        // A QByteArray made from a literal ends at the first zero byte. The values 1 to 8 contain
        // none, so all eight bytes arrive.
        const QByteArray number = "\x01\x02\x03\x04\x05\x06\x07\x08";
        // The vectors have no key number, so the same made-up one goes into the key and the
        // signature; different ones would end in the "signed by key" message.
        const QString key = QString::fromLatin1(
            signifyText("rfc key", "Ed" + number + QByteArray::fromHex(publicKey)));
        const QByteArray msg = QByteArray::fromHex(message);
        const QByteArray sig = QByteArray::fromHex(signature);
        QString error;
        QVERIFY2(usign::verify(msg, signifyText("rfc sig", "Ed" + number + sig), key, &error),
                 qPrintable(error));

        QByteArray flipped = sig;
        // Flips the lowest bit of one byte. The sizes and the key number stay right, so a single
        // wrong bit has to be found by the signature check.
        flipped[10] = static_cast<char>(flipped.at(10) ^ 0x01);
        QVERIFY(!usign::verify(msg, signifyText("s", "Ed" + number + flipped), key, &error));
        QCOMPARE(error, QStringLiteral("signature does not match"));
        QVERIFY(!usign::verify(msg + "x", signifyText("s", "Ed" + number + sig), key, &error));
        QCOMPARE(error, QStringLiteral("signature does not match"));
    }
};

// The tests need no window system, so this main creates a QCoreApplication. The moc output is
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUsign)
#include "tst_usign.moc"
