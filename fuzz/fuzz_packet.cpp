#include "packet_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzPacket(data, size);
    return 0;
}
