// libFuzzer entry: every input is one program of calls.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    relgrav_fuzz::runProgram(data, size);
    return 0;
}
