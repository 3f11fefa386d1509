#include "prober.h"

// Stand-in until the ICMP prober lands: sends nothing.
namespace qelmor {

namespace {
class NullProber : public Prober {
public:
    using Prober::Prober;
    void send(quint32, quint32, quint16) override {}
};
} // namespace

Prober* createIcmpProber(QObject* parent) {
    return new NullProber(parent);
}

} // namespace qelmor
