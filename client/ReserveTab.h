#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

class QButtonGroup;
class QComboBox;
class QLabel;
class QTableWidget;

// The radio (reserve) path: how the radio interface is picked, which one the engine uses, which
// router LANs go over the radio, and the babel neighbours heard.
class ReserveTab : public QWidget {
    Q_OBJECT
public:
    explicit ReserveTab(QWidget* parent = nullptr);

    // Shows a stored choice without reporting it.
    void setRadioSetting(const QString& mode, const QString& nic);
    void updateStatus(const QJsonObject& status);
    // The window lives on in the tray while hidden: statuses wait for the tab to be shown.
    void setWindowInTray(bool inTray) { windowInTray = inTray; }

    QString mode() const;

    QButtonGroup* modeGroup = nullptr;
    QComboBox* nicCombo = nullptr;
    QLabel* stateLabel = nullptr;
    QTableWidget* neighbourTable = nullptr;
    QLabel* emptyLabel = nullptr;
    bool updating = false;
    QString manualNic;
    bool windowInTray = false;
    // The latest status, not yet shown because the tab was out of sight.
    QJsonObject pending;
    bool statusPending = false;

protected:
    void showEvent(QShowEvent* event) override;

signals:
    void radioSettingChanged(const QString& mode, const QString& nic);

private:
    void applyStatus(const QJsonObject& status);
    void emitSetting();
    void applyInterfaces(const QJsonObject& radio, bool manual);
    void applyNeighbours(const QJsonArray& list);
};
