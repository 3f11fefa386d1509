#include "Format.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace fmt {

namespace {

// The context must equal the "fmt" used in the QT_TRANSLATE_NOOP marks below, or the lookup misses
// and the source text is shown.
QString translated(const char* text) {
    return QCoreApplication::translate("fmt", text);
}

// Byte counts beyond the kernel's 64-bit counters, or no number at all, are unknown; a cast of
// them to an integer would be undefined.
constexpr double kMaxCount = 18446744073709551616.0;

// Steps of 1024 with one decimal for KiB and MiB and two for GiB; units carry their own text.
QString scaled(double n, const char* b, const char* kib, const char* mib, const char* gib) {
    if (!(n >= 0 && n <= kMaxCount))
        return QStringLiteral("—");
    if (n < 1024.0)
        return translated(b).arg(qint64(n));
    if (n < 1048576.0)
        return translated(kib).arg(n / 1024.0, 0, 'f', 1);
    if (n < 1073741824.0)
        return translated(mib).arg(n / 1048576.0, 0, 'f', 1);
    return translated(gib).arg(n / 1073741824.0, 0, 'f', 2);
}

// One known message: a regular expression and the text to show, where %1 and %2 stand for its
// first and second capture group.
struct Rule {
    const char* pattern;
    const char* text;
};

// The first match wins, so a narrower pattern has to stand before a wider one. The patterns are
// anchored at the start, and their open tail accepts whatever the sender adds.
const Rule kRules[] = {
    {"^This code was issued for a router \\(role (\\S+), number (\\d+)\\), not for a computer\\..*",
     QT_TRANSLATE_NOOP("fmt", "This code was created for a router (role %1, number %2), not for a "
                              "computer. Remove router %2 in the dashboard and create a code for a "
                              "computer.")},
    {"^invalid code.*", QT_TRANSLATE_NOOP("fmt", "No such code. Check the code in the cabinet.")},
    {"^code already used.*",
     QT_TRANSLATE_NOOP("fmt", "This code has already been used. Create a new one.")},
    {"^code expired.*", QT_TRANSLATE_NOOP("fmt", "The code has expired. Create a new one.")},
    {"^installation not ready.*",
     QT_TRANSLATE_NOOP("fmt", "The installation is not ready yet. Try again later.")},
    {"^This is a router configuration.*",
     QT_TRANSLATE_NOOP("fmt", "This is a router configuration (router.conf), not a configuration "
                              "for a computer.")},
    {"^The server issued a router configuration.*",
     QT_TRANSLATE_NOOP("fmt", "The server issued a router configuration for this code. Create a "
                              "code for a computer in the dashboard.")},
    // The engine also passes this refusal on wrapped as "Configuration rejected: ...".
    {"^(?:Configuration rejected: )?Address (\\S+) is not a client address.*",
     QT_TRANSLATE_NOOP("fmt", "Address %1 is not a computer address (10.0.0.200–254).")},
    {"^Too many requests.*",
     QT_TRANSLATE_NOOP("fmt", "Too many requests to the server. Wait a minute and try again.")},
    {"^No machine id.*",
     QT_TRANSLATE_NOOP("fmt", "This computer has no machine id: binding by code is impossible, "
                              "import a configuration file instead.")},
};

} // namespace

QString metric(int value) {
    // 65534 is the last value printed as a number; larger and negative ones are shown as infinity.
    if (value >= 0 && value <= 65534)
        return QString::number(value);
    return QStringLiteral("∞");
}

QString bytes(double n) {
    return scaled(n, QT_TRANSLATE_NOOP("fmt", "%1 B"), QT_TRANSLATE_NOOP("fmt", "%1 KiB"),
                  QT_TRANSLATE_NOOP("fmt", "%1 MiB"), QT_TRANSLATE_NOOP("fmt", "%1 GiB"));
}

qint64 clampedInt(double value, qint64 ifNaN) {
    if (std::isnan(value))
        return ifNaN;
    // 2^63 itself is out of range; every double below it converts.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

QString rate(double bytesPerSecond) {
    if (bytesPerSecond < 0)
        bytesPerSecond = 0;
    return scaled(bytesPerSecond, QT_TRANSLATE_NOOP("fmt", "%1 B/s"),
                  QT_TRANSLATE_NOOP("fmt", "%1 KiB/s"), QT_TRANSLATE_NOOP("fmt", "%1 MiB/s"),
                  QT_TRANSLATE_NOOP("fmt", "%1 GiB/s"));
}

QString ago(double ms) {
    // An age that is no number is as unknown as a negative one.
    if (ms < 0 || std::isnan(ms))
        return QStringLiteral("—");
    // Past qint64 the conversion is undefined: such an age is shown at the largest count.
    const qint64 s = clampedInt(ms / 1000.0, 0);
    if (s < 60)
        return translated(QT_TRANSLATE_NOOP("fmt", "%1 s")).arg(s);
    if (s >= 3600)
        return translated(QT_TRANSLATE_NOOP("fmt", "%1 h")).arg(s / 3600);
    return translated(QT_TRANSLATE_NOOP("fmt", "%1 min")).arg(s / 60);
}

QString seconds(qint64 s) {
    // A negative age has to be caught here, because ago() would show it as a dash.
    if (s < 0)
        return translated(QT_TRANSLATE_NOOP("fmt", "never"));
    return ago(double(s) * 1000.0);
}

namespace {

bool hidden(char16_t c) {
    // Line breaks and tabs are layout, which the views and the journal file handle themselves.
    if (c == u'\n' || c == u'\r' || c == u'\t')
        return false;
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool anyHidden(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return hidden(c.unicode()); });
}

bool anyHidden(const QJsonValue& value) {
    if (value.isString())
        return anyHidden(value.toString());
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(),
                           [](const QJsonValue& v) { return anyHidden(v); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::any_of(object.begin(), object.end(),
                           [](const QJsonValue& v) { return anyHidden(v); });
    }
    return false;
}

QJsonValue escaped(const QJsonValue& value) {
    if (value.isString())
        return visible(value.toString());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& v : value.toArray())
            array.append(escaped(v));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = escaped(it.value());
        return object;
    }
    return value;
}

} // namespace

QString visible(const QString& text) {
    if (!anyHidden(text))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (QChar c : text) {
        if (hidden(c.unicode()))
            out += QStringLiteral("\\u") +
                   QStringLiteral("%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    return out;
}

QJsonValue visible(const QJsonValue& value) {
    // Statuses come every second: most hold nothing to escape and are passed on untouched.
    return anyHidden(value) ? escaped(value) : value;
}

QJsonObject visible(const QJsonObject& object) {
    return visible(QJsonValue(object)).toObject();
}

int boardNumber(const QString& prefix) {
    // Every status asks for each board: plain ASCII text is read without the expression.
    const QLatin1String head("192.168.");
    const QLatin1String tail(".0/24");
    if (prefix.startsWith(head) && prefix.endsWith(tail) &&
        prefix.size() > head.size() + tail.size()) {
        const QStringView digits =
            QStringView(prefix).mid(head.size(), prefix.size() - head.size() - tail.size());
        bool ascii = true;
        for (const QChar c : digits) {
            if (c.unicode() > 0x7f) {
                ascii = false;
                break;
            }
            if (c < u'0' || c > u'9')
                return 0;
        }
        if (ascii) {
            bool ok = false;
            const int n = digits.toInt(&ok);
            return ok ? n : 0;
        }
    } else if (prefix.size() < head.size() + tail.size() + 1 || !prefix.startsWith(head)) {
        return 0;
    }
    static const QRegularExpression re(QStringLiteral("^192\\.168\\.(\\d+)\\.0/24$"));
    const QRegularExpressionMatch m = re.match(prefix);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const int n = m.captured(1).toInt(&ok);
    return ok ? n : 0;
}

QString boardName(const QString& prefix) {
    const int n = boardNumber(prefix);
    if (n == 0)
        return prefix;
    return translated(QT_TRANSLATE_NOOP("fmt", "Board %1")).arg(n);
}

QString engineText(const QString& message) {
    // Built once, on the first call, in table order; the loop relies on entry i belonging to
    // kRules[i].
    static const auto compiled = [] {
        QList<QRegularExpression> list;
        for (const Rule& rule : kRules)
            list.append(QRegularExpression(QString::fromUtf8(rule.pattern)));
        return list;
    }();
    for (qsizetype i = 0; i < compiled.size(); ++i) {
        const QRegularExpressionMatch m = compiled.at(i).match(message);
        if (!m.hasMatch())
            continue;
        // All captures in one arg, so that a marker inside captured server text is not filled
        // by the next capture. The rules capture at most two groups.
        const QString text = translated(kRules[i].text);
        // The index is 0 for a pattern without groups, 1 for the address rule and 2 for the router
        // rule with its role and number.
        switch (m.lastCapturedIndex()) {
        case 0:
            return text;
        case 1:
            return text.arg(m.captured(1));
        default:
            return text.arg(m.captured(1), m.captured(2));
        }
    }
    return message;
}

} // namespace fmt
