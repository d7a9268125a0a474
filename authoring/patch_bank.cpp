/*
 * Looks up a bank's programs by MIDI or image number, the first match in stored order winning, and
 * builds the all-defaults program and bank.
 */
#include "authoring/patch_bank.h"

#include <algorithm>

namespace ml::authoring {

// The result points into `programs`, so growing that vector can leave it dangling.
const BankProgram* Bank::programForMidi(int32_t midiProgram) const {
    for (const BankProgram& p : programs) {
        // A given list replaces the program's own numbers: number 5 with midi {40} answers 40, not
        // 5.
        if (p.midiGiven) {
            if (std::find(p.midi.begin(), p.midi.end(), midiProgram) != p.midi.end()) return &p;
        } else if (p.number == midiProgram ||
                   std::find(p.also.begin(), p.also.end(), midiProgram) != p.also.end()) {
            return &p;
        }
    }
    return nullptr;
}

int32_t Bank::imageProgramForMidi(int32_t midiProgram) const {
    const BankProgram* p = programForMidi(midiProgram);
    if (p == nullptr) return -1;
    // With number 3 and also {7}, change 7 yields 7, not 3.
    return p->midiGiven ? p->number : midiProgram;
}

const BankProgram* Bank::programNumbered(int32_t number) const {
    for (const BankProgram& p : programs) {
        if (p.number == number || std::find(p.also.begin(), p.also.end(), number) != p.also.end()) return &p;
    }
    return nullptr;
}

BankProgram neutralProgram(int32_t number) {
    BankProgram p;
    p.number = number;
    for (const Parameter& q : kPatchParameters) p.bytes[q.byte] = static_cast<uint8_t>(q.defaultValue + q.offset);
    return p;
}

Bank emptyBank() {
    Bank bank;
    for (const Parameter& q : kMasterParameters) bank.globals[q.byte] = static_cast<uint8_t>(q.defaultValue + q.offset);
    // Set after the loop, so this byte ends as 0 whatever the table put there.
    bank.globals[kGlobalsBlockSize - 1] = 0;
    bank.controllers = kDefaultControllers;
    return bank;
}

}  // namespace ml::authoring
