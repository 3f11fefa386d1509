#pragma once

#include "NetworkMapScene.h"
#include "NetworkMapTransform.h"

#include <QHash>
#include <QJsonObject>
#include <QPointF>
#include <QRectF>
#include <QString>

// Everything the network map knows between events: its inputs, the scene, the animation and
// layout state, the view and pointer state, and what the last paint left for hit testing.
struct NetworkMapState {
    QJsonObject network;
    QJsonObject status;
    int selfNumber = 0;
    QString selfName;
    netmap::Scene scene;

    QHash<QString, netmap::DeadLink> deadLinks;
    QHash<int, QString> pathKeys;
    QHash<int, qint64> switchMarks;
    double lastRx = -1;
    double lastTx = -1;
    qint64 lastStatusAt = -1;
    qint64 rxUntil = 0;
    qint64 txUntil = 0;
    double focusFade = 0;
    int settleTicks = 0;

    QHash<QString, QPointF> positions;
    QString layoutKey;
    bool layoutEdited = false;
    bool legendVisible = true;
    // Counts every change of the scene or of a position, so that a painter can keep what it
    // drew until the next one.
    quint64 revision = 0;
    quint64 sceneSignature = 0;

    NetworkMapTransform view;
    QPointF pressPos;
    QPointF pressPan;
    QString pressedNode;
    bool pressed = false;
    bool dragging = false;
    bool panning = false;
    QString selectedId;
    QString hoverNode;
    int hoverLink = -1;
    bool resetHover = false;

    // Written by every paint, read by the pointer handling until the next one.
    QHash<QString, QPointF> screenPos;
    QHash<QString, double> screenRadius;
    QRectF legendRect;
    QRectF resetRect;
    QRectF cardRect;
    qint64 paintedAt = 0; // clock time of the last paint

    QPointF layoutPos(const netmap::Node& n) const { return positions.value(n.id, n.pos); }
};
