#pragma once
// The library functions the synthesizer evaluates when parameters are applied
// or tables are built (2^x, b^e, e^x, cos, sin, atan), computed by the
// project itself and correctly rounded to float: the result is the float
// nearest to the exact value (ties to even). The C runtimes of the platforms
// the program is built for compute exp2, pow, exp, sin, cos and atan each
// their own way and may round a hard case differently; these give the same
// float on every platform, since they use nothing but IEEE double additions,
// multiplications, divisions and square roots, which are exact to the bit
// everywhere.
//
// How they work: a fast path in plain double (2^x, e^x, sin, cos), whose
// result is kept when it lies clearly away from the middle between two
// floats; otherwise, and for pow and atan always, an evaluation in
// double-double arithmetic (about 100 correct bits) that is then rounded to
// float, exactly where the result itself is exact.
//
// How they were checked: exact_math_sweep (tests/synth/core/) compares them
// with the compiler's 113-bit quad-precision library over every argument of
// the ranges below, which hold every argument the engine forms at 44100 Hz,
// the rate every program renders at (and at most other rates); exact_math_test
// checks hard cases and a wide sample on every platform the suites run on.
//   exactExp2   every float in [-150, 128)                 2.2e9 arguments
//   exactExp    every float in [-4, -2^-12]                1.2e8 (speech bandwidths)
//   exactCos    every float in [2^-10, 8)                  1.1e8 (speech formants)
//   exactAtan   every float in [2^-4, 2^7)                 9.2e7 (distortion drive)
//   exactSin, exactCos of the double 2π·150/rate for every rate 1..400000 Hz
//   exactPow    the reverb's six base gains to every float in [2^-4, 2^13);
//               every float of up to 16 significant bits in [2^-24, 1] to
//               each ratio of two of the speech frames' blend weights
// Every result was the correctly rounded one, with the sweep built for Linux
// and, cross-built, for Windows under Wine. The C libraries' double
// results rounded to float are not always: over the same ranges the glibc
// and the mingw-w64 runtime both give 0x1.f58d6p-1 for 2^-0x1.e7526ep-6
// (correct: 0x1.f58d62p-1; the double result lands exactly halfway),
// 0x1.008708p+0 for 2^0x1.853a6ep-9 (correct: 0x1.00870ap+0) and
// 0x1.1a6384p-4 for atan 0x1.1ad646p-4 (correct: 0x1.1a6386p-4), and agree
// with these routines everywhere else; nothing guarantees that of the next
// version of either library.
// Outside these ranges the routines are the same code, evaluated the same
// way on every platform, but not checked to the last bit.

#include <cstdint>

namespace ml {

float exactExp2(float x) noexcept;               // 2^x
float exactPow(float base, float exponent) noexcept;  // base^exponent, base > 0
float exactExp(float x) noexcept;                // e^x
float exactCos(double x) noexcept;               // cos x, x in radians
float exactSin(double x) noexcept;               // sin x, x in radians
float exactAtan(float x) noexcept;               // atan x, in (−π/2, π/2)

}  // namespace ml
