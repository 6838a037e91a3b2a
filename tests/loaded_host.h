/* Shared by the host programs that load the library at run time (dlopen on
 * Linux, LoadLibrary on Windows): pointer types of the routines they call and
 * a one-station adjustment through them. */
#ifndef RELGRAV_TESTS_LOADED_HOST_H
#define RELGRAV_TESTS_LOADED_HOST_H

#include <math.h>
#include <stdio.h>

#include "relgrav/relgrav.h"

typedef void(RELGRAV_CALL *tavini_fn)(const int32_t *, const int32_t *, const int32_t *,
                                      const int32_t *, const int32_t *, const int32_t *,
                                      int32_t *, double *, double *, double *, int32_t *);
typedef void(RELGRAV_CALL *tavava_fn)(const int32_t *, const int32_t *, const int32_t *,
                                      const int32_t *, const int32_t *, const double *,
                                      const double *, const double *, const double *,
                                      int32_t *, const double *, double *, double *, int32_t *);
typedef void(RELGRAV_CALL *tavloe_fn)(int32_t *, int32_t *, int32_t *, double *, double *,
                                      double *, double *, const double *, double *, int32_t *,
                                      const int32_t *, double *, double *, int32_t *, int32_t *);

/* Two readings of one station, 9.810 and 9.811: the adjusted value is their
 * mean.  Returns 0 when the routines answer as they must. */
static int adjustOneStation(tavini_fn tavini, tavava_fn tavava, tavloe_fn tavloe) {
    int32_t mode = 0, one = 1, zero = 0, length = 6, powers[1], code = -1, fail = 0;
    int32_t counts[3], pivots[3];
    double unknowns[1], rhs[1], matrix[6], increments[1], sd[1], work[3], sumWvv, sigma0;
    double fixed = 0.0, time = 0.0, reading, weight = 1.0;
    int i;
    tavini(&mode, &one, &zero, &zero, &zero, &length, powers, unknowns, rhs, matrix, &code);
    if (code != 0) return 1;
    for (i = 0; i < 2; ++i) {
        reading = 9.81 + 0.001 * i;
        tavava(&one, &zero, &zero, &zero, &zero, &fixed, &time, &reading, &weight, powers,
               unknowns, rhs, matrix, &code);
        if (code != 0) return 1;
    }
    tavloe(&counts[0], &counts[1], &counts[2], matrix, increments, sd, unknowns, rhs, work,
           pivots, powers, &sumWvv, &sigma0, &code, &fail);
    if (code != 0 || fabs(unknowns[0] - 9.8105) > 1e-12) {
        fprintf(stderr, "code %d, g %.15g\n", (int)code, unknowns[0]);
        return 1;
    }
    return 0;
}

#endif /* RELGRAV_TESTS_LOADED_HOST_H */
