/* Adjusts a fixed free network with two gravimeters (scale correction, drift
 * of degree 2, a gross error in one reading) through the six routines, four
 * iterations, and prints every result as the bit pattern of the double.  The
 * output of the Linux library and of both DLLs must be the same text. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "relgrav/relgrav.h"

/* Simulates 36 readings from known parameter values and feeds them to the library, so that input
   and printed text are the same on each run. Every iteration calls TAVINI, then TAVAVA once per
   reading, then TAVRES and TAVLOE; unknowns, rhs, matrix and powers carry the state between these
   calls, so their order matters. After the last iteration TAVANA and TAVEDU run for each reading
   on what the loop left behind. A nonzero code inside the loop ends the program with 1, while in
   the final pass it is only printed. */
#define STATIONS 6
#define METERS 2
#define DEGREE 2
#define LOOPS 3
/* Parameter vectors hold 6 gravities at 0-5, 2 offsets at 6-7, 2 scales at 8-9 and 4 drift terms
   at 10-13, so N is 14. */
#define N (STATIONS + METERS + METERS + METERS * DEGREE)
/* Element count of a triangle of order N + 2: 16 * 17 / 2 = 136. */
#define PACKED ((N + 2) * (N + 3) / 2)
#define READINGS (METERS * LOOPS * STATIONS)

struct reading {
    int32_t g, o, m, d, degree;
    double fixed, time, value, weight;
};

/* Prints each double as two 32-bit halves, high half first, because unsigned long has 32 bits on
   Windows and 64 on Linux; 1.0 gives 3ff0000000000000. */
static void bits(const char *label, const double *x, int count) {
    int i;
    printf("%s", label);
    for (i = 0; i < count; ++i) {
        uint64_t u;
        memcpy(&u, &x[i], sizeof u);
        printf(" %08lx%08lx", (unsigned long)(u >> 32), (unsigned long)(u & 0xffffffffu));
    }
    printf("\n");
}

int main(void) {
    /* Static storage starts at zero, which gives offsets, scales and drift their starting values,
       since only the gravities are filled in later. */
    static struct reading readings[READINGS];
    static double truth[N], unknowns[N], rhs[N], matrix[PACKED], increments[N], sd[N];
    static double work[N + 2], coefficients[STATIONS], vector[N];
    static int32_t powers[N], pivots[N + 2], datum[STATIONS];
    int32_t mode = 1, nGravity = STATIONS, nOffset = METERS, nScale = METERS;
    int32_t nDrift = METERS * DEGREE, length = PACKED, code = 0, fail = 0, listLength = STATIONS;
    int32_t counts[3];
    double sumWvv = 0.0, sigma0 = 0.0;
    int i, k, loop, it, r = 0;

    for (i = 0; i < STATIONS; ++i) truth[i] = 9.8102 + 0.00137 * i - 0.0002 * (i % 3);
    for (k = 0; k < METERS; ++k) {
        truth[STATIONS + k] = 0.41 + 0.07 * k;
        truth[STATIONS + METERS + k] = 2.5e-4 * (k + 1);
        truth[STATIONS + 2 * METERS + DEGREE * k] = 3e-5 * (k + 1);
        truth[STATIONS + 2 * METERS + DEGREE * k + 1] = -2e-6 * (k + 1);
    }
    for (k = 0; k < METERS; ++k) {
        double time = 0.25;
        for (loop = 0; loop < LOOPS; ++loop) {
            for (i = 0; i < STATIONS; ++i) {
                struct reading *p = &readings[r];
                /* Odd loops walk the stations backwards: in loop 1, i = 0 gives station index 5. */
                int s = (loop % 2 == 0) ? i : STATIONS - 1 - i;
                double g, o, m, d1, d2, noise;
                p->g = s + 1;
                p->o = k + 1;
                p->m = k + 1;
                /* Indices are one-based within their group; d is the meter's first drift term, 1
                   or 3. */
                p->d = DEGREE * k + 1;
                p->degree = DEGREE;
                p->fixed = 0.0;
                p->time = time;
                p->weight = 1.0 + 0.5 * (r % 3);
                g = truth[s];
                o = truth[STATIONS + k];
                m = truth[STATIONS + METERS + k];
                d1 = truth[STATIONS + 2 * METERS + DEGREE * k];
                d2 = truth[STATIONS + 2 * METERS + DEGREE * k + 1];
                /* A repeatable pattern between -5e-6 and 5e-6; r = 1 gives 37 % 11 - 5 = -1, so
                   -1e-6. */
                noise = 1e-6 * (double)((r * 37) % 11 - 5);
                /* The gross error falls on the first meter's last reading. */
                if (r == 17) noise += 4e-4;
                /* Solves g = o + (1 + m) * (value + drift) for value, then adds the noise. */
                p->value = (g - o) / (1.0 + m) - (d1 * time + d2 * (time * time)) + noise;
                /* Uneven steps of 0.31 to 0.43. */
                time += 0.31 + 0.04 * ((i * 5 + loop) % 4);
                ++r;
            }
        }
    }
    for (i = 0; i < STATIONS; ++i) datum[i] = i + 1;
    /* Approximate values: gravity to a few milligal, everything else zero. */
    for (i = 0; i < STATIONS; ++i) unknowns[i] = 9.81 + 0.0013 * i;

    for (it = 0; it < 4; ++it) {
        TAVINI(&mode, &nGravity, &nOffset, &nScale, &nDrift, &length, powers, unknowns, rhs,
               matrix, &code);
        printf("iteration %d TAVINI %d\n", it + 1, (int)code);
        if (code) return 1;
        /* Only the first TAVINI call is given mode 1. */
        mode = 2;
        for (r = 0; r < READINGS; ++r) {
            const struct reading *p = &readings[r];
            TAVAVA(&p->g, &p->o, &p->m, &p->d, &p->degree, &p->fixed, &p->time, &p->value,
                   &p->weight, powers, unknowns, rhs, matrix, &code);
            if (code) {
                printf("TAVAVA %d at reading %d\n", (int)code, r + 1);
                return 1;
            }
        }
        TAVRES(&listLength, unknowns, datum, coefficients, matrix, &code);
        printf("TAVRES %d\n", (int)code);
        if (code) return 1;
        bits("coefficients", coefficients, STATIONS);
        TAVLOE(&counts[0], &counts[1], &counts[2], matrix, increments, sd, unknowns, rhs, work,
               pivots, powers, &sumWvv, &sigma0, &code, &fail);
        printf("TAVLOE %d counts %d %d %d\n", (int)code, (int)counts[0], (int)counts[1],
               (int)counts[2]);
        if (code) return 1;
        bits("unknowns", unknowns, N);
        bits("increments", increments, N);
        bits("stdDevs", sd, N);
        {
            double pair[2];
            /* Copied into one array so that bits prints both on one line. */
            pair[0] = sumWvv;
            pair[1] = sigma0;
            bits("sumWvv sigma0", pair, 2);
        }
    }
    bits("inverse", matrix, PACKED);
    for (i = 0; i < N; ++i) vector[i] = 1e-3 * (double)(i + 1);
    for (r = 0; r < READINGS; ++r) {
        const struct reading *p = &readings[r];
        double out[6], result;
        TAVANA(&p->g, &p->o, &p->m, &p->d, &p->degree, &p->fixed, &p->time, &p->value,
               &p->weight, powers, unknowns, matrix, &out[0], &out[1], &out[2], &out[3],
               &out[4], &out[5], &code);
        printf("reading %d TAVANA %d", r + 1, (int)code);
        bits("", out, 6);
        TAVEDU(&p->g, &p->o, &p->m, &p->d, &p->degree, &p->fixed, &p->time, unknowns, vector,
               &result, &code);
        printf("reading %d TAVEDU %d", r + 1, (int)code);
        bits("", &result, 1);
    }
    return 0;
}
