#include <espeak-ng/speak_lib.h>

#include <mutex>

#include "authoring/lyrics_pronounce.h"

namespace ml::authoring {

namespace {

constexpr char kSeparator = '|';  // asked for between the phoneme names of a word

// The library keeps one global state: it starts once, and one caller at a
// time converts text.
std::mutex& libraryLock() {
    static std::mutex lock;
    return lock;
}

bool startLibrary(std::string& why) {
    static int state = 0;  // 0 not tried, 1 running, -1 failed
    if (state == 0) {
        const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
        state = rate > 0 && espeak_SetVoiceByName("en-us") == EE_OK ? 1 : -1;
    }
    if (state < 0) why = "the speech library (espeak-ng) could not start with its US English voice";
    return state > 0;
}

}  // namespace

bool libraryPhonemes(const std::string& text, std::vector<std::vector<std::string>>& words, std::string& why) {
    std::lock_guard<std::mutex> hold(libraryLock());
    words.clear();
    if (!startLibrary(why)) return false;
    // The library reads up to each clause's end per call and moves `next` on.
    const void* next = text.c_str();
    while (next != nullptr) {
        const char* phonemes = espeak_TextToPhonemes(&next, espeakCHARS_UTF8, kSeparator << 8);
        if (phonemes == nullptr) break;
        std::vector<std::string> word;
        std::string name;
        auto endName = [&] {
            if (!name.empty()) word.push_back(name);
            name.clear();
        };
        for (const char* p = phonemes; *p != 0; ++p) {
            if (*p == ' ') {
                endName();
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else if (*p == kSeparator) {
                endName();
            } else {
                name.push_back(*p);
            }
        }
        endName();
        if (!word.empty()) words.push_back(word);
    }
    return true;
}

}  // namespace ml::authoring
