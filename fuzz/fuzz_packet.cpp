/*
 * Passes each libFuzzer input to the packet checks; findings abort.
 */
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzentry::runForFuzzer(fuzzentry::packet, data, size);
}
