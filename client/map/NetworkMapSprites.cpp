#include "NetworkMapSprites.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

void layOver(QImage& dst, const Sprite& sprite, const QPoint& at, int opacity) {
    const int w = dst.width();
    const int h = dst.height();
    const quint32 alpha = quint32(std::clamp(opacity, 0, 255));
    if (alpha == 0)
        return;
    const quint32* src = sprite.pixels.constData();
    uchar* const bits = dst.bits();
    const qsizetype stride = dst.bytesPerLine();
    for (const Run& run : sprite.runs) {
        const quint32* from = src;
        src += run.x1 - run.x0;
        const int y = run.y + at.y();
        const int x0 = std::max(0, run.x0 + at.x());
        const int x1 = std::min(w, run.x1 + at.x());
        if (y < 0 || y >= h || x0 >= x1)
            continue;
        from += x0 - (run.x0 + at.x());
        quint32* d = reinterpret_cast<quint32*>(bits + y * stride);
        for (int x = x0; x < x1; ++x, ++from) {
            if (const quint32 c = *from)
                d[x] = over(alpha == 255 ? c : byteMul(c, alpha), d[x]);
        }
    }
}

} // namespace netmap
