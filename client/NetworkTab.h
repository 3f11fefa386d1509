#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// The Network tab: the map in a rounded host panel and, under it, the selected node's details.
class NetworkTab : public QWidget {
    Q_OBJECT
public:
    explicit NetworkTab(QWidget* parent = nullptr);

    // Installs the map (the tab takes it over) or, with null, removes the installed one.
    void setMapWidget(QWidget* map);
    void setDegraded(bool degraded);
    // What the network feed left out of the hub's listing ("omitted" of its network object);
    // said under the details so that a cut-down map is never taken for the whole network.
    void setOmitted(int clients, int links);
    void updateLegend();

    QWidget* mapWidget() const { return map; }

public slots:
    void showDetails(const QString& text);

private:
    void updateDetails();

    QWidget* mapHost = nullptr;
    QVBoxLayout* hostLayout = nullptr;
    QLabel* placeholder = nullptr;
    QPointer<QWidget> map;
    QLabel* details = nullptr;
    QLabel* legend = nullptr;
    bool degraded = false;
    QString selected;
    int omittedClients = 0;
    int omittedLinks = 0;
};
