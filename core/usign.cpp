/*
 * Checks a signed message against a public key. verify() decodes both texts with decodeBlock(),
 * tests their size and leading mark, compares key numbers, and only then passes the raw bytes to
 * libsodium. A failed check ends the call through fail(), so the fixed offsets are used only on
 * blocks of the exact size.
 */
#include "usign.h"

#include <QList>

#include <sodium.h>

namespace qelmor::usign {

namespace {

// A decoded block holds two mark bytes, eight of key number, then the key or signature: 42 or 74
// bytes, with the payload at offset 10.
constexpr int kKeyNumberSize = 8;
constexpr int kPublicKeySize = 2 + kKeyNumberSize + 32;
constexpr int kSignatureSize = 2 + kKeyNumberSize + 64;

bool fail(QString* error, const QString& message) {
    if (error)
        *error = message;
    return false;
}

} // namespace

QByteArray decodeBlock(const QByteArray& text) {
    QByteArray last;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith("untrusted comment:"))
            last = line;
    }
    if (last.isEmpty())
        return {};
    const auto decoded =
        QByteArray::fromBase64Encoding(last, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

bool verify(const QByteArray& message, const QByteArray& signatureText,
            const QString& publicKeyText, QString* error) {
    const QByteArray pub = decodeBlock(publicKeyText.toLatin1());
    const QByteArray sig = decodeBlock(signatureText);
    if (pub.size() != kPublicKeySize || !pub.startsWith("Ed"))
        return fail(error, QStringLiteral("bad public key"));
    if (sig.size() != kSignatureSize || !sig.startsWith("Ed"))
        return fail(error, QStringLiteral("bad signature file"));
    const QByteArray sigKey = sig.mid(2, kKeyNumberSize);
    const QByteArray pubKey = pub.mid(2, kKeyNumberSize);
    // Equal numbers prove nothing by themselves; the test lets a wrong key be reported apart from
    // a signature that fails.
    if (sigKey != pubKey)
        return fail(error, QStringLiteral("signed by key %1, expected %2")
                               .arg(QString::fromLatin1(sigKey.toHex()),
                                    QString::fromLatin1(pubKey.toHex())));

    // Runs once per process. sodium_init() returns 1 when the library was already set up, so only
    // a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    const auto* signature = reinterpret_cast<const unsigned char*>(sig.constData()) + 10;
    const auto* key = reinterpret_cast<const unsigned char*>(pub.constData()) + 10;
    if (!ready || crypto_sign_ed25519_verify_detached(
                      signature, reinterpret_cast<const unsigned char*>(message.constData()),
                      static_cast<unsigned long long>(message.size()), key) != 0)
        return fail(error, QStringLiteral("signature does not match"));
    return true;
}

} // namespace qelmor::usign
