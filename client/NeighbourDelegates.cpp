/*
 * Paints the cells of the neighbour table and turns raw link values into what is drawn. The
 * delegates read each cell's values from the model by role, reduce them with the helpers in the
 * namespace (bar states, cost colours) and paint directly, without calling the base class. The
 * size hints measure with the same fonts as the painting and add fixed margins, so a changed
 * offset in one has to be matched in the other. The fonts are built on first use and shared by all
 * cells.
 */
#include "NeighbourDelegates.h"

#include "Format.h"
#include "Theme.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace neighbours {

// Both limits belong to the worse band: 149 is info, 150 is warning, 300 is danger. Negative costs
// also give danger, so callers must sort out kUnknownCost first.
QColor costColor(int rxcost) {
    if (rxcost < 0 || rxcost >= 300)
        return theme::danger;
    if (rxcost >= 150)
        return theme::warning;
    return theme::info;
}

Bar reachBar(quint16 reach, int i) {
    if (reach & (1u << i))
        return Bar::Heard;
    // The lowest set bit is the oldest Hello heard, and clear bars before it count as not yet
    // filled rather than missed. For 0xD000 (bits 12, 14 and 15) bars 0 to 11 are Unfilled and 13
    // is Missed. With no bit set the limit stays 16, so the whole strip is Unfilled.
    int unfilled = 16;
    for (int b = 0; b < 16; ++b) {
        if (reach & (1u << b)) {
            unfilled = b;
            break;
        }
    }
    return i < unfilled ? Bar::Unfilled : Bar::Missed;
}

QString routerTitle(const QString& nextHop) {
    static const QLatin1String kMesh("172.16.0.");
    if (nextHop.startsWith(kMesh)) {
        bool ok = false;
        const int n = nextHop.mid(kMesh.size()).toInt(&ok, 10);
        if (ok && n >= 2 && n <= 199)
            return fmt::boardName(QStringLiteral("192.168.%1.0/24").arg(n));
    }
    return QCoreApplication::translate("ReserveTab", "Router");
}

quint16 parseReach(const QVariant& value) {
    // Strings must be caught before the general conversion below, which would read them as
    // decimal: "8000" means 0x8000 here. Text that does not parse gives 0.
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const uint v = value.toString().toUInt(&ok, 16);
        return ok ? quint16(v & 0xFFFF) : 0;
    }
    // Qt rounds a double to qint64 without a range check: a huge one is no reach.
    if (value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        return d > -9.2e18 && d < 9.2e18 ? quint16(qRound64(d) & 0xFFFF) : 0;
    }
    if (value.canConvert<qint64>())
        return quint16(value.toLongLong() & 0xFFFF);
    return 0;
}

} // namespace neighbours

namespace {

// The header sizes its columns from these on every change; the font lookup is not free.
const QFont& titleFont() {
    static const QFont font = theme::ui(13, 400);
    return font;
}
const QFont& addressFont() {
    static const QFont font = theme::mono(11, 500);
    return font;
}
const QFont& costFont() {
    static const QFont font = theme::mono(13, 500);
    return font;
}

// The line takes the bottom pixel row inside the cell, so neighbouring cells need no gap.
void separator(QPainter* painter, const QRect& r) {
    painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), theme::border);
}

} // namespace

void RouterDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    const QRect r = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    separator(painter, r);

    // An unknown link (no cost reported) is neither a green nor a red dot.
    const QVariant up = index.data(neighbours::kUpRole);
    QColor dot = !up.isValid() ? theme::textLo : up.toBool() ? theme::success : theme::danger;
    const QPointF centre(r.left() + 12, (r.top() + r.bottom()) / 2 + 0.5);
    painter->setPen(Qt::NoPen);
    QColor halo = dot;
    // The translucent halo goes down first, so the solid dot covers its middle.
    halo.setAlphaF(0.25);
    painter->setBrush(halo);
    painter->drawEllipse(centre, 6, 6);
    painter->setBrush(dot);
    painter->drawEllipse(centre, 4, 4);

    // The column gives way in a narrow window: texts end in an ellipsis rather than a cut glyph.
    const QRect title(QPoint(r.left() + 24, r.top() + 4), QPoint(r.right() - 7, r.top() + 20));
    painter->setFont(titleFont());
    painter->setPen(theme::textHi);
    painter->drawText(
        title, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(titleFont())
            .elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, title.width()));
    const QRect address(QPoint(r.left() + 24, r.top() + 21), QPoint(r.right() - 7, r.top() + 35));
    painter->setFont(addressFont());
    painter->setPen(theme::textMid);
    painter->drawText(address, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(addressFont())
                          .elidedText(index.data(neighbours::kAddressRole).toString(),
                                      Qt::ElideRight, address.width()));
    painter->restore();
}

QSize RouterDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const int title =
        QFontMetrics(theme::ui(13, 400)).horizontalAdvance(index.data(Qt::DisplayRole).toString());
    const int address = QFontMetrics(addressFont())
                            .horizontalAdvance(index.data(neighbours::kAddressRole).toString());
    return QSize(std::max(title, address) + 30, 40);
}

QString LinkDelegate::costText(int rxcost) {
    return rxcost == neighbours::kUnknownCost ? QStringLiteral("—") : fmt::metric(rxcost);
}

void LinkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const QRect r = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    separator(painter, r);

    const quint16 reach = quint16(index.data(neighbours::kReachRole).toUInt() & 0xFFFF);
    const QVariant costValue = index.data(neighbours::kCostRole);
    // An invalid variant would convert to 0 and pass for a perfect cost, so a missing value is
    // mapped to unknown here.
    const int cost = costValue.isValid() ? costValue.toInt() : neighbours::kUnknownCost;
    const int c = (r.top() + r.bottom()) / 2;
    QColor missed = theme::danger;
    missed.setAlphaF(0.75);
    for (int i = 0; i < 16; ++i) {
        const neighbours::Bar bar = neighbours::reachBar(reach, i);
        const QColor& colour = bar == neighbours::Bar::Heard      ? theme::success
                               : bar == neighbours::Bar::Unfilled ? theme::border
                                                                  : missed;
        // Bars are 2 pixels wide with a 1 pixel gap; the last one starts at offset 51, which
        // leaves 8 free pixels before the cost text at 61.
        painter->fillRect(QRect(r.left() + 6 + 3 * i, c - 5, 2, 10), colour);
    }

    painter->setFont(costFont());
    painter->setPen(cost == neighbours::kUnknownCost ? theme::textLo : neighbours::costColor(cost));
    // The width is held at 0 when the column is narrower than the strip and its margins.
    painter->drawText(QRect(r.left() + 61, r.top(), std::max(0, r.width() - 68), r.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, costText(cost));
    painter->restore();
}

QSize LinkDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const QVariant costValue = index.data(neighbours::kCostRole);
    const int cost = costValue.isValid() ? costValue.toInt() : neighbours::kUnknownCost;
    return QSize(QFontMetrics(costFont()).horizontalAdvance(costText(cost)) + 67, 40);
}
