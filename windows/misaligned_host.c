/* 32-bit Windows callers guarantee only 4-byte stack alignment.  This host
 * calls each routine through relgrav.dll's import library with the stack at
 * 4, 8 and 12 bytes past a 16-byte boundary and once aligned, checks that
 * every routine removed exactly its own arguments (stdcall), and that the
 * results do not depend on the alignment. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "relgrav/relgrav.h"

#if !defined(_WIN32) || defined(_WIN64)
#error "for 32-bit Windows"
#endif

/* int stack_call(routine_fn routine, void *const *args, int count, int skew):
 * pushes the count pointer arguments so that the stack pointer at the call
 * is skew bytes past a 16-byte boundary, calls, and returns 1 when the
 * callee popped exactly 4 * count bytes, 0 otherwise. */
typedef void (*routine_fn)(void);
int stack_call(routine_fn routine, void *const *args, int count, int skew);
__asm__(
    "  .text\n"
    "  .globl _stack_call\n"
    "_stack_call:\n"
    "  push %ebp\n"
    "  mov %esp, %ebp\n"
    "  push %esi\n"
    "  push %edi\n"
    "  push %ebx\n"
    "  mov 12(%ebp), %esi\n" /* args */
    "  mov 16(%ebp), %ecx\n" /* count */
    "  lea (,%ecx,4), %eax\n"
    "  mov %esp, %edi\n"
    "  sub $64, %edi\n"
    "  sub %eax, %edi\n"
    "  and $-16, %edi\n"
    "  add 20(%ebp), %edi\n" /* stack pointer at the call */
    "  lea (%edi,%eax), %ebx\n" /* and after the callee's return */
    "  mov %ebx, %esp\n"
    "1:\n"
    "  test %ecx, %ecx\n"
    "  jz 2f\n"
    "  dec %ecx\n"
    "  push (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  xor %eax, %eax\n"
    "  cmp %ebx, %esp\n"
    "  sete %al\n"
    "  lea -12(%ebp), %esp\n"
    "  pop %ebx\n"
    "  pop %edi\n"
    "  pop %esi\n"
    "  pop %ebp\n"
    "  ret\n");

#define N 3
#define PACKED ((N + 2) * (N + 3) / 2)

static int failures = 0;

static void call(const char *name, routine_fn routine, void *const *args, int count, int skew) {
    if (!stack_call(routine, args, count, skew)) {
        printf("%s with the stack %d bytes off: arguments not removed as stdcall\n", name, skew);
        ++failures;
    }
}

/* One adjustment: two unknown stations, one fixed, one offset, all six routines. */
static void run(int skew, double out[64], int *count) {
    static int32_t mode, nGravity, nOffset, zero, length, powers[N], pivots[N + 2], code, fail;
    static int32_t counts[3], list[2], listLength;
    static int32_t g[5], o[5];
    static double unknowns[N], rhs[N], matrix[PACKED], increments[N], sd[N], work[N + 2];
    static double sumWvv, sigma0, fixed[5], time, reading[5], weight, coefficients[2];
    static double vector[N], result, analysis[6];
    int r, k = 0;
    mode = 0; nGravity = 2; nOffset = 1; zero = 0; length = PACKED;
    time = 0.0; weight = 1.0; listLength = 2; list[0] = 1; list[1] = 2;
    for (r = 0; r < 5; ++r) {
        g[r] = r % 3; /* 0: fixed station */
        o[r] = 1;
        fixed[r] = g[r] ? 0.0 : 9.8;
        reading[r] = 9.3 + 0.001 * g[r] + 1e-6 * r;
    }
    {
        void *a[11] = {&mode, &nGravity, &nOffset, &zero, &zero, &length, powers, unknowns, rhs,
                       matrix, &code};
        call("TAVINI", (routine_fn)TAVINI, a, 11, skew);
        out[k++] = code;
    }
    for (r = 0; r < 5; ++r) {
        void *a[14] = {&g[r], &o[r], &zero, &zero, &zero, &fixed[r], &time, &reading[r],
                       &weight, powers, unknowns, rhs, matrix, &code};
        call("TAVAVA", (routine_fn)TAVAVA, a, 14, skew);
        out[k++] = code;
    }
    {
        /* A datum over the two stations on top of the fixed one. */
        void *a[6] = {&listLength, unknowns, list, coefficients, matrix, &code};
        call("TAVRES", (routine_fn)TAVRES, a, 6, skew);
        out[k++] = code;
    }
    {
        void *a[15] = {&counts[0], &counts[1], &counts[2], matrix, increments, sd, unknowns,
                       rhs, work, pivots, powers, &sumWvv, &sigma0, &code, &fail};
        call("TAVLOE", (routine_fn)TAVLOE, a, 15, skew);
        out[k++] = code;
        out[k++] = unknowns[0]; out[k++] = unknowns[1]; out[k++] = unknowns[2];
        out[k++] = sd[0]; out[k++] = sd[1]; out[k++] = sd[2];
        out[k++] = sumWvv; out[k++] = sigma0;
    }
    for (r = 0; r < 5; ++r) {
        void *a[19] = {&g[r], &o[r], &zero, &zero, &zero, &fixed[r], &time, &reading[r],
                       &weight, powers, unknowns, matrix, &analysis[0], &analysis[1],
                       &analysis[2], &analysis[3], &analysis[4], &analysis[5], &code};
        int j;
        call("TAVANA", (routine_fn)TAVANA, a, 19, skew);
        out[k++] = code;
        for (j = 0; j < 6; ++j) out[k++] = analysis[j];
    }
    {
        void *a[11] = {&g[1], &o[1], &zero, &zero, &zero, &fixed[1], &time, unknowns, vector,
                       &result, &code};
        vector[0] = 1.0; vector[1] = 2.0; vector[2] = 4.0;
        call("TAVEDU", (routine_fn)TAVEDU, a, 11, skew);
        out[k++] = code;
        out[k++] = result;
    }
    *count = k;
}

int main(void) {
    double aligned[64], skewed[64];
    int count = 0, skewedCount = 0, skew;
    run(0, aligned, &count);
    if (aligned[0] != 0.0 || aligned[7] != 0.0) {
        printf("adjustment failed: TAVINI %g, TAVLOE %g\n", aligned[0], aligned[7]);
        return 1;
    }
    for (skew = 4; skew < 16; skew += 4) {
        run(skew, skewed, &skewedCount);
        if (skewedCount != count || memcmp(aligned, skewed, sizeof(double) * count) != 0) {
            printf("results differ with the stack %d bytes off\n", skew);
            ++failures;
        }
    }
    if (failures) return 1;
    printf("%d results identical with the stack aligned and 4, 8, 12 bytes off\n", count);
    return 0;
}
