// The reserve tab fed by the real helper in the field network: babeld on routers 2 and 3 are the
// neighbours the engine hears on the radio link, and the tab lists them as they are.

#include "Format.h"
#include "NeighbourDelegates.h"
#include "ReserveTab.h"
#include "Theme.h"
#include "e2e.h"

#include <QComboBox>
#include <QJsonArray>
#include <QPainter>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace e2e;

namespace {

// A status without "radio" or "neighbours" gives an empty array here, because Qt turns a missing
// value into an empty object or array. The wait in neighbourRows then simply sees too few
// neighbours.
QJsonArray neighboursOf(const QJsonObject& status) {
    return status.value("radio").toObject().value("neighbours").toArray();
}

// Runs the column's delegate directly on a 120 by 40 transparent image, so single pixels can be
// read without showing the table. The column needs a delegate of its own, since
// itemDelegateForColumn returns null without one.
QImage paintCell(QTableWidget* table, int row, int column) {
    QImage image(120, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 120, 40);
    table->itemDelegateForColumn(column)->paint(&painter, option,
                                                table->model()->index(row, column));
    return image;
}

} // namespace

class TestReserveTabE2e : public Suite {
    Q_OBJECT

private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails, so
    // neighbourRows can dereference s.helper.
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.connectHelper(&why), qPrintable(why));
    }

    void neighbourRows() {
        Helper& h = *s.helper;
        // Both routers heard, with a few Hellos in their histories.
        QVERIFY2(h.waitForStatus(
                     [&](const QJsonObject& st) {
                         // The predicate holds out for a status that has enough neighbours, a
                         // nonzero reach for each one, and the expected radio interface, all in
                         // the same object.
                         const QJsonArray list = neighboursOf(st);
                         if (list.size() < s.net.routers().size())
                             return false;
                         for (const QJsonValue& v : list)
                             if (neighbours::parseReach(v.toObject().value("reach").toVariant()) ==
                                 0)
                                 return false;
                         return st.value("radio").toObject().value("nic") == s.radio;
                     },
                     20000),
                 h.report().constData());

        ReserveTab tab;
        // Both spies are attached before the first updateStatus, so the zero counts checked later
        // cover the first fill of the combo box as well as the refreshes.
        QSignalSpy choices(&tab, &ReserveTab::radioSettingChanged);
        QSignalSpy removed(tab.nicCombo->model(), &QAbstractItemModel::rowsRemoved);
        QJsonObject status = h.lastStatus();
        tab.updateStatus(status);
        QCOMPARE(tab.nicCombo->currentData().toString(), s.radio);

        // Later statuses of the same interfaces reuse the list as it is.
        QJsonObject previous = status;
        for (int i = 0; i < 4; ++i) {
            // Comparing with the status shown last makes every pass feed the tab a changed object,
            // not the same one again.
            QVERIFY(h.waitForStatus([&](const QJsonObject& st) { return st != previous; }, 5000));
            previous = h.lastStatus();
            tab.updateStatus(previous);
        }
        QCOMPARE(removed.count(), 0);
        QCOMPARE(choices.count(), 0);
        // From here on the expectations come from the status the tab was given last, since that is
        // what the table shows.
        status = previous;

        const QJsonArray list = neighboursOf(status);
        QTableWidget* table = tab.neighbourTable;
        QCOMPARE(table->rowCount(), int(list.size()));
        QVERIFY(!table->isHidden());
        int named = 0;
        QStringList routers;
        for (int n : s.net.routers())
            routers << fmt::boardName(QStringLiteral("192.168.%1.0/24").arg(n));
        for (int row = 0; row < list.size(); ++row) {
            const QJsonObject n = list.at(row).toObject();
            // Babel speaks from link-local addresses; the router comes from the next hop.
            QCOMPARE(table->item(row, 0)->data(neighbours::kAddressRole).toString(),
                     n.value("address").toString());
            QVERIFY(n.value("address").toString().startsWith("fe80:"));
            const QString title = table->item(row, 0)->text();
            QCOMPARE(title, neighbours::routerTitle(n.value("nextHop").toString()));
            // Empty until the neighbour's first update names it.
            if (!n.value("nextHop").toString().isEmpty()) {
                ++named;
                QVERIFY2(routers.contains(title), qPrintable(title));
            }
            const int rxcost = n.value("rxcost").toInt();
            QCOMPARE(table->item(row, 1)->data(neighbours::kCostRole).toInt(), rxcost);
            // 65535 is infinity in Babel, so a neighbour being heard must stay below it. The lower
            // bound also catches a missing key, which toInt reads as 0.
            QVERIFY(rxcost > 0 && rxcost < 65535);
            QCOMPARE(table->item(row, 0)->data(neighbours::kUpRole).toBool(), true);
            QCOMPARE(table->item(row, 3)->text(), QString::number(n.value("routes").toInt()));

            // The strip draws the history the engine reports, bar by bar.
            const quint16 reach = neighbours::parseReach(n.value("reach").toVariant());
            QCOMPARE(table->item(row, 1)->data(neighbours::kReachRole).toUInt(), uint(reach));
            const QImage strip = paintCell(table, row, 1);
            QColor missed = theme::danger;
            missed.setAlphaF(0.75);
            for (int i = 0; i < 16; ++i) {
                // The kind of each bar is taken from reachBar as given, so this loop tests where
                // and in which colour the strip is drawn, not how bits map to bars.
                const neighbours::Bar bar = neighbours::reachBar(reach, i);
                const QColor want = bar == neighbours::Bar::Heard      ? theme::success
                                    : bar == neighbours::Bar::Unfilled ? theme::border
                                                                       : missed;
                // Bars are sampled 3 pixels apart: bar 0 at x = 6, bar 15 at x = 51, just above
                // the middle of the cell.
                const QColor got = strip.pixelColor(6 + 3 * i, 19);
                QVERIFY2(got == want, qPrintable(QStringLiteral("row %1 bar %2: %3 for %4")
                                                     .arg(row)
                                                     .arg(i)
                                                     .arg(got.name(), want.name())));
            }
            // The wait only asked for a nonzero reach: 0x4000 would pass there but fail here.
            QVERIFY(reach & 0x8000); // the newest Hello was heard
        }
        // Reached only after every row has passed; a single named neighbour is enough to avoid the
        // skip.
        if (named == 0)
            QSKIP("this engine reports no \"nextHop\" per neighbour yet; titles not checked");
    }
};

QTEST_MAIN(TestReserveTabE2e)
#include "tst_reservetab_e2e.moc"
