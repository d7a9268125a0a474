// Correctly rounded exp2, pow, exp, sin, cos and atan for the synthesizer's
// set-up paths, in double and double-double arithmetic only. See the header
// for which arguments were checked against a quad-precision reference.
//
// A double-double value is hi + lo with |lo| ≤ half an ulp of hi; the
// operations below keep about 104 correct bits. Products are split by
// Veltkamp's method rather than a fused multiply-add, so the code gives the
// same bits with or without FMA hardware (every target is built without
// contraction).

#include "synth/core/exact_math.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ml {

namespace {

struct DD {
    double hi;
    double lo;
};

inline DD twoSum(double a, double b) noexcept {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// |a| ≥ |b| (or a = 0).
inline DD fastTwoSum(double a, double b) noexcept {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline void split(double a, double& hi, double& lo) noexcept {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

inline DD twoProd(double a, double b) noexcept {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl};
}

inline DD neg(DD a) noexcept { return {-a.hi, -a.lo}; }

inline DD add(DD a, DD b) noexcept {
    DD s = twoSum(a.hi, b.hi);
    const DD t = twoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = fastTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return fastTwoSum(s.hi, s.lo);
}

inline DD mul(DD a, DD b) noexcept {
    DD p = twoProd(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return fastTwoSum(p.hi, p.lo);
}

inline DD mul(DD a, double b) noexcept {
    DD p = twoProd(a.hi, b);
    p.lo += a.lo * b;
    return fastTwoSum(p.hi, p.lo);
}

inline DD div(DD a, DD b) noexcept {
    const double q1 = a.hi / b.hi;
    DD r = add(a, neg(mul(b, q1)));
    const double q2 = r.hi / b.hi;
    r = add(r, neg(mul(b, q2)));
    const double q3 = r.hi / b.hi;
    return add(fastTwoSum(q1, q2), DD{q3, 0.0});
}

inline DD divByInt(DD a, double n) noexcept {
    const double q1 = a.hi / n;
    const DD p = twoProd(q1, n);
    const double r = ((a.hi - p.hi) - p.lo) + a.lo;
    return fastTwoSum(q1, r / n);
}

// One Newton step from the correctly rounded double root.
inline DD sqrtDD(DD a) noexcept {
    const double s = std::sqrt(a.hi);
    const DD r = add(a, neg(twoProd(s, s)));
    return fastTwoSum(s, r.hi / (2.0 * s));
}

// ln 2, 1/ln 2 and π/2 as double-doubles (from 113-bit values).
constexpr DD kLn2{0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr DD kInvLn2{0x1.71547652b82fep+0, 0x1.777d0ffda0d24p-56};
constexpr DD kHalfPiDD{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kTermLimit = 0x1p-112;

// The nearest integer, ties to even, for |x| < 2^51 (the default rounding mode).
inline double nearestInt(double x) noexcept {
    constexpr double kShift = 0x1.8p52;
    return x >= 0.0 ? (x + kShift) - kShift : (x - kShift) + kShift;
}

// 2^k for an integer k in [−1022, 1023].
inline double powerOfTwo(int k) noexcept {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline DD scale(DD a, int k) noexcept {
    const double p = powerOfTwo(k);
    return {a.hi * p, a.lo * p};
}

inline uint32_t floatBits(float f) noexcept {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float bitsFloat(uint32_t u) noexcept {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The float next to `f` (finite) in the direction of `toward`.
inline float nextFloat(float f, double toward) noexcept {
    if (f == 0.0f) return toward > 0.0 ? bitsFloat(1u) : bitsFloat(0x80000001u);
    const uint32_t u = floatBits(f);
    const bool away = (static_cast<double>(f) < toward) == (f > 0.0f);
    return bitsFloat(away ? u + 1u : u - 1u);
}

// The float nearest to hi + lo, ties to even: rounding hi alone is right
// unless hi sits exactly halfway between two floats, where lo decides.
inline float roundToFloat(DD a) noexcept {
    const float f = static_cast<float>(a.hi);
    if (static_cast<double>(f) == a.hi || a.lo == 0.0 || std::isinf(f)) return f;
    const float other = nextFloat(f, a.hi);
    const double middle = (static_cast<double>(f) + static_cast<double>(other)) * 0.5;
    if (a.hi != middle) return f;
    const bool towardOther = (a.lo > 0.0) == (static_cast<double>(other) > static_cast<double>(f));
    return towardOther ? other : f;
}

// e^t for |t| ≤ 0.36 by its Taylor series.
DD expKernel(DD t) noexcept {
    DD sum{1.0, 0.0};
    DD term{1.0, 0.0};
    for (int n = 1; n < 40; ++n) {
        term = divByInt(mul(term, t), n);
        sum = add(sum, term);
        if (std::fabs(term.hi) < kTermLimit) break;
    }
    return sum;
}

// sin t and cos t for |t| ≤ π/4 + a little, by their Taylor series.
DD sinKernel(DD t) noexcept {
    const DD t2 = mul(t, t);
    DD sum = t;
    DD term = t;
    for (int n = 2; n < 60; n += 2) {
        term = divByInt(mul(term, t2), static_cast<double>(n) * (n + 1));
        sum = (n & 2) != 0 ? add(sum, neg(term)) : add(sum, term);
        if (std::fabs(term.hi) < kTermLimit * std::fabs(sum.hi)) break;
    }
    return sum;
}

DD cosKernel(DD t) noexcept {
    const DD t2 = mul(t, t);
    DD sum{1.0, 0.0};
    DD term{1.0, 0.0};
    for (int n = 1; n < 60; n += 2) {
        term = divByInt(mul(term, t2), static_cast<double>(n) * (n + 1));
        sum = (n & 2) == 0 ? add(sum, neg(term)) : add(sum, term);
        if (std::fabs(term.hi) < kTermLimit) break;
    }
    return sum;
}

// 2^t for a double-double t in about [−151, 128].
DD exp2DD(DD t) noexcept {
    const double n = nearestInt(t.hi);
    const DD f = add(t, DD{-n, 0.0});
    const DD e = expKernel(mul(f, kLn2));
    const int k = static_cast<int>(n);
    // 2^k on its own may be subnormal or overflow; two steps keep it exact.
    return k < -1000 ? scale(scale(e, k + 200), -200) : scale(e, k);
}

// x reduced by the nearest multiple k of π/2: x − k·π/2, and k modulo 4.
DD reduceHalfPi(double x, int& quadrant) noexcept {
    const double k = nearestInt(x * kTwoOverPi);
    quadrant = static_cast<int>(static_cast<int64_t>(k) & 3);
    return add(DD{x, 0.0}, neg(mul(kHalfPiDD, k)));
}

// The fast path of 2^x = 2^(k/32) · 2^r with |r| ≤ 1/64: 2^(j/32) from a
// table (the doubles nearest to them, from 113-bit values), 2^r by its
// Taylor polynomial with ln2^n / n! as coefficients.
constexpr double kExp2Table[32] = {
    0x1p+0,                0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0,  0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0,  0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0,  0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0,  0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0,  0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f09p+0,  0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0,  0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0,  0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e454p+0,
};

struct Exp2Coefficients {
    double c[7];
    constexpr Exp2Coefficients() : c{} {
        double power = 1.0;
        double factorial = 1.0;
        for (int n = 0; n < 7; ++n) {
            c[n] = power / factorial;
            power *= 0x1.62e42fefa39efp-1;
            factorial *= n + 1;
        }
    }
};
constexpr Exp2Coefficients kExp2{};

// 1/n!, and the Taylor coefficients of sin and cos: (−1)^n/(2n+1)! and
// (−1)^n/(2n)!, for the fast paths of e^x, sin and cos.
struct TaylorCoefficients {
    double exp[15];
    double sin[10];
    double cos[10];
    constexpr TaylorCoefficients() : exp{}, sin{}, cos{} {
        double factorial = 1.0;
        double inverse[20] = {};
        for (int n = 0; n < 20; ++n) {
            if (n > 0) factorial *= n;
            inverse[n] = 1.0 / factorial;
        }
        for (int n = 0; n < 15; ++n) exp[n] = inverse[n];
        for (int n = 0; n < 10; ++n) {
            const double sign = (n & 1) != 0 ? -1.0 : 1.0;
            sin[n] = sign * (2 * n + 1 < 20 ? inverse[2 * n + 1] : 0.0);
            cos[n] = sign * (2 * n < 20 ? inverse[2 * n] : 0.0);
        }
    }
};
constexpr TaylorCoefficients kTaylor{};

// A fast result y in plain double is within 2^-50·|y| of the exact value. It
// is kept when its 29 bits below float precision are more than 64 units of
// the last place from a half, that is when no rounding boundary of float
// lies within that error, and when it is a normal float.
constexpr int64_t kHalfFloatUlp = int64_t{1} << 28;
constexpr int64_t kFastMargin = 64;

inline bool clearOfFloatMidpoints(double y) noexcept {
    if (!(std::fabs(y) >= 0x1p-126 && std::fabs(y) < 0x1p128)) return false;
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    const int64_t below = static_cast<int64_t>(bits & ((uint64_t{1} << 29) - 1));
    const int64_t distance = below > kHalfFloatUlp ? below - kHalfFloatUlp : kHalfFloatUlp - below;
    return distance > kFastMargin;
}

inline double fastSinKernel(double t) noexcept {
    const double t2 = t * t;
    double p = kTaylor.sin[9];
    for (int n = 8; n >= 1; --n) p = p * t2 + kTaylor.sin[n];
    return t + t * (t2 * p);
}

inline double fastCosKernel(double t) noexcept {
    const double t2 = t * t;
    double p = kTaylor.cos[9];
    for (int n = 8; n >= 1; --n) p = p * t2 + kTaylor.cos[n];
    return 1.0 + t2 * p;
}

// b^n exactly, for n in [2, 64] and a result of at most 53 significant bits
// within the double range; false otherwise. A result of more bits is not
// exact in float and lies halfway between two floats only if it has 25.
bool exactWholePower(double b, double n, float& result) noexcept {
    if (n < 2.0 || n > 64.0) return false;
    uint64_t bits;
    std::memcpy(&bits, &b, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF) return false;
    uint64_t odd = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int exponent = biased - 1075;  // b = odd · 2^exponent
    while ((odd & 1u) == 0) {
        odd >>= 1;
        ++exponent;
    }
    uint64_t power = 1;
    for (int i = 0; i < static_cast<int>(n); ++i) {
        if (power > (uint64_t{1} << 53) / odd) return false;
        power *= odd;
    }
    const int scaleBy = exponent * static_cast<int>(n);
    if (scaleBy < -2000 || scaleBy > 1000) return false;
    // power < 2^53 is exact in double, and so is its scaling while the result
    // stays a normal double (float's range lies well inside).
    double value = static_cast<double>(power);
    const int half = scaleBy / 2;
    value = (value * powerOfTwo(half)) * powerOfTwo(scaleBy - half);
    result = static_cast<float>(value);
    return true;
}

}  // namespace

float exactExp2(float x) noexcept {
    const double xd = x;
    if (xd != xd) return x;
    if (xd >= 128.0) return std::numeric_limits<float>::infinity();
    if (xd <= -150.0) return 0.0f;
    const double k = nearestInt(xd * 32.0);  // x · 32 is exact
    const double r = xd - k * 0.03125;        // exact, |r| ≤ 1/64
    const int steps = static_cast<int>(k);
    // Degree 6 (|ln2·r|^7 / 7! < 2^-58), in pairs to keep the chain short.
    const double r2 = r * r;
    const double low = kExp2.c[0] + kExp2.c[1] * r;
    const double middle = kExp2.c[2] + kExp2.c[3] * r;
    const double high = kExp2.c[4] + kExp2.c[5] * r;
    const double p = low + r2 * (middle + r2 * (high + r2 * kExp2.c[6]));
    const double y = (kExp2Table[steps & 31] * p) * powerOfTwo(steps >> 5);
    if (clearOfFloatMidpoints(y)) return static_cast<float>(y);
    return roundToFloat(exp2DD(DD{xd, 0.0}));
}

float exactExp(float x) noexcept {
    const double xd = x;
    if (xd != xd) return x;
    if (xd >= 89.0) return std::numeric_limits<float>::infinity();
    if (xd <= -104.0) return 0.0f;  // e^-104 < 2^-150
    if (xd == 0.0) return 1.0f;
    const double k = nearestInt(xd * kInvLn2.hi);
    const DD t = add(DD{xd, 0.0}, neg(mul(kLn2, k)));
    double p = kTaylor.exp[14];
    for (int n = 13; n >= 0; --n) p = p * t.hi + kTaylor.exp[n];
    const double y = p * powerOfTwo(static_cast<int>(k));
    if (clearOfFloatMidpoints(y)) return static_cast<float>(y);
    return roundToFloat(scale(expKernel(t), static_cast<int>(k)));
}

float exactSin(double x) noexcept {
    if (x != x || std::isinf(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.0) return static_cast<float>(x);
    int quadrant = 0;
    const DD t = reduceHalfPi(x, quadrant);
    const double fast = (quadrant & 1) == 0 ? fastSinKernel(t.hi) : fastCosKernel(t.hi);
    const double y = (quadrant & 2) == 0 ? fast : -fast;
    if (clearOfFloatMidpoints(y)) return static_cast<float>(y);
    switch (quadrant) {
        case 0: return roundToFloat(sinKernel(t));
        case 1: return roundToFloat(cosKernel(t));
        case 2: return roundToFloat(neg(sinKernel(t)));
        default: return roundToFloat(neg(cosKernel(t)));
    }
}

float exactCos(double x) noexcept {
    if (x != x || std::isinf(x)) return std::numeric_limits<float>::quiet_NaN();
    int quadrant = 0;
    const DD t = reduceHalfPi(x, quadrant);
    const double fast = (quadrant & 1) == 0 ? fastCosKernel(t.hi) : fastSinKernel(t.hi);
    const double y = (quadrant == 0 || quadrant == 3) ? fast : -fast;
    if (clearOfFloatMidpoints(y)) return static_cast<float>(y);
    switch (quadrant) {
        case 0: return roundToFloat(cosKernel(t));
        case 1: return roundToFloat(neg(sinKernel(t)));
        case 2: return roundToFloat(neg(cosKernel(t)));
        default: return roundToFloat(sinKernel(t));
    }
}

float exactAtan(float x) noexcept {
    if (x != x) return x;
    const bool negative = std::signbit(x);
    const double a = std::fabs(static_cast<double>(x));
    if (a == 0.0) return x;
    if (std::isinf(a)) return negative ? -1.5707963705062866f : 1.5707963705062866f;
    // Halve the angle until the series converges fast:
    // atan y = 2 atan(y / (1 + √(1 + y²))).
    DD y{a, 0.0};
    int halvings = 0;
    while (y.hi > 0.125) {
        const DD root = sqrtDD(add(DD{1.0, 0.0}, mul(y, y)));
        y = div(y, add(DD{1.0, 0.0}, root));
        ++halvings;
    }
    const DD y2 = mul(y, y);
    DD sum = y;
    DD power = y;
    for (int n = 1; n < 40; ++n) {
        power = mul(power, y2);
        const DD term = divByInt(power, 2.0 * n + 1.0);
        sum = (n & 1) != 0 ? add(sum, neg(term)) : add(sum, term);
        if (std::fabs(term.hi) < kTermLimit * std::fabs(sum.hi)) break;
    }
    const DD result = scale(sum, halvings);
    return roundToFloat(negative ? neg(result) : result);
}

float exactPow(float base, float exponent) noexcept {
    const double b = base;
    const double e = exponent;
    if (e == 0.0 || b == 1.0) return 1.0f;
    if (e == 1.0) return base;
    if (b != b || e != e || b < 0.0) return std::numeric_limits<float>::quiet_NaN();
    if (b == 0.0) return e > 0.0 ? 0.0f : std::numeric_limits<float>::infinity();
    if (std::isinf(b) || std::isinf(e)) return static_cast<float>(std::pow(b, e));  // never met by the engine
    // A whole exponent, or one that becomes whole when the base is a perfect
    // square (or fourth power ...): the result can be exact, and then may lie
    // exactly halfway between two floats, where only the exact value rounds
    // to even as it must.
    {
        double root = b;
        double whole = e;
        for (int i = 0; i < 4 && whole != nearestInt(whole) && std::fabs(whole) < 0x1p40; ++i) {
            const double s = std::sqrt(root);
            const DD square = twoProd(s, s);
            if (square.hi != root || square.lo != 0.0) break;
            root = s;
            whole *= 2.0;
        }
        float exact;
        if (whole == nearestInt(whole) && exactWholePower(root, whole, exact)) return exact;
    }
    // log2 b = k + ln m / ln 2 with b = m·2^k, m in [√½, √2), and
    // ln m = 2 atanh s = 2 (s + s³/3 + s⁵/5 + ...) with s = (m − 1) / (m + 1).
    uint64_t bits;
    std::memcpy(&bits, &b, sizeof bits);
    int k = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    double m;
    std::memcpy(&m, &mantissa, sizeof m);
    if (k == -1023) {  // subnormal float bases are normal doubles; never here
        return static_cast<float>(std::pow(b, e));
    }
    if (m > 1.4142135623730951) {
        m *= 0.5;
        k += 1;
    }
    const DD s = div(DD{m - 1.0, 0.0}, DD{m + 1.0, 0.0});
    const DD s2 = mul(s, s);
    DD sum = s;
    DD power = s;
    for (int n = 1; n < 60; ++n) {
        power = mul(power, s2);
        const DD term = divByInt(power, 2.0 * n + 1.0);
        sum = add(sum, term);
        if (std::fabs(term.hi) < kTermLimit * std::fabs(sum.hi)) break;
    }
    const DD log2b = add(DD{static_cast<double>(k), 0.0}, mul(mul(sum, 2.0), kInvLn2));
    const DD t = mul(log2b, e);
    if (t.hi >= 128.0) return std::numeric_limits<float>::infinity();
    if (t.hi < -151.0) return 0.0f;
    return roundToFloat(exp2DD(t));
}

}  // namespace ml
