/*
 * adjust_network: a host program that adjusts a small relative gravity
 * network with relgrav, the way a survey office would.
 *
 * The network: 12 stations along a profile, S01 and S12 with known
 * (absolute) gravity values.  Two spring gravimeters, A and B, each with its
 * own scale correction, observe the profile on two survey days, S01..S07 on
 * day 1 and S12..S06 on day 2, in loops that start and end on the known
 * station and revisit the stations in mixed order.  Every meter-day has its
 * own reading offset and a drift polynomial of degree 2.  The readings are
 * simulated from a known truth with 5 uGal noise from a deterministic
 * generator, and one reading carries a gross error of +120 uGal.  After the
 * analysis the reading with the largest normalised residual is refused and
 * the network adjusted again.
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
/* Station visited at each leg of a day's loop.  A plain out-and-back loop
 * would put the far stations at mid-day, where a quadratic drift can mimic a
 * scale error; the mixed order keeps the scale corrections determined. */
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

/* The host's arrays for one network, sized by the library's rule. */
typedef struct {
    int32_t nGravity, nOffset, nScale, nDrift, n, packedLength;
    int32_t datumLength, datumList[STATIONS];
    int32_t *driftPowers, *pivotUsed;
    double *start, *unknowns, *rhs, *normalMatrix, *increments, *stdDevs, *work, *coefficients;
    int32_t unknownCount, constraintCount, readingCount;
    double sumWvv, sigma0;
    int iterations;
} Network;

static int allocate(Network *a) {
    const size_t n = (size_t)a->n;
    a->driftPowers = calloc(n, sizeof *a->driftPowers);
    a->pivotUsed = calloc(n + 2, sizeof *a->pivotUsed);
    a->start = calloc(n, sizeof *a->start);
    a->unknowns = calloc(n, sizeof *a->unknowns);
    a->rhs = calloc(n, sizeof *a->rhs);
    a->increments = calloc(n, sizeof *a->increments);
    a->stdDevs = calloc(n, sizeof *a->stdDevs);
    a->work = calloc(n + 2, sizeof *a->work);
    a->coefficients = calloc(STATIONS, sizeof *a->coefficients);
    a->normalMatrix = calloc((size_t)a->packedLength, sizeof *a->normalMatrix);
    return a->driftPowers && a->pivotUsed && a->start && a->unknowns && a->rhs &&
           a->increments && a->stdDevs && a->work && a->coefficients && a->normalMatrix;
}

static void release(Network *a) {
    free(a->driftPowers);
    free(a->pivotUsed);
    free(a->start);
    free(a->unknowns);
    free(a->rhs);
    free(a->increments);
    free(a->stdDevs);
    free(a->work);
    free(a->coefficients);
    free(a->normalMatrix);
}

/* Iterates TAVINI (mode 1 from the approximate values, then mode 2), TAVAVA
 * for every reading, TAVRES when known stations are held by datum rows, and
 * TAVLOE, until the increments no longer move any modelled reading (TAVEDU).
 * A reading with weight 0 is refused by TAVAVA (code 9) and so left out.
 * Returns 0, or 1 after printing why. */
static int adjust(Network *a, const Reading *readings, int verbose) {
    int32_t code = 0, failStep = 0;
    int i, converged = 0;
    memcpy(a->unknowns, a->start, (size_t)a->n * sizeof *a->unknowns);
    if (verbose) printf("iteration   largest change of a modelled reading (uGal)\n");
    for (a->iterations = 1; a->iterations <= MAX_ITERATIONS && !converged; ++a->iterations) {
        const int32_t mode = a->iterations == 1 ? 1 : 2;
        double change = 0.0;
        TAVINI(&mode, &a->nGravity, &a->nOffset, &a->nScale, &a->nDrift, &a->packedLength,
               a->driftPowers, a->unknowns, a->rhs, a->normalMatrix, &code);
        if (code != RELGRAV_OK) return fail("TAVINI", code);
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            TAVAVA(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                   &r->driftDegree, &r->fixedGravity, &r->time, &r->reading, &r->weight,
                   a->driftPowers, a->unknowns, a->rhs, a->normalMatrix, &code);
            if (code != RELGRAV_OK && !(code == RELGRAV_E_READING_REJECTED && r->weight == 0.0))
                return fail("TAVAVA", code);
        }
        if (a->datumLength > 0) {
            TAVRES(&a->datumLength, a->unknowns, a->datumList, a->coefficients, a->normalMatrix,
                   &code);
            if (code != RELGRAV_OK) return fail("TAVRES", code);
        }
        TAVLOE(&a->unknownCount, &a->constraintCount, &a->readingCount, a->normalMatrix,
               a->increments, a->stdDevs, a->unknowns, a->rhs, a->work, a->pivotUsed,
               a->driftPowers, &a->sumWvv, &a->sigma0, &code, &failStep);
        if (code != RELGRAV_OK) return fail("TAVLOE", code);
        for (i = 0; i < READINGS; ++i) {
            const Reading *r = &readings[i];
            double result = 0.0;
            TAVEDU(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                   &r->driftDegree, &r->fixedGravity, &r->time, a->unknowns, a->increments,
                   &result, &code);
            if (code != RELGRAV_OK) return fail("TAVEDU", code);
            if (fabs(result) > change) change = fabs(result);
        }
        if (verbose) printf("%9d   %12.4f\n", a->iterations, change * 1000.0);
        converged = change < kConverged;
    }
    if (!converged) {
        fprintf(stderr, "adjust_network: no convergence in %d iterations\n", MAX_ITERATIONS);
        return 1;
    }
    --a->iterations;
    return 0;
}

static void printSummary(const Network *a) {
    printf("%d readings, %d unknowns, %d datum rows; sum of weighted squares %.2f,"
           " sigma0 %.3f (a priori %.1f uGal)\n",
           (int)a->readingCount, (int)a->unknownCount, (int)a->constraintCount, a->sumWvv,
           a->sigma0, kSigma * 1000.0);
}

static void printStations(const Network *a, const int32_t *gravityIndexOf) {
    int s;
    printf("station   gravity (mGal)   sd (uGal)   truth - adjusted (uGal)\n");
    for (s = 0; s < STATIONS; ++s) {
        const int32_t g = gravityIndexOf[s];
        if (g == 0) {
            printf("%-7s %14.4f     known\n", stationName[s], trueGravity[s]);
        } else {
            printf("%-7s %14.4f %9.1f %14.1f%s\n", stationName[s], a->unknowns[g - 1],
                   a->stdDevs[g - 1] * 1000.0,
                   tidy((trueGravity[s] - a->unknowns[g - 1]) * 1000.0),
                   stationKnown[s] ? "   (known, held)" : "");
        }
    }
}

static void printMeters(const Network *a) {
    int k;
    printf("meter   scale correction        sd      truth\n");
    for (k = 0; k < METERS; ++k) {
        const int at = a->nGravity + a->nOffset + k;
        printf("%-5c %+14.3e %11.1e %+10.3e\n", meterName[k], a->unknowns[at], a->stdDevs[at],
               trueScale[k]);
    }
}

int main(int argc, char **argv) {
    int useDatum = argc > 1 && strcmp(argv[1], "--datum") == 0;
    int32_t gravityIndexOf[STATIONS];
    Reading readings[READINGS];
    Network a;
    int32_t code = 0;
    int s, k, d, leg, i, largest = -1, result = 1;
    double largestResidual = -1.0, redundancySum = 0.0;
    double residual[READINGS], redundancy[READINGS], normalized[READINGS], estimated[READINGS],
        effect[READINGS];

    if (argc > 1 && !useDatum) {
        fprintf(stderr, "usage: adjust_network [--datum]\n");
        return 2;
    }
    memset(&a, 0, sizeof a);
    a.nOffset = METERS * DAYS;
    a.nScale = METERS;
    a.nDrift = METERS * DAYS * DRIFT_DEGREE;

    /* Gravity unknowns: the unknown stations, and with --datum the known ones too. */
    for (s = 0; s < STATIONS; ++s) {
        gravityIndexOf[s] = (stationKnown[s] && !useDatum) ? 0 : ++a.nGravity;
        if (stationKnown[s] && useDatum) a.datumList[a.datumLength++] = gravityIndexOf[s];
    }
    a.n = a.nGravity + a.nOffset + a.nScale + a.nDrift;
    /* Sizing rule: every unknown named plus two datum rows. */
    a.packedLength = (a.n + 2) * (a.n + 3) / 2;
    if (!allocate(&a)) {
        fprintf(stderr, "adjust_network: out of memory\n");
        release(&a);
        return 1;
    }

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

    /* Approximate values from the readings: carry gravity from the known
     * stations to each meter-day's offset and from there to the other
     * stations, ignoring scale and drift. */
    {
        int knownGravity[STATIONS], knownOffset[METERS * DAYS], changed = 1;
        for (s = 0; s < STATIONS; ++s) {
            knownGravity[s] = stationKnown[s];
            if (stationKnown[s] && gravityIndexOf[s] > 0)
                a.start[gravityIndexOf[s] - 1] = trueGravity[s];
        }
        for (i = 0; i < METERS * DAYS; ++i) knownOffset[i] = 0;
        while (changed) {
            changed = 0;
            for (i = 0; i < READINGS; ++i) {
                const Reading *r = &readings[i];
                const int g = r->gravityIndex, o = r->offsetIndex;
                double *offset = &a.start[a.nGravity + o - 1];
                if (knownGravity[r->station] && !knownOffset[o - 1]) {
                    *offset = (g > 0 ? a.start[g - 1] : r->fixedGravity) - r->reading;
                    knownOffset[o - 1] = changed = 1;
                } else if (!knownGravity[r->station] && knownOffset[o - 1]) {
                    a.start[g - 1] = r->reading + *offset;
                    knownGravity[r->station] = changed = 1;
                }
            }
        }
        for (s = 0; s < STATIONS; ++s) {
            if (!knownGravity[s]) {
                fprintf(stderr, "adjust_network: %s is not tied to a known station\n",
                        stationName[s]);
                goto done;
            }
        }
    }

    printf("relgrav worked example: %d stations (S01, S12 known), %d gravimeters, %d survey days\n",
           STATIONS, METERS, DAYS);
    printf("units: gravity, offsets and readings in mGal; time in days since 08:00;\n"
           "       drift in mGal/day^j; residuals and standard deviations in uGal\n");
    printf("known stations held %s\n", useDatum ? "by datum constraints (TAVRES)"
                                               : "as fixed gravity values");
    printf("unknowns: %d gravity, %d offsets, %d scale corrections, %d drift coefficients = %d;"
           " %d readings; packed matrix %d doubles\n\n",
           (int)a.nGravity, (int)a.nOffset, (int)a.nScale, (int)a.nDrift, (int)a.n, READINGS,
           (int)a.packedLength);

    if (adjust(&a, readings, 1)) goto done;
    printf("\n");
    printSummary(&a);
    printf("\n");
    printStations(&a, gravityIndexOf);
    printf("\n");
    printMeters(&a);
    printf("\nmeter day   offset (mGal)  sd (uGal)   drift d1 (mGal/day)    sd  "
           "   d2 (mGal/day^2)     sd\n");
    for (k = 0; k < METERS; ++k) {
        for (d = 0; d < DAYS; ++d) {
            const int group = k * DAYS + d;
            const int o = a.nGravity + group;
            const int dr = a.nGravity + a.nOffset + a.nScale + group * DRIFT_DEGREE;
            printf("%-5c %3d %15.4f %9.1f %17.4f %9.4f %15.4f %9.4f\n", meterName[k], d + 1,
                   a.unknowns[o], a.stdDevs[o] * 1000.0, a.unknowns[dr], a.stdDevs[dr],
                   a.unknowns[dr + 1], a.stdDevs[dr + 1]);
        }
    }

    /* Reading analysis after the last iteration. */
    for (i = 0; i < READINGS; ++i) {
        const Reading *r = &readings[i];
        double driftSum = 0.0;
        TAVANA(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
               &r->driftDegree, &r->fixedGravity, &r->time, &r->reading, &r->weight,
               a.driftPowers, a.unknowns, a.normalMatrix, &driftSum, &residual[i], &redundancy[i],
               &normalized[i], &estimated[i], &effect[i], &code);
        if (code != RELGRAV_OK) {
            fail("TAVANA", code);
            goto done;
        }
        redundancySum += redundancy[i];
        if (normalized[i] > largestResidual) {
            largestResidual = normalized[i];
            largest = i;
        }
    }
    printf("\n  no meter day station  time  reading (mGal) residual redundancy normalised"
           " est. error  effect on g\n"
           "                                                (uGal)              residual"
           "     (uGal)       (uGal)\n");
    for (i = 0; i < READINGS; ++i) {
        const Reading *r = &readings[i];
        int hours, minutes;
        char effectText[16] = "           -"; /* a known station does not move */
        if (r->gravityIndex > 0)
            snprintf(effectText, sizeof effectText, "%12.1f", tidy(effect[i] * 1000.0));
        clockTime(r->time, &hours, &minutes);
        printf("%4d %3c %4d   %-6s %02d:%02d %13.4f %8.1f %9.3f %10.2f %10.1f %s%s\n", i + 1,
               meterName[r->meter], r->day + 1, stationName[r->station], hours, minutes,
               r->reading, tidy(residual[i] * 1000.0), redundancy[i], normalized[i],
               tidy(estimated[i] * 1000.0), effectText,
               i == largest ? "  <== largest normalised residual" : "");
    }
    printf("\nsum of redundancy numbers %.6f (readings - unknowns + datum rows = %d)\n",
           redundancySum, (int)(a.readingCount - a.unknownCount + a.constraintCount));
    printf("largest normalised residual: reading %d (meter %c, day %d, %s) %.2f,"
           " estimated error %+.1f uGal\n",
           largest + 1, meterName[readings[largest].meter], readings[largest].day + 1,
           stationName[readings[largest].station], largestResidual, estimated[largest] * 1000.0);
    printf("planted gross error: reading %d, %+.1f uGal; flagged: %s\n", kPlanted,
           kGrossError * 1000.0, largest + 1 == kPlanted ? "yes" : "no");

    /* Reject the flagged reading (weight 0: TAVAVA refuses it and goes on)
     * and adjust again. */
    {
        Reading *flagged = &readings[largest];
        const double weight = flagged->weight;
        double driftSum = 0.0, rejectedResidual = 0.0, r1 = 0.0, w1 = 0.0, e1 = 0.0, g1 = 0.0;
        flagged->weight = 0.0;
        printf("\nadjusted again without reading %d:\n", largest + 1);
        if (adjust(&a, readings, 0)) goto done;
        printSummary(&a);
        printStations(&a, gravityIndexOf);
        printMeters(&a);
        /* The rejected reading against the new solution, at its own weight. */
        flagged->weight = weight;
        TAVANA(&flagged->gravityIndex, &flagged->offsetIndex, &flagged->scaleIndex,
               &flagged->driftIndex, &flagged->driftDegree, &flagged->fixedGravity,
               &flagged->time, &flagged->reading, &flagged->weight, a.driftPowers, a.unknowns,
               a.normalMatrix, &driftSum, &rejectedResidual, &r1, &w1, &e1, &g1, &code);
        if (code != RELGRAV_OK) {
            fail("TAVANA", code);
            goto done;
        }
        printf("reading %d against this solution: misclosure %+.1f uGal\n", largest + 1,
               rejectedResidual * 1000.0);
    }
    result = 0;

done:
    release(&a);
    return result;
}
