#pragma once

#include "LogStore.h"

#include <QWidget>

class QPlainTextEdit;

// The Journal tab: the store's entries of this run, colour-coded, with Copy and Clear.
class LogTab : public QWidget {
    Q_OBJECT
public:
    explicit LogTab(LogStore* store, QWidget* parent = nullptr);

    void append(const LogEntry& entry);

private:
    LogStore* store;
    QPlainTextEdit* view;
};
