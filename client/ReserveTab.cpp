/*
 * Shows and edits a radio setting (mode pills and an interface list) and displays the latest
 * status as a state line and a neighbour table. User choices leave through emitSetting();
 * setRadioSetting() puts a given setting into the widgets without emitting it back. A status
 * enters through updateStatus(), waits there while the tab is out of sight, and reaches the
 * widgets through applyStatus(), which showEvent() calls for a waiting one. The updating flag
 * marks changes made by code, so the combo's handler does not take them for the user's. Most
 * writes compare first, so a repeated status causes little work.
 */
#include "ReserveTab.h"

#include "Format.h"
#include "NeighbourDelegates.h"
#include "Sight.h"
#include "Theme.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QTableWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QStringLiteral("label"));
    label->setFont(theme::ui(13, 400));
    return label;
}

// The router column takes what the others leave, so every column stays inside a narrow window.
void sizeColumns(QHeaderView* header) {
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
}

// The header sizes its columns to their contents after every change of a text, right when the
// view asks where the changed cell is. Held off while the status is written, it sizes them once.
struct HeldHeader {
    explicit HeldHeader(QTableWidget* t)
        : table(t) {}
    // Runs as applyNeighbours() returns, after the last cell is written. If nothing was held, the
    // header is left alone.
    ~HeldHeader() {
        if (held)
            sizeColumns(table->horizontalHeader());
    }
    // Has to be called before the change it covers, since the header resizes during the change.
    // Interactive mode keeps the present widths meanwhile; repeated calls do nothing.
    void hold() {
        if (held)
            return;
        held = true;
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    }
    QTableWidget* table;
    bool held = false;
};

// Returns the item so that the caller can add roles. A missing item is created on first use and
// belongs to the table from setItem() on; later statuses reuse it.
QTableWidgetItem* setCell(QTableWidget* table, int row, int column, const QString& text,
                          HeldHeader& header) {
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        header.hold();
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled);
        item->setFont(column == 0 ? theme::ui(13, 400) : theme::mono(13, 500));
        table->setItem(row, column, item);
    }
    // A new item has no display value, which reads back as empty text. The isValid() test makes
    // sure that a cell meant to be empty is still written once.
    if (item->data(Qt::DisplayRole).toString() != text || !item->data(Qt::DisplayRole).isValid()) {
        header.hold();
        item->setData(Qt::DisplayRole, text);
    }
    return item;
}

// Writes a role only when its value changes, so an unchanged status touches no item.
// The view does not size its columns on a change of a role of ours: held is the header to
// size again when the delegate's size depends on the role.
void setRole(QTableWidgetItem* item, int role, const QVariant& value, HeldHeader* held = nullptr) {
    if (item->data(role) == value)
        return;
    if (held)
        held->hold();
    item->setData(role, value);
}

// Tool tips read text that looks like markup as rich text; what the engine sends stays text.
QString plainTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// Drops a suffix such as "/24"; text without a slash comes back whole.
QString beforeSlash(const QString& text) {
    return text.section(QLatin1Char('/'), 0, 0);
}

} // namespace

ReserveTab::ReserveTab(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);

    grid->addWidget(caption(tr("Mode"), this), 0, 0);
    auto* pills = new QHBoxLayout;
    pills->setContentsMargins(0, 0, 0, 0);
    pills->setSpacing(8);
    modeGroup = new QButtonGroup(this);
    // Exclusive, so checking one pill unchecks the others and mode() has a single answer.
    modeGroup->setExclusive(true);
    const QFontMetrics pillMetrics(theme::ui(13, 600));
    const std::pair<QString, const char*> modes[] = {
        {tr("Auto"), "auto"}, {tr("Manual"), "manual"}, {tr("Off"), "off"}};
    for (const auto& [text, word] : modes) {
        auto* pill = new QToolButton(this);
        pill->setText(text);
        pill->setProperty("pill", true);
        // The untranslated word travels with the button and is what mode() returns; the translated
        // text is only for display.
        pill->setProperty("mode", QString::fromLatin1(word));
        pill->setCheckable(true);
        pill->setCursor(Qt::PointingHandCursor);
        // Room for three Russian pills beside their caption in the narrowest window.
        pill->setFixedSize(pillMetrics.horizontalAdvance(text) + 20, 30);
        modeGroup->addButton(pill);
        pills->addWidget(pill);
    }
    pills->addStretch();
    grid->addLayout(pills, 0, 1);

    grid->addWidget(caption(tr("Interface"), this), 1, 0);
    nicCombo = new QComboBox(this);
    nicCombo->setEnabled(false);
    // The width follows a fixed count of characters, not the longest entry, so a long interface
    // description cannot widen the window.
    nicCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    nicCombo->setMinimumContentsLength(10);
    grid->addWidget(nicCombo, 1, 1);

    grid->addWidget(caption(tr("State"), this), 2, 0);
    stateLabel = new QLabel(QStringLiteral("—"), this);
    stateLabel->setFont(theme::ui(13, 400));
    // Fixed as rich text, not guessed from the content, because applyStatus() puts coloured spans
    // into the line.
    stateLabel->setTextFormat(Qt::RichText);
    stateLabel->setWordWrap(true);
    grid->addWidget(stateLabel, 2, 1);
    layout->addLayout(grid);

    layout->addSpacing(8);
    layout->addWidget(caption(tr("Neighbours"), this));

    // The column order is fixed by number in applyNeighbours(), in setCell() and in the delegates
    // below: 0 router, 1 link, 2 hello, 3 routes. Change them together.
    neighbourTable = new QTableWidget(0, 4, this);
    theme::setupTable(neighbourTable, {tr("Router"), tr("Link"), tr("Hello"), tr("Routes")});
    neighbourTable->setSelectionMode(QAbstractItemView::NoSelection);
    neighbourTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    neighbourTable->horizontalHeader()->setMinimumSectionSize(44);
    neighbourTable->horizontalHeader()->setStretchLastSection(false);
    sizeColumns(neighbourTable->horizontalHeader());
    neighbourTable->verticalHeader()->setDefaultSectionSize(40);
    // The view does not take ownership of a column delegate; the table as parent deletes them.
    neighbourTable->setItemDelegateForColumn(0, new RouterDelegate(neighbourTable));
    neighbourTable->setItemDelegateForColumn(1, new LinkDelegate(neighbourTable));
    layout->addWidget(neighbourTable, 1);

    emptyLabel = new QLabel(QStringLiteral("—"), this);
    emptyLabel->setProperty("role", QStringLiteral("empty"));
    emptyLabel->setFont(theme::ui(20, 400));
    emptyLabel->setAlignment(Qt::AlignCenter);
    // Has the same stretch as the table, and applyNeighbours() shows one of the two at a time, so
    // either fills the same space.
    layout->addWidget(emptyLabel, 1);

    // buttonClicked comes from the user's clicks, not from setChecked(), so setRadioSetting() does
    // not end up here.
    connect(modeGroup, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* pill) {
        const bool manual = pill->property("mode").toString() == QLatin1String("manual");
        nicCombo->setEnabled(manual);
        // Switching to manual with no stored interface adopts the one the combo shows, so that the
        // emitted setting names it.
        if (manual && manualNic.isEmpty() && nicCombo->currentIndex() >= 0)
            manualNic = nicCombo->currentData().toString();
        emitSetting();
    });
    connect(nicCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Refilling the combo in applyInterfaces() moves its index as well. Without the updating
        // test, a status could overwrite manualNic and emit a setting nobody chose.
        if (updating || index < 0 || !nicCombo->isEnabled())
            return;
        manualNic = nicCombo->currentData().toString();
        emitSetting();
    });

    // Gives the pills, manualNic and the combo a defined state before the first status or stored
    // setting arrives.
    setRadioSetting(QStringLiteral("auto"), QString());
    // No status yet: the table waits for the first neighbour.
    neighbourTable->hide();
}

QString ReserveTab::mode() const {
    const QAbstractButton* checked = modeGroup->checkedButton();
    return checked ? checked->property("mode").toString() : QStringLiteral("auto");
}

// manualNic is sent in every mode, so the last manual choice is still named under Auto and Off.
void ReserveTab::emitSetting() {
    if (!updating)
        emit radioSettingChanged(mode(), manualNic);
}

void ReserveTab::setRadioSetting(const QString& modeWord, const QString& nic) {
    updating = true;
    const QString wanted = modeWord.isEmpty() ? QStringLiteral("auto") : modeWord;
    for (QAbstractButton* pill : modeGroup->buttons()) {
        if (pill->property("mode").toString() == wanted)
            pill->setChecked(true);
    }
    // An unknown word matches no pill and leaves the checked one as it is; when none is checked
    // yet, the first, Auto, is taken.
    if (!modeGroup->checkedButton())
        modeGroup->buttons().first()->setChecked(true);
    // Only remembered here; the combo's selection follows when the next status is applied.
    manualNic = nic;
    nicCombo->setEnabled(mode() == QLatin1String("manual"));
    updating = false;
}

void ReserveTab::applyInterfaces(const QJsonObject& radio, bool manual) {
    const QJsonArray candidates = radio.value(QLatin1String("candidates")).toArray();
    QStringList names;
    names.reserve(candidates.size() + 1);
    for (const QJsonValue& c : candidates)
        names.append(c.toObject().value(QLatin1String("name")).toString());
    // A chosen interface that is no longer a candidate stays selectable. It goes last, so that
    // index i still means candidate i in the text loop below.
    if (manual && !manualNic.isEmpty() && !names.contains(manualNic, Qt::CaseSensitive))
        names.append(manualNic);

    // Compares the names kept as item data, not the visible texts. A changed description or
    // "heard" mark then only rewrites a text and the list is not rebuilt.
    bool same = nicCombo->count() == names.size();
    for (int i = 0; same && i < names.size(); ++i)
        same = nicCombo->itemData(i).toString() == names.at(i);
    if (!same) {
        nicCombo->clear();
        for (const QString& name : names)
            nicCombo->addItem(name, name);
    }

    // A heard candidate "wlan0" without a description reads "wlan0 · network heard", while its
    // data stays "wlan0". An appended manual interface is past this range and keeps its bare name.
    for (int i = 0; i < candidates.size(); ++i) {
        const QJsonObject c = candidates.at(i).toObject();
        QStringList parts{c.value(QLatin1String("name")).toString()};
        const QString description = c.value(QLatin1String("description")).toString();
        if (!description.isEmpty())
            parts.append(description);
        if (c.value(QLatin1String("heard")).toBool())
            parts.append(tr("network heard"));
        const QString text = parts.join(QStringLiteral(" · "));
        if (nicCombo->itemText(i) != text)
            nicCombo->setItemText(i, text);
    }

    // In manual mode the user's choice is shown, otherwise the interface the status reports. With
    // no name, or one not in the list, the index is -1 and the placeholder chosen below appears.
    const QString wanted = manual ? manualNic : radio.value(QLatin1String("nic")).toString();
    const int index = wanted.isEmpty() ? -1 : nicCombo->findData(wanted);
    if (nicCombo->currentIndex() != index)
        nicCombo->setCurrentIndex(index);
    const QString placeholder = mode() == QLatin1String("off") ? QStringLiteral("—")
                                : candidates.isEmpty()         ? tr("no candidates")
                                                               : tr("network not heard");
    if (nicCombo->placeholderText() != placeholder)
        nicCombo->setPlaceholderText(placeholder);
    if (nicCombo->isEnabled() != manual)
        nicCombo->setEnabled(manual);
}

// Rows go by position: entry i is written into row i, whichever neighbour stood there before, and
// the cell items are reused.
void ReserveTab::applyNeighbours(const QJsonArray& list) {
    const int rows = int(list.size());
    HeldHeader header(neighbourTable);
    if (neighbourTable->rowCount() != rows) {
        header.hold();
        neighbourTable->setRowCount(rows);
    }
    for (int i = 0; i < rows; ++i) {
        const QJsonObject n = list.at(i).toObject();
        const QString address = n.value(QLatin1String("address")).toString();
        const QJsonValue costValue = n.value(QLatin1String("rxcost"));
        // A neighbour without a cost is unknown, not a perfect link.
        const bool known = costValue.isDouble();
        const int rxcost =
            known ? costValue.toInt(neighbours::kUnknownCost) : neighbours::kUnknownCost;
        const QJsonValue reachValue = n.value(QLatin1String("reach"));
        const quint16 reach = neighbours::parseReach(reachValue.toVariant());
        const QString title = neighbours::routerTitle(n.value(QLatin1String("nextHop")).toString());
        // A reach received as a string is shown as it came; otherwise the 16 bits become four hex
        // digits, so 255 reads "00ff".
        const QString reachText = reachValue.isString()
                                      ? reachValue.toString()
                                      : QStringLiteral("%1").arg(reach, 4, 16, QLatin1Char('0'));
        // Babel's interval field holds at most 655.35 s; beyond it the number is no interval.
        const double everyMs = n.value(QLatin1String("helloIntervalMs")).toDouble();
        // 4000 ms reads "4.0"; a negative interval gets the dash, as one above the limit does.
        const QString every = everyMs >= 0 && everyMs <= 655350.0
                                  ? QString::number(everyMs / 1000.0, 'f', 1)
                                  : QStringLiteral("—");
        // One pass over the three values, so a marker inside the received reach stays text.
        const QString tip = plainTip(tr("Reach %1 (the last 16 Hellos), Hello every %2 s, cost %3")
                                         .arg(reachText, every, LinkDelegate::costText(rxcost)));

        QTableWidgetItem* router = setCell(neighbourTable, i, 0, title, header);
        setRole(router, neighbours::kAddressRole, address, &header);
        // Three states: true up to 65534, false above it, and no value when the cost is missing.
        // An empty variant equals a role never set, so setRole() then leaves a new item alone.
        setRole(router, neighbours::kUpRole, known ? QVariant(rxcost <= 65534) : QVariant());
        // This cell has no text; its content comes from the reach and cost roles. Only the cost is
        // passed the header, as a change of it can alter the width.
        QTableWidgetItem* link = setCell(neighbourTable, i, 1, QString(), header);
        setRole(link, neighbours::kReachRole, uint(reach));
        setRole(link, neighbours::kCostRole, rxcost, &header);
        QTableWidgetItem* hello =
            setCell(neighbourTable, i, 2,
                    fmt::ago(n.value(QLatin1String("lastHelloAgoMs")).toDouble(0)), header);
        // A count no integer holds is unknown; converting it would be undefined.
        const double routeCount = n.value(QLatin1String("routes")).toDouble(0);
        // The bound lies just under the largest qint64, about 9.22e18, so the conversion stays
        // defined.
        QTableWidgetItem* routes =
            setCell(neighbourTable, i, 3,
                    routeCount >= 0 && routeCount < 9.2e18 ? QString::number(qint64(routeCount))
                                                           : QStringLiteral("—"),
                    header);
        for (QTableWidgetItem* item : {router, link, hello, routes})
            setRole(item, Qt::ToolTipRole, tip);
    }
    const bool any = rows > 0;
    // isHidden() tells the widget's own state. isVisible() would also be false while the whole tab
    // is hidden, and the comparison would go wrong there.
    if (neighbourTable->isHidden() == any)
        neighbourTable->setVisible(any);
    if (emptyLabel->isHidden() != any)
        emptyLabel->setVisible(!any);
}

void ReserveTab::updateStatus(const QJsonObject& status) {
    // Everything here only shows the status: out of sight the latest waits for the tab.
    if (sight::outOfSight(this, windowInTray)) {
        // A later status replaces the waiting one. applyStatus() sets the display from a single
        // status, so the skipped ones are not missed.
        pending = status;
        statusPending = true;
        return;
    }
    applyStatus(status);
}

void ReserveTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!statusPending)
        return;
    // Passes a copy, because applyStatus() empties pending first and would otherwise clear its own
    // argument.
    applyStatus(QJsonObject(pending));
    // The rows and texts just set must have their places before the first paint, not a paint
    // later.
    if (layout())
        layout()->activate();
}

void ReserveTab::applyStatus(const QJsonObject& status) {
    // Cleared on every path, so a status held earlier cannot be applied over a newer one at the
    // next show.
    statusPending = false;
    pending = QJsonObject();
    updating = true;
    // The mode comes from the pills, not from the status, so a status that lags behind a click
    // does not switch the combo back.
    const bool manual = mode() == QLatin1String("manual");
    const QJsonObject radio = status.value(QLatin1String("radio")).toObject();
    applyInterfaces(radio, manual);
    updating = false;

    const QString nic = radio.value(QLatin1String("nic")).toString();
    const QString address = beforeSlash(radio.value(QLatin1String("address")).toString());
    QString line;
    if (nic.isEmpty()) {
        line = theme::dotText(theme::textLo, tr("no radio"));
    } else {
        const QString head = address.isEmpty() ? tr("radio on %1").arg(nic)
                                               : tr("radio on %1 · %2").arg(nic, address);
        line = theme::dotText(theme::info, head);
        QStringList entries;
        for (const QJsonValue& value : status.value(QLatin1String("boards")).toArray()) {
            const QJsonObject board = value.toObject();
            const QString prefix = board.value(QLatin1String("prefix")).toString();
            // Only boards reached by radio whose prefix yields a board number are listed.
            if (board.value(QLatin1String("path")).toString() != QLatin1String("radio") ||
                fmt::boardNumber(prefix) == 0)
                continue;
            // -1 stands for a missing metric and is passed on as such to the colour and the text.
            const int metric = board.value(QLatin1String("radioMetric")).toInt(-1);
            // The name is escaped because the label reads markup. Both values are filled in by one
            // arg() call, so a percent sign in the name is not taken for a marker.
            entries.append(
                tr("%1 · metric %2")
                    .arg(fmt::boardName(prefix).toHtmlEscaped(),
                         QStringLiteral("<span style='color:%1'>%2</span>")
                             .arg(neighbours::costColor(metric).name(), fmt::metric(metric))));
        }
        if (!entries.isEmpty())
            line += QStringLiteral(" · ") + entries.join(QStringLiteral(" · "));
    }
    if (stateLabel->text() != line)
        stateLabel->setText(line);

    // Runs without a radio too: a missing list reads as empty, which removes the rows and brings
    // up the empty label.
    applyNeighbours(radio.value(QLatin1String("neighbours")).toArray());
}
