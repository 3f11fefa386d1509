#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslServer>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

class QSslSocket;

// An HTTPS server on 127.0.0.1 with scripted answers by path, under a self-signed certificate
// made for this run; trust() makes this process (and only it) accept that certificate.
class HttpsStandIn : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        bool hold = false; // kept back until release()
        int dripMs = 0;    // above 0: the body one byte at a time, this often
    };

    explicit HttpsStandIn(QObject* parent = nullptr);
    ~HttpsStandIn() override;

    // Makes the certificate with openssl and listens; false with *why when that fails.
    bool start(QString* why);
    void trust() const;
    QUrl url(const QString& path) const;

    void set(const QString& path, const Answer& answer) { answers.insert(path, answer); }
    void clear() {
        answers.clear();
        requests.clear();
    }
    // Answers the requests held so far.
    void release();

    // Paths in the order requested.
    QStringList requests;

signals:
    void requested(const QString& path);

private:
    void onReadyRead(QSslSocket* socket);
    void answer(QSslSocket* socket, const Answer& a);

    QTemporaryDir dir;
    QSslServer server;
    QSslCertificate certificate;
    QHash<QString, Answer> answers;
    QHash<QSslSocket*, QByteArray> buffers;
    QList<QPair<QPointer<QSslSocket>, Answer>> held;
};
