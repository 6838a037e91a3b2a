/* A C99 host built against an installed relgrav: one gravity value measured
 * twice, one fixed station, a reading offset, solved in one iteration. */
#include <math.h>
#include <stdio.h>

#include <relgrav/relgrav.h>

#if !RELGRAV_VERSION_AT_LEAST(1, 0, 0) || RELGRAV_VERSION_AT_LEAST(RELGRAV_VERSION_MAJOR + 1, 0, 0)
#error "unexpected relgrav version"
#endif

/* Runs one pass in the fixed order start, add readings, solve, and returns 1 at the first code
   other than RELGRAV_OK. Every argument goes by address, constants included. The packed length 10
   is a triangle of order 4, since 4 * 5 / 2 = 10, and the pivot and work arrays have 4 entries to
   match. */
int main(void) {
    int32_t mode = 0, nGravity = 1, nOffset = 1, zero = 0, length = 10, code = -1, failStep = 0;
    int32_t powers[2], pivots[4], counts[3];
    double unknowns[2], rhs[2], matrix[10], increments[2], sd[2], work[4], sumWvv, sigma0;
    double fixed = 9.8, time = 0.0, weight = 1.0;
    double readings[3] = {9.3, 9.3012, 9.3008};
    int32_t station[3] = {0, 1, 1};
    int32_t one = 1;
    int i;
    TAVINI(&mode, &nGravity, &nOffset, &zero, &zero, &length, powers, unknowns, rhs, matrix, &code);
    if (code != RELGRAV_OK) return 1;
    for (i = 0; i < 3; ++i) {
        TAVAVA(&station[i], &one, &zero, &zero, &zero, &fixed, &time, &readings[i], &weight,
               powers, unknowns, rhs, matrix, &code);
        if (code != RELGRAV_OK) return 1;
    }
    TAVLOE(&counts[0], &counts[1], &counts[2], matrix, increments, sd, unknowns, rhs, work,
           pivots, powers, &sumWvv, &sigma0, &code, &failStep);
    printf("relgrav %d.%d.%d: code %d, g = %.6f, offset = %.6f\n", RELGRAV_VERSION_MAJOR,
           RELGRAV_VERSION_MINOR, RELGRAV_VERSION_PATCH, (int)code, unknowns[0], unknowns[1]);
    /* The fixed station gives the offset, 9.8 - 9.3 = 0.5; the mean of the two station readings,
       9.301, plus that offset gives 9.801. */
    if (code != RELGRAV_OK || fabs(unknowns[0] - 9.801) > 1e-12 || fabs(unknowns[1] - 0.5) > 1e-12)
        return 1;
    return 0;
}
