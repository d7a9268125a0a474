// A Bank as the song image's patch, globals and speech blocks, and back.

#include <algorithm>

#include "authoring/patch_bank.h"
#include "synth/core/little_endian.h"
#include "synth/engine/patch.h"
#include "synth/engine/speech_block.h"

namespace ml::authoring {

// Turns a Bank into the byte blocks a song image holds and rebuilds a Bank from such blocks. The
// patch block is a table of 32-bit offsets, counted from the block's own start and indexed by
// program number, followed by the patches. Programs that share a sound share one offset, and the
// way back groups equal offsets into one program again. Reading back also checks the blocks
// against the layout the builders write, and a difference there is a warning, not an error. A
// change to a builder's layout therefore needs the matching change in bankFromBlocks.
std::vector<uint8_t> buildPatchMap(const Bank& bank) {
    int32_t tableSize = 0;
    for (const BankProgram& p : bank.programs) {
        tableSize = std::max(tableSize, p.number + 1);
        for (int32_t n : p.also) tableSize = std::max(tableSize, n + 1);
    }
    // Numbers that no program claims keep this first value, the offset just past the table, and so
    // play the first patch. With programs 0 and 2 the table has 3 entries, patches begin at 12,
    // and entry 1 holds 12 as well.
    std::vector<uint32_t> offsets(static_cast<size_t>(tableSize), 4u * static_cast<uint32_t>(tableSize));
    std::vector<uint8_t> body;
    for (const BankProgram& p : bank.programs) {
        const uint32_t at = 4u * static_cast<uint32_t>(tableSize) + static_cast<uint32_t>(body.size());
        offsets[static_cast<size_t>(p.number)] = at;
        for (int32_t n : p.also) offsets[static_cast<size_t>(n)] = at;
        body.insert(body.end(), p.bytes.begin(), p.bytes.end());
        // The route count is a single byte, so a program may carry at most 255 routes; the bank
        // reader refuses more.
        body.push_back(static_cast<uint8_t>(p.routes.size()));
        for (const BankRoute& r : p.routes) body.insert(body.end(), {r.source, r.amount, r.destination});
    }
    std::vector<uint8_t> map;
    for (uint32_t o : offsets) appendLe32(map, o);
    map.insert(map.end(), body.begin(), body.end());
    return map;
}

std::vector<uint8_t> buildGlobals(const Bank& bank) { return {bank.globals.begin(), bank.globals.end()}; }

// A bank without texts gives no block at all, not a block with a count of 0. bankFromBlocks relies
// on this when it compares a block with what would be written.
std::vector<uint8_t> buildSpeech(const Bank& bank) {
    return bank.speech.empty() ? std::vector<uint8_t>{} : buildSpeechBlock(bank.speech);
}

// Fails only when the globals block is too short or the speech block cannot be read. Other
// departures add to `warnings`, and the bank still loads. `bank` is reset first, so after a
// failure it holds whatever was read up to then.
bool bankFromBlocks(const std::vector<uint8_t>& patches, const std::vector<uint8_t>& globals,
                    const std::vector<uint8_t>& speech, Bank& bank, std::vector<std::string>& warnings,
                    std::string& error) {
    bank = emptyBank();
    const std::string differs = "; the recompiled image plays the same but its bytes differ";

    // The offset table runs up to the first patch.
    size_t limit = patches.size() / 4;
    size_t tableSize = 0;
    std::vector<uint32_t> offsets;
    // No entry count is stored, so each offset read can lower the limit: a first offset of 12
    // leaves room for 3 entries. An offset smaller than the ones before it shortens the table
    // further.
    while (tableSize < limit) {
        const uint32_t o = patchOffset(patches.data(), static_cast<int32_t>(tableSize));
        offsets.push_back(o);
        limit = std::min<size_t>(limit, o / 4);
        ++tableSize;
    }
    // Sorted and without duplicates, each patch is visited once and in block order, which lets
    // `expected` reveal gaps and overlaps.
    std::vector<uint32_t> starts(offsets.begin(), offsets.end());
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    uint32_t expected = 4u * static_cast<uint32_t>(tableSize);
    bool canonical = true;
    // The player reads only the patches of program 0 and of the programs the
    // song selects, so a playable image may point its other programs past
    // the block: those programs are left out, which no note can hear.
    const auto leftOut = [&](uint32_t start, const char* what) {
        std::string programs;
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (offsets[i] == start) programs += (programs.empty() ? "" : ", ") + std::to_string(i);
        }
        warnings.push_back("the " + std::string(what) + " at offset " + std::to_string(start) +
                           " runs past the end of the patch block: program " + programs +
                           ", which the song never selects, is left out" + differs);
    };
    for (uint32_t start : starts) {
        // The first comparison keeps the unsigned subtraction from wrapping. The second makes sure
        // the route count is inside the block before patchLength is asked for the length.
        if (start > patches.size() || patches.size() - start < static_cast<size_t>(kFirstRouteByte)) {
            leftOut(start, "patch");
            continue;
        }
        const size_t length = patchLength(patches.data() + start);
        if (patches.size() - start < length) {
            leftOut(start, "route list of the patch");
            continue;
        }
        // A patch should start where the one before it ended, the first one right after the table.
        // One mismatch makes the whole block non-canonical.
        canonical = canonical && start == expected;
        expected = start + static_cast<uint32_t>(length);

        BankProgram p;
        bool first = true;
        // The lowest table index with this offset becomes the program's number, the higher ones
        // its `also` list.
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (offsets[i] != start) continue;
            if (first) p.number = static_cast<int32_t>(i);
            else p.also.push_back(static_cast<int32_t>(i));
            first = false;
        }
        std::copy(patches.begin() + start, patches.begin() + start + kPatchValueBytes, p.bytes.begin());
        for (size_t r = 0; r < patches[start + kRouteCountByte]; ++r) {
            const size_t at = start + kFirstRouteByte + kRouteSize * r;
            p.routes.push_back({patches[at], patches[at + 1], patches[at + 2]});
        }
        bank.programs.push_back(std::move(p));
    }
    // After the last patch `expected` is where the block should end, so bytes left over behind the
    // patches are noticed here too.
    if (!canonical || expected != patches.size()) {
        warnings.push_back("the patch block is laid out differently from how the compiler writes it" + differs);
    }

    if (globals.size() < kGlobalParamCount) {
        error = "the globals block holds " + std::to_string(globals.size()) + " bytes; the synthesizer reads " +
                std::to_string(kGlobalParamCount);
        return false;
    }
    // Only bytes that a named master parameter covers are taken over; the rest keep the values of
    // an empty bank.
    for (const Parameter& q : kMasterParameters) bank.globals[q.byte] = globals[q.byte];
    if (globals.size() != kGlobalsBlockSize || globals[kGlobalsBlockSize - 1] != 0) {
        warnings.push_back("the globals block's bytes after the master section are not the single 0 the compiler "
                           "writes" + differs);
    }

    // The texts as the player reads them; what it would not use is left out.
    SpeechTextTable texts;
    bool used = false;
    SpeechBlockError speechError;
    if (!readSpeechBlock(speech.data(), static_cast<uint32_t>(std::min<size_t>(speech.size(), kSpeechSizeLimit)),
                         texts, used, speechError)) {
        error = speechError.message;
        return false;
    }
    if (!speech.empty() && !used) {
        warnings.push_back("the speech block is too large for the player to use; its texts are left out" + differs);
    } else if (used) {
        for (const char* text : texts.texts) {
            // The first null pointer ends the list of texts.
            if (text == nullptr) break;
            bank.speech.emplace_back(text);
        }
        // Compared with what the compiler writes for these texts: none at all
        // when there are none (a block holding only its count is dropped).
        if (buildSpeech(bank) != speech) {
            warnings.push_back("the speech block is laid out differently from how the compiler writes it" + differs);
        }
    }
    return true;
}

}  // namespace ml::authoring
