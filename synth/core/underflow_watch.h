#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Whether a float product raised the underflow flag, for targets without
// floating-point flags (WebAssembly): as x86-64 reports it, the product is
// inexact and, rounded to 24 bits with an unbounded exponent, below the least
// normal number (tininess after rounding). `r` is a × b as computed.

#include <cmath>

namespace ml {

inline bool productUnderflows(float a, float b, float r) noexcept {
    // 24 × 24 bits fit a double's 53: the exact product, and one rounding of
    // it to 24 bits once moved far from the subnormal range.
    const double exact = static_cast<double>(a) * static_cast<double>(b);
    return static_cast<double>(r) != exact && std::fabs(static_cast<float>(exact * 0x1p64)) < 0x1p-62f;
}

}  // namespace ml
