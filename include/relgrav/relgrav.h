/*
 * relgrav: least-squares adjustment of relative gravimeter readings.
 *
 * A host drives one adjustment per process through six routines.  Every
 * argument, scalar or array, is passed by reference; integers are 32-bit
 * signed, reals IEEE doubles, indices 1-based with 0 meaning "none".  No
 * routine returns a value: the outcome is the int32 error argument, 0 on
 * success or one of the RELGRAV_E_* codes below.  All arrays belong to the
 * host; the library keeps its state in static storage.
 *
 * The host's side of the contract:
 *   - One thread at a time.  The routines are not re-entrant, and not only
 *     one adjustment but one call at a time: two threads calling at once, even
 *     on separate arrays, corrupt the shared state.  A host that calls from
 *     several threads serialises the calls itself.
 *   - The arrays passed to one call do not overlap.  Passing one array as two
 *     arguments (increments and unknowns, or rhs and unknowns, of TAVLOE)
 *     returns code 0 with wrong values.
 *   - Floating-point settings: every routine computes in round-to-nearest,
 *     with subnormals kept (flush-to-zero and denormals-are-zero off) and every
 *     exception masked, whatever the calling thread set, and gives the
 *     caller's control settings back before it returns.  The status flags the
 *     caller had stay set; those the library's arithmetic raised are added.
 *     A host that traps on exceptions gets no signal from the library.
 *   - Memory: the default build allocates nothing.  The inversion in TAVLOE
 *     has one static scratch area of 97 MiB (24 MiB in 32-bit builds), zero
 *     at load: it takes memory only as a large inversion touches it, about
 *     1.5 KiB per row of the solved matrix from order 1500 (97 MiB at order
 *     65535).  The threads build
 *     (RELGRAV_THREADS) starts worker threads for large inversions on first
 *     use, allocating their stacks once; it uses as many threads as the
 *     processors the process may run on, or RELGRAV_NUM_THREADS when that
 *     environment variable holds a whole number (1: no workers).  A fork()ed
 *     child starts its own workers when it needs them.
 *   - Size: unknowns plus datum rows at most 65535 (a packedLength of at most
 *     2^31 - 1 holds a triangle of that order), so at most 65533 unknowns with
 *     both datum rows.
 *   - Pointers: every argument points at a valid object, an array argument
 *     at as many elements as its routine reads or writes; no argument may be
 *     NULL, even one that a mode leaves unused.  The library checks no
 *     pointer, as it cannot check the length of an array: a NULL argument,
 *     like an array shorter than the sizes passed, is outside the contract
 *     and its behaviour undefined (typically a crash in the call).  Meeting
 *     this is the host's obligation, as for sizes.
 *
 * Unknowns form one vector of n = nGravity + nOffset + nScale + nDrift
 * doubles in four consecutive groups (gravity values, reading offsets, scale
 * corrections, drift coefficients).  A reading names each unknown by its
 * number within its group.  Host arrays:
 *   unknowns[n], driftPowers[n], rhs[n]     one value per unknown
 *   normalMatrix[packedLength]              packed lower triangle; a triangle
 *                                           of order D needs D(D+1)/2 doubles.
 *   A host whose readings name all n unknowns and that adds both datum rows
 *   passes packedLength >= (n+2)(n+3)/2.
 *
 * The host's loop: TAVINI (mode 0 or 1), TAVAVA per reading, TAVRES
 * (optional), TAVLOE, then TAVANA per reading and TAVEDU as needed; the next
 * iteration starts with TAVINI mode 2 and all readings again.
 *
 * The model of one reading, in host units:
 *   (g - o) / (1 + m) - (d1 t + d2 t^2 + ... + dk t^k)
 * Drift coefficients are returned in host units (coefficient of t^j).
 */
#ifndef RELGRAV_RELGRAV_H
#define RELGRAV_RELGRAV_H

#include <stdint.h>

/* RELGRAV_VERSION_MAJOR, _MINOR, _PATCH, RELGRAV_VERSION_STRING and
 * RELGRAV_ABI_VERSION: written from the project's version at configuration. */
#include "relgrav/version.h"
#define RELGRAV_VERSION_NUMBER(major, minor, patch) \
    ((major) * 10000L + (minor) * 100L + (patch))
#define RELGRAV_VERSION \
    RELGRAV_VERSION_NUMBER(RELGRAV_VERSION_MAJOR, RELGRAV_VERSION_MINOR, RELGRAV_VERSION_PATCH)
/* True when this header is at least the given release. */
#define RELGRAV_VERSION_AT_LEAST(major, minor, patch) \
    (RELGRAV_VERSION >= RELGRAV_VERSION_NUMBER(major, minor, patch))

/* Calling convention: stdcall on 32-bit Windows (names _TAVINI@44 ...). */
#ifndef RELGRAV_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define RELGRAV_CALL __stdcall
#  else
#    define RELGRAV_CALL
#  endif
#endif

/* Export macro; on Windows the exports come from the module definition file. */
#ifndef RELGRAV_API
#  if defined(_WIN32)
#    define RELGRAV_API
#  elif defined(RELGRAV_BUILDING) && defined(__GNUC__)
#    define RELGRAV_API __attribute__((visibility("default")))
#  else
#    define RELGRAV_API
#  endif
#endif

#if defined(__cplusplus)
#  define RELGRAV_NOEXCEPT noexcept
extern "C" {
#else
#  define RELGRAV_NOEXCEPT
#endif

/* Adjustment error codes.  Every code but 9 locks the adjustment: each later
 * call returns the same code until TAVINI starts again in mode 0 or 1. */
#define RELGRAV_OK                       0  /* success */
#define RELGRAV_E_MODE                   1  /* TAVINI: mode is not 0, 1 or 2 */
#define RELGRAV_E_NOT_SOLVED_ITERATION   2  /* TAVINI mode 2 while not solved */
#define RELGRAV_E_STATE_READINGS         3  /* TAVAVA not after TAVINI/TAVAVA; TAVRES not after TAVAVA */
#define RELGRAV_E_STATE_SOLVE            4  /* TAVLOE not after TAVAVA or TAVRES */
#define RELGRAV_E_TOO_FEW_READINGS       5  /* TAVLOE: fewer readings than unknowns */
#define RELGRAV_E_SINGULAR               6  /* TAVLOE: normal matrix singular; failStep tells the step */
#define RELGRAV_E_STATE_MODEL            7  /* TAVEDU before the solve */
#define RELGRAV_E_STATE_ANALYSIS         8  /* TAVANA before the solve */
/* Reading rejected, adjustment goes on.  TAVAVA: weight below 1e-20 or NaN,
 * or a value that is NaN or infinite: weight, reading, fixedGravity (when
 * gravityIndex is 0), time (when driftIndex > 0), or an approximate value the
 * model reads (g, o, m, drift coefficients of the reading).  Nothing is added.
 * TAVANA: weight below 1e-20 or NaN; the outputs are still written. */
#define RELGRAV_E_READING_REJECTED       9
/*                                       10    never raised */
#define RELGRAV_E_NEGATIVE_NGRAVITY     11  /* TAVINI: nGravity < 0 */
#define RELGRAV_E_NEGATIVE_NOFFSET      12  /* TAVINI: nOffset < 0 */
#define RELGRAV_E_NEGATIVE_NSCALE       13  /* TAVINI: nScale < 0 */
#define RELGRAV_E_NEGATIVE_NDRIFT       14  /* TAVINI: nDrift < 0 */
#define RELGRAV_E_ROW_REFUSED           15  /* a row names an unknown that does not fit packedLength or
                                               that no reading named, or an empty datum list */
#define RELGRAV_E_GRAVITY_INDEX         16  /* gravityIndex outside 0..nGravity */
#define RELGRAV_E_OFFSET_INDEX          17  /* offsetIndex outside 0..nOffset */
#define RELGRAV_E_SCALE_INDEX           18  /* scaleIndex outside 0..nScale */
#define RELGRAV_E_DRIFT_INDEX           19  /* driftIndex outside 0..nDrift */
#define RELGRAV_E_CONSTRAINTS           20  /* no room for a datum row, or as many datum rows as unknowns */
#define RELGRAV_E_DRIFT_DEGREE          21  /* driftDegree outside 1..3 or beyond nDrift */

/* Start an adjustment (mode 0: default approximate values 9.7635 for gravity,
 * 0 otherwise; mode 1: the host's values in unknowns) or, mode 2, the next
 * iteration of a solved one.  Clears rhs and normalMatrix; modes 0 and 1 clear
 * driftPowers.  In mode 2 only mode, packedLength, rhs, normalMatrix and
 * errorCode are used.  Codes 0, 1, 2, 11..14 or the stored code. */
RELGRAV_API void RELGRAV_CALL TAVINI(
    const int32_t *mode, const int32_t *nGravity, const int32_t *nOffset,
    const int32_t *nScale, const int32_t *nDrift, const int32_t *packedLength,
    int32_t *driftPowers, double *unknowns, double *rhs, double *normalMatrix,
    int32_t *errorCode) RELGRAV_NOEXCEPT;

/* Add one reading, linearised at unknowns, to the normal equations.
 * Codes 0, 3, 9, 15..19, 21 or the stored code. */
RELGRAV_API void RELGRAV_CALL TAVAVA(
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *reading, const double *weight,
    int32_t *driftPowers, const double *unknowns, double *rhs, double *normalMatrix,
    int32_t *errorCode) RELGRAV_NOEXCEPT;

/* Linearised model of a reading applied to vector (host units): result is the
 * first-order change of the modelled reading.  After the solve only.
 * Codes 0, 7, 16..19, 21 or the stored code; result written only on success. */
RELGRAV_API void RELGRAV_CALL TAVEDU(
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *unknowns, const double *vector, double *result,
    int32_t *errorCode) RELGRAV_NOEXCEPT;

/* Solve: invert normalMatrix in place, add the increments to unknowns, return
 * standard deviations (host units) and sigma0.  work and pivotUsed need
 * unknownCount + constraintCount elements (n + 2 is always enough).
 * errorCode is the 14th argument; failStep (15th) is written with code 6.
 * Codes 0, 4, 5, 6, 20 or the stored code.
 * After an error, normalMatrix holds the same values whichever kernel,
 * thread count or compiler built and ran the library, with one exception:
 * the sign bits of the NaNs left in it are unspecified (their positions,
 * and every other bit of every element, are the same). */
RELGRAV_API void RELGRAV_CALL TAVLOE(
    int32_t *unknownCount, int32_t *constraintCount, int32_t *readingCount,
    double *normalMatrix, double *increments, double *stdDevs, double *unknowns,
    const double *rhs, double *work, int32_t *pivotUsed, const int32_t *driftPowers,
    double *sumWvv, double *sigma0, int32_t *errorCode, int32_t *failStep) RELGRAV_NOEXCEPT;

/* Datum of a free network: the increments of the listed unknowns sum to zero
 * and, with scale corrections, are orthogonal to the deviations of their values
 * from their mean.  coefficients[listLength] receives the last row added.
 * Codes 0, 3, 15, 20 or the stored code. */
RELGRAV_API void RELGRAV_CALL TAVRES(
    const int32_t *listLength, const double *unknowns, const int32_t *indexList,
    double *coefficients, double *normalMatrix, int32_t *errorCode) RELGRAV_NOEXCEPT;

/* Analyse one reading after the solve: drift value, residual (misclosure),
 * redundancy number, normalised residual, estimated error and its effect on
 * the point's gravity value.  For a negative weight (code 9) normalizedResidual
 * is a quiet NaN.  Codes 0, 8, 9, 15..19, 21 or the stored code. */
RELGRAV_API void RELGRAV_CALL TAVANA(
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *reading, const double *weight,
    int32_t *driftPowers, const double *unknowns, const double *normalMatrix,
    double *driftSum, double *misclosure, double *redundancy, double *normalizedResidual,
    double *estimatedError, double *gravityEffect, int32_t *errorCode) RELGRAV_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* RELGRAV_RELGRAV_H */
