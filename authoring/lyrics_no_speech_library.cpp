/*
 * Fails each call without reading the text, after emptying the word list so that no earlier result
 * is left in it.
 */
#include "authoring/lyrics_pronounce.h"

namespace ml::authoring {

bool libraryPhonemes(const std::string&, std::vector<std::vector<std::string>>& words, std::string& why) {
    words.clear();
    why = "this build of the compiler has no speech library (espeak-ng) to pronounce lyrics; compile the song "
          "where it is installed, or write the singer's texts in phoneme notation";
    return false;
}

}  // namespace ml::authoring
