// The Network tab: map host, placeholder and legend, the details line, map replacement.

#include "NetworkTab.h"

#include "Theme.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

namespace {

// Stands in for the map: what the main window connects by name.
class FakeMap : public QWidget {
    Q_OBJECT
public:
    // Without a parent the map starts out owned by the test; setMapWidget() then puts it under the
    // tab's map host, which mapReplacement() checks through parentWidget().
    explicit FakeMap(QWidget* parent = nullptr)
        : QWidget(parent) {}
signals:
    // detailsByName() connects this through SIGNAL(nodeSelected(QString)). Qt normalises a const
    // reference to the plain type, so the two spellings match, but a new name or argument type
    // would break the connection at run time, not at compile time.
    void nodeSelected(const QString& text);
};

// Builds the exact rich text the legend must hold. The colours are read from the theme, so a new
// palette needs no change here, while a change of wording, order or spacing does. The
// four-argument arg() fills %1 to %4 in one pass.
QString legendText(bool degraded) {
    QString t = QStringLiteral("<span style='color:%1'>●</span>&nbsp;online&nbsp;&nbsp;&nbsp;"
                               "<span style='color:%2'>●</span>&nbsp;offline&nbsp;&nbsp;&nbsp;"
                               "<span style='color:%3'>—</span>&nbsp;VPN&nbsp;&nbsp;&nbsp;"
                               "<span style='color:%4'>—</span>&nbsp;radio")
                    .arg(theme::success.name(), theme::textLo.name(), theme::accent.name(),
                         theme::info.name());
    // The degraded text is the normal one with a suffix, so the order of the four entries before
    // it stays the same in both states.
    if (degraded)
        t += QStringLiteral("&nbsp;&nbsp;&nbsp;without radio links");
    return t;
}

} // namespace

class TestNetworkTab : public QObject {
    Q_OBJECT

private:
    // Looks a label up by its object name, which makes "placeholder", "details" and "legend" names
    // the tab has to keep. findChild() gives null for an unknown name, and the callers use the
    // result at once.
    static QLabel* label(NetworkTab& tab, const char* name) {
        return tab.findChild<QLabel*>(QLatin1String(name));
    }

private slots:
    void construction() {
        NetworkTab tab;
        tab.resize(800, 600);
        tab.show();
        // isVisible() is true only when the window around the widget is shown as well, so the tab
        // goes on screen before the visibility checks.
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        auto* host = tab.findChild<QWidget*>(QStringLiteral("mapHost"));
        QVERIFY(host);
        // A plain QWidget may not paint a background given by a style sheet unless this attribute
        // is set.
        QVERIFY(host->testAttribute(Qt::WA_StyledBackground));
        QLabel* placeholder = label(tab, "placeholder");
        QCOMPARE(placeholder->parentWidget(), host);
        QCOMPARE(placeholder->text(), QStringLiteral("—"));
        QCOMPARE(placeholder->property("role").toString(), QStringLiteral("empty"));
        QVERIFY(placeholder->isVisible());
        QLabel* details = label(tab, "details");
        QCOMPARE(details->property("role").toString(), QStringLiteral("muted"));
        // With the default AutoText, QLabel would guess from the content whether to treat it as
        // markup.
        QCOMPARE(details->textFormat(), Qt::PlainText);
        QVERIFY(details->wordWrap());
        QCOMPARE(details->textInteractionFlags(), Qt::TextSelectableByMouse);
        QLabel* legend = label(tab, "legend");
        QCOMPARE(legend->property("role").toString(), QStringLiteral("legend"));
        QCOMPARE(legend->text(), legendText(false));
        QVERIFY(legend->isVisible());
        // The order is left, top, right, bottom, so it is the bottom margin that is 12.
        QCOMPARE(tab.layout()->contentsMargins(), QMargins(16, 16, 16, 12));
        QVERIFY(!tab.mapWidget());
    }

    void degradedLegend() {
        NetworkTab tab;
        QLabel* legend = label(tab, "legend");
        tab.setDegraded(true);
        QCOMPARE(legend->text(), legendText(true));
        // A second true is no change: the legend is not built again.
        legend->setText(QStringLiteral("sentinel"));
        tab.setDegraded(true);
        QCOMPARE(legend->text(), QStringLiteral("sentinel"));
        // A real change must overwrite the sentinel, which shows that the text is built anew and
        // not only on the way to degraded.
        tab.setDegraded(false);
        QCOMPARE(legend->text(), legendText(false));
        legend->setText(QStringLiteral("sentinel"));
        tab.setDegraded(false);
        QCOMPARE(legend->text(), QStringLiteral("sentinel"));
    }

    void mapReplacement() {
        NetworkTab tab;
        tab.resize(800, 600);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        auto* host = tab.findChild<QWidget*>(QStringLiteral("mapHost"));
        // QPointer turns null when its object is destroyed, so the test can watch the tab delete a
        // map without touching freed memory.
        QPointer<FakeMap> first = new FakeMap;
        tab.setMapWidget(first);
        QCOMPARE(first->parentWidget(), host);
        QVERIFY(host->layout()->indexOf(first) >= 0);
        QVERIFY(first->isVisible());
        QVERIFY(!label(tab, "placeholder")->isVisible());
        QVERIFY(!label(tab, "legend")->isVisible());
        QVERIFY(label(tab, "details")->isVisible());
        // The map fills the host.
        QTRY_VERIFY(first->height() > 400);

        // Installing the same map again keeps it.
        tab.setMapWidget(first);
        // If the tab had called deleteLater() on the map it was given again, the object would
        // still be alive here. Running the deferred deletes now, with null standing for every
        // receiver, lets the next check see it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first);
        QCOMPARE(tab.mapWidget(), first.data());

        // Unlike the first map, this one already has a parent, the tab itself. It must still end
        // up under the host.
        QPointer<FakeMap> second = new FakeMap(&tab);
        tab.setMapWidget(second);
        // The old map has to leave the layout at once, or both would share the space. Its deletion
        // may come later through the event loop, hence the QTRY_VERIFY below.
        QCOMPARE(host->layout()->indexOf(first), -1);
        QCOMPARE(tab.mapWidget(), second.data());
        QCOMPARE(second->parentWidget(), host);
        QTRY_VERIFY(first.isNull());
        QVERIFY(second);

        // Null takes the map away, deletes it and brings back the placeholder and the legend.
        tab.setMapWidget(nullptr);
        QTRY_VERIFY(second.isNull());
        QVERIFY(!tab.mapWidget());
        QVERIFY(label(tab, "placeholder")->isVisible());
        QVERIFY(label(tab, "legend")->isVisible());
    }

    // The main window connects the map's signal to the slot by name; names from the hub are
    // shown as they are, never as markup.
    void detailsByName() {
        NetworkTab tab;
        auto* map = new FakeMap;
        tab.setMapWidget(map);
        // A connection by name compiles even when no such slot exists and then only returns an
        // invalid handle, so the result itself is checked.
        QVERIFY(
            QObject::connect(map, SIGNAL(nodeSelected(QString)), &tab, SLOT(showDetails(QString))));
        const QString name = QStringLiteral("<b>relay_7</b> & <img src=x> · 10.0.0.7");
        emit map->nodeSelected(name);
        QLabel* details = label(tab, "details");
        QCOMPARE(details->text(), name);
        QCOMPARE(details->textFormat(), Qt::PlainText);
        // A null string clears the line. QString compares null and empty as equal, so the check
        // below holds for either.
        emit map->nodeSelected(QString());
        QCOMPARE(details->text(), QString());
    }

    // An empty line keeps its 32 px, so the map above does not jump when a selection ends.
    void emptyDetailsKeepHeight() {
        NetworkTab tab;
        tab.resize(800, 600);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        auto* map = new FakeMap;
        tab.setMapWidget(map);
        QLabel* details = label(tab, "details");
        QTRY_VERIFY(map->height() > 400);
        // Taken only after the layout has given the map its real height; the later comparisons are
        // exact, to the pixel.
        const int mapHeight = map->height();
        QVERIFY(details->height() >= 32);
        tab.showDetails(QStringLiteral("R7 · 10.0.0.7 · online"));
        QTRY_COMPARE(map->height(), mapHeight);
        tab.showDetails(QString());
        // A changed label text only requests a new layout. Without this turn of the event loop the
        // heights below would be the old ones, and a jump would go unnoticed.
        QCoreApplication::processEvents();
        QVERIFY2(details->height() >= 32, qPrintable(QString::number(details->height())));
        QCOMPARE(map->height(), mapHeight);
    }

    // Columns are the selected text, the two counts and the full details text. The counts of
    // computers and radio links are independent, and a zero count leaves its part out.
    void omittedListings_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<int>("clients");
        QTest::addColumn<int>("links");
        QTest::addColumn<QString>("expected");

        const QString note =
            QStringLiteral("The hub lists more than the map shows; left out (%1).");
        QTest::newRow("nothing") << QString() << 0 << 0 << QString();
        QTest::newRow("clients") << QString() << 4744 << 0 << note.arg("computers: 4744");
        // The selection comes first and the note goes on a line of its own: "R7", a line break,
        // then the note with "radio links: 12".
        QTest::newRow("links under a selection")
            << QStringLiteral("R7") << 0 << 12
            << QStringLiteral("R7\n") + note.arg("radio links: 12");
        QTest::newRow("both") << QString() << 1 << 2 << note.arg("computers: 1, radio links: 2");
        QTest::newRow("negative is nothing") << QStringLiteral("R7") << -1 << 0 << "R7";
    }

    void omittedListings() {
        QFETCH(QString, selection);
        QFETCH(int, clients);
        QFETCH(int, links);
        QFETCH(QString, expected);
        NetworkTab tab;
        // The selection is set before the counts, so setOmitted() has to compose the line with the
        // text already shown and not replace it.
        tab.showDetails(selection);
        tab.setOmitted(clients, links);
        QCOMPARE(label(tab, "details")->text(), expected);
        // The note outlives the selection and goes when nothing is left out any more.
        tab.showDetails(QString());
        tab.setOmitted(0, 0);
        QCOMPARE(label(tab, "details")->text(), QString());
    }

    // The tab's texts come in Russian from the client's own catalogue.
    void russian() {
        QTranslator ru;
        // load() returns false when the resource is not built in, so a missing catalogue fails
        // here and not as a puzzling text mismatch.
        QVERIFY(ru.load(QStringLiteral(":/i18n/qelmor-client_ru.qm")));
        // Has to come before the tab is built and its setters run, because a text is translated at
        // the moment it is made.
        QCoreApplication::installTranslator(&ru);
        NetworkTab tab;
        tab.setDegraded(true);
        tab.setOmitted(3, 0);
        // The labels keep the Russian text they were given. The translator goes before the checks
        // because a failed check leaves the function at once.
        QCoreApplication::removeTranslator(&ru);
        const QString legend = label(tab, "legend")->text();
        QVERIFY2(legend.contains(QStringLiteral("&nbsp;в сети&nbsp;")) &&
                     legend.endsWith(QStringLiteral("без радиосвязей")),
                 qPrintable(legend));
        QCOMPARE(label(tab, "details")->text(),
                 QStringLiteral("Хаб перечисляет больше, чем показывает карта; не показано "
                                "(компьютеров: 3)."));
    }
};

// Creates the QApplication that widgets need and runs the slots. The moc include after it is
// required because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestNetworkTab)
#include "tst_network_tab.moc"
