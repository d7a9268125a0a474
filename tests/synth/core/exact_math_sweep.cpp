// exact_math_sweep: checks the project's correctly rounded functions against
// the compiler's quad-precision library over every argument of the ranges the
// engine uses (see synth/core/exact_math.h). Runs for minutes on a few
// cores, so it is a program of its own rather than a test:
//
//   exact_math_sweep [THREADS [NAME]]
//
// NAME limits the run to the ranges whose name starts with it (exp2, pow ...).
// The reference for each argument is the extended-precision library value
// rounded to float; where that value lies within 2^-56 (relative) of the
// middle between two floats, far more than its own error of about 2^-63, the
// quad-precision value (113 bits) decides instead. Prints one line per range
// and exits non-zero if any result differs.

#include <quadmath.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "synth/core/exact_math.h"

namespace {

float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

uint32_t toBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// True when `value` (the extended result) lies too near a rounding boundary
// of float to be trusted.
bool nearBoundary(long double value) {
    const float f = static_cast<float>(value);
    if (!std::isfinite(f) || value == 0.0L) return false;
    const float other = std::nextafter(f, value > f ? INFINITY : -INFINITY);
    if (!std::isfinite(other)) return false;
    const long double middle = (static_cast<long double>(f) + static_cast<long double>(other)) / 2.0L;
    return std::fabs(value - middle) <= std::fabs(value) * 0x1p-56L;
}

struct Outcome {
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> decidedByQuad{0};
    std::atomic<uint64_t> wrong{0};
    std::atomic<int> reported{0};
};

using Ours = std::function<float(uint64_t)>;
using Extended = std::function<long double(uint64_t)>;
using Quad = std::function<__float128(uint64_t)>;
using Describe = std::function<std::string(uint64_t)>;

const char* gOnly = "";

bool sweep(const char* name, uint64_t count, int threads, const Ours& ours, const Extended& extended,
           const Quad& quad, const Describe& describe) {
    if (std::strncmp(name, gOnly, std::strlen(gOnly)) != 0) return true;
    Outcome outcome;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint64_t checked = 0, byQuad = 0;
            for (uint64_t i = static_cast<uint64_t>(t); i < count; i += static_cast<uint64_t>(threads)) {
                const long double approx = extended(i);
                float expected = static_cast<float>(approx);
                if (nearBoundary(approx)) {
                    expected = static_cast<float>(quad(i));
                    ++byQuad;
                }
                const float got = ours(i);
                ++checked;
                if (toBits(got) != toBits(expected) && !(std::isnan(got) && std::isnan(expected))) {
                    outcome.wrong.fetch_add(1);
                    if (outcome.reported.fetch_add(1) < 10) {
                        std::printf("  %s(%s): %a, correctly rounded %a\n", name, describe(i).c_str(), got, expected);
                    }
                }
            }
            outcome.checked.fetch_add(checked);
            outcome.decidedByQuad.fetch_add(byQuad);
        });
    }
    for (auto& thread : pool) thread.join();
    std::printf("%-44s %12" PRIu64 " arguments, %8" PRIu64 " decided in quad precision, %" PRIu64 " wrong\n", name,
                outcome.checked.load(), outcome.decidedByQuad.load(), outcome.wrong.load());
    std::fflush(stdout);
    return outcome.wrong.load() == 0;
}

// Every float from `low` to `high` (not included), both of one sign, |low| < |high|.
struct FloatRange {
    float low, high;
    uint64_t count() const {
        return toBits(high) - toBits(low);  // the bits grow with the magnitude on both sides
    }
    float at(uint64_t i) const {
        return fromBits(toBits(low) + static_cast<uint32_t>(i));
    }
};

std::string show(float x) {
    char text[48];
    std::snprintf(text, sizeof text, "%a", x);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    if (argc > 2) gOnly = argv[2];
    bool ok = true;

    const char* exp2Names[] = {"exp2 [0, 128)", "exp2 [-126, 0]", "exp2 [-150, -126) (subnormal results)"};
    const FloatRange exp2Ranges[] = {{0.0f, 128.0f}, {-0.0f, -126.0f}, {-126.0f, -150.0f}};
    for (int i = 0; i < 3; ++i) {
        const FloatRange r = exp2Ranges[i];
        ok &= sweep(exp2Names[i], r.count(), threads,
                    [&](uint64_t i) { return ml::exactExp2(r.at(i)); },
                    [&](uint64_t i) { return exp2l(r.at(i)); }, [&](uint64_t i) { return exp2q(r.at(i)); },
                    [&](uint64_t i) { return show(r.at(i)); });
    }
    {
        const FloatRange r{-0x1p-12f, -4.0f};
        ok &= sweep("exp [-4, -2^-12]", r.count(), threads, [&](uint64_t i) { return ml::exactExp(r.at(i)); },
                    [&](uint64_t i) { return expl(r.at(i)); }, [&](uint64_t i) { return expq(r.at(i)); },
                    [&](uint64_t i) { return show(r.at(i)); });
    }
    {
        const FloatRange r{0x1p-10f, 8.0f};
        ok &= sweep("cos [2^-10, 8)", r.count(), threads, [&](uint64_t i) { return ml::exactCos(r.at(i)); },
                    [&](uint64_t i) { return cosl(r.at(i)); }, [&](uint64_t i) { return cosq(r.at(i)); },
                    [&](uint64_t i) { return show(r.at(i)); });
    }
    {
        const FloatRange r{0x1p-4f, 0x1p7f};
        ok &= sweep("atan [2^-4, 2^7)", r.count(), threads, [&](uint64_t i) { return ml::exactAtan(r.at(i)); },
                    [&](uint64_t i) { return atanl(r.at(i)); }, [&](uint64_t i) { return atanq(r.at(i)); },
                    [&](uint64_t i) { return show(r.at(i)); });
    }
    {
        // The bass boost's angle 2π·150/rate, with 2π as the 32-bit float.
        const double twoPi = static_cast<double>(6.2831854820251465f);
        const auto angle = [&](uint64_t i) { return twoPi * 150.0 / static_cast<double>(i + 1); };
        const auto rate = [](uint64_t i) { return std::to_string(i + 1) + " Hz"; };
        ok &= sweep("sin 2π·150/rate, rates 1..400000", 400000, threads,
                    [&](uint64_t i) { return ml::exactSin(angle(i)); },
                    [&](uint64_t i) { return sinl(angle(i)); }, [&](uint64_t i) { return sinq(angle(i)); }, rate);
        ok &= sweep("cos 2π·150/rate, rates 1..400000", 400000, threads,
                    [&](uint64_t i) { return ml::exactCos(angle(i)); },
                    [&](uint64_t i) { return cosl(angle(i)); }, [&](uint64_t i) { return cosq(angle(i)); }, rate);
    }
    {
        // The reverb: six base gains to every exponent the decay time and
        // sample rate give.
        constexpr float kBaseGain[6] = {0.9663846f, 0.9581864f, 0.9537839f, 0.95093316f, 0.9942601f, 0.9980447f};
        const FloatRange r{0x1p-4f, 0x1p13f};
        const uint64_t n = r.count();
        const auto base = [&](uint64_t i) { return kBaseGain[i / n]; };
        const auto exponent = [&](uint64_t i) { return r.at(i % n); };
        ok &= sweep("pow reverb gains ^ [2^-4, 2^13)", 6 * n, threads,
                    [&](uint64_t i) { return ml::exactPow(base(i), exponent(i)); },
                    [&](uint64_t i) { return powl(base(i), exponent(i)); },
                    [&](uint64_t i) { return powq(base(i), exponent(i)); },
                    [&](uint64_t i) { return show(base(i)) + ", " + show(exponent(i)); });
    }
    {
        // The speech glide: bases in (0, 1] to the ratio of two of the
        // speech frames' blend weights; every 256th float of [2^-24, 1].
        constexpr int kBlendWeights[] = {2, 10, 11, 18, 20, 22, 23, 24, 29, 30, 31};
        std::vector<float> ratios;
        for (int a : kBlendWeights)
            for (int b : kBlendWeights) ratios.push_back(static_cast<float>(a) / static_cast<float>(b));
        const FloatRange r{0x1p-24f, 1.0f};
        const uint64_t n = r.count() / 256;
        const auto base = [&](uint64_t i) { return r.at((i % n) * 256); };
        const auto exponent = [&](uint64_t i) { return ratios[i / n]; };
        ok &= sweep("pow speech [2^-24, 1] ^ blend ratios", ratios.size() * n, threads,
                    [&](uint64_t i) { return ml::exactPow(base(i), exponent(i)); },
                    [&](uint64_t i) { return powl(base(i), exponent(i)); },
                    [&](uint64_t i) { return powq(base(i), exponent(i)); },
                    [&](uint64_t i) { return show(base(i)) + ", " + show(exponent(i)); });
    }
    std::printf("%s\n", ok ? "all correctly rounded" : "MISMATCHES FOUND");
    return ok ? 0 : 1;
}
