/*
 * adjust_network: a host program that adjusts a small relative gravity
 * network with relgrav, the way a survey office would.
 *
 * The network: 12 stations along a profile, S01 and S12 with known
 * (absolute) gravity values.  Two spring gravimeters, A and B, each with its
 * own scale correction, observe the profile on two survey days, S01..S07 on
 * day 1 and S12..S06 on day 2, each as an out-and-back loop.  Every meter-day
 * has its own reading offset and a drift polynomial of degree 2.  The
 * readings are simulated from a known truth with 5 uGal noise from a
 * deterministic generator, and one reading carries a gross error of
 * +120 uGal.
 *
 * Units chosen by this host (the library works in whatever units it is
 * given): gravity values, offsets and readings in mGal; time in days since
 * 08:00 of the survey day; drift coefficients in mGal/day^j.  Weights are
 * 1/sigma^2 with sigma in mGal; results are printed in mGal and uGal.
 *
 * Usage: adjust_network [--datum]
 *   --datum  hold the two known stations through datum constraints (TAVRES)
 *            instead of giving their values as fixed gravity
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "relgrav/relgrav.h"

#define STATIONS 12
#define METERS 2
#define DAYS 2
#define DRIFT_DEGREE 2
#define LEGS 13
#define READINGS (METERS * DAYS * LEGS)
#define MAX_ITERATIONS 10

static const double kSigma = 0.005;           /* reading noise, mGal */
static const double kGrossError = 0.120;      /* planted error, mGal */
static const int kPlanted = 22;               /* 1-based number of the planted reading */
static const double kConverged = 1e-6;        /* largest change of a modelled reading, mGal */

static const char *const stationName[STATIONS] = {"S01", "S02", "S03", "S04", "S05", "S06",
                                                  "S07", "S08", "S09", "S10", "S11", "S12"};
static const int stationKnown[STATIONS] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static const double trueGravity[STATIONS] = {
    981234.5670, 981241.1023, 981248.8846, 981252.3311, 981259.0472, 981263.7815,
    981270.2264, 981276.9130, 981281.4408, 981287.6627, 981292.0149, 981296.3782};
static const char meterName[METERS] = {'A', 'B'};
static const double trueScale[METERS] = {2.80e-4, -1.60e-4};
static const double trueOffset[METERS][DAYS] = {{978132.118, 978131.974},
                                                {977455.632, 977455.809}};
static const double trueDrift[METERS][DAYS][DRIFT_DEGREE] = {
    {{0.180, -0.090}, {0.165, -0.070}},
    {{-0.240, 0.150}, {-0.215, 0.120}}};
/* Station visited at each leg of a day's loop. */
static const int route[DAYS][LEGS] = {{0, 1, 2, 3, 1, 4, 5, 3, 6, 5, 2, 4, 0},
                                      {11, 10, 9, 8, 10, 7, 6, 8, 5, 6, 9, 7, 11}};

typedef struct {
    int32_t gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree;
    double fixedGravity, time, reading, weight;
    int station, meter, day;
} Reading;

/* splitmix64: the same numbers on every platform and C library. */
static uint64_t generatorState = 20240611u;
static double uniform01(void) {
    uint64_t z = (generatorState += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z = z ^ (z >> 31);
    return (double)(z >> 11) * (1.0 / 9007199254740992.0);
}
/* Sum of twelve uniforms less six: mean 0, variance 1, no libm involved. */
static double standardNoise(void) {
    double s = 0.0;
    int i;
    for (i = 0; i < 12; ++i) s += uniform01();
    return s - 6.0;
}

/* A value in uGal as printed with one decimal: no "-0.0" for what rounds to zero. */
static double tidy(double uGal) { return fabs(uGal) < 0.05 ? 0.0 : uGal; }

static int fail(const char *routine, int32_t code) {
    fprintf(stderr, "adjust_network: %s failed with code %d\n", routine, (int)code);
    return 1;
}

static void clockTime(double time, int *hours, int *minutes) {
    int total = (int)floor(time * 1440.0 + 0.5) + 8 * 60;
    *hours = total / 60;
    *minutes = total % 60;
}

int main(int argc, char **argv) {
    int useDatum = argc > 1 && strcmp(argv[1], "--datum") == 0;
    int32_t gravityIndexOf[STATIONS];
    int32_t nGravity = 0, nOffset = METERS * DAYS, nScale = METERS,
            nDrift = METERS * DAYS * DRIFT_DEGREE;
    int32_t n, packedLength, datumLength = 0, datumList[STATIONS];
    Reading readings[READINGS];
    int32_t *driftPowers, *pivotUsed;
    double *unknowns, *rhs, *normalMatrix, *increments, *stdDevs, *work, *coefficients;
    int32_t code = 0, failStep = 0, unknownCount = 0, constraintCount = 0, readingCount = 0;
    double sumWvv = 0.0, sigma0 = 0.0;
    int s, k, d, leg, i, iteration, converged = 0, largest = -1;
    double largestResidual = -1.0;

    if (argc > 1 && !useDatum) {
        fprintf(stderr, "usage: adjust_network [--datum]\n");
        return 2;
    }

    /* Gravity unknowns: the unknown stations, and with --datum the known ones too. */
    for (s = 0; s < STATIONS; ++s) {
        gravityIndexOf[s] = (stationKnown[s] && !useDatum) ? 0 : ++nGravity;
        if (stationKnown[s] && useDatum) datumList[datumLength++] = gravityIndexOf[s];
    }
    n = nGravity + nOffset + nScale + nDrift;
    /* Sizing rule: every unknown named plus two datum rows. */
    packedLength = (n + 2) * (n + 3) / 2;

    /* Simulated readings: the reading model at the truth, plus noise. */
    for (k = 0; k < METERS; ++k) {
        for (d = 0; d < DAYS; ++d) {
            double time = 0.004 * k; /* meter B starts six minutes after A */
            for (leg = 0; leg < LEGS; ++leg) {
                Reading *r = &readings[(d * METERS + k) * LEGS + leg];
                const int group = k * DAYS + d;
                const double *drift = trueDrift[k][d];
                s = route[d][leg];
                r->station = s;
                r->meter = k;
                r->day = d;
                r->gravityIndex = gravityIndexOf[s];
                r->fixedGravity = trueGravity[s];
                r->offsetIndex = group + 1;
                r->scaleIndex = k + 1;
                r->driftIndex = group * DRIFT_DEGREE + 1;
                r->driftDegree = DRIFT_DEGREE;
                r->time = time;
                r->weight = 1.0 / (kSigma * kSigma);
                r->reading = (trueGravity[s] - trueOffset[k][d]) / (1.0 + trueScale[k]) -
                             (drift[0] * time + drift[1] * time * time) + kSigma * standardNoise();
                time += (22.0 + 4.0 * ((leg * 5 + d + k) % 4)) / 1440.0;
            }
        }
    }
    readings[kPlanted - 1].reading += kGrossError;

    driftPowers = calloc((size_t)n, sizeof *driftPowers);
    pivotUsed = calloc((size_t)n + 2, sizeof *pivotUsed);
    unknowns = calloc((size_t)n, sizeof *unknowns);
    rhs = calloc((size_t)n, sizeof *rhs);
    increments = calloc((size_t)n, sizeof *increments);
    stdDevs = calloc((size_t)n, sizeof *stdDevs);
    work = calloc((size_t)n + 2, sizeof *work);
    coefficients = calloc(STATIONS, sizeof *coefficients);
    normalMatrix = calloc((size_t)packedLength, sizeof *normalMatrix);
    if (!driftPowers || !pivotUsed || !unknowns || !rhs || !increments || !stdDevs || !work ||
        !coefficients || !normalMatrix) {
        fprintf(stderr, "adjust_network: out of memory\n");
        return 1;
    }

    /* Approximate values from the readings: carry gravity from the known
     * stations to each meter-day's offset and from there to the other
     * stations, ignoring scale and drift. */
    {
        int knownGravity[STATIONS], knownOffset[METERS * DAYS], changed = 1;
        for (s = 0; s < STATIONS; ++s) {
            knownGravity[s] = stationKnown[s];
            if (stationKnown[s] && gravityIndexOf[s] > 0)
                unknowns[gravityIndexOf[s] - 1] = trueGravity[s];
        }
        for (i = 0; i < METERS * DAYS; ++i) knownOffset[i] = 0;
        while (changed) {
            changed = 0;
            for (i = 0; i < READINGS; ++i) {
                const Reading *r = &readings[i];
                const int g = r->gravityIndex, o = r->offsetIndex;
                double *offset = &unknowns[nGravity + o - 1];
                if (knownGravity[r->station] && !knownOffset[o - 1]) {
                    *offset = (g > 0 ? unknowns[g - 1] : r->fixedGravity) - r->reading;
                    knownOffset[o - 1] = changed = 1;
                } else if (!knownGravity[r->station] && knownOffset[o - 1]) {
                    unknowns[g - 1] = r->reading + *offset;
                    knownGravity[r->station] = changed = 1;
                }
            }
        }
        for (s = 0; s < STATIONS; ++s) {
            if (!knownGravity[s]) {
                fprintf(stderr, "adjust_network: %s is not tied to a known station\n",
                        stationName[s]);
                return 1;
            }
        }
    }

    printf("relgrav worked example: %d stations (%s known), %d gravimeters, %d survey days\n",
           STATIONS, "S01, S12", METERS, DAYS);
    printf("units: gravity, offsets and readings in mGal; time in days since 08:00;\n"
           "       drift in mGal/day^j; residuals and standard deviations in uGal\n");
    printf("known stations held %s\n", useDatum ? "by datum constraints (TAVRES)"
                                               : "as fixed gravity values");
    printf("unknowns: %d gravity, %d offsets, %d scale corrections, %d drift coefficients = %d;"
           " %d readings; packed matrix %d doubles\n\n",
           (int)nGravity, (int)nOffset, (int)nScale, (int)nDrift, (int)n, READINGS,
           (int)packedLength);

    /* The adjustment: mode 1 with the approximate values, then mode 2. */
    printf("iteration   largest change of a modelled reading (uGal)\n");
    for (iteration = 1; iteration <= MAX_ITERATIONS && !converged; ++iteration) {
        const int32_t mode = iteration == 1 ? 1 : 2;
        double change = 0.0;
        TAVINI(&mode, &nGravity, &nOffset, &nScale, &nDrift, &packedLength, driftPowers,
               unknowns, rhs, normalMatrix, &code);
        if (code != RELGRAV_OK) return fail("TAVINI", code);
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            TAVAVA(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                   &r->driftDegree, &r->fixedGravity, &r->time, &r->reading, &r->weight,
                   driftPowers, unknowns, rhs, normalMatrix, &code);
            if (code != RELGRAV_OK) return fail("TAVAVA", code);
        }
        if (datumLength > 0) {
            TAVRES(&datumLength, unknowns, datumList, coefficients, normalMatrix, &code);
            if (code != RELGRAV_OK) return fail("TAVRES", code);
        }
        TAVLOE(&unknownCount, &constraintCount, &readingCount, normalMatrix, increments, stdDevs,
               unknowns, rhs, work, pivotUsed, driftPowers, &sumWvv, &sigma0, &code, &failStep);
        if (code != RELGRAV_OK) return fail("TAVLOE", code);
        /* Converged when the increments no longer move any modelled reading. */
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            double result = 0.0;
            TAVEDU(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                   &r->driftDegree, &r->fixedGravity, &r->time, unknowns, increments, &result,
                   &code);
            if (code != RELGRAV_OK) return fail("TAVEDU", code);
            if (fabs(result) > change) change = fabs(result);
        }
        printf("%9d   %12.4f\n", iteration, change * 1000.0);
        converged = change < kConverged;
    }
    if (!converged) {
        fprintf(stderr, "adjust_network: no convergence in %d iterations\n", MAX_ITERATIONS);
        return 1;
    }
    printf("\n%d readings, %d unknowns, %d datum rows; sum of weighted squares %.2f,"
           " sigma0 %.3f (a priori %.1f uGal)\n\n",
           (int)readingCount, (int)unknownCount, (int)constraintCount, sumWvv, sigma0,
           kSigma * 1000.0);

    printf("station   gravity (mGal)   sd (uGal)   truth - adjusted (uGal)\n");
    for (s = 0; s < STATIONS; ++s) {
        const int32_t g = gravityIndexOf[s];
        if (g == 0) {
            printf("%-7s %14.4f     known\n", stationName[s], trueGravity[s]);
        } else {
            printf("%-7s %14.4f %9.1f %14.1f%s\n", stationName[s], unknowns[g - 1],
                   stdDevs[g - 1] * 1000.0, tidy((trueGravity[s] - unknowns[g - 1]) * 1000.0),
                   stationKnown[s] ? "   (known, held)" : "");
        }
    }
    printf("\nmeter   scale correction        sd      truth\n");
    for (k = 0; k < METERS; ++k) {
        const int at = nGravity + nOffset + k;
        printf("%-5c %+14.3e %11.1e %+10.3e\n", meterName[k], unknowns[at], stdDevs[at],
               trueScale[k]);
    }
    printf("\nmeter day   offset (mGal)  sd (uGal)   drift d1 (mGal/day)    sd  "
           "   d2 (mGal/day^2)     sd\n");
    for (k = 0; k < METERS; ++k) {
        for (d = 0; d < DAYS; ++d) {
            const int group = k * DAYS + d;
            const int o = nGravity + group, dr = nGravity + nOffset + nScale + group * DRIFT_DEGREE;
            printf("%-5c %3d %15.4f %9.1f %17.4f %9.4f %15.4f %9.4f\n", meterName[k], d + 1,
                   unknowns[o], stdDevs[o] * 1000.0, unknowns[dr], stdDevs[dr], unknowns[dr + 1],
                   stdDevs[dr + 1]);
        }
    }

    printf("\n  no meter day station  time  reading (mGal) residual redundancy normalised"
           " est. error  effect on g\n"
           "                                                (uGal)              residual"
           "     (uGal)       (uGal)\n");
    {
        double redundancySum = 0.0;
        double residual[READINGS], redundancy[READINGS], normalized[READINGS],
            estimated[READINGS], effect[READINGS];
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            double driftSum = 0.0;
            TAVANA(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                   &r->driftDegree, &r->fixedGravity, &r->time, &r->reading, &r->weight,
                   driftPowers, unknowns, normalMatrix, &driftSum, &residual[i], &redundancy[i],
                   &normalized[i], &estimated[i], &effect[i], &code);
            if (code != RELGRAV_OK) return fail("TAVANA", code);
            redundancySum += redundancy[i];
            if (normalized[i] > largestResidual) {
                largestResidual = normalized[i];
                largest = i;
            }
        }
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            int hours, minutes;
            char effectText[16] = "           -"; /* a known station does not move */
            if (r->gravityIndex > 0) snprintf(effectText, sizeof effectText, "%12.1f", tidy(effect[i] * 1000.0));
            clockTime(r->time, &hours, &minutes);
            printf("%4d %3c %4d   %-6s %02d:%02d %13.4f %8.1f %9.3f %10.2f %10.1f %s%s\n", i + 1,
                   meterName[r->meter], r->day + 1, stationName[r->station], hours, minutes,
                   r->reading, tidy(residual[i] * 1000.0), redundancy[i], normalized[i],
                   tidy(estimated[i] * 1000.0), effectText,
                   i == largest ? "  <== largest normalised residual" : "");
        }
        printf("\nsum of redundancy numbers %.6f (readings - unknowns + datum rows = %d)\n",
               redundancySum, (int)(readingCount - unknownCount + constraintCount));
        printf("largest normalised residual: reading %d (meter %c, day %d, %s) %.2f,"
               " estimated error %+.1f uGal\n",
               largest + 1, meterName[readings[largest].meter], readings[largest].day + 1,
               stationName[readings[largest].station], largestResidual,
               estimated[largest] * 1000.0);
        printf("planted gross error: reading %d, %+.1f uGal; flagged: %s\n", kPlanted,
               kGrossError * 1000.0, largest + 1 == kPlanted ? "yes" : "no");
    }

    free(driftPowers);
    free(pivotUsed);
    free(unknowns);
    free(rhs);
    free(increments);
    free(stdDevs);
    free(work);
    free(coefficients);
    free(normalMatrix);
    return 0;
}
