#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>

// The lines that wait while the reader of standard output does not read. The helper's upkeep
// never waits for that reader: a new status line replaces one not yet begun, log events give
// way once the queue is past its bound (and the next log says how many went), every other
// event is kept.
class OutputQueue {
public:
    enum class Kind { Status, Log, Other };
    static constexpr qsizetype kBound = 8 * 1024 * 1024;

    void push(const QByteArray& line, Kind kind);
    bool isEmpty() const { return m_lines.empty(); }
    // What is to be written next: the rest of the first line.
    const char* data() const { return m_lines.front().bytes.constData() + m_written; }
    qsizetype size() const { return m_lines.front().bytes.size() - m_written; }
    // n bytes of data() went out.
    void advance(qsizetype n);
    qsizetype bytes() const { return m_bytes; }
    qsizetype lines() const { return qsizetype(m_lines.size()); }

private:
    struct Line {
        QByteArray bytes;
        Kind kind = Kind::Other;
        quint64 tellsDropped = 0; // a notice of dropped logs: how many it tells of
    };
    void erase(std::deque<Line>::iterator it);
    // The first line may be written in part: it is never replaced or dropped.
    std::deque<Line>::iterator firstUnbegun();

    std::deque<Line> m_lines;
    qsizetype m_written = 0; // of the first line
    qsizetype m_bytes = 0;
    quint64 m_dropped = 0; // log lines dropped and not yet told of
};
