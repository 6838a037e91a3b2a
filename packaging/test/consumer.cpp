// A C++17 host built against an installed relgrav: the routines are noexcept
// C functions; an unknown that no reading names is refused by the kernel.
#include <relgrav/relgrav.h>

#include <cstdio>
#include <vector>

static_assert(RELGRAV_VERSION_AT_LEAST(1, 0, 0), "relgrav 1.0 or later");
static_assert(noexcept(TAVINI(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr)),
              "the routines throw nothing");

int main() {
    const int32_t mode = 0, nGravity = 2, zero = 0, one = 1, two = 2;
    const int32_t length = 6;  // room for two unknowns, no datum row
    std::vector<int32_t> powers(2);
    std::vector<double> unknowns(2), rhs(2), matrix(length);
    int32_t code = -1;
    TAVINI(&mode, &nGravity, &zero, &zero, &zero, &length, powers.data(), unknowns.data(),
           rhs.data(), matrix.data(), &code);
    if (code != RELGRAV_OK) return 1;
    const double fixed = 0.0, time = 0.0, reading = 9.81, weight = 1.0;
    TAVAVA(&one, &zero, &zero, &zero, &zero, &fixed, &time, &reading, &weight, powers.data(),
           unknowns.data(), rhs.data(), matrix.data(), &code);
    if (code != RELGRAV_OK) return 1;
    // Station 2 without a reading: the datum row names an unused unknown.
    const int32_t list[2] = {1, two};
    double coefficients[2];
    const int32_t listLength = 2;
    TAVRES(&listLength, unknowns.data(), list, coefficients, matrix.data(), &code);
    std::printf("relgrav ABI %d: datum over an unread station gives code %d\n",
                RELGRAV_ABI_VERSION, static_cast<int>(code));
    return code == RELGRAV_E_ROW_REFUSED ? 0 : 1;
}
