/* Loads the shared library by path, finds the six routines by name and runs
 * a one-station adjustment through them.  Loading the library leaves the
 * host's floating-point control settings as they were. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "loaded_host.h"

int main(int argc, char **argv) {
    const char *names[6] = {"TAVINI", "TAVAVA", "TAVEDU", "TAVLOE", "TAVRES", "TAVANA"};
    void *routines[6];
    void *library;
    int i;
#if defined(__SSE2__)
    unsigned int control = _mm_getcsr() & 0xFFC0u;
#endif
    if (argc < 2) return 2;
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
#if defined(__SSE2__)
    if ((_mm_getcsr() & 0xFFC0u) != control) {
        fprintf(stderr, "loading the library changed the control register to %#x\n", _mm_getcsr());
        return 1;
    }
#endif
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
        /* POSIX guarantees that a symbol's address converts to a function pointer. */
        memcpy(&tavini, &routines[0], sizeof tavini);
        memcpy(&tavava, &routines[1], sizeof tavava);
        memcpy(&tavloe, &routines[3], sizeof tavloe);
        if (adjustOneStation(tavini, tavava, tavloe) != 0) return 1;
    }
    dlclose(library);
    printf("six routines found; adjusted g = 9.8105\n");
    return 0;
}
