#pragma once

#include <QByteArray>
#include <QString>

namespace qelmor::usign {

// Checks a detached Ed25519 signature in the signify/usign text format: the signature text's
// key number must match the public key's, and the signature must cover the message's exact bytes.
// The error texts are fixed English phrases; the client maps none of them.
bool verify(const QByteArray& message, const QByteArray& signatureText,
            const QString& publicKeyText, QString* error);

// The base64 block of a key or signature text: the last non-empty trimmed line that is not an
// "untrusted comment:" line, decoded strictly; empty when there is none or it does not decode.
QByteArray decodeBlock(const QByteArray& text);

} // namespace qelmor::usign
