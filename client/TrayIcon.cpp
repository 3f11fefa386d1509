/*
 * Shows the connection state as a coloured logo in the tray, repainting it only when the state
 * changes.
 */
#include "TrayIcon.h"

#include "Theme.h"

#include <QPainter>
#include <QPixmap>

TrayIcon::TrayIcon(QObject* parent)
    : QSystemTrayIcon(parent) {
    // Needed here because setState() skips an unchanged state: a first call with Idle would
    // otherwise leave the tray without an icon.
    setIcon(iconFor(state));
}

void TrayIcon::setState(State newState, const QString& toolTip) {
    if (newState != state) {
        state = newState;
        setIcon(iconFor(state));
    }
    // The same text again every second would be handed to the tray host every second.
    if (this->toolTip() != toolTip)
        setToolTip(toolTip);
}

QColor TrayIcon::colourFor(State state) {
    switch (state) {
    case State::Vpn:
        return theme::success;
    case State::Radio:
        return theme::info;
    case State::Error:
        return theme::danger;
    case State::Idle:
        break;
    }
    // Idle leaves the switch and gets the neutral grey, as would a value outside the enum.
    return theme::textMid;
}

QIcon TrayIcon::iconFor(State state) {
    const QColor colour = colourFor(state);
    QIcon icon;
    // Several sizes let the tray host pick one that fits without scaling.
    for (int s : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(s, s);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::bgBase);
        painter.drawRoundedRect(QRectF(0, 0, s, s), 0.2 * s, 0.2 * s);
        theme::paintRingBus(painter, QRectF(0, 0, s, s), colour);
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return icon;
}
