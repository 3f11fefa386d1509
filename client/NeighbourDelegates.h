#pragma once

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

// Item roles of the neighbour table and the maths its delegates draw from.
namespace neighbours {

constexpr int kAddressRole = Qt::UserRole;
constexpr int kReachRole = Qt::UserRole + 1;
constexpr int kCostRole = Qt::UserRole + 2;
constexpr int kUpRole = Qt::UserRole + 3;

// A cost the neighbour did not report.
constexpr int kUnknownCost = -1;

QColor costColor(int rxcost);
// What the reach strip draws in bar i (0 = leftmost, oldest) of a 16-bit Hello history.
enum class Bar { Heard, Unfilled, Missed };
Bar reachBar(quint16 reach, int i);
// The router of a neighbour from its IPv4 next hop: "Board N" for 172.16.0.N with N in 2..199,
// else "Router".
QString routerTitle(const QString& nextHop);
// A reach history as the status carries it: a number, or a hexadecimal string; 0 otherwise.
quint16 parseReach(const QVariant& value);

} // namespace neighbours

// A status dot per router with its title and neighbour address.
class RouterDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The 16-Hello reachability strip of a link and its cost.
class LinkDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The cost as the strip writes it: "—" when unknown, else the metric.
    static QString costText(int rxcost);
};
