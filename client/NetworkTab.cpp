/*
 * Shows either an installed map or a dash placeholder in the host panel, with a plain-text label
 * and a colour legend below it. The selected node's text and the left-out counts are kept in
 * members and joined by updateDetails, while the degraded flag goes through updateLegend. These
 * setters store their value first and then rebuild the whole label from the stored state, so they
 * may be called in any order.
 */
#include "NetworkTab.h"

#include "Theme.h"

#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

NetworkTab::NetworkTab(QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 12);
    outer->setSpacing(8);

    mapHost = new QWidget(this);
    mapHost->setObjectName(QStringLiteral("mapHost"));
    mapHost->setAttribute(Qt::WA_StyledBackground);
    hostLayout = new QVBoxLayout(mapHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    placeholder = new QLabel(QStringLiteral("—"), mapHost);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    placeholder->setProperty("role", QStringLiteral("empty"));
    placeholder->setFont(theme::ui(20, 400));
    placeholder->setAlignment(Qt::AlignCenter);
    hostLayout->addWidget(placeholder);
    outer->addWidget(mapHost, 1);

    details = new QLabel(this);
    details->setObjectName(QStringLiteral("details"));
    details->setProperty("role", QStringLiteral("muted"));
    details->setFont(theme::ui(12, 400));
    // Host, router and client names come from the hub: never read them as markup.
    details->setTextFormat(Qt::PlainText);
    details->setWordWrap(true);
    details->setMinimumHeight(32);
    details->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(details);

    legend = new QLabel(this);
    legend->setObjectName(QStringLiteral("legend"));
    legend->setProperty("role", QStringLiteral("legend"));
    legend->setFont(theme::ui(12, 400));
    legend->setTextFormat(Qt::RichText);
    legend->setAlignment(Qt::AlignCenter);
    outer->addWidget(legend);

    updateLegend();
}

// The old map leaves the layout at once but is deleted through the event loop, so a call made from
// one of its own signals does not destroy it halfway. map is a QPointer: it turns null by itself
// if the map is destroyed elsewhere.
void NetworkTab::setMapWidget(QWidget* newMap) {
    // Installing the same map again must not delete it.
    if (newMap && newMap == map)
        return;
    if (map) {
        hostLayout->removeWidget(map);
        map->deleteLater();
    }
    map = newMap;
    if (map) {
        map->setParent(mapHost);
        hostLayout->addWidget(map, 1);
        // The legend shares the placeholder's fate, but its text is still kept up to date while it
        // is hidden.
        placeholder->hide();
        legend->hide();
        map->show();
    } else {
        placeholder->show();
        legend->show();
    }
}

void NetworkTab::showDetails(const QString& text) {
    selected = text;
    updateDetails();
}

void NetworkTab::setDegraded(bool on) {
    if (on == degraded)
        return;
    degraded = on;
    updateLegend();
}

// Negative counts are taken as 0, so -1 after 0 is no change and leaves the label alone.
void NetworkTab::setOmitted(int clients, int links) {
    clients = qMax(0, clients);
    links = qMax(0, links);
    if (clients == omittedClients && links == omittedLinks)
        return;
    omittedClients = clients;
    omittedLinks = links;
    updateDetails();
}

// A count of 0 is not named: with 3 computers and 0 links left out, the note ends in "(computers:
// 3)" and stands on its own line below the selected text.
void NetworkTab::updateDetails() {
    QStringList parts;
    if (omittedClients > 0)
        parts << tr("computers: %1").arg(omittedClients);
    if (omittedLinks > 0)
        parts << tr("radio links: %1").arg(omittedLinks);
    QString text = selected;
    if (!parts.isEmpty()) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += tr("The hub lists more than the map shows; left out (%1).")
                    .arg(parts.join(QStringLiteral(", ")));
    }
    details->setText(text);
}

void NetworkTab::updateLegend() {
    struct Item {
        QString label;
        QString glyph;
        QColor colour;
    };
    const Item items[] = {
        {tr("online"), QStringLiteral("●"), theme::success},
        {tr("offline"), QStringLiteral("●"), theme::textLo},
        {tr("VPN"), QStringLiteral("—"), theme::accent},
        {tr("radio"), QStringLiteral("—"), theme::info},
    };
    QStringList parts;
    // The label reads rich text, so translated words are escaped before they join the markup.
    for (const Item& item : items)
        parts << QStringLiteral("<span style='color:%1'>%2</span>&nbsp;%3")
                     .arg(item.colour.name(), item.glyph, item.label.toHtmlEscaped());
    if (degraded)
        parts << tr("without radio links").toHtmlEscaped();
    legend->setText(parts.join(QStringLiteral("&nbsp;&nbsp;&nbsp;")));
}
