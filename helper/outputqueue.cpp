/*
 * Keeps a byte-counted queue of lines whose front line may be partly written: push() appends and
 * trims, advance() consumes from the front. Both keep m_bytes equal to the full sizes of the
 * queued lines, so a begun line counts whole until its last byte is out.
 */
#include "outputqueue.h"

#include "core/protocol.h"

#include <QJsonObject>

std::deque<OutputQueue::Line>::iterator OutputQueue::firstUnbegun() {
    auto it = m_lines.begin();
    if (it != m_lines.end() && m_written > 0)
        ++it;
    return it;
}

void OutputQueue::erase(std::deque<Line>::iterator it) {
    m_bytes -= it->bytes.size();
    m_lines.erase(it);
}

void OutputQueue::push(const QByteArray& line, Kind kind) {
    if (kind == Kind::Status) {
        // At most one unbegun status is queued at a time, so the search can end at the first;
        // erase() invalidates the iterator anyway.
        for (auto it = firstUnbegun(); it != m_lines.end(); ++it) {
            if (it->kind == Kind::Status) {
                erase(it);
                break;
            }
        }
    }
    const bool tell = kind == Kind::Log && m_dropped > 0;
    if (tell) {
        const QByteArray notice = qelmor::protocol::encode(QJsonObject{
            {QLatin1String("evt"), QStringLiteral("log")},
            {QLatin1String("level"), QStringLiteral("warn")},
            {QLatin1String("msg"),
             QStringLiteral("%1 log lines dropped while the client did not read").arg(m_dropped)}});
        m_lines.push_back({notice, Kind::Log, m_dropped});
        m_bytes += notice.size();
        m_dropped = 0;
    }
    m_lines.push_back({line, kind, 0});
    m_bytes += line.size();
    // Past the bound the oldest logs go, never the line just queued nor its notice.
    const qsizetype keep = tell ? 2 : 1;
    for (auto it = firstUnbegun(); m_bytes > kBound && it < m_lines.end() - keep;) {
        if (it->kind != Kind::Log) {
            ++it;
            continue;
        }
        // Dropping a notice that told of 5 adds 5, not 1, so the next notice still gives the full
        // total.
        m_dropped += it->tellsDropped > 0 ? it->tellsDropped : 1;
        m_bytes -= it->bytes.size();
        it = m_lines.erase(it);
    }
}

// The queue must not be empty, and n must not exceed size().
void OutputQueue::advance(qsizetype n) {
    m_written += n;
    if (m_written < m_lines.front().bytes.size())
        return;
    m_bytes -= m_lines.front().bytes.size();
    m_lines.pop_front();
    m_written = 0;
}
