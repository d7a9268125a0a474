// The sequencer half of the SongPlayer: walks the event lists tick by tick,
// writes each tick's events as channel messages and converts the distance to
// the next event into whole output samples.

#include <cstdint>

#include "player/song_player.h"

namespace ml {

namespace {

const EventList& listOf(const ChannelLists& ch, int32_t slot) noexcept {
    if (slot == kNoteList) return ch.notes;
    if (slot == kProgramList) return ch.programs;
    if (slot == kPitchBendList) return ch.pitchBends;
    return ch.controllers[slot - kFirstControllerList];
}

// Moves the cursor past its current event; the following event's tick counts
// from the current tick.
inline void moveOn(const EventList& list, ListCursor& cursor, uint32_t currentTick) noexcept {
    ++cursor.index;
    if (cursor.index < list.count) cursor.tick = currentTick + list.delta(cursor.index);
}

// Image offset of the tempo word of global event i.
inline uint32_t tempoOffset(const SongImage& image, uint32_t i) noexcept {
    return static_cast<uint32_t>(image.globalEvents - image.data) + 3 * image.globalEventCount + 4 * i;
}

// Image offset of the first delta byte of the cursor's event.
inline uint32_t eventOffset(const SongImage& image, const EventList& list, const ListCursor& cursor) noexcept {
    return static_cast<uint32_t>(list.planes - image.data) + cursor.index;
}

inline void lowerNextTick(const EventList& list, const ListCursor& cursor, uint32_t& nextTick) noexcept {
    if (cursor.index < list.count && cursor.tick < nextTick) nextTick = cursor.tick;
}

}  // namespace

void SongPlayer::rewind() noexcept {
    // Ticks and the global cursor.
    currentTick = 0;
    nextTick = kNoTick;
    globalIndex = 0;
    globalTick = 0;
    if (image.globalEventCount > 0) {
        globalTick = image.globalDelta(0);
        if (globalTick < nextTick) nextTick = globalTick;
    }
    // Channel cursors; channels without notes have no lists.
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ChannelLists& ch = image.channels[c];
        for (int32_t slot = 0; slot < kListsPerChannel; ++slot) {
            ListCursor& cursor = cursors[c][slot];
            cursor = ListCursor{};
            if (ch.notes.count == 0) continue;
            const EventList& list = listOf(ch, slot);
            if (list.count != 0) {
                cursor.tick = list.delta(0);
                if (cursor.tick < nextTick) nextTick = cursor.tick;
            }
        }
    }
    // 120 beats per minute until the first tempo event.
    samplesPerBeat = static_cast<uint32_t>(sampleRate) * 5000u;
    timeSignature[0] = 4;
    timeSignature[1] = 4;
    timeSignature[2] = 8;
    remainderSum = 0;
    fault = SequencerFault::None;
    faultTick = 0;
    faultOffset = 0;
    enginePosition = 0;
    // A freshly initialised engine with the song's globals and texts.
    if (sampleRate != 0) {
        engine.init(image.patches, sampleRate);
        engine.setGlobals(image.globals);
        engine.setSpeechTexts(image.speechTexts);
    }
}

void SongPlayer::step() noexcept {
    if (state() != PlayState::Playing) return;

    // On to the earliest pending tick, with an empty message buffer.
    currentTick = nextTick;
    nextTick = kNoTick;
    messages.begin();

    // At most one global event per step.
    const uint32_t globalCount = image.globalEventCount;
    if (globalIndex < globalCount && globalTick == currentTick) {
        uint64_t product = uint64_t{static_cast<uint32_t>(sampleRate) / 100u} * image.globalTempo(globalIndex);
        if (product > 0xFFFFFFFFu) {
            noteFault(SequencerFault::TempoOverflow, tempoOffset(image, globalIndex));
            product = 0xFFFFFFFFu;
        }
        samplesPerBeat = static_cast<uint32_t>(product);
        for (uint32_t k = 0; k < 3; ++k) timeSignature[k] = image.globalTimeSignature(globalIndex, k);
        ++globalIndex;
        if (globalIndex < globalCount) globalTick = currentTick + image.globalDelta(globalIndex);
    }
    // A pending global event bounds the next tick; the channels may lower it.
    if (globalIndex < globalCount) nextTick = globalTick;

    // Channels in order; programs, controllers 1..7, pitch bend, then notes.
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ChannelLists& ch = image.channels[c];
        if (ch.notes.count == 0) continue;
        ListCursor* cur = cursors[c];
        const uint8_t channel = static_cast<uint8_t>(c);

        {  // Program list: one event per step.
            const EventList& list = ch.programs;
            ListCursor& cursor = cur[kProgramList];
            if (cursor.index < list.count && cursor.tick == currentTick) {
                cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + list.data(0, cursor.index));
                messages.write(static_cast<uint8_t>(0xC0 | channel), cursor.value[0]);
                if (messages.overflowed) noteFault(SequencerFault::MessageOverflow, eventOffset(image, list, cursor));
                moveOn(list, cursor, currentTick);
            }
            lowerNextTick(list, cursor, nextTick);
        }
        // Controller lists 1..7: one event each per step.
        for (int32_t k = 0; k < kControllerCount; ++k) {
            const EventList& list = ch.controllers[k];
            ListCursor& cursor = cur[kFirstControllerList + k];
            if (cursor.index < list.count && cursor.tick == currentTick) {
                cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + list.data(0, cursor.index));
                messages.write(static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(k + 1), cursor.value[0]);
                if (messages.overflowed) noteFault(SequencerFault::MessageOverflow, eventOffset(image, list, cursor));
                moveOn(list, cursor, currentTick);
            }
            lowerNextTick(list, cursor, nextTick);
        }
        {  // Pitch-bend list: one event per step.
            const EventList& list = ch.pitchBends;
            ListCursor& cursor = cur[kPitchBendList];
            if (cursor.index < list.count && cursor.tick == currentTick) {
                cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + list.data(0, cursor.index));
                cursor.value[1] = static_cast<uint8_t>(cursor.value[1] + list.data(1, cursor.index));
                messages.write(static_cast<uint8_t>(0xE0 | channel), cursor.value[0], cursor.value[1]);
                if (messages.overflowed) noteFault(SequencerFault::MessageOverflow, eventOffset(image, list, cursor));
                moveOn(list, cursor, currentTick);
            }
            lowerNextTick(list, cursor, nextTick);
        }
        {  // Note list: every note of the tick.
            const EventList& list = ch.notes;
            ListCursor& cursor = cur[kNoteList];
            while (cursor.index < list.count && cursor.tick == currentTick) {
                cursor.value[0] = static_cast<uint8_t>(cursor.value[0] + list.data(0, cursor.index));
                cursor.value[1] = static_cast<uint8_t>(cursor.value[1] + list.data(1, cursor.index));
                messages.write(static_cast<uint8_t>(0x90 | channel), cursor.value[0], cursor.value[1]);
                if (messages.overflowed) noteFault(SequencerFault::MessageOverflow, eventOffset(image, list, cursor));
                moveOn(list, cursor, currentTick);
            }
            lowerNextTick(list, cursor, nextTick);
        }
    }

    // Even a step with no due event hands the engine its (empty) buffer.
    messages.finish();
    if (messages.length > largestStep) largestStep = messages.length;
    engine.processMessages(messages.bytes);
    if (messageObserver != nullptr) {
        messageObserver(messageObserverContext, messages.bytes, messages.length, enginePosition);
    }

    // Events after the end tick are never played.
    if (nextTick == kNoTick || nextTick > endTick) setState(PlayState::Ended);
}

void SongPlayer::advance() noexcept {
    step();
    if (state() != PlayState::Playing) {
        samplesToNext = kNever;
        return;
    }
    // Gap from the current tick to the next one, in samples. The remainders
    // add up in 32 bits; each wrap of their sum adds one sample.
    const uint64_t product = uint64_t{nextTick - currentTick} * samplesPerBeat;
    uint64_t quotient = product / tickDivisor;
    const uint32_t remainder = static_cast<uint32_t>(product % tickDivisor);
    const uint32_t sum = remainderSum + remainder;
    if (sum < remainderSum) ++quotient;
    remainderSum = sum;
    if (quotient >= kNever) {
        // The tempo in force makes the gap too long; point at it.
        noteFault(SequencerFault::GapOverflow, globalIndex > 0 ? tempoOffset(image, globalIndex - 1) : 0);
        quotient = kNever - 1;
    }
    samplesToNext = static_cast<uint32_t>(quotient);
}

void SongPlayer::measureLength() noexcept {
    // Not ready, so render stays away while the dry run drives the engine.
    ready.store(false);
    setState(PlayState::Playing);
    samplesToNext = 0;
    remainderSum = 0;
    largestStep = 0;
    songSteps = 0;
    uint64_t total = 0;
    const uint64_t longest = uint64_t{kMaxSongSeconds} * static_cast<uint32_t>(sampleRate > 0 ? sampleRate : 0);
    // A faulty song stops the dry run at its first fault, one beyond the
    // limits as soon as it passes them.
    do {
        advance();
        ++songSteps;
        if (state() == PlayState::Playing) total += samplesToNext;
        if (songSteps > kMaxSongSteps) noteFault(SequencerFault::TooManySteps, 0);
        if (total > longest) noteFault(SequencerFault::PastLengthLimit, 0);
    } while (state() == PlayState::Playing && fault == SequencerFault::None);
    // Whole seconds only.
    songFrames = total;
    const uint64_t milliseconds = sampleRate > 0 ? total / static_cast<uint32_t>(sampleRate) * 1000u : 0;
    if (milliseconds > 0xFFFFFFFFu) noteFault(SequencerFault::SongTooLong, 0);
    songLength = static_cast<uint32_t>(milliseconds);
    // Open sets the player ready once the whole song has been accepted.
    setState(PlayState::Stopped);
    samplesToNext = 0;
    remainderSum = 0;
}

void SongPlayer::noteFault(SequencerFault kind, uint32_t offset) noexcept {
    if (fault != SequencerFault::None) return;
    fault = kind;
    faultTick = currentTick;
    faultOffset = offset;
}

static_assert(kMaxSongSteps == 1000000 && kMaxSongSeconds == 3 * 3600, "the messages below state the limits");

const char* describeFault(SequencerFault f) noexcept {
    switch (f) {
        case SequencerFault::None: return "no fault";
        case SequencerFault::MessageOverflow: return "the messages of one tick do not fit the 4096-byte message buffer";
        case SequencerFault::TempoOverflow: return "a tempo is too large: samples per beat do not fit 32 bits";
        case SequencerFault::GapOverflow: return "the gap between two events does not fit 32 bits of samples";
        case SequencerFault::SongTooLong: return "the song is too long: its length in milliseconds does not fit 32 bits";
        case SequencerFault::TooManySteps:
            return "the song has more than 1000000 ticks with events, more than a song player accepts";
        case SequencerFault::PastLengthLimit: return "the song plays for more than 3 hours, longer than a song player accepts";
    }
    return "unknown fault";
}

}  // namespace ml
