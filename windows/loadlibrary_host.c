/* Loads relgrav.dll by path, as a host that links nothing does, and checks the
 * names it finds: on 32-bit Windows only the decorated stdcall names, on
 * 64-bit the plain names and the decorated aliases of the same routines.  The
 * entry point and the internal routines stay hidden.  Then it runs a
 * one-station adjustment through the decorated names. */
#include <windows.h>

#include <math.h>
#include <stdio.h>

#include "loaded_host.h"

static const char *const plain[6] = {"TAVINI", "TAVAVA", "TAVEDU", "TAVLOE", "TAVRES", "TAVANA"};
static const char *const decorated[6] = {"_TAVINI@44", "_TAVAVA@56", "_TAVEDU@44",
                                         "_TAVLOE@60", "_TAVRES@24", "_TAVANA@76"};
static const char *const hidden[] = {"DllMain", "DllMain@12", "_DllMain@12", "L2INIT",
                                     "TAVFGK", "TAVINI@44", "DllEntryPoint"};

int main(int argc, char **argv) {
    FARPROC routines[6];
    HMODULE library;
    int i;
    if (argc < 2) return 2;
    library = LoadLibraryA(argv[1]);
    if (!library) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    for (i = 0; i < 6; ++i) {
        FARPROC p = GetProcAddress(library, plain[i]);
        routines[i] = GetProcAddress(library, decorated[i]);
        if (!routines[i]) {
            fprintf(stderr, "missing %s\n", decorated[i]);
            return 1;
        }
#if defined(_WIN64)
        if (p != routines[i]) {
            fprintf(stderr, "%s is not an alias of %s\n", decorated[i], plain[i]);
            return 1;
        }
#else
        if (p) {
            fprintf(stderr, "undecorated %s exported\n", plain[i]);
            return 1;
        }
#endif
    }
    for (i = 0; i < (int)(sizeof hidden / sizeof hidden[0]); ++i) {
        if (GetProcAddress(library, hidden[i])) {
            fprintf(stderr, "%s exported\n", hidden[i]);
            return 1;
        }
    }
    if (adjustOneStation((tavini_fn)(void (*)(void))routines[0],
                         (tavava_fn)(void (*)(void))routines[1],
                         (tavloe_fn)(void (*)(void))routines[3]) != 0)
        return 1;
    FreeLibrary(library);
    printf("routines found by name; adjusted g = 9.8105\n");
    return 0;
}
