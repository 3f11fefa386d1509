// The engine's files: the stored configuration and state, and the runtime journal of what it put
// on the host, undone after a crash.
#include "engine.h"

#include "addressing.h"
#include "engine_util.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace qelmor {

using namespace engine_detail;

namespace {

// A file that is not a JSON object reads as an empty object.
QJsonObject jsonObjectOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace

QString Engine::dataPath(const QString& name) const {
    return platform->dataDir() + QLatin1Char('/') + name;
}

QString Engine::runtimePath(const QString& name) const {
    return platform->runtimeDir() + QLatin1Char('/') + name;
}

bool Engine::readOwn(const QString& path, QByteArray* bytes) {
    QString error;
    int wasMode = -1;
    if (!readOwnFile(path, bytes, &error, &wasMode)) {
        if (!error.isEmpty())
            log(QStringLiteral("error"), error);
        return false;
    }
    if (wasMode >= 0)
        log(QStringLiteral("warn"),
            QStringLiteral("%1 was open to others (mode %2): made it owner-only (0600)")
                .arg(path, QStringLiteral("0%1").arg(wasMode, 0, 8)));
    return true;
}

void Engine::restoreRuntimeJournal() {
    journalRestored = true;
    const QString path = runtimePath(kRuntimeJson);
    QByteArray bytes;
    // A link or FIFO there is left as it is: it is no journal of ours.
    if (!readOwn(path, &bytes))
        return;
    const QJsonObject o = jsonObjectOf(bytes);

    // The file may say anything: only an interface that exists now (lo and the tunnel are no
    // candidates), an address of the radio subnet and a plain interface name are acted on.
    const QList<NicInfo> present = platform->nics();
    const auto exists = [&present](int ifindex) {
        return ifindex > 0 &&
               std::any_of(present.cbegin(), present.cend(),
                           [ifindex](const NicInfo& n) { return n.index == ifindex; });
    };
    const auto named = [&present](const QString& name) {
        return !isSysctlAlias(name) &&
               std::any_of(present.cbegin(), present.cend(),
                           [&name](const NicInfo& n) { return n.name == name; });
    };

    const int radioIf = o.value(QLatin1String("radioIf")).toInt(0);
    quint32 addr = 0;
    if (exists(radioIf) && parseIpv4(o.value(QLatin1String("radioAddr")).toString(), &addr) &&
        radioSubnet().contains(addr) && platform->removeAddress(radioIf, addr, 24) == 0)
        log(QStringLiteral("info"), QStringLiteral("Cleaned up after the previous run: %1 on "
                                                   "interface %2")
                                        .arg(ipv4ToString(addr))
                                        .arg(radioIf));
    // Only what this very platform prepared is released: nothing for a platform made anew.
    const QJsonArray prepared = o.value(QLatin1String("prepared")).toArray();
    for (const QJsonValue& v : prepared)
        platform->releaseNic(v.toInt());
    // A platform made after a crash knows nothing of the loosened filters: undo them by name.
    // Journals of older versions lack the key.
    const QJsonArray filters = o.value(QLatin1String("rpFilter")).toArray();
    for (const QJsonValue& v : filters) {
        const QJsonObject entry = v.toObject();
        const QString name = entry.value(QLatin1String("name")).toString();
        if (entry.value(QLatin1String("from")).toInt() == 1 &&
            entry.value(QLatin1String("to")).toInt() == 2 && named(name))
            platform->restoreNicByName(name);
    }
    const int claimed = o.value(QLatin1String("radioClaimed")).toInt(0);
    if (exists(claimed))
        platform->releaseRadioNic(claimed);
    removeOwnFile(path, nullptr);
}

void Engine::loadStoredConfig() {
    QByteArray bytes;
    if (readOwn(dataPath(kPreviousJson), &bytes))
        previousPublicKey = jsonObjectOf(bytes).value(QLatin1String("publicKey")).toString();

    const QString confPath = dataPath(kClientConf);
    if (!readOwn(confPath, &bytes))
        return;
    const QString text = QString::fromUtf8(bytes);
    QString error;
    const WgConfig parsed = parseWgConfig(text, &error);
    if (parsed.clientNumber == 0) {
        log(QStringLiteral("error"),
            QStringLiteral("Stored configuration %1 is invalid: %2").arg(confPath, error));
        return;
    }
    config = parsed;
    configText = text;
    if (readOwn(dataPath(kStateJson), &bytes)) {
        const QJsonObject o = jsonObjectOf(bytes);
        reported = o.value(QLatin1String("reported")).toBool(true);
        source = o.value(QLatin1String("source")).toString();
        enrolledAt = o.value(QLatin1String("enrolledAt")).toString();
        wantConnected = o.value(QLatin1String("connected")).toBool(true);
    } else {
        reported = true;
        wantConnected = true;
    }
    phase = Enrolled;
    claimedNumber = 0;
    log(QStringLiteral("info"),
        QStringLiteral("Client %1, server %2").arg(config.clientNumber).arg(config.endpoint()));
}

void Engine::saveState() {
    const QJsonObject o{{QLatin1String("reported"), reported},
                        {QLatin1String("source"), source},
                        {QLatin1String("enrolledAt"), enrolledAt},
                        {QLatin1String("server"), redactUrl(enroll->baseUrl)},
                        {QLatin1String("connected"), wantConnected}};
    QString error;
    if (!platform->writeSecretFile(dataPath(kStateJson), jsonBytes(o), &error))
        logOnce(QStringLiteral("state"), QStringLiteral("warn"),
                QStringLiteral("Cannot save state: %1").arg(error));
}

void Engine::saveRuntimeJournal() {
    QJsonArray prepared;
    QJsonArray filters;
    for (const int ifindex : std::as_const(preparedNics)) {
        prepared.append(ifindex);
        const QString name = platform->preparedNicName(ifindex);
        if (!name.isEmpty())
            filters.append(QJsonObject{{QLatin1String("ifindex"), ifindex},
                                       {QLatin1String("name"), name},
                                       {QLatin1String("from"), 1},
                                       {QLatin1String("to"), 2}});
    }
    const QJsonObject o{
        {QLatin1String("radioIf"), radioIfindex},
        {QLatin1String("radioAddr"), radioAddr != 0 ? ipv4ToString(radioAddr) : QString()},
        {QLatin1String("prepared"), prepared},
        {QLatin1String("rpFilter"), filters},
        {QLatin1String("radioClaimed"), radioClaimed}};
    QDir().mkpath(platform->runtimeDir());
    QString error;
    // What the journal misses cannot be undone after a crash: say so, once per distinct text.
    if (!platform->writeSecretFile(runtimePath(kRuntimeJson), jsonBytes(o), &error))
        logOnce(QStringLiteral("state"), QStringLiteral("warn"),
                QStringLiteral("Cannot save the runtime journal: %1").arg(error));
}

} // namespace qelmor
