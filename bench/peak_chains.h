// The processor's rate of floating-point arithmetic, against which the
// inversion's GFLOP/s are read: independent chains that never wait on one
// another and live in registers only.  The test bench_peak_loops
// disassembles each loop and fails on any memory operand in it: chains kept
// in an array were spilled to the stack, and the loop then timed loads and
// stores as well.
//
// Separate: multiply chains x = x * c beside add chains y = y + e, the
// arithmetic of the inversion, which rounds every product before its sum.
// Fused: chains x = fma(x, c, e), the multiply-add that the peers use (two
// operations each).  c and e move a chain by a few units in the last place
// over a run, so no value nears an overflow or a subnormal.
//
// Each file that includes this one is compiled for its own instruction set
// and defines its entry points with RELGRAV_PEAK_LOOPS, given a lane type L
// (T, splat, mul, add, fma, low) and the lists of chains that fill the
// vector registers with c and e beside them.
#ifndef RELGRAV_BENCH_PEAK_CHAINS_H
#define RELGRAV_BENCH_PEAK_CHAINS_H

#include <cstdint>

#define RELGRAV_CHAINS_6(S) S(0) S(1) S(2) S(3) S(4) S(5)
#define RELGRAV_CHAINS_8(S) RELGRAV_CHAINS_6(S) S(6) S(7)
#define RELGRAV_CHAINS_12(S) RELGRAV_CHAINS_8(S) S(8) S(9) S(10) S(11)
#define RELGRAV_CHAINS_24(S) \
    RELGRAV_CHAINS_12(S) S(12) S(13) S(14) S(15) S(16) S(17) S(18) S(19) S(20) S(21) S(22) S(23)

#define RELGRAV_CHAIN_X(i) L::T x##i = L::splat(1.0 + i);
#define RELGRAV_CHAIN_Y(i) L::T y##i = L::splat(2.0 + i);
#define RELGRAV_CHAIN_MUL(i) x##i = L::mul(x##i, c);
#define RELGRAV_CHAIN_ADD(i) y##i = L::add(y##i, e);
#define RELGRAV_CHAIN_FUSED(i) x##i = L::fma(x##i, c, e);
#define RELGRAV_CHAIN_SUM_X(i) s = L::add(s, x##i);
#define RELGRAV_CHAIN_SUM_Y(i) s = L::add(s, y##i);

// separate(rounds) performs rounds * (MULS + ADDS) vector operations,
// fused(rounds) rounds * FUSED fused ones; each returns the sum of its chains.
#define RELGRAV_PEAK_LOOPS(separate, MULS, ADDS, fused, FUSED)                 \
    namespace {                                                                \
    constexpr double kFactor = 1.0 - 0x1p-40, kTerm = 0x1p-40;                 \
    }                                                                          \
    extern "C" __attribute__((noinline)) double separate(int64_t rounds) {     \
        const L::T c = L::splat(kFactor), e = L::splat(kTerm);                 \
        MULS(RELGRAV_CHAIN_X)                                                  \
        ADDS(RELGRAV_CHAIN_Y)                                                  \
        for (int64_t r = 0; r < rounds; ++r) {                                 \
            MULS(RELGRAV_CHAIN_MUL)                                            \
            ADDS(RELGRAV_CHAIN_ADD)                                            \
        }                                                                      \
        L::T s = L::splat(0.0);                                                \
        MULS(RELGRAV_CHAIN_SUM_X)                                              \
        ADDS(RELGRAV_CHAIN_SUM_Y)                                              \
        return L::low(s);                                                      \
    }                                                                          \
    extern "C" __attribute__((noinline)) double fused(int64_t rounds) {        \
        const L::T c = L::splat(kFactor), e = L::splat(kTerm);                 \
        FUSED(RELGRAV_CHAIN_X)                                                 \
        for (int64_t r = 0; r < rounds; ++r) {                                 \
            FUSED(RELGRAV_CHAIN_FUSED)                                         \
        }                                                                      \
        L::T s = L::splat(0.0);                                                \
        FUSED(RELGRAV_CHAIN_SUM_X)                                             \
        return L::low(s);                                                      \
    }

#endif
