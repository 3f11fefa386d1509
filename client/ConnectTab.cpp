/*
 * Turns engine status objects into the tab's texts, charts and visible boxes, and user input into
 * signals for connecting, disconnecting, binding and importing. The constructor builds the
 * widgets, restores the saved name choice, connects the signals and then runs updateStatus once on
 * an empty object. After that, each status is compared with the values kept from the one before,
 * so statuses have to arrive in order. The texts derived from a status go into a buffer first and
 * reach the labels at once or, while the tab is out of sight, at the next show event. A claim
 * starts in submit and ends in endClaim, which is reached through a result, the deadline timer or
 * a status saying that the claim is over.
 */
#include "ConnectTab.h"

#include "ConnectButton.h"
#include "Format.h"
#include "LatencyChip.h"
#include "Sight.h"
#include "Sparkline.h"
#include "Theme.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// One limit for the host name, the name field, the saved name and the label sent with a claim. It
// counts UTF-16 units, as QString and QLineEdit do.
constexpr int kNameLength = 40;
const char kNameKey[] = "enroll/name";
const char kNameModeKey[] = "enroll/nameMode";

QString beforeSlash(const QString& text) {
    return text.section(QLatin1Char('/'), 0, 0);
}

// Labels are written only when their text changes, so an unchanged status repaints nothing.
void setLabel(QLabel* label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
}

// Compares with isHidden, the widget's own flag. isVisible is also false while a parent is hidden,
// so a test on it would misread the children of a tab that is not on screen.
void setShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown)
        widget->setVisible(shown);
}

void setEnabledIf(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

} // namespace

QString ConnectTab::machineHostName() {
    return QSysInfo::machineHostName().trimmed().left(kNameLength);
}

ConnectTab::ConnectTab(QWidget* parent)
    : ConnectTab(machineHostName(), parent) {}

ConnectTab::ConnectTab(const QString& host, QWidget* parent)
    : QWidget(parent)
    , hostName(host.trimmed().left(kNameLength)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(0);
    // Spare height is shared about 2 to 3 between this stretch and the message area at the bottom,
    // which puts the content slightly above the middle.
    layout->addStretch(2);

    connectButton = new ConnectButton(this);
    layout->addWidget(connectButton, 0, Qt::AlignHCenter);
    layout->addSpacing(20);

    titleLabel = new QLabel(this);
    titleLabel->setFont(theme::ui(15, 600));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    // The title can be an engine's error text: never markup.
    titleLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(titleLabel);

    subtitleLabel = new QLabel(this);
    subtitleLabel->setFont(theme::ui(12, 400));
    subtitleLabel->setProperty("role", QStringLiteral("muted"));
    // Rich text because updateStatus colours the latency with a span. Text from outside has to be
    // escaped before it goes into the subtitle.
    subtitleLabel->setTextFormat(Qt::RichText);
    subtitleLabel->setAlignment(Qt::AlignCenter);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(subtitleLabel);

    latencyChip = new LatencyChip(this);
    layout->addWidget(latencyChip, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    // The captions' column is as wide as its widest caption and the box's width follows the
    // window alone, so the values start at the same x whatever they say.
    detailsBox = new QWidget(this);
    detailsBox->setMaximumWidth(400);
    detailsBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* grid = new QGridLayout(detailsBox);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    const QString captions[] = {tr("Address"), tr("Server"), tr("Radio"), tr("Traffic")};
    // Paired with captions by index: row 1 puts the "Server" caption beside the label stored in
    // serverValue. A new row needs an entry in both arrays and a higher loop bound.
    QLabel** values[] = {&addressValue, &serverValue, &radioValue, &trafficValue};
    for (int row = 0; row < 4; ++row) {
        auto* caption = new QLabel(captions[row], detailsBox);
        caption->setProperty("role", QStringLiteral("label"));
        caption->setFont(theme::ui(13, 400));
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(caption, row, 0);
        auto* value = new QLabel(detailsBox);
        value->setProperty("role", QStringLiteral("value"));
        value->setFont(theme::mono(13, 500));
        value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Interface names and server addresses come from outside.
        value->setTextFormat(Qt::PlainText);
        grid->addWidget(value, row, 1);
        *values[row] = value;
    }
    // The box has the only stretch factor, so it takes the row's width up to its maximum of 400,
    // and the two spacers share the rest. In a row 600 wide that leaves 100 on each side.
    auto* detailsRow = new QHBoxLayout;
    detailsRow->setContentsMargins(0, 0, 0, 0);
    detailsRow->setSpacing(0);
    detailsRow->addStretch();
    detailsRow->addWidget(detailsBox, 1);
    detailsRow->addStretch();
    layout->addLayout(detailsRow);

    layout->addSpacing(12);
    trafficChart = new Sparkline(this);
    layout->addWidget(trafficChart);

    enrollBox = new QWidget(this);
    auto* box = new QVBoxLayout(enrollBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);
    codeEdit = new QLineEdit(enrollBox);
    codeEdit->setObjectName(QStringLiteral("code"));
    codeEdit->setPlaceholderText(QStringLiteral("ABCD1234"));
    codeEdit->setMaxLength(8);
    QFont codeFont = theme::mono(18, 500);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    codeEdit->setFont(codeFont);
    codeEdit->setAlignment(Qt::AlignCenter);
    codeEdit->setFixedWidth(220);
    // Lower case is let through because the textEdited handler turns it into capitals. Shorter
    // texts count as acceptable too, so QLineEdit still emits returnPressed for them and submit
    // has to check the length itself.
    codeEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9]{0,8}")), codeEdit));
    box->addWidget(codeEdit, 0, Qt::AlignHCenter);

    auto* nameRow = new QWidget(enrollBox);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(8);
    const QString nameTip =
        tr("How this computer is shown in the dashboard: its hostname or a name you type");
    nameMode = new QComboBox(nameRow);
    // customMode reads the item data, while the constructor selects by index. The two agree only
    // as long as Hostname stays at index 0 with data 0 and Custom at index 1 with data 1.
    nameMode->addItem(tr("Hostname"), 0);
    nameMode->addItem(tr("Custom"), 1);
    nameMode->setToolTip(nameTip);
    nameLayout->addWidget(nameMode, 0);
    nameEdit = new QLineEdit(nameRow);
    nameEdit->setPlaceholderText(tr("Name in the dashboard"));
    nameEdit->setToolTip(nameTip);
    nameEdit->setMaxLength(kNameLength);
    nameLayout->addWidget(nameEdit, 1);
    box->addWidget(nameRow);

    bindButton = new QPushButton(tr("Bind"), enrollBox);
    bindButton->setProperty("primary", true);
    bindButton->setEnabled(false);
    bindButton->setCursor(Qt::PointingHandCursor);
    box->addWidget(bindButton);
    importButton = new QPushButton(tr("Import file…"), enrollBox);
    importButton->setProperty("link", true);
    importButton->setCursor(Qt::PointingHandCursor);
    box->addWidget(importButton, 0, Qt::AlignHCenter);
    layout->addWidget(enrollBox);

    // The message takes its room from the space below the box, so nothing above it moves when
    // it appears.
    auto* messageArea = new QWidget(this);
    auto* messageColumn = new QVBoxLayout(messageArea);
    messageColumn->setContentsMargins(0, 0, 0, 0);
    messageColumn->setSpacing(0);
    messageLabel = new QLabel(messageArea);
    messageLabel->setProperty("role", QStringLiteral("error"));
    messageLabel->setFont(theme::ui(13, 400));
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    messageLabel->setContentsMargins(0, 12, 0, 0);
    // Engine and enrollment-server messages are shown as they are, never as markup.
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->hide();
    messageColumn->addWidget(messageLabel);
    // Keeps the message at the top of its area, directly below the content.
    messageColumn->addStretch(1);
    layout->addWidget(messageArea, 3);

    claimTimer = new QTimer(this);
    claimTimer->setSingleShot(true);
    connect(claimTimer, &QTimer::timeout, this, &ConnectTab::endClaim);

    QSettings settings;
    // Loaded in both modes, so that switching to Custom later brings the saved name back.
    customName = settings.value(QLatin1String(kNameKey)).toString().left(kNameLength);
    // The saved mode counts only if there is a host name to offer; a missing or unknown value then
    // means Hostname. Without a host name that mode could never yield a label, so the box is
    // locked on Custom.
    if (!hostName.isEmpty()) {
        const bool custom =
            settings.value(QLatin1String(kNameModeKey)).toString() == QLatin1String("custom");
        nameMode->setCurrentIndex(custom ? 1 : 0);
        nameMode->setEnabled(true);
    } else {
        nameMode->setCurrentIndex(1);
        nameMode->setEnabled(false);
    }
    // Called by hand because currentIndexChanged is not connected yet. Connecting it earlier would
    // let the restored mode run the handler, which moves the focus to the name field.
    applyNameMode();

    // textEdited fires for user edits and not for setText, so writing the capitals back does not
    // call this again. setText moves the cursor to the end, hence the saved position: an "x" typed
    // in the middle of "ABCD" leaves the cursor at 3 instead of 5. The validator admits ASCII
    // only, so capitals keep the length and the position stays valid.
    connect(codeEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        const int position = codeEdit->cursorPosition();
        codeEdit->setText(text.toUpper());
        codeEdit->setCursorPosition(position);
        updateClaimEnabled();
        setMessage(QString());
    });
    connect(codeEdit, &QLineEdit::returnPressed, this, &ConnectTab::submit);
    connect(nameEdit, &QLineEdit::returnPressed, this, &ConnectTab::submit);
    connect(bindButton, &QPushButton::clicked, this, &ConnectTab::submit);
    // applyNameMode fills the field before the focus moves there, and the button is checked last
    // because the label depends on the mode.
    connect(nameMode, &QComboBox::currentIndexChanged, this, [this] {
        applyNameMode();
        if (customMode())
            nameEdit->setFocus();
        updateClaimEnabled();
    });
    connect(nameEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Kept exactly as typed, since tidying it here would not match what the field shows.
        // claimLabel and saveNameChoice clean it when it is used.
        customName = text;
        updateClaimEnabled();
        setMessage(QString());
    });
    connect(importButton, &QPushButton::clicked, this, &ConnectTab::importRequested);
    // The action follows the state of the last status. An error counts as not connected, so a
    // click tries again; a click while unbound or waiting does nothing.
    connect(connectButton, &ConnectButton::clicked, this, [this] {
        switch (summary.state) {
        case client::Disconnected:
        case client::Error:
            emit connectRequested();
            break;
        case client::Standby:
        case client::Connecting:
        case client::Connected:
            emit disconnectRequested();
            break;
        default:
            break;
        }
    });

    // Has to stay last: updateStatus writes to the widgets, the timer and the labels without null
    // checks. It gives the tab a consistent look before the first status arrives.
    updateStatus(QJsonObject());
}

bool ConnectTab::customMode() const {
    return nameMode->currentData().toInt() == 1;
}

// Shows the name of the chosen mode and locks the field for the host name. setText does not fire
// textEdited, so showing the host name leaves customName untouched.
void ConnectTab::applyNameMode() {
    if (customMode()) {
        nameEdit->setText(customName);
        nameEdit->setEnabled(true);
    } else {
        nameEdit->setText(hostName);
        nameEdit->setEnabled(false);
    }
}

// The name a claim would carry. "  Office   PC " becomes "Office PC", and a name of blanks alone
// becomes empty, which keeps Bind disabled.
QString ConnectTab::claimLabel() const {
    if (!customMode())
        return hostName;
    return customName.simplified().left(kNameLength);
}

// Has to run after a change of the code, the name, the mode or claimPending, since the button does
// not follow them by itself.
void ConnectTab::updateClaimEnabled() {
    setEnabledIf(bindButton,
                 !claimPending && codeEdit->text().size() == 8 && !claimLabel().isEmpty());
}

// Runs when a claim is submitted, so a name typed but not used is not stored. The custom name is
// saved in hostname mode too and so survives the switch.
void ConnectTab::saveNameChoice() {
    QSettings settings;
    settings.setValue(QLatin1String(kNameModeKey),
                      customMode() ? QStringLiteral("custom") : QStringLiteral("hostname"));
    settings.setValue(QLatin1String(kNameKey), customName.simplified().left(kNameLength));
}

// Return in either field gets here without passing the button, so the button's conditions are
// checked again. That is also how an empty name reaches the message below.
void ConnectTab::submit() {
    if (codeEdit->text().size() != 8 || claimPending)
        return;
    const QString label = claimLabel();
    if (label.isEmpty()) {
        setMessage(tr("Enter a name for this computer"));
        nameEdit->setFocus();
        return;
    }
    saveNameChoice();
    setMessage(QString());
    // All claim state is set before the signal goes out. A receiver that answers within the emit
    // then finds a pending claim to end; set afterwards, the flag would stay up until the
    // deadline.
    claimPending = true;
    claimSeen = false;
    claimTimer->start(claimDeadlineMs);
    bindButton->setEnabled(false);
    emit claimRequested(codeEdit->text(), label);
}

// The engine answers a claim once at most, and not at all when the binding changed meanwhile.
void ConnectTab::endClaim() {
    // Without this the deadline of an ended claim could cut short the next one. Calling endClaim
    // with no claim out does no harm.
    claimTimer->stop();
    claimSeen = false;
    claimPending = false;
    updateClaimEnabled();
}

// Only stores the flag. The title picks it up at the next updateStatus.
void ConnectTab::setEngineRunning(bool running) {
    engineRunning = running;
}

void ConnectTab::setMessage(const QString& text) {
    setLabel(messageLabel, text);
    setShown(messageLabel, !text.isEmpty());
}

// While texts are waiting the label still shows an older title, so the newest one is taken from
// the buffer.
QString ConnectTab::stateText() const {
    return textsPending ? texts.title : titleLabel->text();
}

void ConnectTab::showTexts() {
    textsPending = false;
    setLabel(titleLabel, texts.title);
    setLabel(subtitleLabel, texts.subtitle);
    setShown(subtitleLabel, !texts.subtitle.isEmpty());
    setLabel(addressValue, texts.address);
    setLabel(serverValue, texts.server);
    setLabel(radioValue, texts.radio);
    setLabel(trafficValue, texts.traffic);
}

void ConnectTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!textsPending)
        return;
    showTexts();
    // Texts that now wrap otherwise take their room only a paint later.
    if (layout())
        layout()->activate();
}

void ConnectTab::focusCode() {
    codeEdit->setFocus(Qt::OtherFocusReason);
    codeEdit->selectAll();
}

// Takes the engine's answer to a command; names other than the three below are ignored.
void ConnectTab::showResult(const QString& cmd, bool ok, const QString& message) {
    if (cmd == QLatin1String("claim")) {
        endClaim();
        if (ok) {
            // clear does not fire textEdited, so the button has to be disabled by hand: endClaim
            // has just checked it against the old code of 8 characters.
            codeEdit->clear();
            bindButton->setEnabled(false);
            setMessage(QString());
        } else if (enrollBox->isHidden()) {
            // A code handed over by a second start on a bound computer: no box says what failed.
            setMessage(tr("Binding by code failed: %1").arg(fmt::engineText(message)));
        } else {
            setMessage(fmt::engineText(message));
        }
    } else if (cmd == QLatin1String("import")) {
        // An import or unenroll changes the binding, after which a pending claim may get no answer
        // of its own, so its wait ends here.
        endClaim();
        if (!ok)
            setMessage(fmt::engineText(message));
    } else if (cmd == QLatin1String("unenroll")) {
        endClaim();
    }
}

void ConnectTab::updateStatus(const QJsonObject& status) {
    summary = client::summarize(status);
    const client::State state = summary.state;
    connectButton->setState(state);

    // A status without "claiming" right after submit may simply be older than the claim, so it
    // does not end it. Once "claiming" has been seen, the first status without it does, even if no
    // result has come.
    const QJsonObject enroll = status.value(QLatin1String("enroll")).toObject();
    if (claimPending) {
        const bool claiming =
            enroll.value(QLatin1String("state")).toString() == QLatin1String("claiming");
        // No engine, no answer; a claim the engine showed and no longer shows is over.
        if (!summary.hasStatus || (claimSeen && !claiming))
            endClaim();
        else if (claiming)
            claimSeen = true;
    }
    const QJsonObject wg = status.value(QLatin1String("wg")).toObject();
    const QJsonObject radio = status.value(QLatin1String("radio")).toObject();
    // -1 stands for unknown here, because 0 is a valid reading. toInt also falls back to it when
    // the field is missing or no integer.
    int rtt = wg.value(QLatin1String("probeRttMs")).toInt(-1);
    int replies = wg.value(QLatin1String("probeReplies")).toInt(-1);
    int lost = wg.value(QLatin1String("probesLost")).toInt(-1);
    // Counters and ages may pass 2^31: read as doubles, and held to a range an integer holds.
    qint64 handshakeAge = std::max<qint64>(
        -1, fmt::clampedInt(wg.value(QLatin1String("handshakeAgeSec")).toDouble(-1), -1));
    const bool up = wg.value(QLatin1String("up")).toBool(false);
    const double rx = wg.value(QLatin1String("rx")).toDouble(0);
    const double tx = wg.value(QLatin1String("tx")).toDouble(0);
    // A counter that is no byte count draws no traffic; its text is the unknown "—".
    const bool countersKnown =
        rx >= 0 && tx >= 0 && rx <= 1.8446744073709552e19 && tx <= 1.8446744073709552e19;

    QString title;
    QString subtitle;
    switch (state) {
    case client::Unbound:
        // Without a status it is not known whether the computer is bound, so the title speaks of
        // the engine instead.
        title = summary.hasStatus ? tr("Not bound")
                : engineRunning   ? tr("Starting…")
                                  : tr("The network helper is not running");
        break;
    case client::Waiting:
        title = tr("Waiting for the configuration");
        if (summary.number != 0)
            subtitle = tr("Address %1").arg(QStringLiteral("10.0.0.%1").arg(summary.number));
        break;
    case client::Disconnected:
        title = tr("Disconnected");
        break;
    case client::Standby:
        title = tr("In the LAN of router %1 · direct").arg(summary.standbyRouter);
        // Escaped because the subtitle is rich text. The title is plain text and takes its values
        // as they are.
        subtitle = tr("gateway %1 · tunnel on standby").arg(summary.gateway.toHtmlEscaped());
        break;
    case client::Connecting:
        title = tr("Connecting…");
        break;
    case client::Connected: {
        title = summary.radioPath ? tr("Connected · radio") : tr("Connected · VPN");
        QStringList parts;
        // A reading that is unknown is left out together with its separator. If both are, the
        // subtitle is empty and showTexts hides its label.
        if (rtt >= 0)
            parts.append(tr("Latency %1 ms")
                             .arg(QStringLiteral("<span style='color:%1'>%2</span>")
                                      .arg(LatencyChip::colorFor(rtt).name())
                                      .arg(rtt)));
        if (handshakeAge >= 0)
            parts.append(tr("handshake %1 ago").arg(fmt::seconds(handshakeAge)));
        subtitle = parts.join(QStringLiteral(" · "));
        break;
    }
    case client::Error:
        title = summary.error;
        break;
    }
    texts.title = title;
    texts.subtitle = subtitle;

    // An error keeps the chart and the chip going, so the history stays visible through a failure.
    // The other states start them afresh.
    const bool live =
        state == client::Connecting || state == client::Connected || state == client::Error;
    if (live) {
        if (up && countersKnown)
            trafficChart->addCounters(rx, tx);
        // One bar per probe. A probe is known lost only after later ones went out, so the
        // misses go before the answers.
        if (lost > lastLost && lastLost >= 0)
            latencyChip->addProbe(-1, lost - lastLost);
        // With a reply counter a new answer shows even if its latency equals the last one; without
        // it only a changed latency tells. From 10 to 12 replies adds two bars with the current
        // latency. A first reading or a counter that has started again, say from 12 to 3, gives no
        // usable difference and adds one.
        const bool newAnswer = replies >= 0 ? replies != lastReplies : rtt != lastRtt;
        if (rtt >= 0 && newAnswer) {
            const bool counted = replies > lastReplies && lastReplies >= 0;
            latencyChip->addProbe(rtt, counted ? replies - lastReplies : 1);
            connectButton->pulse();
        }
    } else {
        trafficChart->clear();
        latencyChip->clear();
        // Forgetting the counters makes the next live status a first reading. Otherwise all probes
        // counted in between would be added as bars at once.
        rtt = -1;
        replies = -1;
        lost = -1;
        handshakeAge = -1;
    }
    lastRtt = rtt;
    lastReplies = replies;
    lastLost = lost;
    connectButton->setHandshakeAge(handshakeAge);

    // Comes after the probes are added, so the chip appears with its first bar and never empty.
    setShown(latencyChip, live && !latencyChip->probes.values.isEmpty());
    setShown(trafficChart, live);
    setShown(enrollBox, state == client::Unbound && summary.hasStatus);
    // Relies on the order of client::State: Unbound and Waiting come first and have no details to
    // show. A state added to the enum has to be placed with this in mind.
    setShown(detailsBox, state > client::Waiting);

    const QString dash = QStringLiteral("—");
    QString address = dash;
    if (summary.enrolled) {
        address = beforeSlash(wg.value(QLatin1String("address")).toString());
        if (address.isEmpty())
            address = QStringLiteral("10.0.0.%1").arg(summary.number);
    }
    texts.address = address;
    QString server = enroll.value(QLatin1String("endpoint")).toString();
    if (server.isEmpty())
        server = wg.value(QLatin1String("endpoint")).toString();
    texts.server = server.isEmpty() ? dash : server;
    const QString nic = radio.value(QLatin1String("nic")).toString();
    const QString radioAddress = beforeSlash(radio.value(QLatin1String("address")).toString());
    texts.radio = nic.isEmpty()            ? dash
                  : radioAddress.isEmpty() ? nic
                                           : QStringLiteral("%1 · %2").arg(nic, radioAddress);
    texts.traffic = up ? QStringLiteral("↓ %1   ↑ %2").arg(fmt::bytes(rx), fmt::bytes(tx)) : dash;
    // Out of sight the labels wait: laying out texts nobody sees is the tab's whole cost.
    textsPending = true;
    // If this is skipped, textsPending stays set and showEvent writes the texts later. A newer
    // status just replaces the buffer, so the labels catch up in one step.
    if (!sight::outOfSight(this, windowInTray))
        showTexts();

    // A message belongs to the state it appeared in. Clearing comes before the enrollment error
    // below, or an error arriving together with a state change would be wiped at once.
    if (state != lastState)
        setMessage(QString());
    lastState = state;
    const QString enrollError = enroll.value(QLatin1String("error")).toString();
    // Shown only when it differs from the last status's error. Repeating it each time would bring
    // back a message the user has just cleared by typing. An empty error in between resets the
    // comparison, so the same text can appear again.
    if (state == client::Unbound && !enrollError.isEmpty() && enrollError != lastEnrollError)
        setMessage(fmt::engineText(enrollError));
    lastEnrollError = enrollError;

    setEnabledIf(codeEdit, state != client::Waiting);
    setEnabledIf(importButton, state != client::Waiting);
}
