// Test support: a fresh library state, and synthetic gravity networks driven
// through the six routines exactly as a host drives them.
#ifndef RELGRAV_TESTS_SUPPORT_H
#define RELGRAV_TESTS_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "adjust/adjust.h"
#include "lsq/lsq.h"
#include "relgrav/relgrav.h"

namespace relgrav_test {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both records as they are when the library is loaded.
inline void freshLibrary() {
    relgrav::adjustment = relgrav::AdjustmentRecord{};
    relgrav::kernel = relgrav::KernelRecord{};
}

// The adjustment record as TAVINI leaves it, then in `state`; set field by
// field, so that the record's layout does not matter here.
inline void setAdjustment(int32_t state, int32_t nGravity, int32_t nOffset, int32_t nScale,
                          int32_t nDrift) {
    relgrav::adjustment = relgrav::AdjustmentRecord{};
    relgrav::adjustment.timeScale = relgrav::kTimeScale;
    relgrav::adjustment.state = state;
    relgrav::adjustment.nGravity = nGravity;
    relgrav::adjustment.nOffset = nOffset;
    relgrav::adjustment.nScale = nScale;
    relgrav::adjustment.nDrift = nDrift;
}

struct Reading {
    int32_t gravityIndex = 0, offsetIndex = 0, scaleIndex = 0, driftIndex = 0, driftDegree = 0;
    double fixedGravity = 0.0, time = 0.0, reading = 0.0, weight = 1.0;
};

// A reading that names every group: gravity value 1, offset 1, scale
// correction 1 and a quadratic drift from coefficient 1.
inline Reading fullReading() {
    Reading r;
    r.gravityIndex = 1;
    r.offsetIndex = 1;
    r.scaleIndex = 1;
    r.driftIndex = 1;
    r.driftDegree = 2;
    r.fixedGravity = 9.7;
    r.time = 0.5;
    r.reading = 9.5;
    r.weight = 1.0;
    return r;
}

struct Network {
    int32_t nGravity = 0, nOffset = 0, nScale = 0, nDrift = 0;
    std::vector<Reading> readings;
    std::vector<double> truth;  // true unknowns, host units
    int32_t n() const { return nGravity + nOffset + nScale + nDrift; }
};

// Value of the model (g - o)/(1 + m) - sum d_j t^j at the given unknowns.
inline double modelledReading(const Network& net, const Reading& r, const std::vector<double>& x) {
    double g = r.gravityIndex ? x[r.gravityIndex - 1] : r.fixedGravity;
    double o = r.offsetIndex ? x[net.nGravity + r.offsetIndex - 1] : 0.0;
    double m = r.scaleIndex ? x[net.nGravity + net.nOffset + r.scaleIndex - 1] : 0.0;
    double drift = 0.0;
    if (r.driftIndex) {
        int b = net.nGravity + net.nOffset + net.nScale + r.driftIndex - 1;
        for (int j = 1; j <= r.driftDegree; ++j) drift += x[b + j - 1] * std::pow(r.time, j);
    }
    return (g - o) / (1.0 + m) - drift;
}

struct NetworkOptions {
    int stations = 6;
    int meters = 1;          // one offset and one drift polynomial per meter
    int driftDegree = 1;     // 1..3
    bool scale = false;      // one scale correction per meter
    int fixedStations = 1;   // stations whose gravity is given instead of unknown
    int loops = 3;           // passes over the stations per meter
    double noise = 0.0;      // standard deviation of the reading noise
    double weight = 1.0;
    unsigned seed = 1;
};

// A network of stations visited in loops by each meter, with a reading offset
// and drift polynomial per meter (time in hours) and, optionally, a scale
// correction per meter.  The first fixedStations stations have known gravity.
inline Network makeNetwork(const NetworkOptions& o) {
    Network net;
    std::mt19937 rng(o.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> spread(-0.02, 0.02);
    const int unknownStations = o.stations - o.fixedStations;
    net.nGravity = unknownStations;
    net.nOffset = o.meters;
    net.nScale = o.scale ? o.meters : 0;
    net.nDrift = o.meters * o.driftDegree;
    std::vector<double> stationGravity(o.stations);
    for (int s = 0; s < o.stations; ++s) stationGravity[s] = 9.81 + spread(rng);
    net.truth.assign(net.n(), 0.0);
    for (int s = 0; s < unknownStations; ++s) net.truth[s] = stationGravity[o.fixedStations + s];
    for (int k = 0; k < o.meters; ++k) {
        net.truth[net.nGravity + k] = 0.5 + 0.1 * k;  // offset
        if (o.scale) net.truth[net.nGravity + net.nOffset + k] = 1e-4 * (k + 1);
        for (int j = 1; j <= o.driftDegree; ++j)
            net.truth[net.nGravity + net.nOffset + net.nScale + k * o.driftDegree + j - 1] =
                (j == 1 ? 2e-5 : j == 2 ? -3e-6 : 4e-7) * (k + 1);
    }
    for (int k = 0; k < o.meters; ++k) {
        double time = 0.0;
        for (int loop = 0; loop < o.loops; ++loop) {
            for (int i = 0; i < o.stations; ++i) {
                int s = (loop % 2 == 0) ? i : o.stations - 1 - i;
                Reading r;
                if (s < o.fixedStations) r.fixedGravity = stationGravity[s];
                else r.gravityIndex = s - o.fixedStations + 1;
                r.offsetIndex = k + 1;
                r.scaleIndex = o.scale ? k + 1 : 0;
                r.driftIndex = k * o.driftDegree + 1;
                r.driftDegree = o.driftDegree;
                r.time = time;
                r.weight = o.weight;
                r.reading = modelledReading(net, r, net.truth) + o.noise * noise(rng);
                net.readings.push_back(r);
                time += 0.37 + 0.05 * ((i * 7 + loop) % 3);
            }
        }
    }
    return net;
}

// Every gravity value of the network, as the list of a level datum row.
inline std::vector<int32_t> allGravity(const Network& net) {
    std::vector<int32_t> list;
    for (int32_t i = 1; i <= net.nGravity; ++i) list.push_back(i);
    return list;
}

// Distinct approximate gravity values near the truth, as a host has them from
// its field book; everything else 0.
inline std::vector<double> startNear(const Network& net) {
    std::vector<double> start(net.n(), 0.0);
    for (int32_t i = 0; i < net.nGravity; ++i) start[i] = 9.8 + 0.001 * i;
    return start;
}

struct Adjusted {
    int32_t code = -1;
    int32_t failStep = 0;
    int iterations = 0;
    int32_t unknownCount = 0, constraintCount = 0, readingCount = 0;
    std::vector<double> unknowns, increments, stdDevs, matrix;
    std::vector<int32_t> driftPowers;
    double sumWvv = 0.0, sigma0 = 0.0;
};

// Packed length for all n unknowns plus two datum rows.
inline int32_t packedLengthFor(int32_t n) {
    return static_cast<int32_t>((static_cast<int64_t>(n) + 2) * (n + 3) / 2);
}

// Iterates TAVINI / TAVAVA / (TAVRES) / TAVLOE until the largest increment is
// below tolerance.  With datum (non-empty), TAVRES is called every iteration.
// start: approximate values for mode 1, or empty for mode 0.
inline Adjusted adjust(const Network& net, const std::vector<int32_t>& datum,
                       const std::vector<double>& start, int maxIterations = 20,
                       double tolerance = 1e-12) {
    Adjusted a;
    const int32_t n = net.n();
    int32_t length = packedLengthFor(n);
    a.unknowns = start.empty() ? std::vector<double>(n, 0.0) : start;
    a.increments.assign(n, 0.0);
    a.stdDevs.assign(n, 0.0);
    a.matrix.assign(length, 0.0);
    a.driftPowers.assign(n, 0);
    std::vector<double> rhs(n), work(n + 2), coefficients(datum.size());
    std::vector<int32_t> pivots(n + 2);
    int32_t mode = start.empty() ? 0 : 1;
    for (int it = 0; it < maxIterations; ++it) {
        a.iterations = it + 1;
        TAVINI(&mode, &net.nGravity, &net.nOffset, &net.nScale, &net.nDrift, &length,
               a.driftPowers.data(), a.unknowns.data(), rhs.data(), a.matrix.data(), &a.code);
        if (a.code) return a;
        mode = 2;
        for (const Reading& r : net.readings) {
            TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
                   &r.fixedGravity, &r.time, &r.reading, &r.weight, a.driftPowers.data(),
                   a.unknowns.data(), rhs.data(), a.matrix.data(), &a.code);
            if (a.code) return a;
        }
        if (!datum.empty()) {
            int32_t m = static_cast<int32_t>(datum.size());
            TAVRES(&m, a.unknowns.data(), datum.data(), coefficients.data(), a.matrix.data(),
                   &a.code);
            if (a.code) return a;
        }
        TAVLOE(&a.unknownCount, &a.constraintCount, &a.readingCount, a.matrix.data(),
               a.increments.data(), a.stdDevs.data(), a.unknowns.data(), rhs.data(), work.data(),
               pivots.data(), a.driftPowers.data(), &a.sumWvv, &a.sigma0, &a.code, &a.failStep);
        if (a.code) return a;
        double largest = 0.0;
        for (int32_t i = 0; i < a.unknownCount; ++i)
            largest = std::fmax(largest, std::fabs(a.increments[i]));
        if (largest < tolerance) break;
    }
    return a;
}

// The host arrays of one adjustment, driven one call at a time.  Every output
// starts as kUnset (kUnsetCount for integers), so a test sees what a call
// left unwritten.
constexpr double kUnset = -123.0;
constexpr int32_t kUnsetCount = -99;

struct Host {
    int32_t nGravity, nOffset, nScale, nDrift, length;
    std::vector<double> unknowns, rhs, matrix, increments, stdDevs, work, coefficients, vector;
    std::vector<int32_t> driftPowers, pivots;
    int32_t unknownCount = kUnsetCount, constraintCount = kUnsetCount, readingCount = kUnsetCount;
    int32_t failStep = kUnsetCount;
    double sumWvv = kUnset, sigma0 = kUnset, result = kUnset;
    double driftSum = kUnset, misclosure = kUnset, redundancy = kUnset,
           normalizedResidual = kUnset, estimatedError = kUnset, gravityEffect = kUnset;

    // Room for every unknown and two datum rows.
    Host(int32_t g, int32_t o, int32_t s, int32_t d) : Host(g, o, s, d, packedLengthFor(g + o + s + d)) {}
    // Any packedLength; the matrix array holds that many doubles (none if negative).
    Host(int32_t g, int32_t o, int32_t s, int32_t d, int32_t packedLength)
        : nGravity(g), nOffset(o), nScale(s), nDrift(d), length(packedLength) {
        const size_t n = static_cast<size_t>(g + o + s + d);
        unknowns.assign(n, 0.0);
        rhs.assign(n, 0.0);
        matrix.assign(packedLength > 0 ? static_cast<size_t>(packedLength) : 0, 0.0);
        increments.assign(n, kUnset);
        stdDevs.assign(n, kUnset);
        work.assign(n + 2, 0.0);
        pivots.assign(n + 2, 0);
        driftPowers.assign(n, 0);
        vector.assign(n, 1.0);
        coefficients.assign(n + 1, kUnset);
    }
    int32_t ini(int32_t mode) {
        int32_t code = -1;
        TAVINI(&mode, &nGravity, &nOffset, &nScale, &nDrift, &length, driftPowers.data(),
               unknowns.data(), rhs.data(), matrix.data(), &code);
        return code;
    }
    int32_t ava(const Reading& r) {
        int32_t code = -1;
        TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, driftPowers.data(),
               unknowns.data(), rhs.data(), matrix.data(), &code);
        return code;
    }
    // coefficients gets one element past the list, kept as kUnset, so a test
    // sees that nothing beyond the list is written.
    int32_t res(const std::vector<int32_t>& list) {
        int32_t code = -1;
        const int32_t m = static_cast<int32_t>(list.size());
        if (coefficients.size() < list.size() + 1) coefficients.resize(list.size() + 1, kUnset);
        const int32_t none = 0;
        TAVRES(&m, unknowns.data(), list.empty() ? &none : list.data(), coefficients.data(),
               matrix.data(), &code);
        return code;
    }
    int32_t loe() {
        int32_t code = -1;
        TAVLOE(&unknownCount, &constraintCount, &readingCount, matrix.data(), increments.data(),
               stdDevs.data(), unknowns.data(), rhs.data(), work.data(), pivots.data(),
               driftPowers.data(), &sumWvv, &sigma0, &code, &failStep);
        return code;
    }
    int32_t edu(const Reading& r) {
        int32_t code = -1;
        TAVEDU(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, unknowns.data(), vector.data(), &result, &code);
        return code;
    }
    int32_t ana(const Reading& r) {
        int32_t code = -1;
        TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, driftPowers.data(),
               unknowns.data(), matrix.data(), &driftSum, &misclosure, &redundancy,
               &normalizedResidual, &estimatedError, &gravityEffect, &code);
        return code;
    }
};

struct Analysis {
    int32_t code = -1;
    double driftSum = 0.0, misclosure = 0.0, redundancy = 0.0, normalizedResidual = 0.0;
    double estimatedError = 0.0, gravityEffect = 0.0;
};

// TAVANA for every reading of the network after a successful adjust().
inline std::vector<Analysis> analyse(const Network& net, Adjusted& a) {
    std::vector<Analysis> out;
    for (const Reading& r : net.readings) {
        Analysis z;
        TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, a.driftPowers.data(),
               a.unknowns.data(), a.matrix.data(), &z.driftSum, &z.misclosure, &z.redundancy,
               &z.normalizedResidual, &z.estimatedError, &z.gravityEffect, &z.code);
        out.push_back(z);
    }
    return out;
}

}  // namespace relgrav_test

#endif  // RELGRAV_TESTS_SUPPORT_H
