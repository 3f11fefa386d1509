/*
 * Runs the external signify program to make key pairs and signatures, and builds the JSON
 * manifests that can be signed with them. Keys, messages and signatures share one temporary
 * directory that is deleted with the object, so a key name is valid only in the instance that made
 * it. The order is available(), then makeKeys() for a name, then publicKey() and sign() with that
 * name.
 */
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// Key pairs made with signify-openbsd for this run, and update manifests signed with them.
class ReleaseSigner {
public:
    // Finds signify; empty when it is not installed.
    ReleaseSigner()
        : signify(QStandardPaths::findExecutable(QStringLiteral("signify-openbsd"))) {}

    bool available() const { return !signify.isEmpty() && keys.isValid(); }

    bool makeKeys(const QString& name) {
        QProcess p;
        // With -n the secret key gets no passphrase; otherwise signify would ask for one, which an
        // unattended run cannot answer.
        p.start(signify, {QStringLiteral("-G"), QStringLiteral("-n"), QStringLiteral("-p"),
                          keys.filePath(name + QStringLiteral(".pub")), QStringLiteral("-s"),
                          keys.filePath(name + QStringLiteral(".sec"))});
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

    // The public key file's text, as the updater's key setting takes it.
    QByteArray publicKey(const QString& name) const {
        return readFile(keys.filePath(name + QStringLiteral(".pub")));
    }

    QByteArray sign(const QString& key, const QByteArray& message) {
        const QString file = keys.filePath(QStringLiteral("message"));
        {
            // The block closes the file, so the message is flushed before signify opens it by
            // name.
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                f.write(message) != message.size())
                return {};
        }
        QProcess p;
        p.start(signify, {QStringLiteral("-S"), QStringLiteral("-s"),
                          keys.filePath(key + QStringLiteral(".sec")), QStringLiteral("-m"), file,
                          QStringLiteral("-x"), file + QStringLiteral(".sig")});
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return {};
        return readFile(file + QStringLiteral(".sig"));
    }

    static QByteArray manifest(const QString& platformKey, const QString& version,
                               const QString& url, const QByteArray& digest,
                               const QJsonObject& notes = {}) {
        QJsonObject entry{{QStringLiteral("url"), url},
                          {QStringLiteral("sha256"), QString::fromLatin1(digest)}};
        QJsonObject root{{QStringLiteral("files"), QJsonObject{{platformKey, entry}}}};
        // A null version leaves the key out, while an empty but non-null one is written as "".
        if (!version.isNull())
            root.insert(QStringLiteral("version"), version);
        if (!notes.isEmpty())
            root.insert(QStringLiteral("notes"), notes);
        return QJsonDocument(root).toJson();
    }

private:
    // A file that cannot be opened gives the same empty array as an empty file.
    static QByteArray readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir keys;
    QString signify;
};
