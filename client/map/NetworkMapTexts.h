#pragma once

#include "NetworkMapScene.h"

#include <QColor>
#include <QCoreApplication>
#include <QList>
#include <QString>

struct NetworkMapState;

// The map's words: one-line texts of nodes and links (tool tips and the selection signal), the
// rows of the detail card and the legend entries. All plain text: names from the hub are never
// read as markup.
class NetworkMapTexts {
    Q_DECLARE_TR_FUNCTIONS(NetworkMapView)

public:
    struct LegendItem {
        char kind = 0; // 0 line swatch, 1 dot swatch
        QColor color;
        double width = 0;
        QList<double> dashes;
        QString label;
        double measured = 0;
    };
    struct CardRow {
        QString label;
        QString value;
        QColor dot;
    };

    static QList<QList<LegendItem>> legendGroups(const netmap::Scene& scene, bool compact);
    static QString cardTitle(const netmap::Node& node);
    static QList<CardRow> cardRows(const NetworkMapState& m, const netmap::Node& node);
    static QString statusText(const netmap::Scene& scene, const netmap::Node& node);
    static QString details(const NetworkMapState& m, const QString& id);
    static QString nodeDetails(const NetworkMapState& m, const netmap::Node& node);
    static QString linkDetails(const NetworkMapState& m, const netmap::Link& link);
    static QString handshakeText(double seconds);
    // Text for a tool tip, which Qt would otherwise take as rich text when it looks like it.
    static QString toolTip(const QString& plain);
};
