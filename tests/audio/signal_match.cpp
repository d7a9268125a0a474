/*
 * Compares interleaved 16-bit stereo recordings with a reference put through the stream's own
 * sample conversion. Positions passed in and out are frames, so the code doubles them to reach a
 * left sample. The searches, exact or by correlation, yield a start frame, and matchingRun follows
 * the sound from such a frame to the first difference.
 */
#include "signal_match.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/ring_writer.h"

namespace ml::test {

std::vector<int16_t> convertLikeTheStream(const std::vector<StereoFrame>& frames) {
    std::vector<int16_t> out(frames.size() * 2);
    convertToPcm(&frames[0].left, out.data(), static_cast<uint32_t>(out.size()), kFullScale);
    return out;
}

int64_t findExact(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle, size_t fromFrame) {
    if (needle.empty() || haystack.size() < needle.size()) return -1;
    for (size_t f = fromFrame; (f * 2) + needle.size() <= haystack.size(); ++f)
        if (std::memcmp(&haystack[f * 2], needle.data(), needle.size() * 2) == 0) return static_cast<int64_t>(f);
    return -1;
}

size_t matchingRun(const std::vector<int16_t>& haystack, size_t at, const std::vector<int16_t>& reference,
                   size_t from) {
    size_t n = 0;
    // Testing index + 1 ensures the right sample exists too, so half a frame at the end is never
    // compared.
    while ((at + n) * 2 + 1 < haystack.size() && (from + n) * 2 + 1 < reference.size() &&
           haystack[(at + n) * 2] == reference[(from + n) * 2] &&
           haystack[(at + n) * 2 + 1] == reference[(from + n) * 2 + 1])
        ++n;
    return n;
}

Match locateResampled(const std::vector<int16_t>& recording, int rate, const std::vector<int16_t>& reference,
                      size_t start, size_t frames, int64_t from, int64_t to) {
    // The snippet at the recording's rate, by linear interpolation.
    const double step = 44100.0 / rate;
    std::vector<double> snippet;
    // Stopping before frames - 1 keeps the i + 1 neighbour inside the stretch. At 48000 Hz the
    // step is 0.91875, so the second point mixes 0.08125 of frame 0 with 0.91875 of frame 1.
    for (double t = 0.0; t < static_cast<double>(frames - 1); t += step) {
        const size_t i = start + static_cast<size_t>(t);
        const double frac = t - std::floor(t);
        snippet.push_back(reference[i * 2] * (1.0 - frac) + reference[(i + 1) * 2] * frac);
    }
    double snippetEnergy = 0.0;
    for (double v : snippet) snippetEnergy += v * v;

    const int64_t recordingFrames = static_cast<int64_t>(recording.size() / 2);
    if (from < 0) from = 0;
    // The whole snippet must fit. With a shorter recording `to` turns negative, the loop never
    // runs and the frame stays -1.
    if (to > recordingFrames - static_cast<int64_t>(snippet.size()))
        to = recordingFrames - static_cast<int64_t>(snippet.size());
    Match best;
    for (int64_t f = from; f < to; ++f) {
        double dot = 0.0, energy = 0.0;
        for (size_t j = 0; j < snippet.size(); ++j) {
            const double r = recording[(f + static_cast<int64_t>(j)) * 2];
            dot += r * snippet[j];
            energy += r * r;
        }
        // Dividing by both energies makes the score independent of volume; a silent window scores
        // 0 instead of dividing by zero.
        const double score = energy > 0.0 ? dot / std::sqrt(energy * snippetEnergy) : 0.0;
        if (score > best.score) best = {f, score};
    }
    return best;
}

int64_t lastLoudFrame(const std::vector<int16_t>& samples, int level) {
    for (size_t i = samples.size(); i-- > 0;)
        if (std::abs(samples[i]) > level) return static_cast<int64_t>(i / 2);
    return -1;
}

int64_t firstLoudFrame(const std::vector<int16_t>& samples, int level) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > level) return static_cast<int64_t>(i / 2);
    return -1;
}

std::vector<int16_t> asSamples(const std::vector<char>& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

}  // namespace ml::test
