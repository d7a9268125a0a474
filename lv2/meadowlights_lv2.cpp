// Render path: no allocation, no locks, no logging, no exceptions (run and
// the worker's responses; everything else runs on the host's other threads).
//
// The synthesizer as an LV2 instrument: MIDI in, stereo out, a port for the
// program being edited, a patch property for every parameter of that program
// and of the master section (the plugin reports the values the sound uses,
// the host sets one at a time), and the bank as plugin state.

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "lv2/bank_codec.h"
#include "lv2/instrument.h"
#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"

namespace ml::lv2 {
namespace {

constexpr uint32_t kLongestPath = 4096;    // bytes of a file name a patch message may carry
constexpr uint32_t kStatusLength = 1024;   // bytes of the status text, the terminating zero included
constexpr uint32_t kRetiredSlots = 4;      // replaced banks waiting for the worker's queue

struct Uris {
    LV2_URID atomPath;
    LV2_URID atomString;
    LV2_URID atomObject;
    LV2_URID atomUrid;
    LV2_URID atomInt;
    LV2_URID atomLong;
    LV2_URID atomFloat;
    LV2_URID atomDouble;
    LV2_URID atomBool;
    LV2_URID midiEvent;
    LV2_URID patchSet;
    LV2_URID patchGet;
    LV2_URID patchProperty;
    LV2_URID patchValue;
    LV2_URID bankFile;
    LV2_URID bankExport;
    LV2_URID bankText;
    LV2_URID status;
    LV2_URID programName;
};

// What run() asks of the worker thread.
enum class Job : uint32_t { LoadBank, ExportBank, FreeBank };

struct JobMessage {
    Job job;
    InstrumentBank* bank;      // FreeBank: the bank to delete
    uint32_t pathLength;       // bytes of path, the terminating zero included
    char path[kLongestPath];   // only pathLength bytes are sent
};

// What the worker answers: the status text, and whether a bank load was
// refused (the host's bank field then goes back to the bank in use).
struct Reply {
    uint32_t refused;
    char text[kStatusLength];  // zero-terminated; only the text is sent
};

// The properties a report can carry besides the parameters, by their place
// after the parameters in the list of what to report.
enum Extra : uint32_t { kReportBankFile, kReportStatus, kReportProgramName, kExtraCount };

struct Plugin {
    // Ports.
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    const float* programPort = nullptr;

    int32_t rate = 0;
    Uris uris{};
    std::vector<LV2_URID> parameterUrids;  // in the order of pluginParameters()
    LV2_URID_Map* map = nullptr;
    LV2_Log_Logger logger{};
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Atom_Forge forge{};

    // The program the parameters show and edit, from the program port.
    int32_t editedProgram = 0;
    // Properties the host has still to be told (parameters, then the
    // extras): set when a value changes or the host asks, cleared when the
    // report fits into the notify buffer.
    std::vector<uint8_t> unreported;
    // Parameter edits that came while the bank was locked, applied in a later cycle.
    std::vector<int32_t> deferredValue;
    std::vector<uint8_t> deferred;
    char status[kStatusLength] = {};
    // File names of a bank load and an export the host asked for in this
    // cycle, sent to the worker once the lock is released (a host may run
    // the worker inside the call, and the export takes the lock).
    char loadPath[kLongestPath] = {};
    uint32_t loadPathLength = 0;
    char exportPath[kLongestPath] = {};
    uint32_t exportPathLength = 0;

    // The live bank. The audio thread changes it (parameter edits, a newly
    // loaded bank) only while it holds the lock, and takes the lock only with
    // try_lock: while a session save or an export reads the bank, the change
    // waits for a later cycle.
    std::unique_ptr<InstrumentBank> bank;
    std::mutex bankLock;
    // A bank the worker loaded, not yet in use. The worker puts it here and
    // frees one that was still waiting; run() takes it.
    std::atomic<InstrumentBank*> incoming{nullptr};
    // Replaced banks for the worker to free, while its queue has no room;
    // run() offers them again every cycle, and keeps a new bank waiting
    // while no slot is left.
    InstrumentBank* retired[kRetiredSlots] = {};
    std::unique_ptr<Instrument> instrument;
};

// The engine's samples are defined with IEEE arithmetic: rounding to
// nearest, subnormal numbers kept. Hosts often run their audio thread with
// denormals flushed to zero; for the length of a cycle the plugin runs in
// the mode the engine is defined in, and gives the host its mode back. So
// does everything else that sets the engine up.
class EngineFloatMode {
public:
#if defined(__SSE__)
    EngineFloatMode() noexcept : hostMode_(_mm_getcsr()) {
        constexpr unsigned kDenormalsAreZero = 0x0040;
        _mm_setcsr(hostMode_ & ~(_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | kDenormalsAreZero));
    }
    ~EngineFloatMode() { _mm_setcsr(hostMode_); }

private:
    unsigned hostMode_;
#endif
};

uint32_t parameterCount() noexcept { return static_cast<uint32_t>(pluginParameters().size()); }

void reportAll(Plugin& p) noexcept { std::fill(p.unreported.begin(), p.unreported.end(), uint8_t{1}); }

void reportExtra(Plugin& p, Extra extra) noexcept { p.unreported[parameterCount() + extra] = 1; }

void reportPatchParameters(Plugin& p) noexcept {
    const std::vector<PluginParameter>& parameters = pluginParameters();
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (!parameters[i].master) p.unreported[i] = 1;
    }
    reportExtra(p, kReportProgramName);
}

// Copies a text into the status, cut to fit. Not for the render path when
// the text is built there: run() only copies the worker's texts.
void setStatus(Plugin& p, const char* text, size_t length) noexcept {
    const size_t n = length < kStatusLength - 1 ? length : kStatusLength - 1;
    std::memcpy(p.status, text, n);
    p.status[n] = '\0';
    reportExtra(p, kReportStatus);
}

void setStatus(Plugin& p, const std::string& text) noexcept { setStatus(p, text.data(), text.size()); }

std::string bankDescription(const InstrumentBank& bank) {
    const std::string where = bank.sourcePath.empty() ? std::string("the built-in bank") : bank.sourcePath;
    return where + ", " + std::to_string(bank.source.programs.size()) + " programs";
}

// The engine starts again on the live bank, as a player does on a new song,
// and the host hears every value the sound now uses.
void restart(Plugin& p) noexcept {
    const EngineFloatMode mode;
    p.instrument->start(*p.bank, p.rate, kLiveSeed);
    reportAll(p);
}

int32_t clampToRange(double value, int32_t minimum, int32_t maximum) noexcept {
    if (!(value >= static_cast<double>(minimum))) return minimum;  // NaN too
    if (value >= static_cast<double>(maximum)) return maximum;
    return static_cast<int32_t>(std::lrint(value));
}

// The program number has a patch of its own, which the parameters edit. A
// number the bank lacks plays the bank's first program and edits nothing.
bool editable(const InstrumentBank& bank, int32_t program) noexcept {
    return static_cast<uint32_t>(program) < bank.tableEntries && bank.ownPatch[program];
}

// The patch a program number plays: its own, or the first program's.
const uint8_t* shownPatch(const InstrumentBank& bank, int32_t program) noexcept {
    const uint32_t offset = static_cast<uint32_t>(program) < bank.tableEntries ? bank.patchOffset(program)
                                                                                : 4 * bank.tableEntries;
    return bank.patchMap.data() + offset;
}

// The value the sound uses for parameter `index`, in bank values.
int32_t parameterValue(const Plugin& p, uint32_t index) noexcept {
    const PluginParameter& parameter = pluginParameters()[index];
    const uint8_t byte = parameter.master ? p.bank->globals[parameter.byte]
                                          : shownPatch(*p.bank, p.editedProgram)[parameter.byte];
    return static_cast<int32_t>(byte) - parameter.offset;
}

// Writes one parameter into the bank. Called with the lock held. The host
// is told the value the sound now uses: the one it sent, held to the range,
// or the old one when the edited program is not in the bank.
void applyEdit(Plugin& p, uint32_t index, int32_t value) noexcept {
    const PluginParameter& parameter = pluginParameters()[index];
    const uint8_t byte = static_cast<uint8_t>(value + parameter.offset);
    InstrumentBank& bank = *p.bank;
    if (parameter.master) {
        bank.globals[parameter.byte] = byte;
        p.instrument->applyGlobals();
    } else if (editable(bank, p.editedProgram)) {
        bank.patchBytes(p.editedProgram)[parameter.byte] = byte;
    }
    p.unreported[index] = 1;
}

void applyDeferredEdits(Plugin& p) noexcept {
    for (uint32_t i = 0; i < parameterCount(); ++i) {
        if (!p.deferred[i]) continue;
        p.deferred[i] = 0;
        applyEdit(p, i, p.deferredValue[i]);
    }
}

bool sendJob(Plugin& p, Job job, InstrumentBank* bank, const char* path, uint32_t pathLength) noexcept {
    if (p.schedule == nullptr) return false;
    JobMessage message;
    message.job = job;
    message.bank = bank;
    message.pathLength = 0;
    if (path != nullptr) {
        if (pathLength == 0 || pathLength > kLongestPath) return false;
        std::memcpy(message.path, path, pathLength);
        message.path[pathLength - 1] = '\0';
        message.pathLength = pathLength;
    }
    const uint32_t size = static_cast<uint32_t>(offsetof(JobMessage, path)) + message.pathLength;
    return p.schedule->schedule_work(p.schedule->handle, size, &message) == LV2_WORKER_SUCCESS;
}

// Offers the waiting replaced banks to the worker again; true when a slot is free.
bool retireWaiting(Plugin& p) noexcept {
    bool room = false;
    for (InstrumentBank*& slot : p.retired) {
        if (slot != nullptr && sendJob(p, Job::FreeBank, slot, nullptr, 0)) slot = nullptr;
        room = room || slot == nullptr;
    }
    return room;
}

// A bank the worker loaded replaces the live one, and the engine restarts on
// it. Called with the lock held and a slot free: the replaced bank goes to
// the worker to be freed, or waits in the slot.
void takeIncomingBank(Plugin& p) noexcept {
    if (p.incoming.load(std::memory_order_acquire) == nullptr) return;
    InstrumentBank* loaded = p.incoming.exchange(nullptr, std::memory_order_acq_rel);
    if (loaded == nullptr) return;
    InstrumentBank* old = p.bank.release();
    p.bank.reset(loaded);
    restart(p);
    if (sendJob(p, Job::FreeBank, old, nullptr, 0)) return;
    for (InstrumentBank*& slot : p.retired) {
        if (slot == nullptr) {
            slot = old;
            return;
        }
    }
}

// The value of a patch:Set as a number, from the atom types hosts send.
bool numberOf(const Uris& u, const LV2_Atom* value, double& number) noexcept {
    const void* body = LV2_ATOM_BODY_CONST(value);
    if ((value->type == u.atomInt || value->type == u.atomBool) && value->size >= sizeof(int32_t)) {
        number = *static_cast<const int32_t*>(body);
    } else if (value->type == u.atomLong && value->size >= sizeof(int64_t)) {
        number = static_cast<double>(*static_cast<const int64_t*>(body));
    } else if (value->type == u.atomFloat && value->size >= sizeof(float)) {
        number = *static_cast<const float*>(body);
    } else if (value->type == u.atomDouble && value->size >= sizeof(double)) {
        number = *static_cast<const double*>(body);
    } else {
        return false;
    }
    return true;
}

// Index of the parameter with this property, or parameterCount().
uint32_t parameterIndex(const Plugin& p, LV2_URID key) noexcept {
    uint32_t i = 0;
    while (i < p.parameterUrids.size() && p.parameterUrids[i] != key) ++i;
    return i;
}

void handlePatchMessage(Plugin& p, const LV2_Atom_Object* object, bool locked) noexcept {
    const Uris& u = p.uris;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, u.patchValue, &value, 0);
    const bool named = property != nullptr && property->type == u.atomUrid;
    const LV2_URID key = named ? reinterpret_cast<const LV2_Atom_URID*>(property)->body : 0;
    const uint32_t index = named ? parameterIndex(p, key) : parameterCount();
    if (object->body.otype == u.patchGet) {
        if (!named) {
            reportAll(p);
        } else if (index < parameterCount()) {
            p.unreported[index] = 1;
        } else if (key == u.bankFile) {
            reportExtra(p, kReportBankFile);
        } else if (key == u.status) {
            reportExtra(p, kReportStatus);
        } else if (key == u.programName) {
            reportExtra(p, kReportProgramName);
        }
        return;
    }
    if (object->body.otype != u.patchSet || !named || value == nullptr) return;
    if (index < parameterCount()) {
        double number = 0.0;
        if (!numberOf(u, value, number)) return;
        const PluginParameter& parameter = pluginParameters()[index];
        const int32_t held = clampToRange(number, parameter.minimum, parameter.maximum);
        if (locked) {
            applyEdit(p, index, held);
        } else {
            p.deferredValue[index] = held;
            p.deferred[index] = 1;
        }
        return;
    }
    if (value->type != u.atomPath && value->type != u.atomString) return;
    if (key != u.bankFile && key != u.bankExport) return;
    const bool load = key == u.bankFile;
    if (value->size == 0 || value->size > kLongestPath) {
        if (load) reportExtra(p, kReportBankFile);  // the field goes back to the bank in use
        return;
    }
    char* path = load ? p.loadPath : p.exportPath;
    std::memcpy(path, LV2_ATOM_BODY_CONST(value), value->size);
    path[value->size - 1] = '\0';
    (load ? p.loadPathLength : p.exportPathLength) = value->size;
}

// The worker's jobs of this cycle; a load the host's queue refuses puts
// the host's bank field back.
void sendRequestedJobs(Plugin& p) noexcept {
    if (p.loadPathLength > 0 && !sendJob(p, Job::LoadBank, nullptr, p.loadPath, p.loadPathLength)) {
        reportExtra(p, kReportBankFile);
    }
    if (p.exportPathLength > 0) sendJob(p, Job::ExportBank, nullptr, p.exportPath, p.exportPathLength);
    p.loadPathLength = 0;
    p.exportPathLength = 0;
}

// One patch:Set of `property` to the value the callback forges; false when
// the buffer is full.
template <typename ForgeValue>
bool forgeSet(Plugin& p, LV2_URID property, ForgeValue forgeValue) noexcept {
    LV2_Atom_Forge& f = p.forge;
    LV2_Atom_Forge_Frame frame;
    if (!lv2_atom_forge_frame_time(&f, 0) || !lv2_atom_forge_object(&f, &frame, 0, p.uris.patchSet) ||
        !lv2_atom_forge_key(&f, p.uris.patchProperty) || !lv2_atom_forge_urid(&f, property) ||
        !lv2_atom_forge_key(&f, p.uris.patchValue) || !forgeValue(f)) {
        return false;
    }
    lv2_atom_forge_pop(&f, &frame);
    return true;
}

bool forgeText(LV2_Atom_Forge& f, const char* text, bool path) noexcept {
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    return path ? lv2_atom_forge_path(&f, text, length) != 0 : lv2_atom_forge_string(&f, text, length) != 0;
}

// The edited program's name, or what it plays when the bank lacks it.
const char* programNameText(const Plugin& p) noexcept {
    const authoring::BankProgram* program = p.bank->source.programNumbered(p.editedProgram);
    if (program != nullptr && editable(*p.bank, p.editedProgram)) return program->name.c_str();
    return "(not in this bank: plays the first program, edits nothing)";
}

bool reportOne(Plugin& p, uint32_t index) noexcept {
    const Uris& u = p.uris;
    if (index < parameterCount()) {
        const int32_t value = parameterValue(p, index);
        return forgeSet(p, p.parameterUrids[index], [value](LV2_Atom_Forge& f) {
            return lv2_atom_forge_int(&f, value) != 0;
        });
    }
    switch (index - parameterCount()) {
        case kReportBankFile: {
            // Only this thread and restore (never beside run) replace the
            // bank, so its file name can be read without the lock.
            const char* path = p.bank->sourcePath.c_str();
            return forgeSet(p, u.bankFile, [path](LV2_Atom_Forge& f) { return forgeText(f, path, true); });
        }
        case kReportStatus:
            return forgeSet(p, u.status, [&p](LV2_Atom_Forge& f) { return forgeText(f, p.status, false); });
        default: {
            const char* name = programNameText(p);
            return forgeSet(p, u.programName, [name](LV2_Atom_Forge& f) { return forgeText(f, name, false); });
        }
    }
}

// Tells the host what it has still to hear, as far as the notify buffer
// holds; the rest goes in the next cycle.
void writeReports(Plugin& p) noexcept {
    if (p.notify == nullptr) return;
    const uint32_t capacity = p.notify->atom.size;
    lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), capacity);
    LV2_Atom_Forge_Frame sequence;
    if (!lv2_atom_forge_sequence_head(&p.forge, &sequence, 0)) return;
    for (uint32_t i = 0; i < p.unreported.size(); ++i) {
        if (!p.unreported[i]) continue;
        if (!reportOne(p, i)) break;
        p.unreported[i] = 0;
    }
    lv2_atom_forge_pop(&p.forge, &sequence);
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    LV2_Log_Log* log = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0) log = static_cast<LV2_Log_Log*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0) {
            schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        }
    }
    LV2_Log_Logger logger{};
    lv2_log_logger_init(&logger, map, log);
    if (map == nullptr) {
        lv2_log_error(&logger, "meadowlights.lv2: the host does not map URIs (urid:map), which the instrument needs\n");
        return nullptr;
    }
    const double whole = std::floor(sampleRate);
    const int32_t rate = whole == sampleRate && sampleRate > 0.0 && sampleRate < 1.0e9 ? static_cast<int32_t>(whole) : 0;
    if (!SynthEngine::supportsSampleRate(rate)) {
        int32_t highest = 96000;
        while (SynthEngine::supportsSampleRate(highest + 1)) ++highest;
        lv2_log_error(&logger,
                      "meadowlights.lv2: the sample rate %g Hz is not supported: the synthesizer runs at whole "
                      "rates up to %d Hz\n",
                      sampleRate, static_cast<int>(highest));
        return nullptr;
    }

    auto plugin = std::unique_ptr<Plugin>(new (std::nothrow) Plugin());
    if (!plugin) return nullptr;
    Plugin& p = *plugin;
    p.rate = rate;
    p.map = map;
    p.logger = logger;
    p.schedule = schedule;
    Uris& u = p.uris;
    u.atomPath = map->map(map->handle, LV2_ATOM__Path);
    u.atomString = map->map(map->handle, LV2_ATOM__String);
    u.atomObject = map->map(map->handle, LV2_ATOM__Object);
    u.atomUrid = map->map(map->handle, LV2_ATOM__URID);
    u.atomInt = map->map(map->handle, LV2_ATOM__Int);
    u.atomLong = map->map(map->handle, LV2_ATOM__Long);
    u.atomFloat = map->map(map->handle, LV2_ATOM__Float);
    u.atomDouble = map->map(map->handle, LV2_ATOM__Double);
    u.atomBool = map->map(map->handle, LV2_ATOM__Bool);
    u.midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    u.patchSet = map->map(map->handle, LV2_PATCH__Set);
    u.patchGet = map->map(map->handle, LV2_PATCH__Get);
    u.patchProperty = map->map(map->handle, LV2_PATCH__property);
    u.patchValue = map->map(map->handle, LV2_PATCH__value);
    u.bankFile = map->map(map->handle, kBankFileUri);
    u.bankExport = map->map(map->handle, kBankExportUri);
    u.bankText = map->map(map->handle, kBankTextUri);
    u.status = map->map(map->handle, kStatusUri);
    u.programName = map->map(map->handle, kProgramNameUri);
    lv2_atom_forge_init(&p.forge, map);

    try {
        for (const PluginParameter& parameter : pluginParameters()) {
            p.parameterUrids.push_back(map->map(map->handle, propertyUri(parameter).c_str()));
        }
        p.unreported.assign(parameterCount() + kExtraCount, 1);
        p.deferredValue.assign(parameterCount(), 0);
        p.deferred.assign(parameterCount(), 0);
        p.bank = defaultBank();
        setStatus(p, "Playing " + bankDescription(*p.bank));
    } catch (const std::exception&) {
        return nullptr;
    }
    p.instrument.reset(new (std::nothrow) Instrument());
    if (!p.bank || !p.instrument) return nullptr;
    restart(p);
    if (schedule == nullptr) {
        lv2_log_warning(&p.logger,
                        "meadowlights.lv2: the host offers no worker thread (work:schedule), so a bank file can "
                        "only come with a saved session\n");
    }
    return plugin.release();
}

void connectPort(LV2_Handle instance, uint32_t port, void* data) {
    Plugin& p = *static_cast<Plugin*>(instance);
    switch (port) {
        case kMidiInPort: p.midiIn = static_cast<const LV2_Atom_Sequence*>(data); return;
        case kLeftOutPort: p.left = static_cast<float*>(data); return;
        case kRightOutPort: p.right = static_cast<float*>(data); return;
        case kNotifyPort: p.notify = static_cast<LV2_Atom_Sequence*>(data); return;
        case kProgramPort: p.programPort = static_cast<const float*>(data); return;
        default: return;
    }
}

void activate(LV2_Handle instance) {
    // A fresh engine: no note sounds on from before.
    restart(*static_cast<Plugin*>(instance));
}

void run(LV2_Handle instance, uint32_t frames) {
    Plugin& p = *static_cast<Plugin*>(instance);
    if (p.left == nullptr || p.right == nullptr) return;
    const EngineFloatMode mode;
    // Held for the whole cycle when it can be had: edits then land at their
    // frame. While a save or an export holds it they wait for a later cycle.
    const bool locked = p.bankLock.try_lock();
    const bool slotFree = retireWaiting(p);  // with every slot taken a new bank waits
    if (locked) {
        if (slotFree) takeIncomingBank(p);
        applyDeferredEdits(p);
    }
    const int32_t program = p.programPort ? clampToRange(*p.programPort, 0, kProgramSlots - 1) : 0;
    if (program != p.editedProgram) {
        p.editedProgram = program;
        reportPatchParameters(p);
    }

    // The cycle is cut at each event's frame: the frames before it are
    // rendered, then the event reaches the engine.
    Instrument& instrument = *p.instrument;
    uint32_t done = 0;
    if (p.midiIn != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(p.midiIn, event) {
            const int64_t at = event->time.frames;
            const uint32_t frame = at < 0 ? 0u : (at > static_cast<int64_t>(frames) ? frames : static_cast<uint32_t>(at));
            if (frame > done) {
                instrument.render(p.left + done, p.right + done, frame - done);
                done = frame;
            }
            if (event->body.type == p.uris.midiEvent) {
                instrument.midi(static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body)), event->body.size);
            } else if (event->body.type == p.uris.atomObject) {
                handlePatchMessage(p, reinterpret_cast<const LV2_Atom_Object*>(&event->body), locked);
            }
        }
    }
    instrument.render(p.left + done, p.right + done, frames - done);
    if (locked) p.bankLock.unlock();
    sendRequestedJobs(p);
    writeReports(p);
}

void cleanup(LV2_Handle instance) {
    Plugin* p = static_cast<Plugin*>(instance);
    delete p->incoming.load();
    for (InstrumentBank* bank : p->retired) delete bank;
    delete p;
}

// Worker thread.

bool reply(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle, bool refused,
           const std::string& text) {
    Reply message;
    message.refused = refused ? 1 : 0;
    const size_t length = std::min<size_t>(text.size(), kStatusLength - 1);
    std::memcpy(message.text, text.data(), length);
    message.text[length] = '\0';
    const uint32_t size = static_cast<uint32_t>(offsetof(Reply, text) + length + 1);
    return respond(handle, size, &message) == LV2_WORKER_SUCCESS;
}

LV2_Worker_Status doWork(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                         uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(instance);
    if (size < offsetof(JobMessage, path)) return LV2_WORKER_ERR_UNKNOWN;
    JobMessage message;
    std::memcpy(&message, data, size < sizeof(message) ? size : sizeof(message));
    const std::string path = message.pathLength > 0 ? std::string(message.path) : std::string();
    switch (message.job) {
        case Job::FreeBank:
            delete message.bank;
            return LV2_WORKER_SUCCESS;
        case Job::LoadBank: {
            std::string error;
            std::vector<std::string> warnings;
            std::unique_ptr<InstrumentBank> bank = readBankFile(path, error, &warnings);
            for (const std::string& warning : warnings) {
                lv2_log_warning(&p.logger, "meadowlights.lv2: %s\n", warning.c_str());
            }
            if (!bank) {
                lv2_log_error(&p.logger, "meadowlights.lv2: %s\n", error.c_str());
                std::string kept;
                {
                    std::lock_guard<std::mutex> hold(p.bankLock);
                    kept = bankDescription(*p.bank);
                }
                reply(respond, handle, true, "Refused: " + error + " (still playing " + kept + ")");
                return LV2_WORKER_ERR_UNKNOWN;
            }
            std::string text = "Loaded " + bankDescription(*bank);
            if (!warnings.empty()) text += "; warning: " + warnings.front();
            // A newer load wins over one run() has not taken yet.
            delete p.incoming.exchange(bank.release(), std::memory_order_acq_rel);
            reply(respond, handle, false, text);
            return LV2_WORKER_SUCCESS;
        }
        case Job::ExportBank: {
            std::string error;
            bool written = false;
            {
                std::lock_guard<std::mutex> hold(p.bankLock);
                written = writeBankFile(*p.bank, path, error);
            }
            if (!written) {
                lv2_log_error(&p.logger, "meadowlights.lv2: %s\n", error.c_str());
                reply(respond, handle, false, "Not written: " + error);
                return LV2_WORKER_ERR_UNKNOWN;
            }
            lv2_log_note(&p.logger, "meadowlights.lv2: wrote the bank to %s\n", path.c_str());
            reply(respond, handle, false, "Wrote the bank to " + path);
            return LV2_WORKER_SUCCESS;
        }
    }
    return LV2_WORKER_ERR_UNKNOWN;
}

// Nothing may leave the host's C calls as an exception.
LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
    try {
        return doWork(instance, respond, handle, size, data);
    } catch (const std::exception&) {
        return LV2_WORKER_ERR_UNKNOWN;
    }
}

// Audio thread: the worker's status text reaches the host with the next
// cycle's reports; a refused bank puts the host's bank field back.
LV2_Worker_Status workResponse(LV2_Handle instance, uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(instance);
    if (size < offsetof(Reply, text) + 1 || size > sizeof(Reply)) return LV2_WORKER_ERR_UNKNOWN;
    const auto* message = static_cast<const Reply*>(data);
    setStatus(p, message->text, strnlen(message->text, size - offsetof(Reply, text)));
    if (message->refused) reportExtra(p, kReportBankFile);
    return LV2_WORKER_SUCCESS;
}

// State: the whole bank as TOML text, and the file it came from.

// The host's path mapping for state, when it offers one.
struct PathFeatures {
    LV2_State_Map_Path* map = nullptr;
    LV2_State_Free_Path* free = nullptr;

    explicit PathFeatures(const LV2_Feature* const* features) {
        for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
            if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0) {
                map = static_cast<LV2_State_Map_Path*>(features[i]->data);
            }
            if (std::strcmp(features[i]->URI, LV2_STATE__freePath) == 0) {
                free = static_cast<LV2_State_Free_Path*>(features[i]->data);
            }
        }
    }
    // The path through the host's mapping (abstract for a session, absolute
    // when restoring), or the path itself without one.
    std::string mapped(const std::string& path, bool toAbstract) const {
        if (map == nullptr) return path;
        char* result = toAbstract ? map->abstract_path(map->handle, path.c_str())
                                  : map->absolute_path(map->handle, path.c_str());
        if (result == nullptr) return path;
        std::string out = result;
        if (free != nullptr) {
            free->free_path(free->handle, result);
        } else {
            std::free(result);
        }
        return out;
    }
};

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
    Plugin& p = *static_cast<Plugin*>(instance);
    std::string text;
    std::string source;
    try {
        std::lock_guard<std::mutex> hold(p.bankLock);
        text = writeBankText(*p.bank);
        source = p.bank->sourcePath;
    } catch (const std::exception&) {
        return LV2_STATE_ERR_UNKNOWN;
    }
    LV2_State_Status status = store(handle, p.uris.bankText, text.c_str(), text.size() + 1, p.uris.atomString,
                                    LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (status != LV2_STATE_SUCCESS || source.empty()) return status;
    const std::string stored = PathFeatures(features).mapped(source, true);
    status = store(handle, p.uris.bankFile, stored.c_str(), stored.size() + 1, p.uris.atomPath, LV2_STATE_IS_POD);
    return status;
}

LV2_State_Status restoreBank(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                             const LV2_Feature* const* features) {
    Plugin& p = *static_cast<Plugin*>(instance);
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* text = retrieve(handle, p.uris.bankText, &size, &type, &flags);
    if (text == nullptr || type != p.uris.atomString || size == 0) return LV2_STATE_ERR_NO_PROPERTY;
    std::string error;
    std::unique_ptr<InstrumentBank> bank =
        readBankText(std::string(static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size)),
                     "the saved bank", error);
    if (!bank) {
        lv2_log_error(&p.logger, "meadowlights.lv2: %s\n", error.c_str());
        setStatus(p, "Refused the session's bank: " + error);
        reportAll(p);
        return LV2_STATE_ERR_UNKNOWN;
    }
    const void* source = retrieve(handle, p.uris.bankFile, &size, &type, &flags);
    if (source != nullptr && type == p.uris.atomPath && size > 0) {
        const std::string stored(static_cast<const char*>(source), strnlen(static_cast<const char*>(source), size));
        bank->sourcePath = PathFeatures(features).mapped(stored, false);
    }
    // Restore never runs beside run(); the lock keeps an export on the
    // worker thread away from the bank being replaced.
    std::lock_guard<std::mutex> hold(p.bankLock);
    p.bank = std::move(bank);
    // A file loaded before the restore must not replace the session's bank.
    delete p.incoming.exchange(nullptr);
    setStatus(p, "Restored the session's bank: " + bankDescription(*p.bank));
    restart(p);
    return LV2_STATE_SUCCESS;
}

LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const* features) {
    try {
        return restoreBank(instance, retrieve, handle, features);
    } catch (const std::exception&) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate, run, nullptr, cleanup,
                                    extensionData};

}  // namespace
}  // namespace ml::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &ml::lv2::kDescriptor : nullptr;
}
