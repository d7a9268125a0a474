/*
 * Converts songs between event lists with absolute ticks and the compact image layout. Writing
 * turns each list into tick steps and byte differences and lays them out plane by plane, while
 * decoding sums them up again. Both directions walk the pieces in the same order: header, global
 * events, channels, then the three blocks. An image has to be located by readSongImage before it
 * can be decoded, because decoding follows the pointers and counts found there and checks nothing
 * itself.
 */
#include "player/song_image_writer.h"

#include "synth/core/little_endian.h"

#include <array>
#include <string>

namespace ml {

namespace {

// The size word is written even for an empty block, which then takes four zero bytes, so the block
// after it can still be found.
void appendBlock(std::vector<uint8_t>& out, const std::vector<uint8_t>& block) {
    appendLe32(out, static_cast<uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
}

// Delta ticks of one list, or an error when the list cannot be stored.
bool deltasOf(const std::vector<uint32_t>& ticks, const std::string& name, std::vector<uint32_t>& deltas,
              std::string& error) {
    deltas.clear();
    // The first event is measured from tick 0, so it too must lie within kMaxDeltaTick. Ticks 96,
    // 96, 192 give the deltas 96, 0, 96.
    uint32_t previous = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        // This must come before the subtraction, which is unsigned and would wrap to a huge step.
        // Equal ticks pass and give a delta of 0.
        if (ticks[i] < previous) {
            error = "event " + std::to_string(i) + " of the " + name + " at tick " + std::to_string(ticks[i]) +
                    " comes before the previous event at tick " + std::to_string(previous);
            return false;
        }
        const uint32_t delta = ticks[i] - previous;
        if (delta > kMaxDeltaTick) {
            error = "event " + std::to_string(i) + " of the " + name + " lies " + std::to_string(delta) +
                    " ticks after the previous one; at most " + std::to_string(kMaxDeltaTick) + " fit";
            return false;
        }
        deltas.push_back(delta);
        previous = ticks[i];
    }
    return true;
}

// Writes count, the three delta planes and one delta-coded plane per field.
template <size_t Fields>
bool appendList(std::vector<uint8_t>& out, const std::vector<uint32_t>& ticks,
                const std::vector<std::array<uint8_t, Fields>>& values, const std::string& name, std::string& error) {
    std::vector<uint32_t> deltas;
    // Checking the whole list first means that a list that cannot be stored adds no bytes to out.
    if (!deltasOf(ticks, name, deltas, error)) return false;
    appendLe32(out, static_cast<uint32_t>(deltas.size()));
    // One pass per byte, lowest first: a delta of 0x012345 puts 0x45, 0x23 and 0x01 into the three
    // planes, each at the event's index.
    for (int shift = 0; shift < 24; shift += 8) {
        for (uint32_t d : deltas) out.push_back(static_cast<uint8_t>(d >> shift));
    }
    for (size_t f = 0; f < Fields; ++f) {
        // Each field starts again from 0, and differences wrap modulo 256: the keys 60, 64, 60 are
        // stored as 60, 4, 252. Decoding adds them with the same wrap, 64 + 252 = 316, which is 60
        // again.
        uint8_t previous = 0;
        for (const auto& v : values) {
            out.push_back(static_cast<uint8_t>(v[f] - previous));
            previous = v[f];
        }
    }
    return true;
}

// Splits events into ticks and byte arrays so that one appendList serves every event type. The
// order in which fields returns the bytes is the order of the data planes.
template <typename Event, size_t Fields, typename Fn>
bool appendEvents(std::vector<uint8_t>& out, const std::vector<Event>& events, Fn fields, const std::string& name,
                  std::string& error) {
    std::vector<uint32_t> ticks;
    std::vector<std::array<uint8_t, Fields>> values;
    for (const Event& e : events) {
        ticks.push_back(e.tick);
        values.push_back(fields(e));
    }
    return appendList<Fields>(out, ticks, values, name, error);
}

// Absolute ticks and plain values of a located list.
template <typename Fn>
void decodeList(const EventList& list, uint32_t fields, Fn emit) {
    uint32_t tick = 0;
    // Running values of the data fields, starting at 0 as in appendList. There is room for two, so
    // fields must not exceed 2.
    std::array<uint8_t, 2> value{};
    for (uint32_t i = 0; i < list.count; ++i) {
        tick += list.delta(i);
        for (uint32_t f = 0; f < fields; ++f) value[f] = static_cast<uint8_t>(value[f] + list.data(f, i));
        emit(tick, value);
    }
}

}  // namespace

// Everything is built in a local buffer and moved into image only at the end, so a failure leaves
// the caller's image as it was.
bool writeSongImage(const SongData& song, std::vector<uint8_t>& image, std::string& error) {
    std::vector<uint8_t> out;
    appendLe32(out, song.ticksPerBeat);
    appendLe32(out, song.endTick);

    // Global events: delta planes, then tempo words and time-signature bytes as
    // plain values.
    const auto& globals = song.globalEvents;
    std::vector<uint32_t> ticks;
    for (const GlobalEvent& e : globals) ticks.push_back(e.tick);
    std::vector<uint32_t> deltas;
    if (!deltasOf(ticks, "global events", deltas, error)) return false;
    appendLe32(out, static_cast<uint32_t>(globals.size()));
    for (int shift = 0; shift < 24; shift += 8) {
        for (uint32_t d : deltas) out.push_back(static_cast<uint8_t>(d >> shift));
    }
    // Unlike the tempo's neighbours, whose bytes lie in separate planes, each tempo stays together
    // as a four-byte word. With three delta bytes and three time-signature bytes this makes the
    // kGlobalEventWidth of 10 bytes per event.
    for (const GlobalEvent& e : globals) appendLe32(out, e.tempo);
    for (const GlobalEvent& e : globals) out.push_back(e.numerator);
    for (const GlobalEvent& e : globals) out.push_back(e.denominator);
    for (const GlobalEvent& e : globals) out.push_back(e.third);

    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ChannelEvents& ch = song.channels[c];
        const std::string prefix = "channel " + std::to_string(c) + " ";
        if (ch.notes.empty()) {
            bool others = !ch.programs.empty() || !ch.pitchBends.empty();
            for (const auto& list : ch.controllers) others = others || !list.empty();
            if (others) {
                error = prefix + "has program, pitch-bend or controller events but no notes; a channel without notes "
                                 "cannot store them";
                return false;
            }
            // This zero note count is all the channel stores; no counts follow for its other
            // lists.
            appendLe32(out, 0);
            continue;
        }
        using Two = std::array<uint8_t, 2>;
        using One = std::array<uint8_t, 1>;
        // The calls run from left to right and stop at the first failure, so their order sets the
        // order of the lists in the image, and error keeps the message of the list that failed.
        if (!appendEvents<NoteEvent, 2>(out, ch.notes, [](const NoteEvent& e) { return Two{e.key, e.velocity}; },
                                        prefix + "note list", error) ||
            !appendEvents<ProgramEvent, 1>(out, ch.programs, [](const ProgramEvent& e) { return One{e.program}; },
                                           prefix + "program list", error) ||
            !appendEvents<PitchBendEvent, 2>(out, ch.pitchBends,
                                             [](const PitchBendEvent& e) { return Two{e.low, e.high}; },
                                             prefix + "pitch-bend list", error)) {
            return false;
        }
        // With notes present, all controller lists are written, empty ones as a zero count,
        // because position alone tells which controller a list belongs to. Slot k holds controller
        // k + 1.
        for (int32_t k = 0; k < kControllerCount; ++k) {
            if (!appendEvents<ControllerEvent, 1>(out, ch.controllers[k],
                                                  [](const ControllerEvent& e) { return One{e.value}; },
                                                  prefix + "controller " + std::to_string(k + 1) + " list", error)) {
                return false;
            }
        }
    }

    appendBlock(out, song.globals);
    appendBlock(out, song.patches);
    appendBlock(out, song.speech);
    image = std::move(out);
    return true;
}

// The result owns copies of everything, so it may outlive the image's bytes, which must still be
// there during the call.
SongData decodeSongImage(const SongImage& image) {
    SongData song;
    song.ticksPerBeat = image.ticksPerBeat;
    song.endTick = image.endTick;
    uint32_t tick = 0;
    for (uint32_t i = 0; i < image.globalEventCount; ++i) {
        tick += image.globalDelta(i);
        song.globalEvents.push_back({tick, image.globalTempo(i), image.globalTimeSignature(i, 0),
                                     image.globalTimeSignature(i, 1), image.globalTimeSignature(i, 2)});
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ChannelLists& in = image.channels[c];
        ChannelEvents& out = song.channels[c];
        // In a channel without notes every list has a count of 0, so these calls emit nothing and
        // the output lists stay empty.
        decodeList(in.notes, 2, [&](uint32_t t, const auto& v) { out.notes.push_back({t, v[0], v[1]}); });
        decodeList(in.programs, 1, [&](uint32_t t, const auto& v) { out.programs.push_back({t, v[0]}); });
        decodeList(in.pitchBends, 2, [&](uint32_t t, const auto& v) { out.pitchBends.push_back({t, v[0], v[1]}); });
        for (int32_t k = 0; k < kControllerCount; ++k) {
            decodeList(in.controllers[k], 1, [&](uint32_t t, const auto& v) { out.controllers[k].push_back({t, v[0]}); });
        }
    }
    song.globals.assign(image.globals, image.globals + image.globalsSize);
    song.patches.assign(image.patches, image.patches + image.patchSize);
    song.speech.assign(image.speech, image.speech + image.speechSize);
    return song;
}

}  // namespace ml
