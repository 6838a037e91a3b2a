// One fuzz input is a program of calls to the six exported routines, decoded
// from its bytes.  runProgram executes it against host arrays of exactly their
// documented lengths, each between guard areas, and aborts with a report on
// the first broken invariant.
#ifndef RELGRAV_FUZZ_HARNESS_H
#define RELGRAV_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace relgrav_fuzz {

void runProgram(const uint8_t* data, size_t size);

}  // namespace relgrav_fuzz

#endif  // RELGRAV_FUZZ_HARNESS_H
