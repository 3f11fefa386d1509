#include "NetworkMapSprites.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace netmap {

namespace {

// x * a / 255 on each byte, rounded as Qt's own blending does.
inline quint32 byteMul(quint32 x, quint32 a) {
    quint32 t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = x + ((x >> 8) & 0xff00ff) + 0x800080;
    x &= 0xff00ff00;
    return x | t;
}

inline quint32 over(quint32 s, quint32 d) {
    return s + byteMul(d, 255 - (s >> 24));
}

// Gaps this short stay inside a run: a few clear pixels cost less than another run.
constexpr int kGap = 3;

} // namespace

Sprite Sprite::cut(const QImage& image, const QList<Run>& within, const QPoint& origin) {
    Sprite s;
    for (const Run& span : within) {
        const quint32* row = reinterpret_cast<const quint32*>(image.constScanLine(span.y));
        int x = span.x0;
        const int end = span.x1;
        while (x < end) {
            while (x < end && row[x] == 0)
                ++x;
            if (x == end)
                break;
            int last = x; // the last set pixel of this run
            for (int probe = x + 1; probe < end && probe - last <= kGap; ++probe) {
                if (row[probe] != 0)
                    last = probe;
            }
            s.runs.append(Run{span.y - origin.y(), x - origin.x(), last + 1 - origin.x()});
            const qsizetype at = s.pixels.size();
            s.pixels.resize(at + (last + 1 - x));
            std::memcpy(s.pixels.data() + at, row + x, size_t(last + 1 - x) * sizeof(quint32));
            x = last + 1;
        }
    }
    return s;
}

QRegion unionRegion(QList<QRect> rects, const QRect& bounds) {
    qsizetype kept = 0;
    for (const QRect& r : std::as_const(rects)) {
        const QRect c = r & bounds;
        if (!c.isEmpty())
            rects[kept++] = c;
    }
    rects.resize(kept);
    if (rects.isEmpty())
        return QRegion();
    // The covers of one frame and the next mostly repeat.
    std::sort(rects.begin(), rects.end(), [](const QRect& a, const QRect& b) {
        return std::make_tuple(a.top(), a.left(), a.bottom(), a.right()) <
               std::make_tuple(b.top(), b.left(), b.bottom(), b.right());
    });
    rects.erase(std::unique(rects.begin(), rects.end()), rects.end());
    QList<int> edges;
    edges.reserve(rects.size() * 2);
    for (const QRect& r : std::as_const(rects)) {
        edges.append(r.top());
        edges.append(r.bottom() + 1);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    // Down the bands between edges, with the rectangles that span the band kept in order of
    // their left edge: each band's spans, merged. A band that spans the same columns as the one
    // above it lengthens that one.
    QList<QRect> out;
    QList<const QRect*> active;
    QList<QPair<int, int>> spans, above;
    qsizetype next = 0;     // the first rectangle not yet active
    qsizetype lastBand = 0; // where the band above starts in out
    int aboveEnd = INT_MIN;
    for (qsizetype e = 0; e + 1 < edges.size(); ++e) {
        const int y0 = edges[e];
        const int y1 = edges[e + 1];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [y0](const QRect* r) { return r->bottom() < y0; }),
                     active.end());
        for (; next < rects.size() && rects[next].top() == y0; ++next) {
            const QRect* r = &rects[next];
            active.insert(std::upper_bound(
                              active.begin(), active.end(), r,
                              [](const QRect* a, const QRect* b) { return a->left() < b->left(); }),
                          r);
        }
        spans.clear();
        for (const QRect* r : std::as_const(active)) {
            if (!spans.isEmpty() && r->left() <= spans.last().second)
                spans.last().second = std::max(spans.last().second, r->right() + 1);
            else
                spans.append({r->left(), r->right() + 1});
        }
        if (spans.isEmpty())
            continue;
        if (aboveEnd == y0 && spans == above) {
            for (qsizetype i = lastBand; i < out.size(); ++i)
                out[i].setBottom(y1 - 1);
        } else {
            lastBand = out.size();
            for (const auto& span : std::as_const(spans))
                out.append(QRect(span.first, y0, span.second - span.first, y1 - y0));
            std::swap(above, spans);
        }
        aboveEnd = y1;
    }
    QRegion region;
    region.setRects(out.constData(), int(out.size()));
    return region;
}

QImage largePageImage(const QSize& size, QImage::Format format) {
    constexpr size_t kLarge = size_t(2) << 20;
    constexpr size_t kPage = 4096;
    const qsizetype stride = qsizetype(size.width()) * 4;
    const size_t bytes = size_t(stride) * size_t(std::max(0, size.height()));
    if (bytes < kLarge)
        return QImage(size, format);
    // Aligned to a large page, so that every whole large page of the picture can be one.
    const size_t length = (bytes + kPage - 1) / kPage * kPage;
    void* raw =
        mmap(nullptr, length + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return QImage(size, format);
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kLarge - 1) / kLarge * kLarge;
    if (aligned > start)
        munmap(raw, aligned - start);
    const uintptr_t tail = aligned + length;
    if (start + length + kLarge > tail)
        munmap(reinterpret_cast<void*>(tail), start + length + kLarge - tail);
    void* memory = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(memory, length, MADV_HUGEPAGE);
#endif
    struct Mapping {
        void* memory;
        size_t bytes;
    };
    auto* mapping = new Mapping{memory, length};
    return QImage(
        static_cast<uchar*>(memory), size.width(), size.height(), stride, format,
        [](void* info) {
            auto* m = static_cast<Mapping*>(info);
            munmap(m->memory, m->bytes);
            delete m;
        },
        mapping);
}

Sprite disc(const QPointF& centre, double radius, quint32 colour, QPoint& at) {
    const int top = int(std::floor(centre.y() - radius - 1));
    const int bottom = int(std::ceil(centre.y() + radius + 1));
    const int left = int(std::floor(centre.x() - radius - 1));
    const int right = int(std::ceil(centre.x() + radius + 1));
    at = QPoint(left, top);
    Sprite s;
    for (int y = top; y <= bottom; ++y) {
        const double dy = y + 0.5 - centre.y();
        int first = -1;
        for (int x = left; x <= right; ++x) {
            const double dx = x + 0.5 - centre.x();
            const double cover = radius + 0.5 - std::sqrt(dx * dx + dy * dy);
            if (cover <= 0) {
                if (first >= 0)
                    break;
                continue;
            }
            if (first < 0) {
                first = x;
                s.runs.append(Run{y - top, x - left, x - left});
            }
            s.pixels.append(byteMul(colour, cover >= 1 ? 255 : quint32(cover * 255 + 0.5)));
            ++s.runs.last().x1;
        }
    }
    return s;
}

namespace {

// Calls f(y, x0, x1, pixels) for each run of the part within a frame of the size given, and
// ahead(y, x) for the run some places later. The runs lie a row apart in pictures far larger
// than the caches: each costs a trip to memory, and asking for the later ones early lets those
// trips overlap.
template <typename F, typename A>
void eachRun(const Placement& part, const QSize& size, F&& f, A&& ahead) {
    constexpr qsizetype kAhead = 16;
    const QList<Run>& runs = part.sprite.runs;
    const qsizetype n = runs.size();
    const quint32* src = part.sprite.pixels.constData();
    const QPoint at = part.at;
    for (qsizetype i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const Run& later = runs[i + kAhead];
            const int y = later.y + at.y();
            if (y >= 0 && y < size.height())
                ahead(y, std::clamp(later.x0 + at.x(), 0, size.width() - 1));
        }
        const Run& run = runs[i];
        const quint32* from = src;
        src += run.x1 - run.x0;
        const int y = run.y + at.y();
        const int x0 = std::max(0, run.x0 + at.x());
        const int x1 = std::min(size.width(), run.x1 + at.x());
        if (y < 0 || y >= size.height() || x0 >= x1)
            continue;
        f(y, x0, x1, from + (x0 - (run.x0 + at.x())));
    }
}

// Rows of a picture by pointer arithmetic alone. The pictures written here may be a window's
// backing store, shared with its paint engine: bits() would copy it away from the window.
struct Rows {
    uchar* bits;
    qsizetype stride;
    explicit Rows(const QImage& image)
        : bits(const_cast<uchar*>(image.constBits()))
        , stride(image.bytesPerLine()) {}
    quint32* operator[](int y) const { return reinterpret_cast<quint32*>(bits + y * stride); }
};

} // namespace

void copyRows(QImage& dst, const QPoint& offset, const QImage& src, const QRegion& area) {
    const Rows to(dst);
    const Rows from(src);
    for (const QRect& r : area) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::memcpy(to[y + offset.y()] + r.left() + offset.x(), from[y] + r.left(),
                        size_t(r.width()) * 4);
    }
}

Bits::Bits(const QSize& size)
    : perRow((size.width() + 63) / 64) {
    words.fill(0, qsizetype(perRow) * size.height());
}

Mask::Mask(const QSize& size)
    : perRow((size.width() + 63) / 64) {
    words.fill(0, qsizetype(perRow) * size.height());
    opaque = words;
}

void Mask::take(const QImage& image, const QRect& rect) {
    quint64* const bits = words.data();
    quint64* const opaqueBits = opaque.data();
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        const quint32* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
        quint64* line = bits + qsizetype(y) * perRow;
        quint64* hides = opaqueBits + qsizetype(y) * perRow;
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const quint64 bit = quint64(1) << (x & 63);
            const int w = x >> 6;
            line[w] = row[x] ? line[w] | bit : line[w] & ~bit;
            hides[w] = row[x] >= 0xff000000u ? hides[w] | bit : hides[w] & ~bit;
        }
    }
}

void layOver(QImage& dst, const QList<Placement>& parts) {
    const Rows d(dst);
    for (const Placement& part : parts) {
        const quint32 alpha = quint32(std::clamp(part.opacity, 0, 255));
        if (alpha == 0)
            continue;
        eachRun(
            part, dst.size(),
            [&](int y, int x0, int x1, const quint32* from) {
                quint32* out = d[y];
                for (int x = x0; x < x1; ++x, ++from) {
                    if (const quint32 c = *from)
                        out[x] = over(alpha == 255 ? c : byteMul(c, alpha), out[x]);
                }
            },
            [](int, int) {});
    }
}

Scratch::Scratch(const QSize& size)
    : mid(largePageImage(size, QImage::Format_RGB32))
    , seen(size)
    , again(size) {}

void layUnder(QImage& dst, const QPoint& offset, const QList<Placement>& parts, const QImage& below,
              const QImage& above, const Mask& upperMask, Scratch& scratch) {
    const QSize size = below.size();
    const Rows d(dst);
    const Rows a(above);
    // Where the upper layer is clear, the still picture is the lower layer: a part is laid
    // over what dst holds. Where it hides the pixel, dst holds it already. The few pixels under
    // something of it that shows through are built anew afterwards, from the lower layer up.
    using Beneath = Scratch::Beneath;
    std::vector<Beneath>& beneath = scratch.beneath;
    beneath.clear();
    const quint64* const upperBits = upperMask.words.constData();
    const quint64* const hiddenBits = upperMask.opaque.constData();
    for (const Placement& part : parts) {
        const quint32 alpha = quint32(std::clamp(part.opacity, 0, 255));
        if (alpha == 0)
            continue;
        eachRun(
            part, size,
            [&](int y, int x0, int x1, const quint32* from) {
                quint32* out = d[y + offset.y()] + offset.x();
                const quint64* upper = upperBits + qsizetype(y) * upperMask.perRow;
                // Most runs lie where the upper layer is clear all along.
                quint64 shows = 0;
                for (int w = x0 >> 6; w <= (x1 - 1) >> 6; ++w)
                    shows |= upper[w];
                if (shows && (x0 >> 6) == ((x1 - 1) >> 6)) {
                    const int n = x1 - x0;
                    shows = (shows >> (x0 & 63)) & (n == 64 ? ~quint64(0) : (quint64(1) << n) - 1);
                }
                if (!shows) {
                    for (int x = x0; x < x1; ++x, ++from) {
                        if (const quint32 c = *from)
                            out[x] = over(alpha == 255 ? c : byteMul(c, alpha), out[x]);
                    }
                    return;
                }
                for (int x = x0; x < x1; ++x, ++from) {
                    quint32 c = *from;
                    if (!c)
                        continue;
                    if (alpha != 255)
                        c = byteMul(c, alpha);
                    const qsizetype w = qsizetype(y) * upperMask.perRow + (x >> 6);
                    if (!((upperBits[w] >> (x & 63)) & 1)) {
                        out[x] = over(c, out[x]);
                    } else if (!((hiddenBits[w] >> (x & 63)) & 1)) {
                        // Field by field: a record built aside and copied in is read back
                        // whole before its halves are stored, and waits for them.
                        Beneath& p = beneath.emplace_back();
                        p.y = y;
                        p.x = x;
                        p.colour = c;
                    }
                }
            },
            [&](int y, int x) {
                __builtin_prefetch(d[y + offset.y()] + x + offset.x(), 1);
                __builtin_prefetch(upperBits + qsizetype(y) * upperMask.perRow + (x >> 6));
            });
    }
    // Each such pixel: the lower layer, then every part over it in order, then the upper layer.
    // Most are reached by one part only, and built at once; mid holds those reached again
    // between one part and the next.
    quint64* const seen = scratch.seen.words.data();
    quint64* const again = scratch.again.words.data();
    const int perRow = scratch.seen.perRow;
    auto word = [perRow](const Beneath& p) { return qsizetype(p.y) * perRow + (p.x >> 6); };
    auto bit = [](const Beneath& p) { return quint64(1) << (p.x & 63); };
    for (const Beneath& p : beneath) {
        quint64& w = seen[word(p)];
        if (w & bit(p))
            again[word(p)] |= bit(p);
        w |= bit(p);
    }
    const Rows b(below);
    const Rows m(scratch.mid);
    const qsizetype n = qsizetype(beneath.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (i + 24 < n) {
            const Beneath& later = beneath[size_t(i + 24)];
            __builtin_prefetch(a[later.y] + later.x);
            __builtin_prefetch(b[later.y] + later.x);
        }
        const Beneath& p = beneath[size_t(i)];
        const bool first = seen[word(p)] & bit(p);
        seen[word(p)] &= ~bit(p);
        quint32 v;
        if (!(again[word(p)] & bit(p))) {
            v = over(p.colour, b[p.y][p.x]);
        } else {
            v = over(p.colour, first ? b[p.y][p.x] : m[p.y][p.x]);
            m[p.y][p.x] = v;
        }
        d[p.y + offset.y()][p.x + offset.x()] = over(a[p.y][p.x], v);
    }
    for (const Beneath& p : beneath)
        again[word(p)] = 0;
}

void clearRuns(QImage& img, const QList<Run>& runs) {
    if (runs.isEmpty())
        return;
    uchar* const bits = img.bits();
    const qsizetype stride = img.bytesPerLine();
    for (const Run& run : runs)
        std::memset(bits + run.y * stride + run.x0 * 4, 0, size_t(run.x1 - run.x0) * 4);
}

void appendRect(QList<Run>& runs, const QRect& rect, const QRect& bounds) {
    const QRect r = rect & bounds;
    for (int y = r.top(); y <= r.bottom(); ++y)
        runs.append(Run{y, r.left(), r.right() + 1});
}

void appendBand(QList<Run>& runs, const QPointF& a, const QPointF& b, double half,
                const QRect& bounds) {
    const QPointF d = b - a;
    const int top = std::max(bounds.top(), int(std::floor(std::min(a.y(), b.y()) - half)));
    const int bottom = std::min(bounds.bottom(), int(std::ceil(std::max(a.y(), b.y()) + half)));
    for (int y = top; y <= bottom; ++y) {
        // The part of the segment whose band can reach this row, widened by the band.
        double s0 = 0;
        double s1 = 1;
        if (std::abs(d.y()) > 1e-9) {
            s0 = (y - half - a.y()) / d.y();
            s1 = (y + 1 + half - a.y()) / d.y();
            if (s0 > s1)
                std::swap(s0, s1);
            s0 = std::max(s0, 0.0);
            s1 = std::min(s1, 1.0);
            if (s0 > s1)
                continue;
        }
        const double xa = a.x() + s0 * d.x();
        const double xb = a.x() + s1 * d.x();
        const int x0 = std::max(bounds.left(), int(std::floor(std::min(xa, xb) - half)));
        const int x1 = std::min(bounds.right() + 1, int(std::ceil(std::max(xa, xb) + half)) + 1);
        if (x0 < x1)
            runs.append(Run{y, x0, x1});
    }
}

} // namespace netmap
