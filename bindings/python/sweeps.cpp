/*
 * Sweeps over the observations of one adjustment, for the Python package.
 *
 * The library takes one reading per call.  The package keeps each field of
 * the observations in its own column (gravity, offset, scale and drift
 * indices, drift degree, fixed gravity, time, reading, weight) and would
 * otherwise make one interpreter-level call per reading and pass.  Each
 * function here is one pass: it calls the library's routine, whose address
 * the package hands in, once per observation in observation order with the
 * k-th element of every column, and leaves that call's code in codes[k].  The
 * calls, their arguments and their order are those of the interpreter's
 * loop, so the normal equations, the unknowns and every code come out the
 * same to the bit; a locking code does not stop the sweep, as every later
 * call returns it too and the package reads the codes afterwards.
 *
 * The object does not link the library: it calls whichever library the
 * package loaded, through the address of its routine.  It does no I/O and
 * keeps no state.  Every array holds count elements (analysis 6 * count, one
 * row of six per observation); count <= 0 makes no call.
 */
#include <stddef.h>
#include <stdint.h>

#include "relgrav/relgrav.h"

#if defined(_WIN32)
#  define SWEEPS_API __declspec(dllexport)
#else
#  define SWEEPS_API __attribute__((visibility("default")))
#endif

// The routines' own types, from their declarations: a change of an argument
// list in the header changes these with it.
using AddReading = decltype(&TAVAVA);
using ModelChange = decltype(&TAVEDU);
using AnalyseReading = decltype(&TAVANA);

// Raised whenever the arguments of a function below change, so that the
// package never calls an object of another layout.
static const int32_t sweeps_interface = 2;

extern "C" {

SWEEPS_API int32_t relgrav_sweeps_interface(void) noexcept
{
    return sweeps_interface;
}

// Normal equations: TAVAVA for every observation, linearised at unknowns.
SWEEPS_API void relgrav_sweep_readings(
    AddReading tavava, int32_t count,
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *reading, const double *weight,
    int32_t *driftPowers, const double *unknowns, double *rhs, double *normalMatrix,
    int32_t *codes) noexcept
{
    for (int32_t k = 0; k < count; ++k) {
        tavava(gravityIndex + k, offsetIndex + k, scaleIndex + k, driftIndex + k, driftDegree + k,
               fixedGravity + k, time + k, reading + k, weight + k,
               driftPowers, unknowns, rhs, normalMatrix, codes + k);
    }
}

// First-order change of every modelled reading for the change vector of the
// unknowns (the last solve's increments); change[k] is written only on success.
SWEEPS_API void relgrav_sweep_model_change(
    ModelChange tavedu, int32_t count,
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *unknowns, const double *vector, double *change,
    int32_t *codes) noexcept
{
    for (int32_t k = 0; k < count; ++k) {
        tavedu(gravityIndex + k, offsetIndex + k, scaleIndex + k, driftIndex + k, driftDegree + k,
               fixedGravity + k, time + k, unknowns, vector, change + k, codes + k);
    }
}

// Analysis of every reading after the solve.  Row k of analysis receives, in
// this order, the drift value, the misclosure, the redundancy number, the
// normalised residual, the estimated error and its effect on the gravity value.
SWEEPS_API void relgrav_sweep_analysis(
    AnalyseReading tavana, int32_t count,
    const int32_t *gravityIndex, const int32_t *offsetIndex, const int32_t *scaleIndex,
    const int32_t *driftIndex, const int32_t *driftDegree, const double *fixedGravity,
    const double *time, const double *reading, const double *weight,
    int32_t *driftPowers, const double *unknowns, const double *normalMatrix,
    double *analysis, int32_t *codes) noexcept
{
    for (int32_t k = 0; k < count; ++k) {
        // size_t: 6 * count exceeds int32 from count 357913942 on.
        double *row = analysis + static_cast<size_t>(k) * 6u;
        tavana(gravityIndex + k, offsetIndex + k, scaleIndex + k, driftIndex + k, driftDegree + k,
               fixedGravity + k, time + k, reading + k, weight + k,
               driftPowers, unknowns, normalMatrix,
               row, row + 1, row + 2, row + 3, row + 4, row + 5, codes + k);
    }
}

}  // extern "C"
