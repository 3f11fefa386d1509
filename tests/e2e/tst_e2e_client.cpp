// End to end, the real client: a main window with the real helper controller, which starts the
// real helper (direct, no pkexec) in the test's own namespace, the field network's client. The
// window imports the bench's configuration (with a preshared key) as the user would, the tunnel
// comes up, and the window's own network feed reaches a stand-in of the hub's status API on
// 10.0.0.1:8080 inside the hub's namespace; the map shows what the stand-in listed. Then a
// command-line support archive over the same engine data: the masked configuration, read back
// with unzip and Python's zipfile. The cases run in order.

#include "e2e.h"

#include "client/fakecontroller.h"
#include "support/hubstatus.h"
#include "support/zipinspect.h"

#include "EngineController.h"
#include "LogStore.h"
#include "MainWindow.h"
#include "NetworkMapView.h"
#include "NetworkTab.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace e2e;
using testsupport::HubStatusServer;

namespace {

const char kNetwork[] = R"({"routers":[{"num":3,"hostname":"standin-relay","online":true},
    {"num":2,"hostname":"standin-gate","online":true}],"links":[{"from":2,"to":3,"metric":96}],
    "clients":[{"name":"standin-laptop","wg_ip":"10.0.0.202","online":true}],
    "vps":{"babel_up":true}})";

const char kUser[] = "ann";
const char kPassword[] = "s3cr3t-pw";

// One window over the real helper, with the engine's last status at hand.
struct Client {
    Client()
        : dialogs(new ScriptedDialogs) {
        QObject::connect(&controller, &EngineController::event, &controller,
                         [this](const QJsonObject& e) {
                             if (e.value(QLatin1String("evt")) == QLatin1String("status"))
                                 status = e;
                             else
                                 events.append(e);
                         });
        window = std::make_unique<MainWindow>(&controller, &store, nullptr);
        window->setDialogs(std::unique_ptr<Dialogs>(dialogs));
    }
    ~Client() {
        window.reset();
        controller.stopBlocking();
    }
    NetworkMapView* map() const { return window->findChild<NetworkMapView*>(); }

    LogStore store;
    HelperController controller;
    ScriptedDialogs* dialogs; // owned by the window
    std::unique_ptr<MainWindow> window;
    QJsonObject status;
    QList<QJsonObject> events;
};

QStringList routerNames(const NetworkMapView* map) {
    QStringList out;
    for (const netmap::Node& n : map->internals().scene.nodes) {
        if (n.kind == 1)
            out << n.hostname;
    }
    out.sort();
    return out;
}

bool hasComputer(const NetworkMapView* map, const QString& name) {
    for (const netmap::Node& n : map->internals().scene.nodes) {
        if (n.kind == 2 && n.hostname == name)
            return true;
    }
    return false;
}

} // namespace

class TestE2eClient : public Suite {
    Q_OBJECT

private:
    QTemporaryDir home;
    QString engineData;
    QString psk;
    std::unique_ptr<HubStatusServer> hub;

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QVERIFY(home.isValid());
        for (const char* dir : {"config", "data", "docs", "engine", "runtime"})
            QVERIFY(QDir(home.path()).mkpath(QString::fromLatin1(dir)));
        engineData = home.filePath(QStringLiteral("engine"));
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_DOCUMENTS_DIR", home.filePath(QStringLiteral("docs")).toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
        QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));

        // The helper the window starts inherits this: the built program, run directly, with
        // the bench's veth links counted as wired and never the machine's own system bus.
        qputenv("QELMOR_CLIENT_HELPER", QELMOR_HELPER);
        qputenv("QELMOR_CLIENT_HELPER_DIRECT", "1");
        qputenv("QELMOR_CLIENT_DATA_DIR", engineData.toLocal8Bit());
        qputenv("QELMOR_CLIENT_RUNTIME_DIR",
                home.filePath(QStringLiteral("runtime")).toLocal8Bit());
        qputenv("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS", "1");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS",
                ("unix:path=" + home.filePath(QStringLiteral("nobus"))).toLocal8Bit());

        // The feed keeps its built-in 10.0.0.1:8080, which here lies inside the bench. The
        // enrollment server's URL carries a user and a password the archive must not show.
        QSettings settings;
        settings.clear();
        QUrl server = s.net.enrollUrl();
        server.setUserName(QString::fromLatin1(kUser));
        server.setPassword(QString::fromLatin1(kPassword));
        settings.setValue(QStringLiteral("enroll/server"), server.toString());
        settings.sync();

        psk = testsupport::wgGenkey();
        QVERIFY(!psk.isEmpty());
        QString why;
        QVERIFY2(s.net.hub().setPresharedKey(psk, &why), qPrintable(why));

        hub = std::make_unique<HubStatusServer>();
        {
            // The listening socket belongs to the hub's namespace once made there.
            testsupport::EnterNetns inHub(s.net.hubNs());
            QVERIFY(inHub.isValid());
            QVERIFY2(hub->listen(QHostAddress(QStringLiteral("10.0.0.1")), 8080),
                     qPrintable(hub->errorString()));
        }
        hub->setNetwork(
            HubStatusServer::Answer::json(QJsonDocument::fromJson(QByteArray(kNetwork)).object()));
    }

    void cleanupTestCase() {
        hub.reset();
        s.tearDown();
    }

    // Import as the user does, the tunnel comes up, and the window's feed and map follow.
    void feedThroughTheRealClient() {
        QString conf = s.net.clientConfig(kClient);
        conf.replace(QStringLiteral("[Peer]\n"),
                     QStringLiteral("[Peer]\nPresharedKey = %1\n").arg(psk));
        const QString file = home.filePath(QStringLiteral("docs/field.conf"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(conf.toUtf8());
        }

        Client client;
        client.window->startEngine();
        QTRY_VERIFY2_WITH_TIMEOUT(stateOf(client.status) == QLatin1String("unbound"),
                                  qPrintable(QJsonDocument(client.status).toJson()), 20000);
        client.dialogs->openAnswer = file;
        client.window->importConfig();
        QTRY_VERIFY2_WITH_TIMEOUT(stateOf(client.status) == QLatin1String("connected") &&
                                      std::as_const(client.status)["wg"]["vpnAlive"].toBool(),
                                  qPrintable(QJsonDocument(client.status).toJson()), 40000);

        // The feed's first request came through the tunnel, from this computer's address.
        QTRY_VERIFY_WITH_TIMEOUT(hub->count(HubStatusServer::kNetworkPath) > 0, 15000);
        QCOMPARE(hub->requests().first(), QString::fromLatin1(HubStatusServer::kNetworkPath));
        QCOMPARE(hub->peers().first(), QStringLiteral("10.0.0.%1").arg(kClient));

        // The Network tab's map shows the stand-in's routers and its other computer.
        NetworkMapView* map = client.map();
        QVERIFY(map);
        auto* tab = client.window->findChild<NetworkTab*>();
        QVERIFY(tab);
        QCOMPARE(tab->mapWidget(), map);
        QTRY_COMPARE_WITH_TIMEOUT(routerNames(map), (QStringList{"standin-gate", "standin-relay"}),
                                  10000);
        QVERIFY(hasComputer(map, QStringLiteral("standin-laptop")));
        QVERIFY(!map->internals().scene.nodes.isEmpty());
        QCOMPARE(map->internals().scene.nodes.first().kind, 0);
        for (const LogEntry& e : std::as_const(client.store.entries))
            QVERIFY2(e.source != QLatin1String("network"), qPrintable(e.message));
    }

    // What `--diag FILE` does: the path set before the engine starts; the window saves the
    // archive once the engine answers, then stops the helper.
    void commandLineArchiveIsMasked() {
        const QString missing = testsupport::zipToolsMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        const QString file = home.filePath(QStringLiteral("docs/diag.zip"));
        {
            Client client;
            client.window->diagPath = file;
            client.window->startEngine();
            QTRY_VERIFY_WITH_TIMEOUT(client.window->diagPath.isEmpty(), 40000);
            QVERIFY(!client.controller.isRunning());
            bool answered = false;
            for (const QJsonObject& e : std::as_const(client.events))
                answered = answered || e.value(QLatin1String("evt")) == QLatin1String("diag");
            QVERIFY2(answered, "the archive was saved without the engine's answer");
        }

        QStringList names, texts;
        QString why;
        QVERIFY2(testsupport::readStoredArchive(file, &names, &texts, &why), qPrintable(why));
        QCOMPARE(names, (QStringList{"README.txt", "engine.json", "app.json", "client.log"}));

        const QString privateKey = s.net.hub().clientPrivateKey();
        for (int i = 0; i < texts.size(); ++i) {
            for (const QString& secret : {privateKey, psk, QString::fromLatin1(kPassword),
                                          QString::fromLatin1(kUser) + ':'})
                QVERIFY2(!texts.at(i).contains(secret),
                         qPrintable(names.at(i) + QStringLiteral(" shows ") + secret));
        }

        // The engine's configuration is there, with both keys hidden and the rest kept.
        const QJsonObject engine = QJsonDocument::fromJson(texts.at(1).toUtf8()).object();
        const QString config = engine.value(QLatin1String("config")).toString();
        QVERIFY2(config.contains(QLatin1String("PrivateKey = (hidden)")), qPrintable(texts.at(1)));
        QVERIFY2(config.contains(QLatin1String("PresharedKey = (hidden)")), qPrintable(config));
        QVERIFY(config.contains(s.net.hub().publicKey()));

        // The server URL without its user and password, wherever it appears.
        QUrl plain = s.net.enrollUrl();
        const QJsonObject app = QJsonDocument::fromJson(texts.at(2).toUtf8()).object();
        QCOMPARE(app["settings"]["server"].toString(), plain.toString());
        const QString engineServer = engine["status"]["enroll"]["server"].toString();
        if (!engineServer.isEmpty())
            QCOMPARE(QUrl(engineServer).userInfo(), QString());
        QVERIFY(texts.at(2).contains(plain.host()));
    }
};

QTEST_MAIN(TestE2eClient)
#include "tst_e2e_client.moc"
