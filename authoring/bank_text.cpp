/*
 * Turns strings, parameter bytes and enumerations into the text that banks and messages show. The
 * functions keep no state, and a parameter's value name goes through the same escaping as other
 * strings.
 */
#include "authoring/bank_text.h"

namespace ml::authoring {

std::string clipped(const std::string& word, size_t shown) {
    // The slack of 16 keeps the size note from lengthening a word: with 48 shown, 64 bytes come
    // back whole, while 65 become at most 48 plus a 14-byte note.
    if (word.size() <= shown + 16) return word;
    size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return word.substr(0, cut) + "... (" + std::to_string(word.size()) + " bytes)";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            static const char kDigits[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string shownValue(const Parameter& p, uint8_t byte) {
    const int32_t v = int32_t{byte} - p.offset;
    // Matched by the table's address; any nonzero value reads as true.
    if (p.names == kOnOffNames) return v != 0 ? "true" : "false";
    if (p.names != nullptr) {
        for (size_t i = 0; i < p.nameCount; ++i) {
            if (p.names[i].value == v) return ml::authoring::quoted(p.names[i].name);
        }
    }
    return std::to_string(v);
}
std::string nameList(const EnumName* names, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) s += ", ";
        s += names[i].name;
    }
    return s;
}

}  // namespace ml::authoring
