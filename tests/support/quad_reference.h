#pragma once
// Quad precision, the reference of the correctly rounded functions. On x86-64
// it is GCC's __float128 with libquadmath; on 64-bit ARM long double is
// already IEEE quad precision and the C library computes with it directly.

#if defined(__aarch64__)
#include <cmath>

namespace ml {
using QuadFloat = long double;
inline QuadFloat exp2q(QuadFloat x) { return exp2l(x); }
inline QuadFloat expq(QuadFloat x) { return expl(x); }
inline QuadFloat powq(QuadFloat x, QuadFloat y) { return powl(x, y); }
inline QuadFloat sinq(QuadFloat x) { return sinl(x); }
inline QuadFloat cosq(QuadFloat x) { return cosl(x); }
inline QuadFloat atanq(QuadFloat x) { return atanl(x); }
}  // namespace ml
#else
#include <quadmath.h>

namespace ml {
using QuadFloat = __float128;
}  // namespace ml
#endif
