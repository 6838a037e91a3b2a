/* Loads the shared library by path, finds the six routines by name and runs
 * a one-station adjustment through them. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "relgrav/relgrav.h"

typedef void (*tavini_fn)(const int32_t *, const int32_t *, const int32_t *, const int32_t *,
                          const int32_t *, const int32_t *, int32_t *, double *, double *,
                          double *, int32_t *);
typedef void (*tavava_fn)(const int32_t *, const int32_t *, const int32_t *, const int32_t *,
                          const int32_t *, const double *, const double *, const double *,
                          const double *, int32_t *, const double *, double *, double *,
                          int32_t *);
typedef void (*tavloe_fn)(int32_t *, int32_t *, int32_t *, double *, double *, double *,
                          double *, const double *, double *, int32_t *, const int32_t *,
                          double *, double *, int32_t *, int32_t *);

int main(int argc, char **argv) {
    const char *names[6] = {"TAVINI", "TAVAVA", "TAVEDU", "TAVLOE", "TAVRES", "TAVANA"};
    void *routines[6];
    void *library;
    int i;
    if (argc < 2) return 2;
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (i = 0; i < 6; ++i) {
        routines[i] = dlsym(library, names[i]);
        if (!routines[i]) {
            fprintf(stderr, "missing %s\n", names[i]);
            return 1;
        }
    }
    if (dlsym(library, "L2INIT") || dlsym(library, "_ZN7relgrav6L2INITEPKiS1_PdS2_Pi")) {
        fprintf(stderr, "kernel routine visible\n");
        return 1;
    }
    {
        tavini_fn tavini;
        tavava_fn tavava;
        tavloe_fn tavloe;
        int32_t mode = 0, one = 1, zero = 0, length = 6, powers[1], code = -1, fail = 0;
        int32_t counts[3], pivots[3];
        double unknowns[1], rhs[1], matrix[6], increments[1], sd[1], work[3], sumWvv, sigma0;
        double fixed = 0.0, time = 0.0, reading, weight = 1.0;
        /* POSIX guarantees that a symbol's address converts to a function pointer. */
        memcpy(&tavini, &routines[0], sizeof tavini);
        memcpy(&tavava, &routines[1], sizeof tavava);
        memcpy(&tavloe, &routines[3], sizeof tavloe);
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
            fprintf(stderr, "code %d, g %.15g\n", code, unknowns[0]);
            return 1;
        }
    }
    dlclose(library);
    printf("six routines found; adjusted g = 9.8105\n");
    return 0;
}
