#include "synth/effects/reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"

namespace ml {
namespace {

using Params = std::array<float, kReverbParamCount>;  // time, brightness, lowCut, inputGain

constexpr float kBase[6] = {0.9663846f, 0.9581864f, 0.9537839f, 0.95093316f, 0.9942601f, 0.9980447f};

struct ReverbFixture {
    std::unique_ptr<Reverb> unit = std::make_unique<Reverb>();
    SampleRateTables tables;

    explicit ReverbFixture(const Params& p, int32_t rate = 44100) : tables(test::tablesAt(rate)) {
        unit->init();
        unit->set(p.data(), tables);
    }
    // Renders in blocks of 128 and returns what was added to a silent mix.
    std::vector<StereoFrame> run(const std::vector<float>& input) {
        std::vector<StereoFrame> out(input.size(), StereoFrame{0.0f, 0.0f});
        for (size_t i = 0; i < input.size(); i += 128) {
            unit->render(input.data() + i, out.data() + i, static_cast<int32_t>(std::min<size_t>(128, input.size() - i)));
        }
        return out;
    }
};

std::vector<float> noise(size_t count, uint32_t seed, float amplitude) {
    std::vector<float> out(count);
    for (float& x : out) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>(seed >> 8) * 0x1p-23f - 1.0f) * amplitude;
    }
    return out;
}

std::vector<float> impulse(size_t count) {
    std::vector<float> out(count, 0.0f);
    out[0] = 1.0f;
    return out;
}

TEST(ReverbSet, ConvertsParameters) {
    {
        // time 63: exponent 1, the base gains themselves.
        ReverbFixture f({63, 64, 64, 64});
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.unit->combGain[k], kBase[k]);
        for (int j = 0; j < 2; ++j) EXPECT_EQ(f.unit->allpassGain[j], kBase[4 + j]);
        EXPECT_EQ(f.unit->damp, 0.5f);
        EXPECT_EQ(f.unit->lowCutCoef, 0.0625f);
        EXPECT_EQ(f.unit->inputGain, 0.5f);
    }
    {
        // time 0: exponent 4096; the comb gains vanish, the allpasses nearly.
        ReverbFixture f({0, 0, 0, 0});
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.unit->combGain[k], 0.0f);
        EXPECT_NEAR(f.unit->allpassGain[0], 5.75437e-11f, 1e-15f);
        EXPECT_NEAR(f.unit->allpassGain[1], 3.2993e-4f, 1e-8f);
        EXPECT_EQ(f.unit->damp, 0.0f);
        EXPECT_EQ(f.unit->lowCutCoef, 0.0f);
        EXPECT_EQ(f.unit->inputGain, 0.0f);
    }
    {
        // 48000 Hz: the exponent and both filter coefficients scale by 0.91875.
        ReverbFixture f({63, 128, 128, 128}, 48000);
        EXPECT_EQ(f.unit->combGain[0], static_cast<float>(std::pow(static_cast<double>(kBase[0]), static_cast<double>(0.91875f))));
        EXPECT_EQ(f.unit->damp, 0.91875f);
        EXPECT_EQ(f.unit->lowCutCoef, 0.91875f);
        EXPECT_EQ(f.unit->inputGain, 1.0f);
    }
    {
        // Bytes above 128 hold at 128, where the comb low-pass is still stable.
        ReverbFixture high({255, 200, 129, 255}), top({128, 128, 128, 128});
        EXPECT_EQ(std::memcmp(high.unit.get(), top.unit.get(), offsetof(Reverb, posLeft)), 0);
    }
}

TEST(ReverbRender, BrightnessZeroAddsExactlyNothing) {
    ReverbFixture f({100, 0, 30, 127});
    const std::vector<float> input = noise(2000, 1, 1.0f);
    std::vector<StereoFrame> mix(2000, StereoFrame{0.125f, -0.5f});
    for (size_t i = 0; i < input.size(); i += 100) f.unit->render(input.data() + i, mix.data() + i, 100);
    for (const StereoFrame& s : mix) {
        ASSERT_EQ(s.left, 0.125f);
        ASSERT_EQ(s.right, -0.5f);
    }
}

// With the comb low-pass fully open the four comb inputs (+x, −x, +x, −x)
// cancel exactly, so nothing comes out until the first comb returns its
// echo: frame 1309 on the left, 1327 on the right.
TEST(ReverbRender, FirstEchoComesFromCombZeroOfEachSide) {
    ReverbFixture f({63, 128, 0, 128});
    const std::vector<StereoFrame> out = f.run(impulse(1400));
    for (int32_t n = 0; n < 1400; ++n) {
        if (n < kCombLeft0) {
            ASSERT_EQ(out[n].left, 0.0f) << "frame " << n;
        }
        if (n < kCombRight0) {
            ASSERT_EQ(out[n].right, 0.0f) << "frame " << n;
        }
    }
    EXPECT_GT(out[kCombLeft0].left, 0.9f);
    EXPECT_GT(out[kCombRight0].right, 0.9f);
    EXPECT_EQ(f.unit->hpStateLeft, 0.0f);  // lowCut 0: the high-pass never moves
    EXPECT_EQ(f.unit->posLeft[0], 1400 - kCombLeft0);
    EXPECT_EQ(f.unit->posRight[5], 1400 % kAllpassRight1);
}

TEST(ReverbRender, InputGainZeroStillFeedsTheOffset) {
    ReverbFixture f({63, 64, 0, 0});
    f.run(std::vector<float>(3000, 1.0f));
    EXPECT_NE(f.unit->combStateLeft[0], 0.0f);
    EXPECT_NEAR(f.unit->combStateLeft[0], 0.0f, 1e-3f);
}

// Any underflow in a block drops the whole tail after that block; the
// coefficients stay, so the next block is exactly a fresh reverb's.
TEST(ReverbUnderflow, ClearsTheStateAndStartsAgainFromSilence) {
    const Params p = {63, 128, 20, 128};
    ReverbFixture f(p);
    std::vector<float> input = impulse(300);
    f.run(input);
    ASSERT_EQ(f.unit->posLeft[0], 300);  // a normal block does not clear

    // An underflow raised before the reverb's block is not the reverb's.
    std::feraiseexcept(FE_UNDERFLOW);
    std::vector<StereoFrame> out(128, StereoFrame{0.0f, 0.0f});
    std::vector<float> silence(128, 0.0f);
    f.unit->render(silence.data(), out.data(), 128);
    ASSERT_EQ(f.unit->posLeft[0], 428);

    // A value just above the smallest normal float, which comb 0's gain
    // scales into the subnormal range when the comb reads it.
    f.unit->combLineLeft0[f.unit->posLeft[0] + 5] = 0x1.02p-126f;
    f.unit->render(silence.data(), out.data(), 128);

    ReverbFixture fresh(p);
    EXPECT_EQ(std::memcmp(f.unit.get(), fresh.unit.get(), sizeof(Reverb)), 0);

    const std::vector<float> next = noise(512, 3, 0.5f);
    const std::vector<StereoFrame> a = f.run(next);
    const std::vector<StereoFrame> b = fresh.run(next);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoFrame)), 0);
}

TEST(ReverbUnderflow, ClearStateKeepsTheCoefficients) {
    ReverbFixture f({40, 90, 50, 100});
    f.run(noise(1000, 4, 1.0f));
    const auto before = std::make_unique<Reverb>(*f.unit);
    f.unit->clearState();
    EXPECT_EQ(std::memcmp(before.get(), f.unit.get(), offsetof(Reverb, posLeft)), 0);
    const unsigned char* state = reinterpret_cast<const unsigned char*>(f.unit.get()) + offsetof(Reverb, posLeft);
    const size_t length = sizeof(Reverb) - offsetof(Reverb, posLeft);
    EXPECT_EQ(std::count(state, state + length, 0), static_cast<std::ptrdiff_t>(length));
}

TEST(ReverbLimits, ExtremeSettingsStayFinite) {
    const Params kSettings[] = {{255, 255, 255, 255}, {0, 0, 0, 0}, {127, 127, 0, 127}, {128, 128, 0, 128}, {0, 128, 1, 128}};
    for (int32_t rate : {44100, 48000}) {
        for (const Params& p : kSettings) {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(p[0]);
            ReverbFixture f(p, rate);
            std::vector<float> input = noise(200000, 5, 4.0f);
            input.resize(300000, 0.0f);
            const std::vector<StereoFrame> out = f.run(input);
            bool finite = true;
            for (const StereoFrame& s : out) finite = finite && std::isfinite(s.left) && std::isfinite(s.right);
            EXPECT_TRUE(finite);
            // Brightness 0 silences the combs and input gain 0 the input: not
            // a single sample may leave the unit then.
            if (p[1] == 0.0f || p[3] == 0.0f) {
                bool silent = true;
                for (const StereoFrame& s : out) silent = silent && s.left == 0.0f && s.right == 0.0f;
                EXPECT_TRUE(silent);
            }
        }
    }
}

// Decay at the edges of `time`: D = (64 / (time + 1))^2 x (44100 / rate),
// gains = base^D, worked out once in double precision from the base table
// (time 0 gives D = 4096, where the comb gains underflow to 0; 127 gives
// D = 1/4 exactly).
TEST(ReverbSet, DecayGainsAtTheEdgesOfTime) {
    struct Case { int32_t rate; float time; float gains[6]; };
    const Case kCases[] = {
        {44100, 0, {0.0f, 0.0f, 0.0f, 0.0f, 5.7543698972484236e-11f, 0.0003299303643871099f}},
        {44100, 63, {0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f, 0.9509331583976746f,
                     0.9942600727081299f, 0.9980447292327881f}},
        {44100, 127, {0.9914880990982056f, 0.9893785715103149f, 0.9882401823997498f, 0.9875009059906006f,
                      0.9985619187355042f, 0.9995108246803284f}},
        // Raw song bytes above 128 act as 128, the largest value a route reaches.
        {44100, 128, {0.9916189908981323f, 0.98954176902771f, 0.9884207248687744f, 0.9876927137374878f,
                      0.9985840916633606f, 0.9995183944702148f}},
        {44100, 255, {0.9916189908981323f, 0.98954176902771f, 0.9884207248687744f, 0.9876927137374878f,
                      0.9985840916633606f, 0.9995183944702148f}},
        {48000, 0, {0.0f, 0.0f, 0.0f, 0.0f, 3.90839166586332e-10f, 0.000632849580142647f}},
        {48000, 63, {0.9690731167793274f, 0.9615174531936646f, 0.9574579000473022f, 0.9548283219337463f,
                     0.994725227355957f, 0.998203456401825f}},
        {48000, 200, {0.9922972917556763f, 0.9903873801231384f, 0.989356517791748f, 0.9886870384216309f,
                      0.9986990690231323f, 0.9995574951171875f}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, time " << c.time);
        const ReverbFixture f({c.time, 64, 0, 64}, c.rate);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.unit->combGain[k], c.gains[k]) << k;
        for (int j = 0; j < 2; ++j) EXPECT_EQ(f.unit->allpassGain[j], c.gains[4 + j]) << j;
        EXPECT_EQ(f.unit->inputGain, 0.5f);
    }
}

TEST(ReverbRender, AllocatesNothing) {
    ReverbFixture f({52, 127, 34, 64});
    const std::vector<float> input = noise(kMaxBlockLength, 6, 1.0f);
    std::vector<StereoFrame> out(kMaxBlockLength);
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 50; ++i) f.unit->render(input.data(), out.data(), kMaxBlockLength);
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
