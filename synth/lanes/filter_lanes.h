/*
 * Each job's filter is copied into one lane of the vector members, stepped through the whole
 * block, and written back at the end. The entry at the bottom turns the two job counts into vector
 * counts, and the loop function it calls binds the sample buffers and loads both kinds of lanes.
 * Every sample then goes through the step of its kind, which runs the recursion twice and keeps
 * the state in the lane structs. A filter's own state is therefore stale between load and store,
 * and only state is written back, not coefficients.
 */
#pragma once
// The voices' filters in lanes: state-variable filters and ladders, up to
// two vectors of each in one loop (filter.cpp's per-sample steps).

#include "synth/core/synth_math.h"
#include "synth/lanes/lane_vector.h"
#include "synth/units/filter.h"

namespace ml::LANE_NAMESPACE {

namespace {

// Eight state-variable filters in lanes.
struct StateVariableLanes {
    // f and q stay constant through the block, while low and band are the state that step()
    // advances.
    LaneFloat f, q, low, band;
    LaneInt isLow, isBand, isHigh, isNotch;

    // Lanes from n upwards have no filter behind them; clearing everything first gives them zero
    // coefficients and zero state instead of indeterminate values.
    void load(const FilterLaneJob* jobs, int32_t n) noexcept {
        f = q = low = band = LaneFloat{};
        LaneInt mode{};
        for (int32_t l = 0; l < n; ++l) {
            const Filter& filter = *jobs[l].filter;
            f[l] = filter.frequency;
            q[l] = filter.damping;
            low[l] = filter.low;
            band[l] = filter.band;
            // Only the low three bits select the mode, the same mask renderFilterJobs sorts by, so
            // a stored 10 counts as 2 in both places.
            mode[l] = filter.mode & 7;
        }
        // A vector comparison yields -1 in lanes where it holds and 0 elsewhere. Making the masks
        // once per block lets filters of different modes share a vector without a branch per
        // sample.
        isLow = mode == static_cast<int32_t>(FilterMode::LowPass);
        isBand = mode == static_cast<int32_t>(FilterMode::BandPass);
        isHigh = mode == static_cast<int32_t>(FilterMode::HighPass);
        isNotch = mode == static_cast<int32_t>(FilterMode::Notch);
    }

    // Updates low and band twice for one input. Leaving the guard aside, f = 0.5, q = 1, zero
    // state and input 1 give high 1, band 0.5 and low 0.25 at first, then high 0.25 and band
    // 0.625.
    LaneFloat step(LaneFloat input) noexcept {
        const LaneFloat guard = splat(kDenormalGuard);
        const LaneFloat x = input + guard;
        LaneFloat lo = low;
        LaneFloat ba = band;
        lo = lo + (ba * f - guard);
        LaneFloat high = (x - ba * q) - lo;
        ba = ba + high * f;
        lo = lo + ba * f;
        high = (x - ba * q) - lo;
        ba = ba + high * f;
        low = lo;
        band = ba;
        // All the outputs exist by now, so each lane merely selects. In the example above low pass
        // gives 0.25, band pass 0.625, high pass 0.25, notch 0.5, and a lane matching no mask gets
        // the sum, 1.125.
        return isLow     ? lo
               : isBand  ? ba
               : isHigh  ? high
               : isNotch ? high + lo
                         : (high + ba) + lo;
    }

    void store(const FilterLaneJob* jobs, int32_t n) const noexcept {
        for (int32_t l = 0; l < n; ++l) {
            jobs[l].filter->low = low[l];
            jobs[l].filter->band = band[l];
        }
    }
};

// Eight ladder filters in lanes.
struct LadderLanes {
    // p, k and r are coefficients, fixed for the block; a holds the previous input and b to e the
    // four stages, first to last.
    LaneFloat p, k, r, a, b, c, d, e;
    LaneInt isLowPass;

    void load(const FilterLaneJob* jobs, int32_t n) noexcept {
        p = k = r = a = b = c = d = e = LaneFloat{};
        LaneInt mode{};
        for (int32_t l = 0; l < n; ++l) {
            const Filter& filter = *jobs[l].filter;
            p[l] = filter.stageGain;
            k[l] = filter.stageFactor;
            r[l] = filter.feedback;
            a[l] = filter.previousInput;
            b[l] = filter.stage[0];
            c[l] = filter.stage[1];
            d[l] = filter.stage[2];
            e[l] = filter.stage[3];
            mode[l] = filter.mode & 7;
        }
        isLowPass = mode == static_cast<int32_t>(FilterMode::LadderLowPass);
    }

    LaneFloat step(LaneFloat x) noexcept {
        const LaneFloat guard = splat(kDenormalGuard);
        const LaneFloat limit = splat(kLadderClipLimit);
        const LaneFloat negativeLimit = splat(-kLadderClipLimit);
        const LaneFloat sixth = splat(kLadderSixth);
        // The passes work on local copies, and the members change only once both are done.
        LaneFloat sa = a, sb = b, sc = c, sd = d, se = e;
        for (int pass = 0; pass < 2; ++pass) {
            const LaneFloat u = (x + guard) - se * r;
            // Each stage combines the old and new values of the stage before it with its own old
            // value. The new values therefore need names of their own until all four are computed;
            // overwriting sb here would spoil the next line.
            const LaneFloat b1 = (u + sa) * p + sb * k;
            const LaneFloat c1 = (sb + b1) * p + sc * k;
            const LaneFloat d1 = (sc + c1) * p + sd * k;
            LaneFloat e1 = (sd + d1) * p + se * k;
            // The limit has to come before the cubic: the cubed term grows faster than e1 and
            // would otherwise outweigh it for large values.
            e1 = clampToLimit(e1, negativeLimit, limit);
            const LaneFloat e2 = (e1 - ((e1 * e1) * e1) * sixth) - guard;
            sa = x;
            sb = b1;
            sc = c1;
            sd = d1;
            se = e2;
        }
        a = sa;
        b = sb;
        c = sc;
        d = sd;
        e = se;
        return isLowPass ? se : x - se;
    }

    void store(const FilterLaneJob* jobs, int32_t n) const noexcept {
        for (int32_t l = 0; l < n; ++l) {
            Filter& filter = *jobs[l].filter;
            filter.previousInput = a[l];
            filter.stage[0] = b[l];
            filter.stage[1] = c[l];
            filter.stage[2] = d[l];
            filter.stage[3] = e[l];
        }
    }
};

// The filter kernels run WS vectors of state-variable filters and WL of
// ladders in one loop: every recursion is independent of the others, so the
// processor overlaps them and waits less on each (the ladder's long chain of
// dependent steps alone would leave it idle most of each sample).
template <int WS, int WL>
void filterWide(const FilterLaneJob* svJobs, int32_t svCount, const FilterLaneJob* ladderJobs, int32_t ladderCount,
                int32_t count) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    // State-variable vectors come first and ladders start at index WS, matching the order of the
    // two callbacks passed to forEachSample.
    LaneBuffers lanes[WS + WL];
    // An array may not have zero elements, so a kind without vectors still gets one struct, which
    // is neither loaded nor stepped.
    StateVariableLanes sv[WS > 0 ? WS : 1];
    LadderLanes ladders[WL > 0 ? WL : 1];
    for (int w = 0; w < WS; ++w) {
        // With 11 jobs, vector 0 takes jobs 0 to 7 and vector 1 the remaining 3.
        const int32_t n = jobsInVector(svCount, w);
        bindLanes(svJobs + w * kLaneCount, n, scratch, lanes[w]);
        sv[w].load(svJobs + w * kLaneCount, n);
    }
    for (int w = 0; w < WL; ++w) {
        const int32_t n = jobsInVector(ladderCount, w);
        bindLanes(ladderJobs + w * kLaneCount, n, scratch, lanes[WS + w]);
        ladders[w].load(ladderJobs + w * kLaneCount, n);
    }
    forEachSample<WS, WL>(
        lanes, count, [&](int w, LaneFloat x) noexcept { return sv[w].step(x); },
        [&](int w, LaneFloat x) noexcept { return ladders[w].step(x); });
    for (int w = 0; w < WS; ++w) sv[w].store(svJobs + w * kLaneCount, jobsInVector(svCount, w));
    for (int w = 0; w < WL; ++w) ladders[w].store(ladderJobs + w * kLaneCount, jobsInVector(ladderCount, w));
}

void filters(const FilterLaneJob* svJobs, int32_t svCount, const FilterLaneJob* ladderJobs, int32_t ladderCount,
             int32_t count) noexcept {
    // The nesting makes both widths compile-time constants: 11 state-variable jobs and 3 ladders
    // need WS = 2 and WL = 1. A width of 0 is allowed so that either kind may be absent.
    forWidth<2, 0>(svCount, kLaneCount, [&]<int WS>() noexcept {
        forWidth<2, 0>(ladderCount, kLaneCount, [&]<int WL>() noexcept {
            // With no jobs of either kind there is nothing to run, and the loop is not even
            // instantiated for zero vectors.
            if constexpr (WS + WL > 0) filterWide<WS, WL>(svJobs, svCount, ladderJobs, ladderCount, count);
        });
    });
}

}  // namespace

}  // namespace ml::LANE_NAMESPACE
