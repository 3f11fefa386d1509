/*
 * Checks the tab that shows the state of the radio reserve, along with the delegates and helper
 * functions behind its neighbour table. Most tests build a tab of their own, pass a JSON status to
 * updateStatus() and read the widgets and item roles back. The status is mostly a stored fixture
 * whose "radio" part withRadio() alters, with rows made by neighbour(). Painting is tested one
 * step further on: paintCell() has a delegate draw one cell into an image, and single pixels are
 * compared. The signal radioSettingChanged separates the user's choices from the program's own
 * updates, since only clicks and keys may cause it.
 */
#include "Format.h"
#include "NeighbourDelegates.h"
#include "ReserveTab.h"
#include "Theme.h"
#include "viewtest.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QFontMetrics>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace {

// Merges one level deep: a key in the changes replaces the whole value, so {"neighbours": []}
// empties that list and leaves the nic and the candidates as they were. toObject() returns a copy,
// which is why the radio part has to be put back into the status.
QJsonObject withRadio(QJsonObject status, const QJsonObject& changes) {
    QJsonObject radio = status.value("radio").toObject();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        radio.insert(it.key(), it.value());
    status.insert("radio", radio);
    return status;
}

// Looks for the button by its "mode" property and not by its label. An unknown mode gives null;
// construction() checks the three modes for that, and the other tests use the result directly.
QAbstractButton* pill(ReserveTab& t, const QString& mode) {
    for (QAbstractButton* b : t.modeGroup->buttons())
        if (b->property("mode").toString() == mode)
            return b;
    return nullptr;
}

// The defaults describe a neighbour that is heard well, with a cost of 96 and a Hello every 4 s.
// There is no nextHop among them, so a test that needs a router's name adds one.
QJsonObject neighbour(const QJsonObject& fields) {
    QJsonObject n{{"address", "fe80::1"},
                  {"ifindex", 5},
                  {"reach", "ffff"},
                  {"rxcost", 96},
                  {"helloIntervalMs", 4000},
                  {"lastHelloAgoMs", 500.0},
                  {"routes", 1}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        n.insert(it.key(), it.value());
    return n;
}

// One cell painted by its delegate into an image of the cell's size.
QImage paintCell(QTableWidget* table, int row, int column, QSize size = QSize(120, 40)) {
    QImage image(size, QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    // What the delegate leaves unpainted stays transparent, which is how the tests below recognise
    // gaps and edges.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    // Only the rectangle is set. The cell is painted without selection, hover or focus, and its
    // origin is (0, 0), so cell coordinates are image coordinates.
    option.rect = QRect(QPoint(0, 0), size);
    const QModelIndex index = table->model()->index(row, column);
    // itemDelegateForColumn() gives null for a column without a delegate of its own, so this works
    // only for columns that have one. The tests use 0 and 1.
    table->itemDelegateForColumn(column)->paint(&painter, option, index);
    return image;
}

} // namespace

class TestReserveTab : public QObject {
    Q_OBJECT

private slots:
    void construction() {
        ReserveTab t;
        QCOMPARE(t.mode(), QStringLiteral("auto"));
        QVERIFY(pill(t, "auto")->isChecked());
        QVERIFY(!t.nicCombo->isEnabled());
        QCOMPARE(t.stateLabel->text(), QStringLiteral("—"));
        QCOMPARE(t.neighbourTable->columnCount(), 4);
        QCOMPARE(t.neighbourTable->horizontalHeaderItem(0)->text(), QStringLiteral("ROUTER"));
        QCOMPARE(t.neighbourTable->horizontalHeaderItem(3)->text(), QStringLiteral("ROUTES"));
        // The tab is not shown in this test, so isVisible() would be false for each child.
        // isHidden() tells whether the widget itself was hidden.
        QVERIFY(t.neighbourTable->isHidden());
        QVERIFY(!t.emptyLabel->isHidden());
        for (const char* mode : {"auto", "manual", "off"}) {
            QAbstractButton* b = pill(t, mode);
            QVERIFY(b);
            QCOMPARE(b->property("pill").toBool(), true);
            QCOMPARE(b->height(), 30);
        }
    }

    // Manual with no manual choice takes the interface the engine shows; Auto keeps the name.
    void pillsEmit() {
        ReserveTab t;
        // The simulated clicks, and above all setFocus() before the key press, need a window that
        // is really on the screen.
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        t.updateStatus(viewtest::fixture("tabs-connected-radio"));
        // No choice has been made yet, so the list follows the "nic" of the status. This is the
        // name that the click on Manual takes over.
        QCOMPARE(t.nicCombo->currentData().toString(), QStringLiteral("enx00e04c680001"));
        QSignalSpy spy(&t, &ReserveTab::radioSettingChanged);
        QTest::mouseClick(pill(t, "manual"), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0), (QList<QVariant>{"manual", "enx00e04c680001"}));
        QVERIFY(t.nicCombo->isEnabled());
        QTest::mouseClick(pill(t, "auto"), Qt::LeftButton);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1), (QList<QVariant>{"auto", "enx00e04c680001"}));
        QVERIFY(!t.nicCombo->isEnabled());
        QTest::mouseClick(pill(t, "off"), Qt::LeftButton);
        QCOMPARE(spy.at(2), (QList<QVariant>{"off", "enx00e04c680001"}));

        // Picking an interface in Manual mode reports it.
        QTest::mouseClick(pill(t, "manual"), Qt::LeftButton);
        t.nicCombo->setFocus();
        // The list holds enp3s0 first and the current interface second, so one step up selects
        // enp3s0. Four clicks came before it, which makes this the fifth signal.
        QTest::keyClick(t.nicCombo, Qt::Key_Up);
        QCOMPARE(spy.count(), 5);
        QCOMPARE(spy.at(4), (QList<QVariant>{"manual", "enp3s0"}));
        QCOMPARE(t.manualNic, QStringLiteral("enp3s0"));
        // The next status keeps the manual choice selected.
        t.updateStatus(viewtest::fixture("tabs-connected-radio"));
        // The fixture still names the other interface as the engine's, so the selection now comes
        // from manualNic and not from the status.
        QCOMPARE(t.nicCombo->currentData().toString(), QStringLiteral("enp3s0"));
        QCOMPARE(spy.count(), 5);
    }

    void storedSettingIsQuiet() {
        ReserveTab t;
        QSignalSpy spy(&t, &ReserveTab::radioSettingChanged);
        // Set before any status has arrived, with a name that the fixture does not list among its
        // candidates.
        t.setRadioSetting("manual", "wlx-stick");
        QCOMPARE(t.mode(), QStringLiteral("manual"));
        QVERIFY(t.nicCombo->isEnabled());
        t.updateStatus(viewtest::fixture("tabs-connected-radio"));
        // The fixture brings two candidates, and the stored name is added as a third entry. An
        // adapter that is not plugged in thus keeps its place as the user's choice and is not
        // silently replaced by another.
        QCOMPARE(t.nicCombo->count(), 3);
        QCOMPARE(t.nicCombo->itemData(2).toString(), QStringLiteral("wlx-stick"));
        QCOMPARE(t.nicCombo->currentIndex(), 2);
        // An unknown word keeps the pill checked before; empty means auto.
        t.setRadioSetting("sideways", "");
        QCOMPARE(t.mode(), QStringLiteral("manual"));
        t.setRadioSetting("", "");
        QCOMPARE(t.mode(), QStringLiteral("auto"));
        t.setRadioSetting("off", "");
        QCOMPARE(t.mode(), QStringLiteral("off"));
        QVERIFY(!t.nicCombo->isEnabled());
        // Restoring a stored setting must not look like a choice of the user, or loading it would
        // report it straight back.
        QCOMPARE(spy.count(), 0);
    }

    // The list is rebuilt only when the names change; texts follow the candidates.
    void interfaceList() {
        ReserveTab t;
        QSignalSpy spy(&t, &ReserveTab::radioSettingChanged);
        // Removed rows are the sign of a rebuilt list; changing the text of an entry in place
        // removes none.
        QSignalSpy removed(t.nicCombo->model(), &QAbstractItemModel::rowsRemoved);
        QJsonObject s = viewtest::fixture("tabs-connected-radio");
        t.updateStatus(s);
        QCOMPARE(t.nicCombo->count(), 2);
        QCOMPARE(t.nicCombo->itemText(0),
                 QStringLiteral("enp3s0 · Intel Corporation Ethernet I219-V"));
        QCOMPARE(t.nicCombo->itemText(1), QStringLiteral("enx00e04c680001 · USB 10/100 LAN · "
                                                         "network heard"));
        QCOMPARE(t.nicCombo->currentIndex(), 1);

        QJsonArray candidates = s.value("radio").toObject().value("candidates").toArray();
        QJsonObject first = candidates.at(0).toObject();
        // The name stays and two details change. An empty description disappears together with its
        // separator, giving "enp3s0 · network heard" and not two dots in a row.
        first.insert("heard", true);
        first.insert("description", "");
        candidates.replace(0, first);
        t.updateStatus(withRadio(s, {{"candidates", candidates}}));
        QCOMPARE(removed.count(), 0);
        QCOMPARE(t.nicCombo->itemText(0), QStringLiteral("enp3s0 · network heard"));
        QCOMPARE(t.nicCombo->currentIndex(), 1);

        // With the first name gone the list has to be rebuilt. The selection follows the interface
        // and not the position: it moves from index 1 to 0 and still means the same adapter, and
        // no signal is sent for it.
        candidates.removeAt(0);
        t.updateStatus(withRadio(s, {{"candidates", candidates}}));
        QVERIFY(removed.count() > 0);
        QCOMPARE(t.nicCombo->count(), 1);
        QCOMPARE(t.nicCombo->currentIndex(), 0);
        QCOMPARE(spy.count(), 0);
    }

    void placeholder_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("candidates");
        QTest::addColumn<QString>("text");
        // Switched off, the text is a dash even though the status lists candidates; the mode is
        // looked at before the list.
        QTest::newRow("off") << "off" << true << "—";
        QTest::newRow("auto, none") << "auto" << false << "no candidates";
        QTest::newRow("auto, not heard") << "auto" << true << "network not heard";
    }
    void placeholder() {
        QFETCH(QString, mode);
        QFETCH(bool, candidates);
        QFETCH(QString, text);
        ReserveTab t;
        t.setRadioSetting(mode, "");
        // With an empty "nic" and no stored choice nothing can be selected, so the index is -1 and
        // the box shows its placeholder.
        QJsonObject s = withRadio(viewtest::fixture("tabs-connected-radio"), {{"nic", ""}});
        if (!candidates)
            s = withRadio(s, {{"candidates", QJsonArray()}});
        t.updateStatus(s);
        QCOMPARE(t.nicCombo->currentIndex(), -1);
        QCOMPARE(t.nicCombo->placeholderText(), text);
    }

    void stateLine_data() {
        QTest::addColumn<QJsonObject>("radio");
        QTest::addColumn<QString>("line");
        const QString info = theme::info.name();
        const QString hi = theme::textHi.name();
        const auto dot = [&](const QColor& c, const QString& t) { return theme::dotText(c, t); };
        // Without an interface the line ends after these words, although the fixture still holds
        // the boards that the other rows list.
        QTest::newRow("no radio") << QJsonObject{{"nic", ""}} << dot(theme::textLo, "no radio");
        // An empty address leaves out its part along with the separator. The metric of 180 for
        // board 12 is not the cost in its neighbour row, which is infinite in the same fixture, so
        // the line and the table need not agree.
        QTest::newRow("no address")
            << QJsonObject{{"nic", "eth1"}, {"address", ""}}
            << dot(theme::info, "radio on eth1") +
                   " · Board 7 · metric <span style='color:" + theme::info.name() +
                   "'>96</span> · Board 12 · metric <span style='color:" + theme::warning.name() +
                   "'>180</span>";
        QTest::newRow("markup in a name is text")
            << QJsonObject{{"nic", "<b>x"}, {"address", "172.16.0.201/24"}}
            << dot(theme::info, "radio on <b>x · 172.16.0.201") +
                   " · Board 7 · metric <span style='color:" + theme::info.name() +
                   "'>96</span> · Board 12 · metric <span style='color:" + theme::warning.name() +
                   "'>180</span>";
        Q_UNUSED(info);
        Q_UNUSED(hi);
    }
    void stateLine() {
        QFETCH(QJsonObject, radio);
        QFETCH(QString, line);
        ReserveTab t;
        t.updateStatus(withRadio(viewtest::fixture("tabs-connected-radio"), radio));
        QCOMPARE(t.stateLabel->text(), line);
        // The expected line was made with theme::dotText() too, so an unescaped tag could stand on
        // both sides and compare equal. This looks for it on its own.
        QVERIFY(!t.stateLabel->text().contains("<b>"));
    }

    // The engine's own captured statuses: one row per neighbour, the list of its candidates.
    void capturedStatuses_data() {
        QTest::addColumn<QString>("fixture");
        for (const char* name :
             {"connected", "connected-claiming", "error", "error-route", "standby", "unbound"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void capturedStatuses() {
        QFETCH(QString, fixture);
        ReserveTab t;
        QSignalSpy spy(&t, &ReserveTab::radioSettingChanged);
        const QJsonObject status = viewtest::fixture("status/" + fixture);
        // An empty status would pass the comparisons below with zero rows on both sides, so a
        // fixture that gives nothing has to fail here.
        QVERIFY(!status.isEmpty());
        t.updateStatus(status);
        const QJsonObject radio = status.value("radio").toObject();
        const QJsonArray list = radio.value("neighbours").toArray();
        QCOMPARE(t.neighbourTable->rowCount(), int(list.size()));
        for (int i = 0; i < list.size(); ++i) {
            const QJsonObject n = list.at(i).toObject();
            QCOMPARE(t.neighbourTable->item(i, 0)->data(neighbours::kAddressRole).toString(),
                     n.value("address").toString());
            QCOMPARE(t.neighbourTable->item(i, 1)->data(neighbours::kCostRole).toInt(),
                     n.value("rxcost").toInt());
            // 65535 is the infinite cost; a neighbour counts as up with anything below it.
            QCOMPARE(t.neighbourTable->item(i, 0)->data(neighbours::kUpRole).toBool(),
                     n.value("rxcost").toInt() < 65535);
            QCOMPARE(t.neighbourTable->item(i, 0)->text(),
                     neighbours::routerTitle(n.value("nextHop").toString()));
        }
        QCOMPARE(t.nicCombo->count(), int(radio.value("candidates").toArray().size()));
        // This holds for a status without an interface too: with nothing selected, currentData()
        // is invalid and reads as an empty text, equal to the empty "nic".
        QCOMPARE(t.nicCombo->currentData().toString(), radio.value("nic").toString());
        QCOMPARE(spy.count(), 0);
    }

    void neighbourRows() {
        ReserveTab t;
        t.updateStatus(viewtest::fixture("tabs-connected-radio"));
        QTableWidget* table = t.neighbourTable;
        // The cells are read through item() without a null check, so the number of rows has to be
        // right before they are touched.
        QCOMPARE(table->rowCount(), 3);
        QVERIFY(!table->isHidden());
        QVERIFY(t.emptyLabel->isHidden());
        const auto cell = [&](int r, int c, int role = Qt::DisplayRole) {
            return table->item(r, c)->data(role);
        };
        // The router comes from the IPv4 next hop; the address column keeps the link-local one.
        QCOMPARE(cell(0, 0).toString(), fmt::boardName("192.168.7.0/24"));
        QCOMPARE(cell(0, 0, neighbours::kAddressRole).toString(),
                 QStringLiteral("fe80::2c0:ffee:fe00:7"));
        QCOMPARE(cell(0, 0, neighbours::kUpRole).toBool(), true);
        QCOMPARE(cell(0, 1, neighbours::kReachRole).toUInt(), 0xfffeu);
        QCOMPARE(cell(0, 1, neighbours::kCostRole).toInt(), 96);
        // The link column has no display text. Its delegate draws bars and cost from the two
        // roles, so a text here would not be what the user sees.
        QCOMPARE(cell(0, 1).toString(), QString());
        QCOMPARE(cell(0, 2).toString(), QStringLiteral("1 s"));
        QCOMPARE(cell(0, 3).toString(), QStringLiteral("3"));
        QCOMPARE(cell(1, 0).toString(), fmt::boardName("192.168.12.0/24"));
        QCOMPARE(cell(1, 0, neighbours::kUpRole).toBool(), false);
        // The time since the last Hello changes its unit with its size, seconds in the first row
        // and minutes in this one.
        QCOMPARE(cell(1, 2).toString(), QStringLiteral("1 min"));
        QCOMPARE(cell(2, 0).toString(), QStringLiteral("Router")); // 172.16.0.250
        QCOMPARE(cell(0, 3, Qt::ToolTipRole).toString(),
                 QStringLiteral("Reach fffe (the last 16 Hellos), Hello every 4.0 s, cost 96"));
        QCOMPARE(cell(1, 0, Qt::ToolTipRole).toString(),
                 QStringLiteral("Reach 00ff (the last 16 Hellos), Hello every 4.0 s, cost ∞"));
        // Enabled and nothing else: the cells cannot be selected or edited.
        QCOMPARE(table->item(0, 0)->flags(), Qt::ItemIsEnabled);
        QCOMPARE(table->item(0, 0)->font().pixelSize(), 13);
        QCOMPARE(table->item(0, 2)->font().pixelSize(), 13);

        // The same tab gets an empty list after a full one, so the old rows have to go and the
        // table and the label have to change places again.
        t.updateStatus(
            withRadio(viewtest::fixture("tabs-connected-radio"), {{"neighbours", QJsonArray()}}));
        QCOMPARE(table->rowCount(), 0);
        QVERIFY(table->isHidden());
        QVERIFY(!t.emptyLabel->isHidden());
    }

    void titles_data() {
        QTest::addColumn<QString>("nextHop");
        QTest::addColumn<QString>("title");
        QTest::newRow("router 7") << "172.16.0.7" << fmt::boardName("192.168.7.0/24");
        QTest::newRow("router 2") << "172.16.0.2" << fmt::boardName("192.168.2.0/24");
        QTest::newRow("router 199") << "172.16.0.199" << fmt::boardName("192.168.199.0/24");
        QTest::newRow("1 is the hub side") << "172.16.0.1"
                                           << "Router";
        QTest::newRow("a client") << "172.16.0.250"
                                  << "Router";
        QTest::newRow("outside the mesh") << "172.16.1.7"
                                          << "Router";
        QTest::newRow("no next hop") << ""
                                     << "Router";
        // The whole last part has to be a number; the leading 7 is not picked out of "7x".
        QTest::newRow("not a number") << "172.16.0.7x"
                                      << "Router";
    }
    void titles() {
        QFETCH(QString, nextHop);
        QFETCH(QString, title);
        QCOMPARE(neighbours::routerTitle(nextHop), title);
        // The link-local "address" alone never names a router.
        ReserveTab t;
        t.updateStatus(withRadio(viewtest::fixture("tabs-connected-radio"),
                                 {{"neighbours", QJsonArray{neighbour({{"address", "172.16.0.7"},
                                                                       {"nextHop", nextHop}})}}}));
        QCOMPARE(t.neighbourTable->item(0, 0)->text(), title);
    }

    void reach_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<uint>("reach");
        // Text is read as hexadecimal and a number as it is, and both are cut to the low 16 bits,
        // one for each Hello: 1fffe becomes fffe, and 0x1000f becomes 0x000f, that is 15. Text
        // that is no hexadecimal number gives 0.
        QTest::newRow("hex") << QVariant("fffe") << 0xfffeu;
        QTest::newRow("hex, 5 digits cut") << QVariant("1fffe") << 0xfffeu;
        QTest::newRow("not hex") << QVariant("zz") << 0u;
        QTest::newRow("number") << QVariant(65535.0) << 0xffffu;
        QTest::newRow("number cut") << QVariant(0x1000f) << 0xfu;
    }
    void reach() {
        QFETCH(QVariant, value);
        QFETCH(uint, reach);
        QCOMPARE(uint(neighbours::parseReach(value)), reach);
    }

    // A neighbour without "rxcost" is unknown: no green dot, no cost of 0.
    void missingCost() {
        ReserveTab t;
        QJsonObject n = neighbour({{"nextHop", "172.16.0.7"}});
        // neighbour() fills in a cost of 96, so the key has to be taken out again to get a row
        // that really lacks it.
        n.remove("rxcost");
        t.updateStatus(
            withRadio(viewtest::fixture("tabs-connected-radio"), {{"neighbours", QJsonArray{n}}}));
        QTableWidget* table = t.neighbourTable;
        // The role has three states: true, false and no value at all. A plain toBool() would read
        // the missing value as false, so validity is checked, and the dot below is expected in the
        // grey text colour and not in the red of an unreachable router.
        QVERIFY(!table->item(0, 0)->data(neighbours::kUpRole).isValid());
        QCOMPARE(table->item(0, 1)->data(neighbours::kCostRole).toInt(), neighbours::kUnknownCost);
        QVERIFY(table->item(0, 0)->toolTip().endsWith(QStringLiteral("cost —")));
        const QImage router = paintCell(table, 0, 0);
        QELMOR_COMPARE_PIXEL(router, 12, 20, theme::textLo);
    }

    // Numbers no integer holds are shown as unknown, not as 300 digits or a wrapped count.
    void numbersOutOfRange_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("routes");
        QTest::addColumn<QString>("every");
        QTest::addColumn<uint>("reach");
        QTest::newRow("1e308") << 1e308 << "—"
                               << "—" << 0u;
        QTest::newRow("-1e308") << -1e308 << "—"
                                << "—" << 0u;
        // Just above the largest signed 64-bit integer, about 9.22e18, so even the widest usual
        // conversion cannot hold it.
        QTest::newRow("9.3e18") << 9.3e18 << "—"
                                << "—" << 0u;
        // One value goes into three fields and is read three ways: as a count, "4000", as
        // milliseconds, "4.0" seconds, and as the number 4000 for the reach, which is not taken
        // for hexadecimal digits.
        QTest::newRow("in range") << 4000.0 << "4000"
                                  << "4.0" << 4000u;
    }
    void numbersOutOfRange() {
        QFETCH(double, value);
        QFETCH(QString, routes);
        QFETCH(QString, every);
        QFETCH(uint, reach);
        ReserveTab t;
        t.updateStatus(withRadio(viewtest::fixture("tabs-connected-radio"),
                                 {{"neighbours", QJsonArray{neighbour({{"routes", value},
                                                                       {"helloIntervalMs", value},
                                                                       {"reach", value}})}}}));
        QTableWidget* table = t.neighbourTable;
        QCOMPARE(table->item(0, 3)->text(), routes);
        QCOMPARE(table->item(0, 1)->data(neighbours::kReachRole).toUInt(), reach);
        QVERIFY2(
            table->item(0, 0)->toolTip().contains(QStringLiteral("Hello every %1 s").arg(every)),
            qPrintable(table->item(0, 0)->toolTip()));
    }

    // A received reach that looks like markup or holds a place marker stays text in the tooltip.
    void tooltipIsText() {
        ReserveTab t;
        t.updateStatus(withRadio(
            viewtest::fixture("tabs-connected-radio"),
            {{"neighbours", QJsonArray{neighbour({{"reach", "<b>ff</b>%2"}, {"rxcost", 96}})}}}));
        // The "%2" must survive the building of the text; a value filled in after the reach would
        // otherwise land inside it. As a reach the same text is no hexadecimal number, so the bars
        // get 0.
        const QString want =
            QStringLiteral("Reach <b>ff</b>%2 (the last 16 Hellos), Hello every 4.0 s, cost 96");
        for (int column = 0; column < 4; ++column) {
            const QString tip = t.neighbourTable->item(0, column)->toolTip();
            // Qt shows a tooltip that looks like rich text as rich text, so the expected form is
            // the escaped one, in which the tags are visible as characters.
            QCOMPARE(tip, Qt::convertFromPlainText(want, Qt::WhiteSpaceNormal));
        }
        QCOMPARE(t.neighbourTable->item(0, 1)->data(neighbours::kReachRole).toUInt(), 0u);
    }

    void costColor_data() {
        QTest::addColumn<int>("cost");
        QTest::addColumn<QColor>("colour");
        // The rows stand on both sides of each limit: up to 149 the info colour, 150 to 299 the
        // warning, from 300 on the danger colour. A negative number is no valid cost and is given
        // the worst colour, not the best.
        QTest::newRow("96") << 96 << theme::info;
        QTest::newRow("149") << 149 << theme::info;
        QTest::newRow("150") << 150 << theme::warning;
        QTest::newRow("299") << 299 << theme::warning;
        QTest::newRow("300") << 300 << theme::danger;
        QTest::newRow("infinite") << 65535 << theme::danger;
        QTest::newRow("negative") << -5 << theme::danger;
    }
    void costColor() {
        QFETCH(int, cost);
        QFETCH(QColor, colour);
        QCOMPARE(neighbours::costColor(cost), colour);
    }

    // The dot at (12, centre + 0.5): 8 px in the state colour inside a 12 px halo.
    void routerDot_data() {
        QTest::addColumn<int>("rxcost");
        QTest::addColumn<QColor>("dot");
        QTest::newRow("up") << 96 << theme::success;
        QTest::newRow("infinite cost") << 65535 << theme::danger;
    }
    void routerDot() {
        QFETCH(int, rxcost);
        QFETCH(QColor, dot);
        ReserveTab t;
        t.updateStatus(withRadio(viewtest::fixture("tabs-connected-radio"),
                                 {{"neighbours", QJsonArray{neighbour({{"rxcost", rxcost}})}}}));
        const QImage image = paintCell(t.neighbourTable, 0, 0);
        // The cell is 40 px high, so its centre is row 19 and the dot's middle lies at 19.5. The
        // dot then reaches from 15.5 to 23.5 and the halo from 13.5 to 25.5. Rows 19 and 20 are
        // inside the dot, row 14 touches the halo alone, and row 12 is bare.
        QELMOR_COMPARE_PIXEL(image, 12, 20, dot);
        QELMOR_COMPARE_PIXEL(image, 11, 19, dot);
        QColor halo = dot;
        // Nothing lies beneath the halo in the image, so its colour is compared with its own
        // transparency and not as a blend with a background.
        halo.setAlphaF(0.25);
        QELMOR_COMPARE_PIXEL(image, 12, 14, halo);
        QELMOR_COMPARE_PIXEL(image, 12, 12, QColor(Qt::transparent));
        // The row separator along the bottom pixel row.
        QELMOR_COMPARE_PIXEL(image, 60, 39, theme::border);
    }

    // A cell narrower than its texts shows them shortened with an ellipsis, as if the row held
    // the shortened texts, not cut through a glyph.
    void routerElides() {
        ReserveTab t;
        t.updateStatus(viewtest::fixture("status/connected"));
        QTableWidgetItem* item = t.neighbourTable->item(0, 0);
        QVERIFY(item);
        const QSize narrow(84, 40);
        // Painted before the item is changed below, with the full texts still in it.
        const QImage shown = paintCell(t.neighbourTable, 0, 0, narrow);
        const QString title = item->data(Qt::DisplayRole).toString();
        const QString address = item->data(neighbours::kAddressRole).toString();
        // The text rectangles run from x = 24 to the right edge less 7.
        const int room = narrow.width() - 24 - 7;
        // The fonts have to be the ones the delegate paints with, since another width would cut at
        // another letter. The room in this cell is 84 - 24 - 7 = 53 px.
        const QString shortAddress =
            QFontMetrics(theme::mono(11, 500)).elidedText(address, Qt::ElideRight, room);
        // If the address fitted, both images would be alike without any shortening, and the
        // comparison would show nothing.
        QVERIFY2(shortAddress != address, qPrintable(address));
        // A text that is already shortened fits and is not shortened again, so the second image
        // has to equal the first pixel by pixel.
        item->setData(Qt::DisplayRole,
                      QFontMetrics(theme::ui(13, 400)).elidedText(title, Qt::ElideRight, room));
        item->setData(neighbours::kAddressRole, shortAddress);
        QCOMPARE(paintCell(t.neighbourTable, 0, 0, narrow), shown);
    }

    // Bar i at x = 6 + 3i, 2 px wide, rows c - 5 .. c + 4 with c = 19.
    void reachStrip_data() {
        QTest::addColumn<QString>("reach");
        QTest::addColumn<QString>("bars"); // per bar: h heard, u unfilled, m missed
        // Bar i stands for bit i, counted from the lowest. A set bit is heard. A clear bit is
        // missed if some lower bit is set, and unfilled if none is: in fffe bit 0 is clear with
        // nothing below it, hence one "u", while in 8001 the bits 1 to 14 lie above the set bit 0
        // and are missed.
        QTest::newRow("fffe") << "fffe"
                              << "uhhhhhhhhhhhhhhh";
        QTest::newRow("00ff") << "00ff"
                              << "hhhhhhhhmmmmmmmm";
        QTest::newRow("0000") << "0000"
                              << "uuuuuuuuuuuuuuuu";
        QTest::newRow("8001") << "8001"
                              << "hmmmmmmmmmmmmmmh";
    }
    void reachStrip() {
        QFETCH(QString, reach);
        QFETCH(QString, bars);
        ReserveTab t;
        t.updateStatus(withRadio(viewtest::fixture("tabs-connected-radio"),
                                 {{"neighbours", QJsonArray{neighbour({{"reach", reach}})}}}));
        const QImage image = paintCell(t.neighbourTable, 0, 1);
        QColor missed = theme::danger;
        // Missed bars are drawn at three quarters of the danger colour, and over the transparent
        // image that transparency stays visible.
        missed.setAlphaF(0.75);
        for (int i = 0; i < 16; ++i) {
            const QColor want = bars.at(i) == 'h'   ? theme::success
                                : bars.at(i) == 'u' ? theme::border
                                                    : missed;
            // The first, a middle and the last row of the bar; rows 13 and 24, checked after the
            // loop, lie just outside it.
            for (int y : {14, 19, 23})
                QELMOR_COMPARE_PIXEL(image, 6 + 3 * i, y, want);
            // Each bar takes 2 px of a 3 px step: bar 0 covers x = 6 and 7, and x = 8 has to stay
            // empty before bar 1 starts at 9.
            QELMOR_COMPARE_PIXEL(image, 6 + 3 * i + 2, 19, QColor(Qt::transparent)); // gap
        }
        QELMOR_COMPARE_PIXEL(image, 6, 13, QColor(Qt::transparent));
        QELMOR_COMPARE_PIXEL(image, 6, 24, QColor(Qt::transparent));
    }

    void costText() {
        // Two values are not printed as numbers: the infinite cost gets its sign, and the unknown
        // cost a dash, the same one the tooltip in missingCost() ends with.
        QCOMPARE(LinkDelegate::costText(96), QStringLiteral("96"));
        QCOMPARE(LinkDelegate::costText(65535), QStringLiteral("∞"));
        QCOMPARE(LinkDelegate::costText(neighbours::kUnknownCost), QStringLiteral("—"));
    }

    // A status that changes nothing writes no item, no list entry and no label.
    void unchangedStatusWritesNothing() {
        ReserveTab t;
        t.resize(640, 600);
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        const QJsonObject s = viewtest::fixture("tabs-connected-radio");
        t.updateStatus(s);
        // The spies and the paint counter are set up after this, so what the first status causes
        // is not held against the second.
        QVERIFY(viewtest::settle(&t));
        QSignalSpy tableData(t.neighbourTable->model(), &QAbstractItemModel::dataChanged);
        QSignalSpy listData(t.nicCombo->model(), &QAbstractItemModel::dataChanged);
        QSignalSpy listRemoved(t.nicCombo->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy listInserted(t.nicCombo->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy index(t.nicCombo, &QComboBox::currentIndexChanged);
        const QString line = t.stateLabel->text();
        viewtest::PaintCounter counter(&t);
        t.updateStatus(s);
        // Qt posts repaints as events, so one asked for by the second status would go unseen
        // without this turn of the event loop.
        QCoreApplication::processEvents();
        QVERIFY2(counter.what.isEmpty(), qPrintable(counter.what.join(", ")));
        QCOMPARE(tableData.count(), 0);
        QCOMPARE(listData.count(), 0);
        QCOMPARE(listRemoved.count(), 0);
        QCOMPARE(listInserted.count(), 0);
        QCOMPARE(index.count(), 0);
        QCOMPARE(t.stateLabel->text(), line);
        // One changed cost writes its cell and nothing else.
        QJsonArray list = s.value("radio").toObject().value("neighbours").toArray();
        QJsonObject n = list.at(0).toObject();
        n.insert("rxcost", 97);
        list.replace(0, n);
        t.updateStatus(withRadio(s, {{"neighbours", list}}));
        // More than one signal is allowed, because the tooltips of the row's cells name the cost
        // as well. What counts is that no other row is written.
        QVERIFY(tableData.count() >= 1);
        for (const QList<QVariant>& args : tableData)
            QCOMPARE(args.at(0).toModelIndex().row(), 0);
    }
};

// Creates a QApplication, which the widgets and the fonts need.
QTEST_MAIN(TestReserveTab)
#include "tst_reservetab.moc"
