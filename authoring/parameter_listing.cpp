// The parameter table as meadowlights-songc --list-parameters prints it and
// as the README's bank reference shows it.

#include <sstream>

#include "authoring/bank_text.h"
#include "authoring/patch_bank.h"

namespace ml::authoring {

// Builds the listing as one string from the two parameter tables, in table order, so a row added
// there shows up without a change here. Two small helpers turn a row into its range and default
// texts, and a third writes a whole table with them in either format. The modulation routes come
// last, as fixed prose around the constants of the table header.
std::string parameterListing(bool markdown) {
    std::ostringstream out;
    auto values = [](const Parameter& p) {
        std::string s = std::to_string(p.min) + ".." + std::to_string(p.max);
        if (p.names != nullptr) s = nameList(p.names, p.nameCount) + " (" + s + ")";
        return s;
    };
    auto defaultText = [](const Parameter& p) {
        // shownValue is given the stored byte, so the offset goes back on first: a transpose
        // default of 0 with offset 64 is passed as 64.
        const std::string v = shownValue(p, static_cast<uint8_t>(p.defaultValue + p.offset));
        // Quotes around a name are cut off, so "serial" in quotes lists as plain serial, while a
        // number passes through. Testing the size first keeps front() off an empty string and
        // size() - 2 from wrapping.
        return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
    };
    auto section = [&](const char* title, const char* prefix, const Parameter* list, size_t count) {
        if (markdown) {
            out << "\n#### " << title << "\n\n| parameter | byte | values | default | meaning |\n|---|---|---|---|---|\n";
        } else {
            out << title << ":\n";
        }
        for (size_t i = 0; i < count; ++i) {
            const Parameter& p = list[i];
            if (markdown) {
                out << "| `" << prefix << p.name << "` | " << p.byte << " | " << values(p) << " | " << defaultText(p)
                    << " | " << p.meaning << " |\n";
            } else {
                out << "  " << prefix << p.name << "  byte " << p.byte << ", " << values(p) << ", default "
                    << defaultText(p) << ": " << p.meaning << "\n";
            }
        }
        if (!markdown) out << "\n";
    };
    section("Program parameters (in a [[program]] table)", "", kPatchParameters, kPatchParameterCount);
    // Master names are stored relative to their table, hence the prefix: low-cut lists as
    // master.low-cut.
    section("Master section (in the [master] table)", "master.", kMasterParameters, kMasterParameterCount);
    if (markdown) {
        out << "\n#### Modulation routes\n\n`routes = [ { from = SOURCE, to = PARAMETER, amount = N }, ... ]`, "
               "applied in list order. Sources: "
            << nameList(kRouteSourceNames, kRouteSourceCount)
            << ". Destinations: any program parameter above except `polyphony`. `amount` runs from "
            << kRouteAmountMin << " to " << kRouteAmountMax
            << "; the source value is scaled by amount / 64 and added to the parameter, which is then held "
               "within its range.\n";
    } else {
        out << "Routes: { from = SOURCE, to = PARAMETER, amount = " << kRouteAmountMin << ".." << kRouteAmountMax
            << " }, source scaled by amount / 64.\n  sources: " << nameList(kRouteSourceNames, kRouteSourceCount)
            << "\n";
    }
    return out.str();
}

}  // namespace ml::authoring
