/*
 * Checks a newline-delimited JSON protocol from both ends. The writer's output is compared byte
 * for byte with Qt's compact JSON plus a newline, first over hand-picked rows and then over random
 * objects from fixed seeds. The byte builders receive the same inserts as a QJsonObject and must
 * give the line the writer gives. The reader is fed one mixed stream, whole and cut at every
 * position, and then lines around its size limit. It keeps an unfinished line between calls and
 * adds to the caller's count of bad lines, so the cut tests start with a fresh reader and a zero
 * count.
 */
#include "core/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

using namespace qelmor;
using protocol::LineReader;

namespace {

// The tests below expect an unterminated rest of exactly this many bytes to be kept and one byte
// more to be dropped.
constexpr int kLimit = 1048576;

// Text that does not parse to an object gives an empty object without any error, so a typo in a
// literal shows up only as a failed comparison.
QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// A JSON object line (without its newline) of exactly `size` bytes.
QByteArray objectOfSize(int size) {
    // The head takes 24 bytes and the tail 2, so a size of 1048576 gets 1048550 filler characters.
    // Sizes below 26 cannot be met.
    const QByteArray head = "{\"cmd\":\"import\",\"text\":\"";
    const QByteArray tail = "\"}";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// Feeds the chunks one after another and collects everything yielded.
QList<QJsonObject> feedAll(LineReader& reader, const QList<QByteArray>& chunks, int* bad) {
    QList<QJsonObject> out;
    // The same counter goes to each call because feed adds to it, which leaves the total over all
    // chunks in it at the end.
    for (const QByteArray& chunk : chunks)
        out += reader.feed(chunk, bad);
    return out;
}

// A stream with every kind of line: objects (nested, Unicode, escaped newline), CRLF endings,
// blank and space-only lines, rejected lines, and an unterminated rest.
const QByteArray kStream = "{\"cmd\":\"start\",\"id\":101}\n"
                           "\r\n"
                           "   \n"
                           "\n"
                           "[1,2,3]\n"
                           "  {\"cmd\":\"claim\",\"code\":\"AB12CD34\",\"label\":\"K\xc3\xbc"
                           "che\"}  \r\n"
                           "not json at all\n"
                           "\"a string\"\n"
                           "42\n"
                           "{\"evt\":\"log\",\"msg\":\"two\\nlines\",\"nested\":{\"a\":[1,{}]}}\n"
                           "{\"broken\":\n"
                           "\t{\"cmd\":\"stop\"}\t\n"
                           "{\"cmd\":\"unterminated\"}";

// In stream order. The literal is split after \xbc because the c of "che" is itself a hex digit
// and would be read as part of the escape. The last object of the stream is absent here since no
// newline has ended its line yet.
const QList<QJsonObject> kStreamObjects = {
    obj("{\"cmd\":\"start\",\"id\":101}"),
    obj("{\"cmd\":\"claim\",\"code\":\"AB12CD34\",\"label\":\"K\xc3\xbc"
        "che\"}"),
    obj("{\"evt\":\"log\",\"msg\":\"two\\nlines\",\"nested\":{\"a\":[1,{}]}}"),
    obj("{\"cmd\":\"stop\"}"),
};
// The rejected lines are the array, the bare words, the string, the number 42 and the object cut
// off after its colon. Blank and space-only lines do not count.
constexpr int kStreamBad = 5;

// What encode() must match byte for byte.
QByteArray qtCompact(const QJsonObject& object) {
    // Qt's compact form has no line end of its own, so the newline that closes a protocol line is
    // added here.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Takes raw UTF-16 units so that a test can hold half a surrogate pair, which a normal string
// literal cannot express.
QString units(std::initializer_list<char16_t> list) {
    QString s;
    for (char16_t u : list)
        s.append(QChar(u));
    return s;
}

// The value Qt's parser makes of a JSON number or string literal.
QJsonValue parsed(const QByteArray& literal) {
    // The literal is wrapped in an array because the parser wants a container at the top. If the
    // text is rejected, the array is empty and at(0) gives Undefined.
    return QJsonDocument::fromJson("[" + literal + "]").array().at(0);
}

// Deterministic on every platform: raw engine output only, no std distributions.
class Random {
public:
    explicit Random(quint64 seed)
        : engine(seed) {}
    // Each draw moves the engine on by one step, so adding or removing a draw anywhere changes
    // everything generated after it for that seed.
    quint64 next() { return engine(); }
    // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative n would turn
    // into a huge unsigned divisor.
    int below(int n) { return int(engine() % quint64(n)); }

private:
    std::mt19937_64 engine;
};

// Eight draws in twelve give printable ASCII and the rest go to units that need care, so that
// ordinary runs and special units mix within one string.
char16_t randomUnit(Random& r) {
    // Besides characters that JSON may escape, these sit where the UTF-8 length changes, such as
    // 0x7f to 0x80 and 0x7ff to 0x800, and on either side of the surrogate range.
    static const char16_t kEdges[] = {'"',   '\\',   '/',    0x7f,   0x80,   0xa0,   0x7ff,
                                      0x800, 0x2028, 0xd7ff, 0xe000, 0xfeff, 0xfffe, 0xffff};
    switch (r.below(12)) {
    case 0:
        return char16_t(r.below(0x20));
    case 1:
        return kEdges[r.below(int(std::size(kEdges)))];
    case 2:
        return char16_t(0xd800 + r.below(0x800)); // a surrogate, mostly without its other half
    case 3:
        // The sum runs from 0x80 to 0xffff, so surrogates can turn up here as well.
        return char16_t(0x80 + r.below(0xff80));
    default:
        return char16_t(0x20 + r.below(0x5f));
    }
}

QString randomString(Random& r) {
    // Short strings are the normal case. One in eight is redrawn below 200 units, and about one in
    // 400 is made long, which keeps the run quick while still reaching the chunked path.
    int length = r.below(20);
    if (r.below(8) == 0)
        length = r.below(200);
    if (r.below(400) == 0)
        length = 4090 + r.below(20); // around the writer's chunk size
    QString s;
    s.reserve(length);
    // About a third of the strings stay within 0x20 to 0x7e throughout. Quotes and backslashes lie
    // in that range, so even these may need escapes.
    const bool plain = r.below(3) == 0;
    // Tests the size instead of counting rounds because a surrogate pair adds two units. The
    // result can therefore be one unit longer than the drawn length.
    while (s.size() < length) {
        if (plain) {
            s.append(QChar(char16_t(0x20 + r.below(0x5f))));
        } else if (r.below(10) == 0) {
            // The highest sum is 0x10ffff, the last Unicode code point, so both halves always form
            // a valid pair.
            const char32_t c = char32_t(0x10000 + r.below(0x100000));
            s.append(QChar(QChar::highSurrogate(c)));
            s.append(QChar(QChar::lowSurrogate(c)));
        } else {
            s.append(QChar(randomUnit(r)));
        }
    }
    return s;
}

double randomDouble(Random& r) {
    switch (r.below(7)) {
    case 0: {
        const quint64 bits = r.next();
        double d;
        // Copying the bits is the defined way to reinterpret them; reading the integer through a
        // double pointer would break the aliasing rules.
        std::memcpy(&d, &bits, sizeof d);
        return d; // any double, NaN and infinities included
    }
    case 1:
        // The random shift of 0 to 63 bits spreads the values over all magnitudes. Without it
        // nearly all of them would have 18 or 19 digits.
        return double(qint64(r.next()) >> r.below(64));
    case 2:
        // Stays within 8 of 2^53, where whole doubles change from steps of 1 to steps of 2 and
        // digits are easily lost.
        return std::ldexp(1.0, 53) + double(r.below(17) - 8) * (r.below(2) ? 1 : -1);
    case 3:
        return double(r.below(1000000)) * std::pow(10.0, r.below(60) - 35);
    case 4:
        // The exponent runs from -330 to 309, past both ends of the double range, so zero and
        // infinity come out too.
        return std::pow(10.0, r.below(640) - 330) * (r.below(2) ? 1 : -1);
    case 5:
        // The divisor starts at 1, so it is never zero.
        return double(r.below(100000)) / double(1 + r.below(1000));
    default:
        return std::ldexp(double(r.below(1 << 20)), r.below(200) - 100);
    }
}

QJsonValue randomNumber(Random& r) {
    switch (r.below(4)) {
    case 0:
        // The value is built from a qint64 and not from a double, so the integer path of the
        // writer is used with all 64 bits intact.
        return QJsonValue(qint64(r.next()) >> r.below(64));
    case 1: {
        // As a peer writes it: the parser picks integer or double.
        const QByteArray digits = QByteArray::number(r.next() >> r.below(64));
        const QByteArray exponent = QByteArray::number(r.below(40) - 20);
        switch (r.below(6)) {
        case 0:
            return parsed(digits);
        case 1:
            return parsed(digits + ".0");
        case 2:
            return parsed("-" + digits);
        case 3:
            return parsed(digits + "e" + exponent);
        case 4:
            return parsed(digits + ".5e" + exponent);
        default:
            return parsed("0." + digits);
        }
    }
    default:
        return QJsonValue(randomDouble(r));
    }
}

// Declared ahead because values and objects generate each other.
QJsonObject randomObject(Random& r, int depth);

// depth bounds the nesting: at 0 only the first seven cases can be drawn, which leaves out arrays
// and objects. Each level of container passes on depth - 1, so the recursion ends.
QJsonValue randomValue(Random& r, int depth) {
    switch (r.below(depth > 0 ? 9 : 7)) {
    case 0:
    case 1:
    case 2:
        return randomString(r);
    case 3:
    case 4:
        return randomNumber(r);
    case 5:
        return r.below(2) == 0;
    case 6:
        // One in four of these is Undefined, which an array stores as null and which an object
        // takes as the removal of the key.
        return QJsonValue(r.below(4) == 0 ? QJsonValue::Undefined : QJsonValue::Null);
    case 7: {
        QJsonArray a;
        for (int n = r.below(6); n > 0; --n)
            a.append(randomValue(r, depth - 1));
        return a;
    }
    default:
        return randomObject(r, depth - 1);
    }
}

// Hands depth on unchanged because randomValue lowers it when it nests. The object can end up with
// fewer keys than rounds, since a repeated key replaces the earlier value and an Undefined one
// removes it.
QJsonObject randomObject(Random& r, int depth) {
    QJsonObject o;
    for (int n = r.below(8); n > 0; --n)
        o.insert(r.below(3) == 0 ? randomString(r) : QString(QChar(char16_t('a' + r.below(26)))),
                 randomValue(r, depth));
    return o;
}

// Keys of Latin-1 text, kept for as long as a builder may point at them: plain, prefixes of
// each other, capitals, escapes and characters beyond ASCII.
const QList<QByteArray>& latin1Keys() {
    // Built once and never changed afterwards, so a QLatin1String made from an element stays valid
    // for the rest of the run.
    static const QList<QByteArray> keys = [] {
        QList<QByteArray> k{"a",
                            "ab",
                            "aa",
                            "b",
                            "B",
                            "_",
                            "Z",
                            "evt",
                            "boards",
                            "routes",
                            "",
                            "a\"b",
                            "\\",
                            "\n\t",
                            "\x7f",
                            "k\xfc"
                            "che",
                            "\xff",
                            "\x80z"};
        // Added with an explicit length because a key given as a C string would end at its zero
        // byte and become a second empty key.
        k.append(QByteArray(1, '\0'));
        return k;
    }();
    return keys;
}

// The same inserts into a QJsonObject and into an ObjectBytes, at random: encode must write
// the one as the builder writes the other.
struct BothObjects {
    // Both members must receive the same keys with equal values in the same order, or the
    // comparison of their output means nothing.
    QJsonObject json;
    protocol::ObjectBytes bytes;
};

// Declared ahead because one insert can fill a whole nested object.
void randomInserts(Random& r, BothObjects* o, int depth);

void randomInsert(Random& r, BothObjects* o, int depth) {
    const QByteArray& name = latin1Keys().at(r.below(int(latin1Keys().size())));
    // Only a view of the bytes in the static list; no copy of the key is made here.
    const QLatin1String key(name);
    // At depth 0 the last two cases, the nested object and the array of objects, cannot be drawn.
    switch (r.below(depth > 0 ? 10 : 8)) {
    case 0: {
        // As in the cases that follow, the value is drawn once into a local and then given to both
        // sides. Drawing inside each insert would give them different values.
        const bool v = r.below(2) == 0;
        o->json.insert(key, v);
        o->bytes.insert(key, v);
        break;
    }
    case 1: {
        // Takes the low 32 bits of the draw, so negative numbers are as likely as positive ones.
        const int v = int(qint32(r.next()));
        o->json.insert(key, v);
        o->bytes.insert(key, v);
        break;
    }
    case 2: {
        const qint64 v = qint64(r.next()) >> r.below(64);
        o->json.insert(key, v);
        o->bytes.insert(key, v);
        break;
    }
    case 3: {
        const double v = randomDouble(r);
        o->json.insert(key, v);
        o->bytes.insert(key, v);
        break;
    }
    case 4: {
        const QString v = randomString(r);
        o->json.insert(key, v);
        o->bytes.insert(key, v);
        break;
    }
    case 5: {
        const QByteArray& text = latin1Keys().at(r.below(int(latin1Keys().size())));
        o->json.insert(key, QLatin1String(text));
        o->bytes.insert(key, QLatin1String(text));
        break;
    }
    case 6: {
        // Undefined would take the key away from the object instead.
        QJsonValue v = randomValue(r, depth);
        if (v.isUndefined())
            v = QJsonValue::Null;
        o->json.insert(key, v);
        // The builder gets this value ready encoded, which also checks encodeValue against what
        // encode writes for the same value inside an object.
        o->bytes.insertRaw(key, protocol::encodeValue(v));
        break;
    }
    case 7:
        // A default-constructed QString is null and not merely empty, and both sides have to write
        // it alike.
        o->json.insert(key, QString());
        o->bytes.insert(key, QString());
        break;
    case 8: {
        BothObjects inner;
        // The inner pair is filled before it is inserted. A QJsonObject is stored by value, so
        // inserts made into it afterwards would not reach the outer object.
        randomInserts(r, &inner, depth - 1);
        o->json.insert(key, inner.json);
        o->bytes.insert(key, inner.bytes);
        break;
    }
    default: {
        QJsonArray json;
        protocol::ArrayBytes bytes;
        // Zero to three elements, so the empty array is covered too.
        for (int n = r.below(4); n > 0; --n) {
            BothObjects inner;
            randomInserts(r, &inner, depth - 1);
            json.append(inner.json);
            bytes.append(inner.bytes);
        }
        o->json.insert(key, json);
        o->bytes.insert(key, bytes);
        break;
    }
    }
}

// Makes up to 11 inserts from a list of 19 keys, so keys often repeat and the later value has to
// win on both sides. Nested levels come back here with depth already lowered by randomInsert.
void randomInserts(Random& r, BothObjects* o, int depth) {
    for (int n = r.below(12); n > 0; --n)
        randomInsert(r, o, depth);
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the rows for the
// slot of the same name without that ending, which then runs once per row.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    // The expected lines are written out by hand, so this table still holds the format down if
    // Qt's own writer should change.
    void encode_data() {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QByteArray>("line");
        // The keys are given as ok, cmd, evt and must come out as cmd, evt, ok, the order in which
        // QJsonObject keeps them.
        QTest::newRow("keys sorted")
            << QJsonObject{{"ok", true}, {"cmd", "stop"}, {"evt", "result"}}
            << QByteArray("{\"cmd\":\"stop\",\"evt\":\"result\",\"ok\":true}\n");
        QTest::newRow("empty") << QJsonObject() << QByteArray("{}\n");
        QTest::newRow("nested sorted")
            << QJsonObject{{"b", QJsonObject{{"z", 1}, {"a", QJsonArray{1, "x"}}}}, {"a", 2}}
            << QByteArray("{\"a\":2,\"b\":{\"a\":[1,\"x\"],\"z\":1}}\n");
        QTest::newRow("newline in text escaped") << QJsonObject{{"msg", "one\ntwo\r\n"}}
                                                 << QByteArray("{\"msg\":\"one\\ntwo\\r\\n\"}\n");
        QTest::newRow("utf-8") << QJsonObject{{"label", QString::fromUtf8("Küche")}}
                               << QByteArray("{\"label\":\"K\xc3\xbc"
                                             "che\"}\n");
    }
    void encode() {
        QFETCH(QJsonObject, object);
        QFETCH(QByteArray, line);
        const QByteArray encoded = protocol::encode(object);
        QCOMPARE(encoded, line);
        // A line ends at its first newline, so one inside the text would split the message for the
        // reader. Only the closing one may appear unescaped.
        QCOMPARE(encoded.count('\n'), 1);
        QVERIFY(encoded.endsWith('\n'));

        // What one side writes, the other reads back.
        LineReader reader;
        int bad = 0;
        QCOMPARE(reader.feed(encoded, &bad), QList<QJsonObject>{object});
        QCOMPARE(bad, 0);
    }

    // Qt's compact writer, character for character: escapes, UTF-8, numbers, key order.
    void encodeAsQt_data() {
        QTest::addColumn<QJsonObject>("object");

        // 128 keys, one for each unit from 0 to 0x7f. The value sets the unit between < and > so
        // that it is also met in the middle of a string.
        QJsonObject ascii;
        for (char16_t c = 0; c < 0x80; ++c)
            ascii.insert(QString(QChar(c)), units({'<', c, '>'}));
        QTest::newRow("every ASCII unit as key and in a value") << ascii;
        QTest::newRow("beyond ASCII")
            << QJsonObject{{"s", units({0x80, 0xa0, 0xff, 0x7ff, 0x800, 0x2028, 0x2029, 0xd7ff,
                                        0xe000, 0xfeff, 0xfffe, 0xffff})},
                           {"k\u00fcche", QString::fromUtf8("Gr\xc3\xbc\xc3\x9f \xe2\x82\xac")}};
        QTest::newRow("surrogate pairs")
            << QJsonObject{{"s", QStringLiteral("\U0001F600 \U00010000\U0010FFFF")},
                           {QStringLiteral("\U0001F600"), QStringLiteral("x\U0001F600")}};
        // Half a pair has no valid UTF-8 form, so the writer must make the same replacement as Qt,
        // in keys as well as in values and at the very end of a string.
        QTest::newRow("lone surrogates")
            << QJsonObject{{"high at end", units({'a', 0xd83d})},
                           {"high then text", units({0xd83d, 'x'})},
                           {"low", units({0xde00})},
                           {"low then high", units({0xde00, 0xd83d})},
                           {"high high low", units({0xd83d, 0xd83d, 0xde00})},
                           {units({0xdbff}), units({0xdfff, 0xdfff})}};
        QTest::newRow("keys needing escapes") << QJsonObject{
            {"a\"b", 1}, {"\\", 2},  {"\n\t", 3}, {"", 4}, {QString(QChar(u'\0')), 5},
            {"/", 6},    {"\x7f", 7}};
        // 9007199254740993 is 2^53 + 1, which no double can hold. It comes out right only if
        // integers are written without passing through a double.
        QTest::newRow("integers") << QJsonObject{
            {"a",
             QJsonArray{0, 1, -1, 2147483647, qint64(-2147483648LL), qint64(9007199254740992LL),
                        qint64(9007199254740993LL), qint64(-9007199254740993LL),
                        std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}}};
        // Holds negative zero, the powers of ten around which a writer may switch to an exponent,
        // the steps past 2^53, 2^63 just beyond qint64, and the smallest and largest doubles.
        QTest::newRow("doubles") << QJsonObject{
            {"a", QJsonArray{-0.0,
                             0.0,
                             0.1,
                             -0.1,
                             1.0 / 3,
                             1e300,
                             -1e300,
                             1e-4,
                             1e-5,
                             0.001,
                             123456.5,
                             1234567.25,
                             1e15,
                             1e16,
                             1.5e16,
                             1e21,
                             1e22,
                             9007199254740992.0,
                             9007199254740994.0,
                             -9007199254740994.0,
                             9223372036854775808.0,
                             -9223372036854775808.0,
                             12345678901234567890.0,
                             5e-324,
                             2.2250738585072014e-308,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest()}}};
        // JSON has no notation for these, so the writer has to put the same thing in their place
        // as Qt does.
        QTest::newRow("not finite")
            << QJsonObject{{"a", QJsonArray{std::numeric_limits<double>::quiet_NaN(),
                                            std::numeric_limits<double>::infinity(),
                                            -std::numeric_limits<double>::infinity()}}};
        // These go through the parser because the text decides the stored type:
        // 9223372036854775807 fits a qint64, while 9223372036854775808 does not.
        QJsonArray literals;
        for (const char* text : {"1.0",
                                 "-0",
                                 "-0.0",
                                 "1e6",
                                 "1E6",
                                 "100000",
                                 "1000000.0",
                                 "1e16",
                                 "1e17",
                                 "1e21",
                                 "0.000001",
                                 "123e-2",
                                 "1.5e300",
                                 "1e400",
                                 "-1e400",
                                 "9007199254740993",
                                 "9223372036854775807",
                                 "9223372036854775808",
                                 "-9223372036854775808",
                                 "-9223372036854775809",
                                 "123456789012345678901234567890",
                                 "12345678901234567890.0"})
            literals.append(parsed(text));
        QTest::newRow("parsed numbers") << QJsonObject{{"a", literals}};
        QTest::newRow("literals") << QJsonObject{
            {"t", true},
            {"f", false},
            {"n", QJsonValue::Null},
            {"u", QJsonArray{QJsonValue(QJsonValue::Undefined), QJsonValue::Null}}};
        QTest::newRow("empty containers")
            << QJsonObject{{"o", QJsonObject()},
                           {"a", QJsonArray()},
                           {"aa", QJsonArray{QJsonArray{QJsonArray()}}},
                           {"ao", QJsonArray{QJsonObject(), QJsonObject()}},
                           {"oo", QJsonObject{{"x", QJsonObject{{"y", QJsonObject()}}}}}};
        // Wraps an empty object 300 times, with an object on even rounds and an array on odd ones,
        // so the nesting code is entered from both kinds in turn.
        QJsonValue deep = QJsonObject();
        for (int i = 0; i < 300; ++i)
            deep = i % 2 ? QJsonValue(QJsonArray{deep}) : QJsonValue(QJsonObject{{"d", deep}});
        QTest::newRow("deep") << QJsonObject{{"d", deep}};

        // Every position around the eight-unit blocks the writer takes at once.
        for (char16_t special :
             {char16_t('"'), char16_t('\\'), char16_t('\n'), char16_t(0x1f), char16_t(0x7f),
              char16_t(0xe9), char16_t(0x2028), char16_t(0xd83d), char16_t(0xde00)}) {
            QJsonArray strings;
            // 26 units make three blocks of eight and a rest of two. The cut copy ends with the
            // special unit, so it is also tried as the last one at each length from 1 to 26; at =
            // 7 gives a string of exactly one block.
            for (int at = 0; at < 26; ++at) {
                QString s(26, QLatin1Char('a'));
                s[at] = QChar(special);
                strings.append(s);
                strings.append(s.left(at + 1));
            }
            QTest::addRow("U+%04X at every position", unsigned(special))
                << QJsonObject{{"s", strings}};
        }

        // Long strings cross the writer's chunks; a pair may straddle one.
        QJsonArray longs;
        // With at = 4095 the halves of the pair lie at 4095 and 4096. The neighbouring positions
        // put it wholly before or after that point.
        for (int at = 4090; at < 4100; ++at) {
            QString s(8200, QLatin1Char('x'));
            s[at] = QChar(0xd83d);
            s[at + 1] = QChar(0xde00);
            longs.append(s);
        }
        // These strings grow when written: a control character becomes a six-byte escape and the
        // euro sign three UTF-8 bytes, so 10000 units give about 60000 and 30000 bytes.
        longs.append(QString(10000, QChar(0x01)));
        longs.append(QString(10000, QChar(0x20ac)));
        longs.append(QString(9000, QChar(0xd800)));
        QTest::newRow("long strings") << QJsonObject{{"l", longs}};
    }
    void encodeAsQt() {
        QFETCH(QJsonObject, object);
        QCOMPARE(protocol::encode(object), qtCompact(object));
    }

    // An Undefined given to an object through a reference is not a key.
    // Values given as bytes take their key's place: the line is what the whole object gives,
    // only top-level keys are replaced, and an appended line leaves what was there.
    void encodeRaw_data() {
        // Each row names the keys whose values are to be handed over as bytes; the others stay in
        // the object.
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QStringList>("rawKeys");
        QTest::newRow("first and middle key")
            << obj("{\"boards\":[{\"prefix\":\"192.168.5.0/24\",\"lastSwitchAgoMs\":-1}],"
                   "\"connected\":true,\"routes\":[\"a\",\"b\"],\"wg\":{\"up\":false}}")
            << QStringList{"boards", "routes"};
        QTest::newRow("last key, the same key nested")
            << obj("{\"a\":{\"z\":[1,2]},\"z\":[3.5,\"\\u00e9\"]}") << QStringList{"z"};
        QTest::newRow("a key not there") << obj("{\"a\":1}") << QStringList{"b"};
        QTest::newRow("the only key, an empty list") << obj("{\"a\":[]}") << QStringList{"a"};
        QTest::newRow("nothing given") << obj("{\"a\":\"x\",\"b\":null}") << QStringList{};
    }

    void encodeRaw() {
        QFETCH(QJsonObject, object);
        QFETCH(QStringList, rawKeys);
        protocol::RawValues raw;
        // A copy in which a null holds the place of each value given as bytes.
        QJsonObject placed = object;
        QList<QByteArray> names;
        // raw keeps only views of these names, so the list is completed first and has to live
        // until the last call that uses raw.
        for (const QString& key : rawKeys)
            names << key.toLatin1();
        for (const QByteArray& name : std::as_const(names)) {
            const QString key = QString::fromLatin1(name);
            raw.append({QLatin1String(name), protocol::encodeValue(object.value(key))});
            // A key that the object lacks is not added to the copy. The expected line does not
            // have it either, so its raw value must leave no trace.
            if (object.contains(key))
                placed.insert(key, QJsonValue());
        }
        const QByteArray whole = protocol::encode(object);
        QCOMPARE(protocol::encode(placed, raw), whole);
        // The text already in the buffer is a complete line, and it must still be there unchanged
        // in front of the new one.
        QByteArray appended = "{\"x\":1}\n";
        protocol::encodeAppend(&appended, placed, raw);
        QCOMPARE(appended, "{\"x\":1}\n" + whole);
        // Checks encodeValue alone by cutting the value out of a one-key line: {"v": takes 5 bytes
        // in front, and the brace and newline take 2 at the end, so {"v":1} leaves 1.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            QCOMPARE(protocol::encodeValue(it.value()),
                     protocol::encode(QJsonObject{{"v", it.value()}}).mid(5).chopped(2));
    }

    void encodeUndefinedInObject() {
        QJsonObject o{{"a", 1}, {"b", 2}};
        // Undefined arrives by two routes, assigned to an existing key here and inserted under a
        // new one below. Qt's own output decides what becomes of each.
        o["b"] = QJsonValue(QJsonValue::Undefined);
        o.insert("c", QJsonValue(QJsonValue::Undefined));
        QCOMPARE(protocol::encode(o), qtCompact(o));
    }

    void encodeRandomAsQt() {
        Random r(20240917);
        for (int i = 0; i < 3000; ++i) {
            const QJsonObject object = randomObject(r, 3);
            const QByteArray encoded = protocol::encode(object);
            const QByteArray reference = qtCompact(object);
            // Compared by hand so that the message can give the round and the bytes in hex, where
            // control characters and broken UTF-8 stay readable. Only the first 2000 bytes are
            // shown, as some objects are very long.
            if (encoded != reference)
                QFAIL(qPrintable(QStringLiteral("object %1:\n  got      %2\n  expected %3")
                                     .arg(i)
                                     .arg(QString::fromLatin1(encoded.left(2000).toHex()),
                                          QString::fromLatin1(reference.left(2000).toHex()))));
        }
    }

    // Many numbers of every shape, a few hundred to an object.
    void encodeRandomNumbersAsQt() {
        Random r(7);
        // 200 arrays of 500 make 100000 numbers. The grouping spares the cost of one document per
        // number.
        for (int i = 0; i < 200; ++i) {
            QJsonArray numbers;
            for (int n = 0; n < 500; ++n)
                numbers.append(randomNumber(r));
            const QJsonObject object{{"n", numbers}};
            QCOMPARE(protocol::encode(object), qtCompact(object));
        }
    }

    // Built straight as bytes: the same line as the object the same inserts make, whatever
    // the order of the keys, a key given twice, the values and their nesting.
    void objectBytesAsEncode() {
        Random r(20261219);
        for (int i = 0; i < 3000; ++i) {
            BothObjects o;
            randomInserts(r, &o, 3);
            const QByteArray encoded = protocol::encode(o.json);
            // The argument asks for the closing newline, which encode writes as well. Without it
            // bytes() ends at the brace.
            const QByteArray built = o.bytes.bytes(true);
            if (built != encoded)
                QFAIL(qPrintable(QStringLiteral("object %1:\n  built    %2\n  expected %3")
                                     .arg(i)
                                     .arg(QString::fromUtf8(built.left(2000)),
                                          QString::fromUtf8(encoded.left(2000)))));
            // appendTo adds no newline, so the last byte of the expected line is taken off before
            // comparing.
            QByteArray appended = "{\"x\":1}\n";
            o.bytes.appendTo(&appended);
            QCOMPARE(appended, "{\"x\":1}\n" + encoded.chopped(1));
        }
    }

    // Every number of the writer's table as a double, an integer or a whole double.
    void objectBytesNumbers() {
        Random r(11);
        // The literal 9007199254740993.0 has no double of its own and becomes 9007199254740992.
        // The list is then extended with 20000 random doubles.
        QList<double> doubles{-0.0,
                              0.0,
                              0.1,
                              1e15,
                              1e16,
                              1.5e16,
                              1e21,
                              9007199254740992.0,
                              9007199254740993.0,
                              -9007199254740994.0,
                              9223372036854775808.0,
                              5e-324,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()};
        for (int i = 0; i < 20000; ++i)
            doubles.append(randomDouble(r));
        for (const double d : std::as_const(doubles)) {
            protocol::ObjectBytes b;
            b.insert(QLatin1String("n"), d);
            // Comparing the written bytes and not the numbers lets NaN pass, which would not equal
            // itself, and tells -0.0 from 0.0.
            QCOMPARE(b.bytes(true), protocol::encode(QJsonObject{{"n", d}}));
        }
        // Typed as qint64 throughout so that the integer insert is chosen. The last value would
        // lose its final digit if it went through a double.
        for (const qint64 n : {qint64(0), qint64(-1), std::numeric_limits<qint64>::max(),
                               std::numeric_limits<qint64>::min(), qint64(9007199254740993LL)}) {
            protocol::ObjectBytes b;
            b.insert(QLatin1String("n"), n);
            QCOMPARE(b.bytes(true), protocol::encode(QJsonObject{{"n", n}}));
        }
        // A builder that received nothing must still give valid JSON, alone and as the value of a
        // key.
        QCOMPARE(protocol::ObjectBytes().bytes(), QByteArray("{}"));
        protocol::ObjectBytes empty;
        empty.insert(QLatin1String("a"), protocol::ArrayBytes());
        empty.insert(QLatin1String("o"), protocol::ObjectBytes());
        QCOMPARE(empty.bytes(), QByteArray("{\"a\":[],\"o\":{}}"));
    }

    void wholeStream() {
        LineReader reader;
        int bad = 0;
        // The stream holds one more object than expected here: its last line has no newline, so it
        // is neither yielded nor counted as bad.
        QCOMPARE(reader.feed(kStream, &bad), kStreamObjects);
        QCOMPARE(bad, kStreamBad);
        // The unterminated last line waits for its newline.
        QCOMPARE(reader.feed("\n", &bad), QList<QJsonObject>{obj("{\"cmd\":\"unterminated\"}")});
        QCOMPARE(bad, kStreamBad);
    }

    void cutAtEveryPosition() {
        // Both ends are included, so one of the two chunks is empty in the first and last round.
        // The other cuts fall inside keys, escapes, the two bytes of ü and the CRLF pairs.
        for (int cut = 0; cut <= kStream.size(); ++cut) {
            LineReader reader;
            int bad = 0;
            const QList<QJsonObject> got =
                feedAll(reader, {kStream.left(cut), kStream.mid(cut)}, &bad);
            QVERIFY2(got == kStreamObjects, qPrintable(QStringLiteral("cut at %1").arg(cut)));
            QVERIFY2(bad == kStreamBad, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
    }

    void cutAtEveryPairOfPositions() {
        for (int i = 0; i <= kStream.size(); ++i) {
            // j starts at i, which makes the middle chunk empty when they are equal. Three chunks
            // also cover a line whose start, middle and end arrive in separate calls.
            for (int j = i; j <= kStream.size(); ++j) {
                LineReader reader;
                int bad = 0;
                const QList<QJsonObject> got =
                    feedAll(reader, {kStream.left(i), kStream.mid(i, j - i), kStream.mid(j)}, &bad);
                QVERIFY2(got == kStreamObjects && bad == kStreamBad,
                         qPrintable(QStringLiteral("cuts at %1 and %2").arg(i).arg(j)));
            }
        }
    }

    void byteByByte() {
        LineReader reader;
        int bad = 0;
        QList<QJsonObject> got;
        // The hardest split: the rest has to survive many calls that yield nothing.
        for (char c : kStream)
            got += reader.feed(QByteArray(1, c), &bad);
        QCOMPARE(got, kStreamObjects);
        QCOMPARE(bad, kStreamBad);
    }

    void lines_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("objects");
        QTest::addColumn<int>("bad");
        QTest::newRow("crlf") << QByteArray("{\"a\":1}\r\n{\"b\":2}\r\n") << 2 << 0;
        QTest::newRow("blank lines") << QByteArray("\n\n{\"a\":1}\n\n") << 1 << 0;
        QTest::newRow("spaces only") << QByteArray("   \n\t \r\n") << 0 << 0;
        QTest::newRow("lone carriage return") << QByteArray("\r\n") << 0 << 0;
        QTest::newRow("array") << QByteArray("{\"a\":1}\n[1,2]\n{\"b\":2}\n") << 2 << 1;
        QTest::newRow("not json") << QByteArray("{\"a\":1}\nhello\n{\"b\":2}\n") << 2 << 1;
        QTest::newRow("string") << QByteArray("\"x\"\n") << 0 << 1;
        QTest::newRow("number") << QByteArray("7\n") << 0 << 1;
        QTest::newRow("null") << QByteArray("null\n") << 0 << 1;
        // The newline ends the broken object for good. The next line is parsed by itself and is
        // not taken as its continuation.
        QTest::newRow("truncated object") << QByteArray("{\"a\":\n{\"b\":2}\n") << 1 << 1;
        // A line is accepted or rejected as a whole, so two valid objects on it give one bad line
        // and no object.
        QTest::newRow("two objects on one line") << QByteArray("{\"a\":1}{\"b\":2}\n") << 0 << 1;
        // An unfinished line is not an error, as its newline may still come.
        QTest::newRow("no final newline") << QByteArray("{\"a\":1}") << 0 << 0;
    }
    void lines() {
        QFETCH(QByteArray, stream);
        QFETCH(int, objects);
        QFETCH(int, bad);
        LineReader reader;
        int counted = 0;
        QCOMPARE(reader.feed(stream, &counted).size(), objects);
        QCOMPARE(counted, bad);

        LineReader silent;
        // The counter is optional: with a null pointer the same objects must come out.
        QCOMPARE(silent.feed(stream, nullptr).size(), objects);
    }

    void halfLine() {
        LineReader reader;
        int bad = 0;
        // The cut falls inside the word connect. The finished line is handed out at once and does
        // not wait for the half behind it.
        const QList<QJsonObject> first = reader.feed("{\"cmd\":\"start\"}\n{\"cmd\":\"con", &bad);
        QCOMPARE(first, QList<QJsonObject>{obj("{\"cmd\":\"start\"}")});
        const QList<QJsonObject> second = reader.feed("nect\",\"id\":102}\n", &bad);
        QCOMPARE(second, QList<QJsonObject>{obj("{\"cmd\":\"connect\",\"id\":102}")});
        QCOMPARE(bad, 0);
    }

    void restAtLimitKept_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("alone") << QByteArray();
        QTest::newRow("after a complete line") << QByteArray("{\"cmd\":\"start\"}\n");
    }
    void restAtLimitKept() {
        QFETCH(QByteArray, before);
        LineReader reader;
        int bad = 0;
        const QByteArray line = objectOfSize(kLimit);
        QCOMPARE(line.size(), kLimit);
        // In the second row the chunk as a whole is longer than the limit, but only the part after
        // the last newline is measured, so it is kept.
        QCOMPARE(reader.feed(before + line, &bad).size(), before.isEmpty() ? 0 : 1);
        QCOMPARE(bad, 0);
        // The newline completes a line of exactly the limit, which must then be read like any
        // other.
        const QList<QJsonObject> got = reader.feed("\n", &bad);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().value("cmd").toString(), QStringLiteral("import"));
        QCOMPARE(bad, 0);
    }

    void restOverLimitDropped() {
        LineReader reader;
        int bad = 0;
        // The rest is dropped and counted as soon as it is too long, without waiting for a
        // newline, so a peer that never sends one cannot make it grow further.
        QVERIFY(reader.feed(objectOfSize(kLimit + 1), &bad).isEmpty());
        QCOMPARE(bad, 1);
        // The end of the dropped line is thrown away uncounted; the command after it is read.
        const QList<QJsonObject> got = reader.feed("xx\"}\n{\"cmd\":\"status\"}\n", &bad);
        QCOMPARE(got, QList<QJsonObject>{obj("{\"cmd\":\"status\"}")});
        QCOMPARE(bad, 1);
    }

    void restOverLimitInPieces() {
        LineReader reader;
        int bad = 0;
        // Limit reached across calls: the call that pushes the rest past it drops it.
        QVERIFY(reader.feed(QByteArray(kLimit, ' '), &bad).isEmpty());
        QCOMPARE(bad, 0);
        QVERIFY(reader.feed("x", &bad).isEmpty());
        QCOMPARE(bad, 1);
        // Every further call that finds the discarded line's rest over the limit counts again.
        QVERIFY(reader.feed("y", &bad).isEmpty());
        QCOMPARE(bad, 1);
        QVERIFY(reader.feed(QByteArray(kLimit + 1, 'z'), &bad).isEmpty());
        QCOMPARE(bad, 2);
        // Back under the limit but still the same discarded line, so this adds nothing to the
        // count.
        QVERIFY(reader.feed(QByteArray(100, 'z'), &bad).isEmpty());
        // The first object is valid by itself but still belongs to the discarded line, which ends
        // only at the newline after it. Reading resumes with the stop command.
        const QList<QJsonObject> got =
            reader.feed("{\"not\":\"this\"}\n{\"cmd\":\"stop\"}\n{\"cmd\":\"disconnect\"}\n", &bad);
        QCOMPARE(got,
                 QList<QJsonObject>({obj("{\"cmd\":\"stop\"}"), obj("{\"cmd\":\"disconnect\"}")}));
        QCOMPARE(bad, 2);
    }
};

// Starts the tests without a GUI application, as nothing here needs a display. The generated file
// is included below because the Q_OBJECT class is defined in this source file and must be known
// first.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
