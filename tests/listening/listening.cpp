/*
 * Turns stretches of a mono recording into recognizer input and reports which phrase the decoder
 * picks for each. The listening pass builds one grammar from the normalized phrases, starts a
 * single decoder with it, then cuts, resamples, decodes and compares the lines in order. Expected
 * words and grammar alternatives go through the same normalization, so the final comparison is
 * plain string equality. One noise generator runs through the whole pass, so a line's noise
 * depends on the lines before it.
 */
#include "tests/listening/listening.h"

#include <pocketsphinx.h>
#include <samplerate.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace ml::listening {

namespace {

constexpr uint32_t kModelRate = 16000;
constexpr double kNoiseRms = 0.001;  // -60 dBFS
constexpr uint32_t kNoiseSeed = 20270102u;
constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us/en-us";
constexpr const char* kDictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

// A small generator of our own, so the noise is the same on every system.
struct Noise {
    uint32_t state = kNoiseSeed;
    double uniform() {
        // Unsigned arithmetic wraps modulo 2^32; the top 24 bits divided by 2^24 then give a value
        // in [0, 1).
        state = state * 1664525u + 1013904223u;
        return (state >> 8) * (1.0 / 16777216.0);
    }
    // Sum of four uniforms: near-Gaussian with unit variance.
    double next() {
        double s = 0.0;
        for (int i = 0; i < 4; ++i) s += uniform() - 0.5;
        // A uniform has variance 1/12, so four sum to 1/3 and the factor sqrt(3) brings that to 1.
        // The result stays within about ±3.46.
        return s * std::sqrt(3.0);
    }
};

std::vector<int16_t> modelAudio(const std::vector<float>& mono, uint32_t rate, double start, double end,
                                Noise& noise) {
    const size_t from = static_cast<size_t>(std::clamp(start, 0.0, mono.size() / double(rate)) * rate);
    const size_t to = static_cast<size_t>(std::clamp(end, 0.0, mono.size() / double(rate)) * rate);
    // An end before the start gives an empty range instead of a reversed one.
    std::vector<float> in(mono.begin() + static_cast<std::ptrdiff_t>(from),
                          mono.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)));
    // Multiplying before dividing keeps the integer estimate close: 44100 samples at 44100 Hz give
    // 16000, plus 16 spare for rounding.
    std::vector<float> out(in.size() * kModelRate / rate + 16);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = double(kModelRate) / rate;
    if (!in.empty() && src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1) == 0) {
        out.resize(static_cast<size_t>(data.output_frames_gen));
    } else {
        out.clear();
    }
    std::vector<int16_t> pcm(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // Noise goes in after resampling and before rounding, at about 33 steps RMS of the 16-bit
        // scale, so it survives the conversion.
        const double v = (out[i] + kNoiseRms * noise.next()) * 32767.0;
        pcm[i] = static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0, 32767.0)));
    }
    return pcm;
}

}  // namespace

std::string grammarWords(const std::string& words) {
    std::string out;
    bool space = false;
    for (char c : words) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0 || c == '\'') {
            if (space && !out.empty()) out += ' ';
            space = false;
            out += static_cast<char>(std::tolower(u));
        } else if (c != '-') {
            // The space is only noted here and written before the next letter, so runs of
            // separators collapse and none lead or trail.
            space = true;
        }
    }
    return out;
}

bool listen(const std::vector<float>& mono, uint32_t rate, const std::vector<Line>& lines,
            const std::vector<std::string>& choices, std::vector<Heard>& heard, std::string& why) {
    heard.clear();
    // A set, so a line sung several times becomes one alternative of the grammar.
    std::set<std::string> distinct;
    for (const std::string& c : choices) distinct.insert(grammarWords(c));
    if (choices.empty()) {
        for (const Line& l : lines) distinct.insert(grammarWords(l.words));
    }
    std::string grammar = "#JSGF V1.0;\ngrammar lines;\npublic <line> = ";
    bool first = true;
    for (const std::string& d : distinct) {
        grammar += (first ? "( " : " | ( ") + d + " )";
        first = false;
    }
    grammar += ";\n";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", kModel, "-dict", kDictionary, "-logfn",
                                   "/dev/null", "-samprate", "16000", nullptr);
    ps_decoder_t* ps = ps_init(config);
    if (ps == nullptr || ps_set_jsgf_string(ps, "lines", grammar.c_str()) != 0 || ps_set_search(ps, "lines") != 0) {
        why = "the recognizer did not start with the grammar of the lines";
        if (ps != nullptr) ps_free(ps);
        cmd_ln_free_r(config);
        return false;
    }
    Noise noise;
    for (const Line& l : lines) {
        const std::vector<int16_t> pcm = modelAudio(mono, rate, l.start, l.end, noise);
        Heard h;
        h.expected = grammarWords(l.words);
        if (ps_start_utt(ps) == 0) {
            ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
            ps_end_utt(ps);
            int32 score = 0;
            const char* hyp = ps_get_hyp(ps, &score);
            // Copied at once, because the decoder owns the string; without a hypothesis the answer
            // stays empty.
            if (hyp != nullptr) h.heard = hyp;
        }
        h.understood = h.heard == h.expected;
        heard.push_back(h);
    }
    ps_free(ps);
    cmd_ln_free_r(config);
    return true;
}

int32_t understoodCount(const std::vector<Heard>& heard) {
    return static_cast<int32_t>(std::count_if(heard.begin(), heard.end(), [](const Heard& h) { return h.understood; }));
}

}  // namespace ml::listening
