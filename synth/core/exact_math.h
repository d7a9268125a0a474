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
// How they work: a fast path in plain double for 2^x, whose result is kept
// when it lies clearly away from the middle between two floats; otherwise,
// and for the other functions always, an evaluation in double-double
// arithmetic (about 100 correct bits) that is then rounded to float.
//
// How they were checked (tests/synth/core/exact_math_test.cpp and the
// exhaustive run of tests/synth/core/exact_math_sweep.cpp, against the
// 113-bit quad-precision library of the compiler):
//   exactExp2   every float in [-126, 128)                       exhaustive
//   exactExp    every float in [-104, 0]                          exhaustive
//   exactCos    every float in [0, 8]                             exhaustive
//   exactAtan   every float in [2^-4, 2^7]                        exhaustive
//   exactSin/exactCos of a double: the angle 2π·150/rate for every
//               rate from 1 to 400000 Hz                          exhaustive
//   exactPow    the reverb's six base gains with every float
//               exponent in [2^-4, 2^21); the speech glide's ratios of
//               blend weights (2..31 over 2..31) with every float base
//               in [2^-30, 1]                                     exhaustive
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
