#include "protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qelmor::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr double kExactIntegers = 9007199254740992.0; // 2^53

// How QJsonDocument's compact writer treats an ASCII code unit inside a string: 0 copies it, 'u'
// writes \u00xx, anything else is the letter after a backslash.
struct EscapeTable {
    char code[128] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c)
            code[c] = 'u';
        code['\b'] = 'b';
        code['\f'] = 'f';
        code['\n'] = 'n';
        code['\r'] = 'r';
        code['\t'] = 't';
        code['"'] = '"';
        code['\\'] = '\\';
    }
};
constexpr EscapeTable kEscape;

// One ASCII unit as Qt's writer puts it inside a string: at most 6 bytes.
inline char* putAscii(char* out, unsigned u) {
    const char code = kEscape.code[u];
    if (code == 0) {
        *out++ = char(u);
    } else if (code == 'u') {
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[u >> 4];
        out[5] = kHex[u & 0xf];
        out += 6;
    } else {
        out[0] = '\\';
        out[1] = code;
        out += 2;
    }
    return out;
}

// Converts [src, chunkEnd) from UTF-16 to UTF-8 with the escapes of Qt's writer, a surrogate
// without its other half as \udxxx; a high surrogate at the chunk's end takes its low half from
// beyond. Writes at most 6 bytes a code unit read.
char* putUtf16(char* out, const char16_t*& src, const char16_t* chunkEnd, const char16_t* stop) {
    while (src < chunkEnd) {
#ifdef __SSE2__
        if (chunkEnd - src >= 8) {
            // Eight code units at once while they are plain ASCII.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(short(0xff80))),
                                                  _mm_setzero_si128());
            const __m128i special =
                _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')),
                                          _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
            const unsigned bad =
                unsigned(_mm_movemask_epi8(_mm_andnot_si128(special, ascii))) ^ 0xffffu;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
            if (bad == 0) {
                src += 8;
                out += 8;
                continue;
            }
            const int plain = __builtin_ctz(bad) / 2;
            src += plain;
            out += plain;
        }
#endif
        const char16_t u = *src++;
        if (u < 0x80) {
            out = putAscii(out, u);
        } else if (u < 0x800) {
            out[0] = char(0xc0 | (u >> 6));
            out[1] = char(0x80 | (u & 0x3f));
            out += 2;
        } else if (!QChar::isSurrogate(u)) {
            out[0] = char(0xe0 | (u >> 12));
            out[1] = char(0x80 | ((u >> 6) & 0x3f));
            out[2] = char(0x80 | (u & 0x3f));
            out += 3;
        } else if (QChar::isHighSurrogate(u) && src != stop && QChar::isLowSurrogate(*src)) {
            const char32_t c = QChar::surrogateToUcs4(u, *src++);
            out[0] = char(0xf0 | (c >> 18));
            out[1] = char(0x80 | ((c >> 12) & 0x3f));
            out[2] = char(0x80 | ((c >> 6) & 0x3f));
            out[3] = char(0x80 | (c & 0x3f));
            out += 4;
        } else {
            out[0] = '\\';
            out[1] = 'u';
            out[2] = kHex[u >> 12];
            out[3] = kHex[(u >> 8) & 0xf];
            out[4] = kHex[(u >> 4) & 0xf];
            out[5] = kHex[u & 0xf];
            out += 6;
        }
    }
    return out;
}

// Writes JSON the way QJsonDocument::toJson(Compact) does, byte for byte, straight into one
// buffer: that writer builds a QCborValue, a QString and a QByteArray for every string it meets.
class Writer {
public:
    // A copy would write through pointers into the buffer it shares.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    explicit Writer(qsizetype reserve) {
        buf.resize(reserve);
        cur = buf.data();
        end = cur + buf.size();
    }
    // Writes on behind what start holds.
    Writer(QByteArray&& start, qsizetype reserve)
        : buf(std::move(start)) {
        const qsizetype used = buf.size();
        buf.resize(used + reserve);
        cur = buf.data() + used;
        end = buf.data() + buf.size();
    }

    QByteArray take() {
        buf.resize(cur - buf.data());
        return std::move(buf);
    }

    void put(char c) {
        ensure(1);
        *cur++ = c;
    }

    void object(const QJsonObject& o, const RawValues* raw = nullptr) {
        put('{');
        bool first = true;
        // Storage order, which is the order Qt keeps the keys sorted in and writes them in.
        for (auto it = o.constBegin(), last = o.constEnd(); it != last; ++it) {
            if (!first)
                put(',');
            first = false;
            const QString key = it.key();
            string(key);
            put(':');
            const QByteArray* bytes = raw ? rawValue(*raw, key) : nullptr;
            if (bytes)
                literal(bytes->constData(), bytes->size());
            else
                value(it.value());
        }
        put('}');
    }

    void value(QJsonValueConstRef v) {
        switch (v.type()) {
        case QJsonValue::Bool:
            if (v.toBool())
                literal("true", 4);
            else
                literal("false", 5);
            break;
        case QJsonValue::Double: {
            // Qt holds a number as an integer or as a double and writes them differently: the
            // integer 10^16 as 10000000000000000, the double as 1e+16. It stores a whole double
            // below 2^53 as an integer, so only whole numbers beyond that need the variant to
            // tell which one this is.
            const double d = v.toDouble();
            if (std::abs(d) < kExactIntegers && d == std::trunc(d)) {
                integer(qint64(d));
            } else if (!std::isfinite(d) || d != std::trunc(d)) {
                real(d);
            } else {
                const QVariant n = v.toVariant();
                if (n.typeId() == QMetaType::LongLong)
                    integer(*static_cast<const qlonglong*>(n.constData()));
                else
                    real(d);
            }
            break;
        }
        case QJsonValue::String:
            string(v.toString());
            break;
        case QJsonValue::Array:
            array(v.toArray());
            break;
        case QJsonValue::Object:
            object(v.toObject());
            break;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            literal("null", 4);
            break;
        }
    }

    void array(const QJsonArray& a) {
        put('[');
        bool first = true;
        for (auto it = a.constBegin(), last = a.constEnd(); it != last; ++it) {
            if (!first)
                put(',');
            first = false;
            value(*it);
        }
        put(']');
    }

    void ensure(qsizetype n) {
        if (end - cur < n)
            grow(n);
    }

    void grow(qsizetype n) {
        const qsizetype used = cur - buf.data();
        buf.resize(qMax(used + n, buf.size() * 2));
        cur = buf.data() + used;
        end = buf.data() + buf.size();
    }

    // Latin-1 text as a string, as the writer puts a QString of the same characters.
    void latin1(QLatin1String s) {
        ensure(2 + 6 * s.size());
        *cur++ = '"';
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x80) {
                *cur++ = char(0xc0 | (u >> 6));
                *cur++ = char(0x80 | (u & 0x3f));
            } else {
                cur = putAscii(cur, u);
            }
        }
        *cur++ = '"';
    }

    // A number held as a double, as Qt writes it: a whole one within 2^53 it holds as an
    // integer.
    void number(double d) {
        if (std::abs(d) < kExactIntegers && d == std::trunc(d))
            integer(qint64(d));
        else
            real(d);
    }

    static const QByteArray* rawValue(const RawValues& raw, const QString& key) {
        for (const auto& [name, bytes] : raw) {
            if (key == name)
                return &bytes;
        }
        return nullptr;
    }

    void literal(const char* text, qsizetype size) {
        ensure(size);
        std::memcpy(cur, text, size_t(size));
        cur += size;
    }

    void integer(qint64 n) {
        ensure(20);
        cur = std::to_chars(cur, end, n).ptr;
    }

    // QByteArray::number(d, 'g', QLocale::FloatingPointShortest): the shortest digits that read
    // back as d, laid out in decimal unless the exponent form is shorter; never "-0".
    void real(double d) {
        if (!std::isfinite(d)) {
            literal("null", 4);
            return;
        }
        if (d == 0) {
            put('0');
            return;
        }
        char sci[32];
        const char* const sciEnd =
            std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
        const char* p = sci;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        char digits[20];
        int count = 0;
        digits[count++] = *p++;
        if (*p == '.') {
            for (++p; *p != 'e'; ++p)
                digits[count++] = *p;
        }
        ++p; // 'e'
        const bool expNegative = *p == '-';
        int exponent = 0;
        std::from_chars(p + 1, sciEnd, exponent);
        if (expNegative)
            exponent = -exponent;

        const int point = exponent + 1; // digits before the decimal point
        const int expDigits = std::abs(exponent) >= 100 ? 3 : 2;
        const int sciLength = count + (count > 1 ? 1 : 0) + 2 + expDigits;
        const int decLength = point <= 0 ? 2 - point + count : point < count ? count + 1 : point;

        ensure(1 + qMax(sciLength, decLength));
        if (negative)
            *cur++ = '-';
        if (decLength <= sciLength) {
            if (point <= 0) {
                *cur++ = '0';
                *cur++ = '.';
                for (int i = point; i < 0; ++i)
                    *cur++ = '0';
                std::memcpy(cur, digits, size_t(count));
                cur += count;
            } else if (point < count) {
                std::memcpy(cur, digits, size_t(point));
                cur += point;
                *cur++ = '.';
                std::memcpy(cur, digits + point, size_t(count - point));
                cur += count - point;
            } else {
                std::memcpy(cur, digits, size_t(count));
                cur += count;
                for (int i = count; i < point; ++i)
                    *cur++ = '0';
            }
            return;
        }
        *cur++ = digits[0];
        if (count > 1) {
            *cur++ = '.';
            std::memcpy(cur, digits + 1, size_t(count - 1));
            cur += count - 1;
        }
        *cur++ = 'e';
        *cur++ = exponent < 0 ? '-' : '+';
        const int e = std::abs(exponent);
        if (e >= 100)
            *cur++ = char('0' + e / 100);
        *cur++ = char('0' + e / 10 % 10);
        *cur++ = char('0' + e % 10);
    }

    void string(const QString& s) {
        const char16_t* src = reinterpret_cast<const char16_t*>(s.constData());
        const char16_t* const stop = src + s.size();
        ensure(2);
        *cur++ = '"';
        while (src != stop) {
            // Bounded, so that a long string does not reserve six times its size at once. A
            // code unit takes at most 6 bytes, a pair 4 for both, also one that ends past chunk.
            const qsizetype chunk = qMin<qsizetype>(stop - src, 4096);
            ensure(6 * chunk);
            cur = putUtf16(cur, src, src + chunk, stop);
        }
        ensure(1);
        *cur++ = '"';
    }

private:
    QByteArray buf;
    char* cur = nullptr;
    char* end = nullptr;
};

} // namespace

QByteArray encode(const QJsonObject& object) {
    Writer writer(4096);
    writer.object(object);
    writer.put('\n');
    return writer.take();
}

QByteArray encode(const QJsonObject& object, const RawValues& raw) {
    QByteArray out;
    encodeAppend(&out, object, raw);
    return out;
}

void encodeAppend(QByteArray* out, const QJsonObject& object, const RawValues& raw) {
    qsizetype size = 4096;
    for (const auto& r : raw)
        size += r.second.size();
    Writer writer(std::move(*out), size);
    writer.object(object, &raw);
    writer.put('\n');
    *out = writer.take();
}

QByteArray encodeValue(const QJsonValue& value) {
    const QJsonArray one{value};
    Writer writer(256);
    writer.value(*one.constBegin());
    return writer.take();
}

void ObjectBytes::place(QLatin1String key, qsizetype begin, qsizetype size) {
    for (Entry& e : entries) {
        if (e.key == key) {
            e.begin = begin;
            e.size = size;
            return;
        }
    }
    entries.append({key, begin, size});
}

void ObjectBytes::insert(QLatin1String key, bool value) {
    const qsizetype at = values.size();
    values.append(value ? "true" : "false");
    place(key, at, values.size() - at);
}

template <class Put>
void ObjectBytes::write(QLatin1String key, qsizetype reserve, Put&& put) {
    const qsizetype at = values.size();
    Writer w(std::move(values), reserve);
    put(w);
    values = w.take();
    place(key, at, values.size() - at);
}

void ObjectBytes::insert(QLatin1String key, qint64 value) {
    write(key, 24, [value](Writer& w) { w.integer(value); });
}

void ObjectBytes::insert(QLatin1String key, double value) {
    write(key, 32, [value](Writer& w) { w.number(value); });
}

void ObjectBytes::insert(QLatin1String key, const QString& value) {
    write(key, 2 + value.size(), [&value](Writer& w) { w.string(value); });
}

void ObjectBytes::insert(QLatin1String key, QLatin1String value) {
    write(key, 2 + value.size(), [value](Writer& w) { w.latin1(value); });
}

void ObjectBytes::insert(QLatin1String key, const ObjectBytes& value) {
    const qsizetype at = values.size();
    value.appendTo(&values);
    place(key, at, values.size() - at);
}

void ObjectBytes::insert(QLatin1String key, const ArrayBytes& value) {
    const qsizetype at = values.size();
    values.reserve(at + value.values.size() + 2);
    values.append('[');
    values.append(value.values);
    values.append(']');
    place(key, at, values.size() - at);
}

void ObjectBytes::insertRaw(QLatin1String key, const QByteArray& json) {
    place(key, raws.size(), -1);
    raws.append(json);
}

qsizetype ObjectBytes::sizeHint() const {
    qsizetype size = 2;
    for (const Entry& e : entries)
        size += 4 + 6 * e.key.size() + (e.size < 0 ? raws[e.begin].size() : e.size);
    return size;
}

namespace {

// QJsonObject keeps its keys in the order of their UTF-16 code units, which for Latin-1 is that
// of the bytes.
bool keyBefore(QLatin1String a, QLatin1String b) {
    return std::string_view(a.data(), size_t(a.size())) <
           std::string_view(b.data(), size_t(b.size()));
}

} // namespace

bool ObjectBytes::keysAfter(QLatin1String key) const {
    return std::all_of(entries.cbegin(), entries.cend(),
                       [key](const Entry& e) { return keyBefore(key, e.key); });
}

void ObjectBytes::appendTo(QByteArray* out) const {
    QVarLengthArray<const Entry*, 12> order;
    for (const Entry& e : entries)
        order.append(&e);
    std::sort(order.begin(), order.end(),
              [](const Entry* a, const Entry* b) { return keyBefore(a->key, b->key); });
    // All the room at once, so that a buffer reserved for it is never moved.
    Writer w(std::move(*out), sizeHint());
    w.put('{');
    bool first = true;
    for (const Entry* e : order) {
        if (!first)
            w.put(',');
        first = false;
        w.latin1(e->key);
        w.put(':');
        if (e->size < 0) {
            const QByteArray& raw = raws[e->begin];
            w.literal(raw.constData(), raw.size());
        } else {
            w.literal(values.constData() + e->begin, e->size);
        }
    }
    w.put('}');
    *out = w.take();
}

QByteArray ObjectBytes::bytes(bool newline) const {
    QByteArray out;
    out.reserve(sizeHint() + 1);
    appendTo(&out);
    if (newline)
        out.append('\n');
    return out;
}

void ArrayBytes::append(const ObjectBytes& value) {
    if (!values.isEmpty())
        values.append(',');
    value.appendTo(&values);
}

QList<QJsonObject> LineReader::feed(const QByteArray& data, int* bad) {
    QList<QJsonObject> objects;
    buffer.append(data);
    qsizetype start = 0;
    for (qsizetype nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n', start)) {
        const QByteArray line = buffer.mid(start, nl - start).trimmed();
        start = nl + 1;
        if (discarding) {
            // The tail of an over-long line, already counted.
            discarding = false;
            continue;
        }
        if (line.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            if (bad)
                ++*bad;
            continue;
        }
        objects.append(doc.object());
    }
    buffer.remove(0, start);
    if (buffer.size() > kMaxPending) {
        buffer.clear();
        discarding = true;
        if (bad)
            ++*bad;
    }
    return objects;
}

} // namespace qelmor::protocol
