/*
 * Holds the parameter tables as compile-time arrays, with the enumeration names and route
 * constants that go with them. Repeated units (oscillators, filters, distortions, envelopes, LFOs)
 * come from macros that take the unit's first byte number and number their rows upwards from it. A
 * row points at its enumeration array and carries that array's length, so a reader can go from
 * byte to bank value to name with nothing but the row. The macros are undefined after the last
 * table, and the element counts are computed from the arrays themselves.
 */
#pragma once
// Every named parameter of a patch bank: the bytes of a patch and of the
// globals block, with the name a bank uses for each, its range, default,
// enumeration names and a one-line meaning. The bank reader and writer, their
// error messages, `meadowlights-songc --list-parameters` and the README's
// bank reference all come from these tables; other front ends (a plug-in's
// control ports, say) can iterate them too. Plain data only.
//
// A bank value is the stored byte minus `offset`: parameters centred on 64
// (transposes, detune, balance, ...) read 0 at the centre. Ranges and
// defaults below are bank values.

#include <cstddef>
#include <cstdint>

#include "synth/engine/engine_types.h"

namespace ml::authoring {

// One name of an enumerated parameter and the bank value it stands for.
struct EnumName {
    // The spelling is what a bank contains, so renaming an entry changes which bank texts match
    // it.
    const char* name;
    // Enumerated rows below all have offset 0, so this number is also the stored byte.
    int32_t value;
};

// Rows are filled by position, and byte, min, max, defaultValue and offset share one type, so two
// swapped numbers still compile. Keep the field order in step with every row and macro below. The
// pointers refer to string literals and constant arrays that live as long as the program, so a
// copied row stays valid and nothing has to be freed.
struct Parameter {
    // Unique within one table only: compressor.mode is byte 79 of a patch and byte 13 of the
    // globals block, so a lookup has to know which table it is in.
    const char* name;          // bank key, "group.key" (for globals relative to [master])
    // Not always the part of the name before the dot: polyphony belongs to voice, and the master
    // low-cut to master.
    const char* group;         // the unit it belongs to, for listings
    // Numbering starts again at 0 in the globals block. The wide integer type also makes the
    // listing's stream print a number where uint8_t would print a character.
    int32_t byte;              // byte number in the patch (0..88) or in the globals block (0..21)
    // Both limits must still fit a byte once the offset is added: -64..63 with offset 64 is stored
    // as 0..127, and polyphony's 1..255 with offset 0 fills the byte to its top.
    int32_t min;               // bank values, inclusive
    int32_t max;
    // A bank value like the limits, not a stored byte: a default of 0 with offset 64 means byte
    // 64.
    int32_t defaultValue;
    // Either 0 or 64 in these tables. A transpose of -12 is stored as 52, and byte 76 reads back
    // as +12.
    int32_t offset;            // stored byte = bank value + offset
    // Null marks a plain number; the listing tests this before it asks for the list of names.
    const EnumName* names;     // enumeration names, or nullptr
    // The array's length, needed because the pointer no longer carries it; 0 for plain numbers.
    size_t nameCount;
    // Printed as a cell of a Markdown table as well as in plain text, so the wording has to stay
    // on one line and free of the | character.
    const char* meaning;
};

// ---- enumerations ------------------------------------------------------

inline constexpr EnumName kOscModeNames[] = {
    {"off", 0},   {"trisaw", 1},    {"pulse", 2}, {"sine", 3},
    {"noise", 4}, {"phase-mod", 5}, {"aux1", 6},  {"aux2", 7},
};
// Two names for the range 0..1 in ML_OSC. The number of names and the row's maximum are written
// separately, here and for the other enumerations, so a new name also needs a higher maximum.
inline constexpr EnumName kOscRingNames[] = {{"add", 0}, {"multiply", 1}};
// Eight names for the range 0..7 in ML_FILTER. The seven real filter types appear again among the
// distortion modes, where their numbers are 4 higher.
inline constexpr EnumName kFilterModeNames[] = {
    {"bypass", 0}, {"low-pass", 1}, {"band-pass", 2},       {"high-pass", 3},
    {"notch", 4},  {"peak", 5},     {"ladder-low-pass", 6}, {"ladder-high-pass", 7},
};
// The row that uses this list defaults to 1, so a patch runs its filters in series unless told
// otherwise.
inline constexpr EnumName kRoutingNames[] = {{"filter1", 0}, {"serial", 1}, {"parallel", 2}};
// Values 1..4 are shapers, and 5..11 repeat filter modes 1..7 in the same order: ladder-low-pass
// is 6 as a filter mode and 10 here. The chosen mode also decides what the a and b parameters
// mean.
inline constexpr EnumName kDistModeNames[] = {
    {"off", 0},
    {"arctan", 1},
    {"clip", 2},
    {"bit-crush", 3},
    {"decimate", 4},
    {"low-pass", 5},
    {"band-pass", 6},
    {"high-pass", 7},
    {"notch", 8},
    {"peak", 9},
    {"ladder-low-pass", 10},
    {"ladder-high-pass", 11},
};
// Five names for the range 0..4 in ML_LFO, whose default of 3 selects sine.
inline constexpr EnumName kLfoWaveNames[] = {
    {"saw", 0}, {"triangle", 1}, {"square", 2}, {"sine", 3}, {"sample-hold", 4},
};
// Shared by the LFO switches and both auto-gain parameters, so a change here reaches all of them.
inline constexpr EnumName kOnOffNames[] = {{"off", 0}, {"on", 1}};
// With an amount of 32, positive spans 0..32, negative spans -32..0 and bipolar lies around 0.
inline constexpr EnumName kPolarityNames[] = {{"positive", 0}, {"negative", 1}, {"bipolar", 2}};
inline constexpr EnumName kRetriggerNames[] = {{"none", 0}, {"phase", 1}, {"reset", 2}};
inline constexpr EnumName kOrderNames[] = {{"distortion-first", 0}, {"delay-first", 1}};
inline constexpr EnumName kCompModeNames[] = {{"off", 0}, {"peak", 1}, {"rms", 2}};
inline constexpr EnumName kStereoNames[] = {{"linked", 0}, {"independent", 1}};

// ---- patch parameters (bytes 0..88) ------------------------------------

#define ML_ENUM(list) list, sizeof(list) / sizeof(list[0])
// Stands for two initialisers, names and nameCount, just as ML_ENUM does, so either one fills the
// same two places in a row.
#define ML_PLAIN nullptr, 0

// Six rows on consecutive bytes: ML_OSC(2, 8) takes bytes 8..13 and puts osc2.transpose at 10. The
// # operator turns n into text that joins the neighbouring literals, so n must be written as a
// plain digit. The expansion ends in a comma, which is why uses stand side by side without one. A
// seventh row would run into the next unit's first byte. Detune at -64 is half a semitone down,
// and gain stops at 127/128, just short of full.
#define ML_OSC(n, first)                                                                                             \
    {"osc" #n ".mode", "osc" #n, first + 0, 0, 7, 0, 0, ML_ENUM(kOscModeNames),                                      \
     "waveform; trisaw and pulse are band-limited, phase-mod bends a sine by the oscillators before it"},            \
        {"osc" #n ".ring", "osc" #n, first + 1, 0, 1, 0, 0, ML_ENUM(kOscRingNames),                                  \
         "add to the oscillators before it, or multiply them (ring modulation)"},                                    \
        {"osc" #n ".transpose", "osc" #n, first + 2, -64, 63, 0, 64, ML_PLAIN, "pitch offset in semitones"},         \
        {"osc" #n ".detune", "osc" #n, first + 3, -64, 63, 0, 64, ML_PLAIN,                                          \
         "fine pitch offset in 1/128 semitone"},                                                                     \
        {"osc" #n ".color", "osc" #n, first + 4, 0, 127, 64, 0, ML_PLAIN,                                            \
         "trisaw peak position / pulse width (64 = triangle / square); noise: filter sharpness"},                    \
        {"osc" #n ".gain", "osc" #n, first + 5, 0, 127, 0, 0, ML_PLAIN, "output level, 128 = full"},

// Three rows, so filter 1 takes bytes 20..22 and filter 2 takes 23..25. At 13 steps an octave,
// cutoff 77 is about 880 Hz and 51 about 220 Hz in the state-variable modes.
#define ML_FILTER(n, first)                                                                                          \
    {"filter" #n ".mode", "filter" #n, first + 0, 0, 7, 0, 0, ML_ENUM(kFilterModeNames),                             \
     "filter type; bypass passes the signal unchanged"},                                                             \
        {"filter" #n ".cutoff", "filter" #n, first + 1, 0, 127, 64, 0, ML_PLAIN,                                     \
         "cutoff, exponential: 64 is about 440 Hz in the state-variable modes, 13 steps an octave"},                 \
        {"filter" #n ".resonance", "filter" #n, first + 2, 0, 127, 0, 0, ML_PLAIN, "resonance, 0 = none"},

// Used for the voice and the channel distortion, which differ by name and not by number, so it
// takes string literals. The prefix must be a literal, because it is joined to ".mode" and the
// rest at compile time. Four rows: bytes 28..31 and 68..71. Drive 48 doubles the input, 16 halves
// it, and 0 leaves a quarter.
#define ML_DIST(prefix, group, first)                                                                                \
    {prefix ".mode", group, first + 0, 0, 11, 0, 0, ML_ENUM(kDistModeNames),                                         \
     "shaper: saturation, clipping, bit crusher, sample-rate reducer or an extra filter"},                           \
        {prefix ".drive", group, first + 1, 0, 127, 32, 0, ML_PLAIN,                                                 \
         "input gain for arctan, clip and bit-crush: 32 = 1, +16 doubles"},                                          \
        {prefix ".a", group, first + 2, 0, 127, 64, 0, ML_PLAIN,                                                     \
         "arctan/clip: output level; bit-crush: step; decimate: rate; filter modes: cutoff"},                        \
        {prefix ".b", group, first + 3, 0, 127, 64, 0, ML_PLAIN,                                                     \
         "arctan/clip: bias (64 = none); bit-crush: bits flipped; filter modes: resonance"},

// Six rows, bytes 32..37 and 38..43. The last description is picked by n at compile time, because
// envelope 1's gain sets the voice's peak level while envelope 2's scales a modulation source. By
// the stated steps, attack 75 is about 0.38 s and decay 76 about 0.26 s; 0 is instant and lies off
// that curve.
#define ML_ENV(n, first)                                                                                             \
    {"env" #n ".attack", "env" #n, first + 0, 0, 127, 0, 0, ML_PLAIN,                                                \
     "attack time: 0 instant, 64 about 0.19 s, 11 steps double it"},                                                 \
        {"env" #n ".decay", "env" #n, first + 1, 0, 127, 64, 0, ML_PLAIN,                                            \
         "decay towards the sustain level: 0 instant, 64 about 0.13 s, 12 steps double it"},                         \
        {"env" #n ".sustain", "env" #n, first + 2, 0, 127, 127, 0, ML_PLAIN, "sustain level, 127 = full"},           \
        {"env" #n ".slope", "env" #n, first + 3, -64, 63, 0, 64, ML_PLAIN,                                           \
         "change of the level while held: below 0 fades, above 0 swells"},                                           \
        {"env" #n ".release", "env" #n, first + 4, 0, 127, 48, 0, ML_PLAIN,                                          \
         "release after the key: 0 instant, 64 about 0.13 s, 12 steps double it"},                                   \
        {"env" #n ".gain", "env" #n, first + 5, 0, 127, 127, 0, ML_PLAIN,                                            \
         n == 1 ? "peak level of the voice, 128 = full" : "output scale as a modulation source"},

// Seven rows, bytes 44..50 and 51..57. Rate 77 is about 5.4 Hz and 51 about 1.35 Hz. Phase 64
// starts half a cycle in, and 127 stops just short of a full one.
#define ML_LFO(n, first)                                                                                             \
    {"lfo" #n ".wave", "lfo" #n, first + 0, 0, 4, 3, 0, ML_ENUM(kLfoWaveNames), "waveform"},                         \
        {"lfo" #n ".key-sync", "lfo" #n, first + 1, 0, 1, 0, 0, ML_ENUM(kOnOffNames),                                \
         "restart the wave at every note"},                                                                          \
        {"lfo" #n ".one-shot", "lfo" #n, first + 2, 0, 1, 0, 0, ML_ENUM(kOnOffNames),                                \
         "run one cycle after each note, then hold"},                                                                \
        {"lfo" #n ".rate", "lfo" #n, first + 3, 0, 127, 64, 0, ML_PLAIN,                                             \
         "speed, exponential: 64 is about 2.7 Hz, 13 steps double it"},                                              \
        {"lfo" #n ".phase", "lfo" #n, first + 4, 0, 127, 0, 0, ML_PLAIN, "start phase at key sync, 128 = a cycle"},  \
        {"lfo" #n ".polarity", "lfo" #n, first + 5, 0, 2, 0, 0, ML_ENUM(kPolarityNames),                             \
         "output range: 0..amount, -amount..0 or around 0"},                                                         \
        {"lfo" #n ".amount", "lfo" #n, first + 6, 0, 127, 0, 0, ML_PLAIN, "output size as a modulation source"},

// One row for each byte from 0 to 88, in order and without gaps, so a row's index equals its byte
// number. The first bytes handed to the macros keep this up: oscillators at 2, 8 and 14 end at 19,
// and the filters follow at 20 and 23. A row added or removed inside a macro shifts the index of
// everything after it while the written byte numbers stay put. Polyphony is the only row that goes
// above 127 and the only one whose minimum is 1.
inline constexpr Parameter kPatchParameters[] = {
    {"voice.pan", "voice", 0, 0, 127, 64, 0, ML_PLAIN, "stereo position: 0 left, 64 centre, 127 right"},
    {"voice.transpose", "voice", 1, -64, 63, 0, 64, ML_PLAIN, "semitones added to every note"},
    ML_OSC(1, 2) ML_OSC(2, 8) ML_OSC(3, 14)
    ML_FILTER(1, 20) ML_FILTER(2, 23)
    {"filters.routing", "filters", 26, 0, 2, 1, 0, ML_ENUM(kRoutingNames),
     "filter1 alone, filter1 then filter2, or both side by side"},
    {"filters.balance", "filters", 27, -64, 63, 0, 64, ML_PLAIN,
     "parallel routing: below 0 fades filter2, above 0 fades filter1"},
    ML_DIST("distortion", "distortion", 28)
    ML_ENV(1, 32) ML_ENV(2, 38)
    ML_LFO(1, 44) ML_LFO(2, 51)
    {"voice.retrigger", "voice", 58, 0, 2, 1, 0, ML_ENUM(kRetriggerNames),
     "what a new note on a sounding voice restarts: nothing, oscillator phases, or everything"},
    {"channel.volume", "channel", 59, 0, 127, 100, 0, ML_PLAIN, "channel level into the master mix"},
    {"channel.aux1-return", "channel", 60, 0, 127, 0, 0, ML_PLAIN,
     "level of aux bus 1 mixed in (sent by lower-numbered channels)"},
    {"channel.aux2-return", "channel", 61, 0, 127, 0, 0, ML_PLAIN, "level of aux bus 2 mixed in"},
    {"channel.aux1-send", "channel", 62, 0, 127, 0, 0, ML_PLAIN, "send to aux bus 1"},
    {"channel.aux2-send", "channel", 63, 0, 127, 0, 0, ML_PLAIN, "send to aux bus 2"},
    {"channel.reverb", "channel", 64, 0, 127, 0, 0, ML_PLAIN, "send to the master reverb, after the volume"},
    {"channel.delay", "channel", 65, 0, 127, 0, 0, ML_PLAIN, "send to the master delay, after the volume"},
    {"channel.order", "channel", 66, 0, 1, 0, 0, ML_ENUM(kOrderNames),
     "channel distortion before or after the chorus delay"},
    {"bass-boost.amount", "bass-boost", 67, 0, 127, 0, 0, ML_PLAIN, "low shelf boost, 0 = none"},
    ML_DIST("channel-distortion", "channel-distortion", 68)
    {"chorus.mix", "chorus", 72, -64, 63, 0, 64, ML_PLAIN, "wet signal, 0 = bypass, negative inverts"},
    {"chorus.feedback", "chorus", 73, -64, 63, 0, 64, ML_PLAIN, "feedback, 0 = none, negative inverts"},
    {"chorus.left", "chorus", 74, 0, 127, 10, 0, ML_PLAIN, "delay of the left tap"},
    {"chorus.right", "chorus", 75, 0, 127, 10, 0, ML_PLAIN, "delay of the right tap"},
    {"chorus.rate", "chorus", 76, 0, 127, 0, 0, ML_PLAIN, "speed of the delay modulation, exponential"},
    {"chorus.depth", "chorus", 77, 0, 127, 0, 0, ML_PLAIN, "depth of the delay modulation"},
    {"chorus.phase", "chorus", 78, -64, 63, 0, 64, ML_PLAIN, "phase of the right tap's modulation against the left"},
    {"compressor.mode", "compressor", 79, 0, 2, 0, 0, ML_ENUM(kCompModeNames), "detector, or off"},
    {"compressor.stereo", "compressor", 80, 0, 1, 0, 0, ML_ENUM(kStereoNames),
     "one detector for both sides, or one per side"},
    {"compressor.auto-gain", "compressor", 81, 0, 1, 0, 0, ML_ENUM(kOnOffNames),
     "off: the output is scaled back up by the threshold"},
    {"compressor.lookahead", "compressor", 82, 0, 127, 0, 0, ML_PLAIN, "look-ahead delay in milliseconds"},
    {"compressor.threshold", "compressor", 83, 0, 127, 64, 0, ML_PLAIN, "threshold, exponential"},
    {"compressor.ratio", "compressor", 84, 0, 127, 0, 0, ML_PLAIN, "compression amount, 0 = none"},
    {"compressor.attack", "compressor", 85, 0, 127, 64, 0, ML_PLAIN, "attack time, exponential"},
    {"compressor.release", "compressor", 86, 0, 127, 64, 0, ML_PLAIN, "release time, exponential"},
    {"compressor.output", "compressor", 87, 0, 127, 64, 0, ML_PLAIN, "output gain, 64 = unity"},
    {"polyphony", "voice", 88, 1, 255, 8, 0, ML_PLAIN,
     "most voices the channel holds at once; above 64 no limit of its own"},
};

// ---- master section: the globals block (bytes 0..21) -------------------

inline constexpr Parameter kMasterParameters[] = {
    {"reverb.time", "reverb", 0, 0, 127, 64, 0, ML_PLAIN, "decay time"},
    {"reverb.brightness", "reverb", 1, 0, 127, 100, 0, ML_PLAIN, "brightness of the reverb's tail; 0 silences it"},
    {"reverb.low-cut", "reverb", 2, 0, 127, 0, 0, ML_PLAIN, "high-pass on the reverb's output, 0 = none"},
    {"reverb.input", "reverb", 3, 0, 127, 64, 0, ML_PLAIN, "input level of the reverb"},
    {"delay.mix", "delay", 4, -64, 63, 0, 64, ML_PLAIN, "wet level of the master delay, 0 = silent"},
    {"delay.feedback", "delay", 5, -64, 63, 0, 64, ML_PLAIN, "feedback, 0 = one echo, negative inverts"},
    {"delay.left", "delay", 6, 0, 127, 64, 0, ML_PLAIN, "delay time of the left side"},
    {"delay.right", "delay", 7, 0, 127, 64, 0, ML_PLAIN, "delay time of the right side"},
    {"delay.rate", "delay", 8, 0, 127, 0, 0, ML_PLAIN, "speed of the delay modulation"},
    {"delay.depth", "delay", 9, 0, 127, 0, 0, ML_PLAIN, "depth of the delay modulation"},
    {"delay.phase", "delay", 10, -64, 63, 0, 64, ML_PLAIN, "phase of the right side's modulation"},
    {"low-cut", "master", 11, 0, 127, 0, 0, ML_PLAIN, "master low cut: 0 lowest, 127 strongest"},
    {"high-cut", "master", 12, 0, 127, 127, 0, ML_PLAIN, "master high cut: 127 off, lower values darken"},
    {"compressor.mode", "compressor", 13, 0, 2, 0, 0, ML_ENUM(kCompModeNames), "detector, or off"},
    {"compressor.stereo", "compressor", 14, 0, 1, 0, 0, ML_ENUM(kStereoNames),
     "one detector for both sides, or one per side"},
    {"compressor.auto-gain", "compressor", 15, 0, 1, 0, 0, ML_ENUM(kOnOffNames),
     "off: the output is scaled back up by the threshold"},
    {"compressor.lookahead", "compressor", 16, 0, 127, 0, 0, ML_PLAIN, "look-ahead delay in milliseconds"},
    {"compressor.threshold", "compressor", 17, 0, 127, 64, 0, ML_PLAIN, "threshold, exponential"},
    {"compressor.ratio", "compressor", 18, 0, 127, 0, 0, ML_PLAIN, "compression amount, 0 = none"},
    {"compressor.attack", "compressor", 19, 0, 127, 64, 0, ML_PLAIN, "attack time, exponential"},
    {"compressor.release", "compressor", 20, 0, 127, 64, 0, ML_PLAIN, "release time, exponential"},
    {"compressor.output", "compressor", 21, 0, 127, 64, 0, ML_PLAIN, "output gain, 64 = unity"},
};

#undef ML_OSC
#undef ML_FILTER
#undef ML_DIST
#undef ML_ENV
#undef ML_LFO
#undef ML_ENUM
#undef ML_PLAIN

// Comes to 89: the 88 rows for bytes 0..87, which routes can reach, and polyphony.
inline constexpr size_t kPatchParameterCount = sizeof(kPatchParameters) / sizeof(kPatchParameters[0]);
// Comes to 22, again with each row's index equal to its byte.
inline constexpr size_t kMasterParameterCount = sizeof(kMasterParameters) / sizeof(kMasterParameters[0]);
// Follows the engine's own count, not kMasterParameterCount, so a new master row has to be matched
// by that constant. A count of 22 gives a block of 23 bytes.
inline constexpr int32_t kGlobalsBlockSize = kGlobalParamCount + 1;  // the bytes above and one spare byte, 0

// ---- modulation routes -------------------------------------------------

// Route sources by name; any number from 12 up also means the key.
inline constexpr EnumName kRouteSourceNames[] = {
    {"velocity", 0},     {"controller1", 1}, {"controller2", 2}, {"controller3", 3}, {"controller4", 4},
    {"controller5", 5},  {"controller6", 6}, {"controller7", 7}, {"env1", 8},        {"env2", 9},
    {"lfo1", 10},        {"lfo2", 11},       {"key", 12},
};
// Comes to 13, numbered 0..12 in order. Several stored numbers can mean the key, but its name
// stands for 12 alone.
inline constexpr size_t kRouteSourceCount = sizeof(kRouteSourceNames) / sizeof(kRouteSourceNames[0]);

// A route's amount in a bank: the stored byte minus 64, so the source is
// scaled by amount / 64 (64 = the full source value, -64 = inverted).
inline constexpr int32_t kRouteAmountOffset = 64;
// Stored as byte 0, since -64 + 64 = 0.
inline constexpr int32_t kRouteAmountMin = -64;
// Stored as byte 255, the largest there is, and scales the source by 191 / 64, almost 3. The range
// is lopsided because the offset sits at 64 and not in the middle of the byte.
inline constexpr int32_t kRouteAmountMax = 191;

// Highest patch byte a route can reach (88, the polyphony, and above reach nothing).
inline constexpr int32_t kLastRouteDestination = 87;

}  // namespace ml::authoring
