/*
 * Feeds a ConnectTab with status objects, typed keys and clicks, and checks the labels, charts,
 * signals and stored settings that follow. No engine runs: updateStatus() plays its status
 * messages, showResult() its replies, and signal spies catch what the tab asks of it. The statuses
 * come from fixture files, in which withWg() and withEnroll() change single fields. The tab
 * remembers things between calls, such as a claim that is out, the last probe counts and the last
 * error shown, so in many tests the order of the calls is the very thing tested. Stored settings
 * live in a temporary folder and are cleared before every test.
 */
#include "ConnectButton.h"
#include "ConnectTab.h"
#include "Format.h"
#include "LatencyChip.h"
#include "Sparkline.h"
#include "Theme.h"
#include "viewtest.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantAnimation>

#include <limits>
#include <memory>

namespace {

// A nested JSON object is read as a copy, so it has to be put back after the change. The status
// itself comes by value and the caller's stays as it was, which lets a test derive several
// variants from one base. If the status has no wg object, one with just the changes is made.
QJsonObject withWg(QJsonObject status, const QJsonObject& changes) {
    QJsonObject wg = status.value("wg").toObject();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        wg.insert(it.key(), it.value());
    status.insert("wg", wg);
    return status;
}

// The same for the enroll object, which carries the state of a claim and the last enrolment error.
QJsonObject withEnroll(QJsonObject status, const QJsonObject& changes) {
    QJsonObject enroll = status.value("enroll").toObject();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        enroll.insert(it.key(), it.value());
    status.insert("enroll", enroll);
    return status;
}

} // namespace

// Reads the tab's widgets and members directly, so renaming or replacing one of them in ConnectTab
// has to be followed here.
class TestConnectTab : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> settingsDir;

    // The host name is passed in, so the results do not depend on the machine's own. An empty one
    // stands for a computer without a name.
    std::unique_ptr<ConnectTab> tab(const QString& host = QStringLiteral("desk-7")) {
        return std::make_unique<ConnectTab>(host, nullptr);
    }

    // Sends key presses instead of setting the text, so the field's filter, length limit and
    // upper-casing take part. The keys go in at the cursor, and text already there stays.
    void typeCode(ConnectTab& t, const QString& code) {
        t.codeEdit->setFocus();
        QTest::keyClicks(t.codeEdit, code);
    }

private slots:
    // Has to run before the first QSettings is made: a plain QSettings() finds its file through
    // the default format, the path set for that format and the two application names. Without them
    // the tests would read and clear the settings of whoever runs them.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        settingsDir = std::make_unique<QTemporaryDir>();
        QVERIFY(settingsDir->isValid());
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir->path());
        QCoreApplication::setOrganizationName("QELMOR");
        QCoreApplication::setApplicationName("qelmor-client");
    }
    // Runs before each test function and each data row. A tab reads its name settings when it is
    // built, so a value left by one row would change the next.
    void init() { QSettings().clear(); }

    void states_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("enrollBox");
        QTest::addColumn<bool>("details");
        QTest::addColumn<bool>("chart");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("radio");
        QTest::addColumn<QString>("traffic");
        // Shown for any value the tab does not know. The rows expect it in hidden details too,
        // since the labels are filled whether or not they are seen.
        const QString dash = QStringLiteral("—");
        // An empty fixture name makes states() pass an empty object, which is what the tab gets
        // while there is no engine.
        QTest::newRow("no status") << QString() << "Starting…" << QString() << false << false
                                   << false << dash << dash << dash << dash;
        QTest::newRow("unbound") << "tabs-unbound"
                                 << "Not bound" << QString() << true << false << false << dash
                                 << dash << dash << dash;
        // The address is known here and stands in the subtitle, yet the details stay hidden and
        // keep their dashes.
        QTest::newRow("waiting") << "tabs-waiting"
                                 << "Waiting for the configuration"
                                 << "Address 10.0.0.201" << false << false << false << dash << dash
                                 << dash << dash;
        QTest::newRow("disconnected")
            << "tabs-disconnected"
            << "Disconnected" << QString() << false << true << false << "10.0.0.201"
            << "vpn.example.net:51820" << dash << dash;
        // The details are shown, but no chart: on standby the tunnel carries nothing.
        QTest::newRow("standby") << "tabs-standby"
                                 << "In the LAN of router 12 · direct"
                                 << "gateway 192.168.12.1 · tunnel on standby" << false << true
                                 << false << "10.0.0.201"
                                 << "vpn.example.net:51820" << dash << dash;
        QTest::newRow("connecting")
            << "tabs-connecting"
            << "Connecting…" << QString() << false << true << true << "10.0.0.201"
            << "vpn.example.net:51820" << dash << "↓ 0 B   ↑ 148 B";
        // More than 2 GiB received: read as a double, not cut to 0.
        QTest::newRow("connected, VPN")
            << "tabs-connected"
            << "Connected · VPN"
            << "Latency <span style='color:#34d399'>42</span> ms · handshake 1 min ago" << false
            << true << true << "10.0.0.201"
            << "vpn.example.net:51820" << dash << "↓ 5.25 GiB   ↑ 700.0 MiB";
        QTest::newRow("connected, radio")
            << "tabs-connected-radio"
            << "Connected · radio"
            << "Latency <span style='color:#34d399'>42</span> ms · handshake 1 min ago" << false
            << true << true << "10.0.0.201"
            << "vpn.example.net:51820"
            << "enx00e04c680001 · 172.16.0.201"
            << "↓ 5.25 GiB   ↑ 700.0 MiB";
        QTest::newRow("error") << "tabs-error"
                               << "No answer from the VPN server for 180 s" << QString() << false
                               << true << true << "10.0.0.201"
                               << "vpn.example.net:51820" << dash << "↓ 1.0 MiB   ↑ 256.0 KiB";
    }
    void states() {
        QFETCH(QString, fixture);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(bool, enrollBox);
        QFETCH(bool, details);
        QFETCH(bool, chart);
        QFETCH(QString, address);
        QFETCH(QString, server);
        QFETCH(QString, radio);
        QFETCH(QString, traffic);
        auto t = tab();
        const QJsonObject status = fixture.isEmpty() ? QJsonObject() : viewtest::fixture(fixture);
        // A fixture that is missing or cannot be read gives an empty object, which the tab would
        // take for "no status". This reports the broken file instead of a puzzling title.
        QVERIFY(fixture.isEmpty() || !status.isEmpty());
        t->updateStatus(status);
        QCOMPARE(t->titleLabel->text(), title);
        QCOMPARE(t->stateText(), title);
        QCOMPARE(t->subtitleLabel->text(), subtitle);
        // The tab is never shown in this test, so isVisible() would be false for every widget.
        // isHidden() tells what the tab itself decided.
        QCOMPARE(!t->subtitleLabel->isHidden(), !subtitle.isEmpty());
        QCOMPARE(!t->enrollBox->isHidden(), enrollBox);
        QCOMPARE(!t->detailsBox->isHidden(), details);
        QCOMPARE(!t->trafficChart->isHidden(), chart);
        QCOMPARE(t->addressValue->text(), address);
        QCOMPARE(t->serverValue->text(), server);
        QCOMPARE(t->radioValue->text(), radio);
        QCOMPARE(t->trafficValue->text(), traffic);
        // The button must draw the same state that the title was made from, or the two would
        // contradict each other.
        QCOMPARE(t->connectButton->currentState, t->summary.state);
        // While the configuration is on its way, a new code or file would collide with the binding
        // under way, so both inputs are locked.
        const bool waiting = t->summary.state == client::Waiting;
        QCOMPARE(t->codeEdit->isEnabled(), !waiting);
        QCOMPARE(t->importButton->isEnabled(), !waiting);
        // The chip appears once it holds a value: here after the one probe answer.
        QCOMPARE(!t->latencyChip->isHidden(), title.startsWith("Connected"));
    }

    // The engine's own captured statuses: the title the summary's state gives.
    void capturedStatuses_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("title");
        QTest::newRow("unbound") << "unbound"
                                 << "Not bound";
        QTest::newRow("waiting") << "waiting"
                                 << "Waiting for the configuration";
        QTest::newRow("connected") << "connected"
                                   << "Connected · radio";
        QTest::newRow("standby") << "standby"
                                 << "In the LAN of router 3 · direct";
        QTest::newRow("disconnected") << "disconnected"
                                      << "Disconnected";
    }
    void capturedStatuses() {
        QFETCH(QString, fixture);
        QFETCH(QString, title);
        auto t = tab();
        const QJsonObject status = viewtest::fixture("status/" + fixture);
        QVERIFY(!status.isEmpty());
        t->updateStatus(status);
        QCOMPARE(t->titleLabel->text(), title);
        const QJsonObject wg = status.value("wg").toObject();
        // The expected text is made from the fixture's own counters, so a newly captured status
        // needs no change here. They are read as doubles because they can pass the range of an
        // int.
        if (wg.value("up").toBool())
            QCOMPARE(t->trafficValue->text(), QStringLiteral("↓ %1   ↑ %2")
                                                  .arg(fmt::bytes(wg.value("rx").toDouble()),
                                                       fmt::bytes(wg.value("tx").toDouble())));
    }

    // The claim's message takes its room below the box: the column above it stays where it was.
    void columnStillWithMessage_data() {
        QTest::addColumn<QSize>("size");
        // A row is named after the window's size and gives the tab 80 pixels less in height, as in
        // 600 and 520.
        QTest::newRow("360x600") << QSize(360, 520);
        QTest::newRow("380x640") << QSize(380, 560);
        QTest::newRow("1920x1080") << QSize(1920, 1000);
    }
    void columnStillWithMessage() {
        QFETCH(QSize, size);
        auto t = tab();
        t->resize(size);
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        t->updateStatus(viewtest::fixture("status/unbound"));
        QVERIFY(viewtest::settle(t.get()));
        // The widgets sit in different containers, so their positions are compared in the tab's
        // own coordinates. A shift of any container then shows as well.
        const QList<QWidget*> column{t->connectButton, t->titleLabel, t->codeEdit, t->bindButton,
                                     t->importButton};
        // Filled in the same order as the list after the message, so a single comparison covers
        // all the widgets.
        QList<int> before;
        for (QWidget* w : column)
            before << w->mapTo(t.get(), QPoint(0, 0)).y();
        t->showResult("claim", false, "No such code. Check the code in the cabinet.");
        QVERIFY(viewtest::settle(t.get()));
        QVERIFY(t->messageLabel->isVisible());
        QList<int> after;
        for (QWidget* w : column)
            after << w->mapTo(t.get(), QPoint(0, 0)).y();
        QCOMPARE(after, before);
        // The message lies below the box, whole.
        QVERIFY(t->messageLabel->mapTo(t.get(), QPoint(0, 0)).y() >=
                t->enrollBox->geometry().bottom());
        QVERIFY(t->messageLabel->geometry().bottom() < t->height());
    }

    // The values of the details start at one x in every state the engine was captured in.
    void valueColumnStill_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("360x600") << QSize(360, 520);
        QTest::newRow("380x640") << QSize(380, 560);
        QTest::newRow("1920x1080") << QSize(1920, 1000);
    }
    void valueColumnStill() {
        QFETCH(QSize, size);
        auto t = tab();
        t->resize(size);
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        const QDir folder(QStringLiteral(QELMOR_TEST_SOURCE_DIR "/client/fixtures/status"));
        // Maps an x position to the statuses in which a value was seen there. If all values line
        // up, the map has exactly one key.
        QMap<int, QStringList> xs;
        for (const QString& file : folder.entryList({"*.json"}, QDir::Files, QDir::Name)) {
            const QString name = QFileInfo(file).completeBaseName();
            t->updateStatus(viewtest::fixture("status/" + name));
            QVERIFY(viewtest::settle(t.get()));
            // A label that is not shown has no meaningful position, so statuses without details
            // are passed over.
            if (!t->detailsBox->isVisible())
                continue;
            for (QLabel* value : {t->addressValue, t->serverValue, t->radioValue, t->trafficValue})
                xs[value->mapTo(t.get(), QPoint(0, 0)).x()] << name;
        }
        // On failure the text lists every x with the statuses found there, which points straight
        // to the one that moved the column.
        QVERIFY2(xs.size() == 1, qPrintable([&] {
                     QStringList parts;
                     for (auto it = xs.cbegin(); it != xs.cend(); ++it)
                         parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value().join(','));
                     return parts.join(" | ");
                 }()));
        // Four labels for each status make 20 entries for five statuses. This keeps the test from
        // passing when the folder is nearly empty or most statuses were skipped.
        QVERIFY(xs.first().size() >= 4 * 5);
    }

    void codeField() {
        auto t = tab();
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        // Seven characters, one short of a full code: Bind must still be off. The eighth turns it
        // on, a ninth is refused, and signs such as # and - never enter the field.
        typeCode(*t, "abcd123");
        QCOMPARE(t->codeEdit->text(), QStringLiteral("ABCD123"));
        QVERIFY(!t->bindButton->isEnabled());
        QTest::keyClicks(t->codeEdit, "#-");
        QCOMPARE(t->codeEdit->text(), QStringLiteral("ABCD123"));
        QTest::keyClicks(t->codeEdit, "4");
        QVERIFY(t->bindButton->isEnabled());
        QTest::keyClicks(t->codeEdit, "5");
        QCOMPARE(t->codeEdit->text(), QStringLiteral("ABCD1234"));

        // Upper case in the middle keeps the cursor where it was.
        t->codeEdit->clear();
        QTest::keyClicks(t->codeEdit, "abcd");
        t->codeEdit->setCursorPosition(2);
        QTest::keyClicks(t->codeEdit, "x");
        // "abcd" with the cursor at 2 and an x typed gives ABXCD with the cursor at 3. Writing
        // upper-cased text back into a line edit puts the cursor at the end, here 5, so the field
        // has to restore it.
        QCOMPARE(t->codeEdit->text(), QStringLiteral("ABXCD"));
        QCOMPARE(t->codeEdit->cursorPosition(), 3);
    }

    // Mode 0 takes the host name, mode 1 the name typed by the user. A name of blanks counts as
    // none, because the name is trimmed before use.
    void bindRule_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("seven characters") << "desk-7" << 0 << ""
                                          << "ABCD123" << false;
        QTest::newRow("eight with a host name") << "desk-7" << 0 << ""
                                                << "ABCD1234" << true;
        QTest::newRow("custom, empty name") << "desk-7" << 1 << ""
                                            << "ABCD1234" << false;
        QTest::newRow("custom, blanks") << "desk-7" << 1 << "   "
                                        << "ABCD1234" << false;
        QTest::newRow("custom, a name") << "desk-7" << 1 << "Lab"
                                        << "ABCD1234" << true;
        QTest::newRow("no host name, a name") << "" << 1 << "Lab"
                                              << "ABCD1234" << true;
    }
    void bindRule() {
        QFETCH(QString, host);
        QFETCH(int, mode);
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(bool, enabled);
        auto t = tab(host);
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        t->nameMode->setCurrentIndex(mode);
        // The rows in mode 0 have an empty name, so no key is sent to the field, which is locked
        // in that mode.
        QTest::keyClicks(t->nameEdit, name);
        typeCode(*t, code);
        QCOMPARE(t->bindButton->isEnabled(), enabled);
    }

    // Without a host name there is nothing to choose from: the mode is fixed at custom and the
    // name field is open. With one, the field shows the host name and is locked until the user
    // picks custom.
    void noHostName() {
        auto t = tab(QString());
        QCOMPARE(t->nameMode->currentIndex(), 1);
        QVERIFY(!t->nameMode->isEnabled());
        QVERIFY(t->nameEdit->isEnabled());
        auto h = tab("desk-7");
        QCOMPARE(h->nameMode->currentIndex(), 0);
        QVERIFY(h->nameMode->isEnabled());
        QCOMPARE(h->nameEdit->text(), QStringLiteral("desk-7"));
        QVERIFY(!h->nameEdit->isEnabled());
        QCOMPARE(h->claimLabel(), QStringLiteral("desk-7"));
    }

    void returnWithoutName() {
        auto t = tab();
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        t->show();
        // Keyboard focus exists only in the active window, so the focus check below needs more
        // than an exposed one.
        QVERIFY(QTest::qWaitForWindowActive(t.get()));
        t->nameMode->setCurrentIndex(1);
        QSignalSpy claims(t.get(), &ConnectTab::claimRequested);
        typeCode(*t, "ABCD1234");
        // Return reaches the tab even though Bind is disabled, so the name has to be checked there
        // as well and not only by the button.
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 0);
        QCOMPARE(t->messageLabel->text(), QStringLiteral("Enter a name for this computer"));
        QVERIFY(!t->messageLabel->isHidden());
        // The focus may arrive a few events later, hence the retrying check.
        QTRY_VERIFY(t->nameEdit->hasFocus());
        // Typing clears the message.
        QTest::keyClicks(t->nameEdit, "x");
        QVERIFY(t->messageLabel->isHidden());
    }

    void nameStoredAndSent() {
        // The stored name is longer than allowed: of its 45 characters the tab keeps the first 40.
        QSettings().setValue("enroll/name", QString(45, QLatin1Char('n')));
        QSettings().setValue("enroll/nameMode", "custom");
        auto t = tab();
        QCOMPARE(t->customName, QString(40, QLatin1Char('n')));
        QCOMPARE(t->nameMode->currentIndex(), 1);
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        t->nameEdit->clear();
        // Outer blanks go and inner runs shrink to one, so "  Lab   bench  2 " is sent and stored
        // as "Lab bench 2".
        QTest::keyClicks(t->nameEdit, "  Lab   bench  2 ");
        QSignalSpy claims(t.get(), &ConnectTab::claimRequested);
        typeCode(*t, "abcd1234");
        QTest::mouseClick(t->bindButton, Qt::LeftButton);
        QCOMPARE(claims.count(), 1);
        QCOMPARE(claims.at(0).at(0).toString(), QStringLiteral("ABCD1234"));
        QCOMPARE(claims.at(0).at(1).toString(), QStringLiteral("Lab bench 2"));
        QCOMPARE(QSettings().value("enroll/name").toString(), QStringLiteral("Lab bench 2"));
        QCOMPARE(QSettings().value("enroll/nameMode").toString(), QStringLiteral("custom"));

        // Hostname mode keeps the custom name once typed.
        t->nameMode->setCurrentIndex(0);
        // The first claim has to end before another can go out. A refusal also leaves the code in
        // the field, so Return alone sends it again.
        t->showResult("claim", false, "invalid code (HTTP 404)");
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 2);
        // The host name is sent this time, but only the mode is stored as changed. The custom name
        // stays for when the user switches back.
        QCOMPARE(claims.at(1).at(1).toString(), QStringLiteral("desk-7"));
        QCOMPARE(QSettings().value("enroll/nameMode").toString(), QStringLiteral("hostname"));
        QCOMPARE(QSettings().value("enroll/name").toString(), QStringLiteral("Lab bench 2"));
    }

    // A second Return or click while the claim is out sends nothing; its result frees Bind.
    void oneClaimAtATime() {
        auto t = tab();
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        QSignalSpy claims(t.get(), &ConnectTab::claimRequested);
        typeCode(*t, "ABCD1234");
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        // Neither another Return in the code field nor one in the name field may send a second
        // claim while the first is out.
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QTest::keyClick(t->nameEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 1);
        QVERIFY(!t->bindButton->isEnabled());
        // Editing while it is out does not bring Bind back either.
        QTest::keyClick(t->codeEdit, Qt::Key_Backspace);
        // The code goes from eight characters to seven and back to eight. That re-evaluates Bind,
        // and the open claim must still win over the complete code.
        QTest::keyClicks(t->codeEdit, "4");
        QVERIFY(!t->bindButton->isEnabled());
        // This status does not mention the claim, but no earlier one has shown it either, so it
        // counts as older than the claim and ends nothing.
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        QVERIFY(!t->bindButton->isEnabled());

        t->showResult("claim", false, "invalid code (HTTP 404)");
        QCOMPARE(t->messageLabel->text(), fmt::engineText("invalid code (HTTP 404)"));
        // The failure leaves the code in place, so Bind is free at once for another try.
        QVERIFY(t->bindButton->isEnabled());
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 2);

        // An engine that went away answers no claim.
        t->updateStatus(QJsonObject());
        // The empty status before this one ended the second claim. With the form back, Bind works
        // again without any result having come.
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        QVERIFY(t->bindButton->isEnabled());
    }

    void claimEndsWithoutItsResult_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("import result") << "import";
        QTest::newRow("unbind result") << "unenroll";
        QTest::newRow("claim no longer shown") << "status";
        QTest::newRow("deadline") << "deadline";
        QTest::newRow("engine gone") << "gone";
    }

    // The engine never answers a claim the binding overtook: Bind must not stay dead.
    void claimEndsWithoutItsResult() {
        QFETCH(QString, ending);
        auto t = tab();
        // Shortened so the deadline row does not have to wait out the real limit. It is set before
        // the claim is sent, since the claim starts the countdown.
        t->claimDeadlineMs = 200;
        const QJsonObject unbound = viewtest::fixture("tabs-unbound");
        // What the engine reports while it works on a claim.
        const QJsonObject claiming = withEnroll(unbound, {{"state", "claiming"}});
        t->updateStatus(unbound);
        QSignalSpy claims(t.get(), &ConnectTab::claimRequested);
        typeCode(*t, "ABCD1234");
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 1);
        // From here on the engine has shown the claim, so a later status without it means that it
        // is over. Without this step the "status" row would be the case of
        // claimNotYetShownStaysOut().
        t->updateStatus(claiming);
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        QCOMPARE(claims.count(), 1);
        QVERIFY(!t->bindButton->isEnabled());

        if (ending == "import")
            t->showResult("import", true, QString());
        else if (ending == "unenroll")
            t->showResult("unenroll", true, QString());
        else if (ending == "status")
            t->updateStatus(unbound);
        else if (ending == "gone")
            t->updateStatus(QJsonObject());
        // Only this row waits. In the others Bind has to be free as soon as the call has been
        // handled.
        if (ending == "deadline")
            QTRY_VERIFY_WITH_TIMEOUT(t->bindButton->isEnabled(), 5000);
        // Brings the form back after the engine was gone; for the other rows it repeats a status
        // in which nothing is being claimed.
        t->updateStatus(unbound);
        QVERIFY(t->bindButton->isEnabled());
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        // An enabled button is not enough: the claim must really go out again.
        QCOMPARE(claims.count(), 2);
    }

    // A status sent before the engine read the claim does not end it.
    void claimNotYetShownStaysOut() {
        auto t = tab();
        const QJsonObject unbound = viewtest::fixture("tabs-unbound");
        t->updateStatus(unbound);
        typeCode(*t, "ABCD1234");
        QTest::keyClick(t->codeEdit, Qt::Key_Return);
        // The same status as before the claim, and none with a claiming state came between. The
        // tab has to treat it as sent too early to know of the claim.
        t->updateStatus(unbound);
        QVERIFY(t->claimPending);
        QVERIFY(!t->bindButton->isEnabled());
    }

    void claimFailureOnABoundComputer_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("message");
        QTest::newRow("connected") << "tabs-connected"
                                   << "Binding by code failed: Connection refused";
        QTest::newRow("disconnected") << "tabs-disconnected"
                                      << "Binding by code failed: Connection refused";
        QTest::newRow("unbound") << "tabs-unbound"
                                 << "Connection refused";
    }

    // Where no code box is shown, the message says what failed.
    void claimFailureOnABoundComputer() {
        QFETCH(QString, fixture);
        QFETCH(QString, message);
        auto t = tab();
        // The message is checked with isVisible(), which needs a window that is shown.
        t->show();
        t->updateStatus(viewtest::fixture(fixture));
        t->showResult("claim", false, "Connection refused");
        // On a bound computer nothing on the tab hints at a code, so the text gets the prefix
        // "Binding by code failed: ". On an unbound one the code box stands above the message and
        // the bare reason will do.
        QCOMPARE(t->messageLabel->text(), message);
        QVERIFY(t->messageLabel->isVisible());
    }

    void withoutEngine() {
        auto t = tab();
        QCOMPARE(t->stateText(), QStringLiteral("Starting…"));
        // An empty status alone does not tell a slow start from a missing helper. This flag
        // decides which title it gets, and a real status overrides both.
        t->setEngineRunning(false);
        t->updateStatus(QJsonObject());
        QCOMPARE(t->stateText(), QStringLiteral("The network helper is not running"));
        QVERIFY(t->enrollBox->isHidden());
        t->setEngineRunning(true);
        t->updateStatus(QJsonObject());
        QCOMPARE(t->stateText(), QStringLiteral("Starting…"));
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        QCOMPARE(t->stateText(), QStringLiteral("Not bound"));
    }

    void claimResults() {
        auto t = tab();
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        typeCode(*t, "ABCD1234");
        QVERIFY(t->bindButton->isEnabled());
        t->showResult("claim", true, QString());
        // Success empties the field, and with no code left Bind goes off by itself.
        QVERIFY(t->codeEdit->text().isEmpty());
        QVERIFY(!t->bindButton->isEnabled());
        QVERIFY(t->messageLabel->isHidden());

        t->showResult("import", false, "This is a router configuration (router.conf)");
        QCOMPARE(t->messageLabel->text(),
                 fmt::engineText("This is a router configuration (router.conf)"));
        t->setMessage(QString());
        t->showResult("import", true, QString());
        // The tab shows nothing for a failed connect, so the message stays hidden.
        t->showResult("connect", false, "engine not started");
        QVERIFY(t->messageLabel->isHidden());
    }

    // The engine repeats its last error in every status. The tab shows it once, and after it is
    // dismissed the same text stays away until a status without an error has come between.
    void enrollErrorOnce() {
        auto t = tab();
        const QJsonObject plain = viewtest::fixture("tabs-unbound");
        const QJsonObject failed = withEnroll(plain, {{"error", "code expired (HTTP 410)"}});
        t->updateStatus(failed);
        QCOMPARE(t->messageLabel->text(), fmt::engineText("code expired (HTTP 410)"));
        t->setMessage(QString());
        // Still the old error, which was dismissed above, so the message must not come back.
        t->updateStatus(failed);
        QVERIFY(t->messageLabel->isHidden());
        // A status without the error makes the tab forget it, so the same text counts as new in
        // the next one.
        t->updateStatus(plain);
        t->updateStatus(failed);
        QCOMPARE(t->messageLabel->text(), fmt::engineText("code expired (HTTP 410)"));
        // A change of state clears it.
        t->updateStatus(viewtest::fixture("tabs-waiting"));
        QVERIFY(t->messageLabel->isHidden());
    }

    // Outside texts never become markup.
    void outsideTextsArePlain() {
        auto t = tab();
        const QString hostile = QStringLiteral("<b>tunnel</b> &amp; <img src=x>");
        t->updateStatus(withWg(viewtest::fixture("tabs-error"), {{"error", hostile}}));
        // The text arrives unchanged and the label is set to plain text, so tags and entities
        // appear as the characters they are. Qt's labels otherwise guess the format from the text.
        QCOMPARE(t->titleLabel->text(), hostile);
        QCOMPARE(t->titleLabel->textFormat(), Qt::PlainText);
        for (QLabel* value : {t->addressValue, t->serverValue, t->radioValue, t->trafficValue})
            QCOMPARE(value->textFormat(), Qt::PlainText);
        t->showResult("claim", false, hostile);
        QCOMPARE(t->messageLabel->text(), QStringLiteral("Binding by code failed: ") + hostile);
        QCOMPARE(t->messageLabel->textFormat(), Qt::PlainText);

        QJsonObject standby = viewtest::fixture("tabs-standby");
        QJsonObject router = standby.value("standby").toObject();
        router.insert("gateway", "<i>gw</i>");
        standby.insert("standby", router);
        t->updateStatus(standby);
        // The subtitle is rich text, since the latency in it is coloured with a span. Outside text
        // put into it therefore has to be escaped, and <i> becomes &lt;i&gt;.
        QCOMPARE(t->subtitleLabel->text(),
                 QStringLiteral("gateway &lt;i&gt;gw&lt;/i&gt; · tunnel on standby"));
    }

    // The button disconnects wherever the tunnel is wanted, also on standby and while connecting,
    // and connects only from the disconnected and error states. Without a finished binding it
    // sends neither signal.
    void connectButtonClicks_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("connects");
        QTest::addColumn<int>("disconnects");
        QTest::newRow("disconnected") << "tabs-disconnected" << 1 << 0;
        QTest::newRow("error") << "tabs-error" << 1 << 0;
        QTest::newRow("standby") << "tabs-standby" << 0 << 1;
        QTest::newRow("connecting") << "tabs-connecting" << 0 << 1;
        QTest::newRow("connected") << "tabs-connected" << 0 << 1;
        QTest::newRow("unbound") << "tabs-unbound" << 0 << 0;
        QTest::newRow("waiting") << "tabs-waiting" << 0 << 0;
    }
    void connectButtonClicks() {
        QFETCH(QString, fixture);
        QFETCH(int, connects);
        QFETCH(int, disconnects);
        auto t = tab();
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        t->updateStatus(viewtest::fixture(fixture));
        QSignalSpy c(t.get(), &ConnectTab::connectRequested);
        QSignalSpy d(t.get(), &ConnectTab::disconnectRequested);
        QTest::mouseClick(t->connectButton, Qt::LeftButton, {}, QPoint(80, 80));
        QCOMPARE(c.count(), connects);
        QCOMPARE(d.count(), disconnects);
        QSignalSpy imports(t.get(), &ConnectTab::importRequested);
        // Import is offered in some states only, and a click on a hidden or disabled button would
        // prove nothing.
        if (!t->importButton->isHidden() && t->importButton->isEnabled()) {
            QTest::mouseClick(t->importButton, Qt::LeftButton);
            QCOMPARE(imports.count(), 1);
        }
    }

    // One pulse and one chip value per new probe answer, one miss per lost probe.
    void probeAnswers() {
        auto t = tab();
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        // The base of the whole sequence: 7 replies, a round trip of 42 ms and, set here, no lost
        // probe. The tab compares these counters with the previous status, so each step below
        // builds on the one before.
        const QJsonObject base = withWg(viewtest::fixture("tabs-connected"), {{"probesLost", 0}});
        ConnectButton* b = t->connectButton;
        t->updateStatus(base);
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Running);
        QCOMPARE(t->latencyChip->probes.values, QList<int>{42});
        // Stopped by hand, so that a running animation later on can only be a new pulse.
        b->pulseAnim->stop();
        t->updateStatus(base); // replies 7 again
        t->updateStatus(base);
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Stopped);
        QCOMPARE(t->latencyChip->probes.values, QList<int>{42});
        t->updateStatus(withWg(base, {{"probeReplies", 8}, {"probeRttMs", 55}}));
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Running);
        // One reply more, from 7 to 8, adds one value and starts one pulse.
        QCOMPARE(t->latencyChip->probes.values, (QList<int>{42, 55}));
        b->pulseAnim->stop();
        // Stale answers without a lost probe bring nothing, however many statuses say so.
        const QJsonObject stale = withWg(base, {{"probeReplies", 8}, {"probeRttMs", -1}});
        t->updateStatus(stale);
        t->updateStatus(stale);
        QCOMPARE(t->latencyChip->probes.values, (QList<int>{42, 55}));
        // Every lost probe is a miss; answers that came meanwhile follow them.
        t->updateStatus(withWg(stale, {{"probesLost", 2}}));
        t->updateStatus(withWg(stale, {{"probesLost", 2}}));
        // The count rose by 2, which gives two misses, held as -1. The second status with the same
        // count adds nothing, and a miss causes no pulse.
        QCOMPARE(t->latencyChip->probes.values, (QList<int>{42, 55, -1, -1}));
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Stopped);
        t->updateStatus(
            withWg(base, {{"probesLost", 3}, {"probeReplies", 10}, {"probeRttMs", 30}}));
        // Lost went from 2 to 3, one miss; replies went from 8 to 10, two answers. A status
        // carries only the latest round trip, so both get 30.
        QCOMPARE(t->latencyChip->probes.values, (QList<int>{42, 55, -1, -1, -1, 30, 30}));
        // The longest of the seven is 55 ms, and the three misses are counted apart instead of
        // entering the maximum as -1.
        QCOMPARE(t->latencyChip->toolTip(),
                 QStringLiteral("Last 7 probes: up to 55 ms, 3 unanswered"));
        // A long outage fills the strip with misses, never more than it holds.
        t->updateStatus(withWg(stale, {{"probesLost", 3 + 90}, {"probeReplies", 10}}));
        // The count jumps by 90, but the strip holds 30 values, so the misses push out everything
        // else. With no answer left the maximum reads 0.
        QCOMPARE(t->latencyChip->probes.values, QList<int>(30, -1));
        QCOMPARE(t->latencyChip->toolTip(),
                 QStringLiteral("Last 30 probes: up to 0 ms, 30 unanswered"));

        // Without a reply count a changed round-trip time is the new answer.
        QJsonObject noCount = base;
        // A status without either counter: the tab must then judge by the round trip alone. An
        // answer with the same time as the last one cannot be told apart and is not counted.
        QJsonObject wg = noCount.value("wg").toObject();
        wg.remove("probeReplies");
        wg.remove("probesLost");
        noCount.insert("wg", wg);
        t->latencyChip->clear();
        t->updateStatus(noCount);
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Running);
        b->pulseAnim->stop();
        t->updateStatus(noCount);
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Stopped);
        // The time changed from 42 to 43, so this is a new answer.
        t->updateStatus(withWg(noCount, {{"probeRttMs", 43}}));
        QCOMPARE(b->pulseAnim->state(), QAbstractAnimation::Running);
        QCOMPARE(t->latencyChip->probes.values, (QList<int>{42, 43}));

        // Outside the live states the charts are cleared and hidden.
        t->updateStatus(viewtest::fixture("tabs-disconnected"));
        QVERIFY(t->latencyChip->probes.values.isEmpty());
        QVERIFY(t->latencyChip->isHidden());
        QVERIFY(t->trafficChart->rates.samples.isEmpty());
        QVERIFY(!t->trafficChart->rates.hasBaseline);
        // -1 means that no count has been seen yet. A zero would be wrong: the next total reported
        // would look like that many new probes.
        QCOMPARE(t->lastRtt, -1);
        QCOMPARE(t->lastReplies, -1);
        QCOMPARE(t->lastLost, -1);
        QCOMPARE(b->handshakeAge, qint64(-1));
        // Back in a live state, the first count seen is where counting starts.
        t->updateStatus(withWg(stale, {{"probesLost", 40}}));
        // The status reports 40 lost probes, but after the reset this is the first count seen, so
        // it only sets the start and adds no misses.
        QVERIFY(t->latencyChip->probes.values.isEmpty());
    }

    void trafficFeedsTheChart() {
        auto t = tab();
        QJsonObject s = viewtest::fixture("tabs-connected");
        t->updateStatus(s);
        QVERIFY(t->trafficChart->rates.hasBaseline);
        // 5.25 GiB, above the 2147483647 an int can hold; read as an int the counter would be
        // lost.
        QCOMPARE(t->trafficChart->rates.lastRx, 5637144576.0);
        // The age in whole seconds, which the subtitle shows as 1 min.
        QCOMPARE(t->connectButton->handshakeAge, qint64(75));
        // A tunnel that is down feeds nothing.
        t->trafficChart->clear();
        // The counters are still in the status, but with the tunnel down they must neither start a
        // new baseline nor be shown as traffic.
        t->updateStatus(withWg(s, {{"up", false}}));
        QVERIFY(!t->trafficChart->rates.hasBaseline);
        QCOMPARE(t->trafficValue->text(), QStringLiteral("—"));
    }

    // Numbers no integer holds: held to the range, or shown as unknown; never converted blind.
    void numbersOutOfRange_data() {
        QTest::addColumn<double>("age");
        QTest::addColumn<double>("rx");
        QTest::addColumn<qint64>("shownAge");
        QTest::addColumn<QString>("traffic");
        QTest::addColumn<bool>("charted");
        // Converting a double that an integer type cannot hold is undefined in C++, so each value
        // has to be checked first. An age is held to the nearest end of its range, with -1 for
        // unknown; an amount that makes no sense becomes a dash and stays out of the chart.
        QTest::newRow("huge age, huge rx")
            << 1e308 << 1e308 << std::numeric_limits<qint64>::max() << "↓ —   ↑ 1.0 KiB" << false;
        QTest::newRow("very negative")
            << -1e308 << -1e308 << qint64(-1) << "↓ —   ↑ 1.0 KiB" << false;
        // Just above 2^63, about 9.22e18: too large for a qint64 but no trouble for a double. The
        // age is held to the maximum, while the amount is shown, as 9.3e18 / 2^30 gives
        // 8661299943.92 GiB, and charted.
        QTest::newRow("past 2^63") << 9.3e18 << 9.3e18 << std::numeric_limits<qint64>::max()
                                   << "↓ 8661299943.92 GiB   ↑ 1.0 KiB" << true;
        QTest::newRow("rx of -1") << 75.0 << -1.0 << qint64(75) << "↓ —   ↑ 1.0 KiB" << false;
    }
    void numbersOutOfRange() {
        QFETCH(double, age);
        QFETCH(double, rx);
        QFETCH(qint64, shownAge);
        QFETCH(QString, traffic);
        QFETCH(bool, charted);
        auto t = tab();
        // Only tx is the same in every row. 1024 bytes show as 1.0 KiB, so one bad counter must
        // not spoil the other.
        t->updateStatus(withWg(viewtest::fixture("tabs-connected"),
                               {{"handshakeAgeSec", age}, {"rx", rx}, {"tx", 1024}}));
        QCOMPARE(t->connectButton->handshakeAge, shownAge);
        QCOMPARE(t->trafficValue->text(), traffic);
        QCOMPARE(t->trafficChart->rates.hasBaseline, charted);
        // Written out in full, 1e308 has 309 digits. The bound catches an age that reached the
        // text without being held to a range.
        QVERIFY2(t->subtitleLabel->text().size() < 200, qPrintable(t->subtitleLabel->text()));
    }

    void focusCode() {
        auto t = tab();
        t->updateStatus(viewtest::fixture("tabs-unbound"));
        t->show();
        QVERIFY(QTest::qWaitForWindowActive(t.get()));
        t->codeEdit->setText("ABCD");
        // Takes the focus away first, so the check shows that focusCode() brought it back.
        t->nameEdit->setFocus();
        t->focusCode();
        QTRY_VERIFY(t->codeEdit->hasFocus());
        // The old code is selected, so the next key typed replaces it.
        QCOMPARE(t->codeEdit->selectedText(), QStringLiteral("ABCD"));
    }

    // The same status again repaints and relays out nothing.
    void unchangedStatusWritesNothing() {
        auto t = tab();
        t->resize(480, 720);
        t->show();
        QVERIFY(QTest::qWaitForWindowExposed(t.get()));
        const QJsonObject s = viewtest::fixture("tabs-connected-radio");
        t->updateStatus(s);
        // The first status starts a pulse, which repaints the button until it ends. Those paints
        // must be over before any are counted.
        QTRY_COMPARE_WITH_TIMEOUT(t->connectButton->pulseAnim->state(), QAbstractAnimation::Stopped,
                                  2000);
        // Within the chart's 200 ms window the same counters make no sample. A reading that came
        // later is a real one (a rate of 0) and is drawn: then it is tried again.
        bool quiet = false;
        for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
            t->updateStatus(s);
            QVERIFY(viewtest::settle(t.get()));
            // Taken after the view has settled, together with the counter below, so that only the
            // second, identical status can cause what is counted.
            const qsizetype samples = t->trafficChart->rates.samples.size();
            viewtest::PaintCounter counter(t.get());
            t->updateStatus(s);
            // Repaints and layout requests are queued as events. Without this they would come
            // after the check and go unnoticed.
            QCoreApplication::processEvents();
            // The 200 ms ran out between the two statuses, so the chart took a sample and painted
            // it rightly. This attempt proves nothing and the next one starts afresh.
            if (t->trafficChart->rates.samples.size() != samples)
                continue;
            QVERIFY2(counter.what.isEmpty(), qPrintable(counter.what.join(", ")));
            quiet = true;
        }
        // Fails if all five attempts were too slow, so the test cannot pass without having made
        // its check.
        QVERIFY(quiet);
    }
};

QTEST_MAIN(TestConnectTab)
#include "tst_connecttab.moc"
