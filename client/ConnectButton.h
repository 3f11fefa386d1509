#pragma once

#include "ClientState.h"

#include <QAbstractButton>
#include <QColor>

class QVariantAnimation;

// The large round button of the Connection tab: the state as ring colour and glyph, the age of
// the last handshake as an arc, breathing while waiting or connecting, a short pulse per probe
// answer. It has no text.
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ConnectButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;

    void setState(client::State s);
    void setHandshakeAge(qint64 seconds);
    void pulse();

    // Span of the handshake arc in sixteenths of a degree (negative: clockwise from the top);
    // 0 when no arc is drawn.
    static int handshakeSpan(qint64 age);
    // Colour of the handshake arc for an age of at least 0.
    static QColor handshakeColor(qint64 age);

    // What is shown; read by the tests.
    client::State currentState = client::Unbound;
    QVariantAnimation* breatheAnim = nullptr;
    QVariantAnimation* pulseAnim = nullptr;
    double breathePhase = 1.0;
    double pulseLevel = 0.0;
    qint64 handshakeAge = -1;
    bool hovered = false;
    bool shown = false;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};
