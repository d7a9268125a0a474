// Render path: no allocation, no locks, no logging, no exceptions (run and
// the worker's responses; everything else runs on the host's other threads).
//
// The synthesizer as an LV2 instrument: MIDI in, stereo out, a control port
// for every parameter of the program being edited and of the master section,
// and the bank as plugin state.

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
#include "lv2/parameter_ports.h"
#include "lv2/plugin_uris.h"

namespace ml::lv2 {
namespace {

constexpr uint32_t kLongestPath = 4096;  // bytes of a file name a patch message may carry

struct Uris {
    LV2_URID atomPath;
    LV2_URID atomString;
    LV2_URID atomObject;
    LV2_URID atomUrid;
    LV2_URID midiEvent;
    LV2_URID patchSet;
    LV2_URID patchGet;
    LV2_URID patchProperty;
    LV2_URID patchValue;
    LV2_URID bankFile;
    LV2_URID bankExport;
    LV2_URID bankText;
};

// What run() asks of the worker thread.
enum class Job : uint32_t { LoadBank, ExportBank, FreeBank };

struct JobMessage {
    Job job;
    InstrumentBank* bank;      // FreeBank: the bank to delete
    uint32_t pathLength;       // bytes of path, the terminating zero included
    char path[kLongestPath];   // only pathLength bytes are sent
};

struct Plugin {
    // Ports.
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    const float* programPort = nullptr;
    std::vector<const float*> parameters;

    // Values the ports had when last looked at: a port changes its parameter
    // only when its value moves, so switching the edited program or restoring
    // a session never writes stale knob positions into the bank.
    std::vector<float> lastSeen;
    int32_t lastProgram = -1;
    bool rebaseline = true;

    int32_t rate = 0;
    Uris uris{};
    LV2_URID_Map* map = nullptr;
    LV2_Log_Logger logger{};
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Atom_Forge forge{};

    // The live bank. The audio thread changes it (control edits, a newly
    // loaded bank) only while it holds the lock, and takes the lock only with
    // try_lock: while a session save or an export reads the bank, the change
    // waits for a later cycle.
    std::unique_ptr<InstrumentBank> bank;
    std::mutex bankLock;
    InstrumentBank* incoming = nullptr;  // loaded by the worker, not yet in use
    InstrumentBank* retired[4] = {};     // replaced banks the worker could not take
    bool announceBank = false;           // tell the host which file the bank came from
    std::unique_ptr<Instrument> instrument;
};

int32_t clampToRange(float value, int32_t minimum, int32_t maximum) noexcept {
    if (!(value >= static_cast<float>(minimum))) return minimum;  // NaN too
    if (value >= static_cast<float>(maximum)) return maximum;
    return static_cast<int32_t>(std::lrint(value));
}

void takeBaseline(Plugin& p, int32_t program) noexcept {
    for (size_t i = 0; i < p.parameters.size(); ++i) p.lastSeen[i] = p.parameters[i] ? *p.parameters[i] : 0.0f;
    p.lastProgram = program;
    p.rebaseline = false;
}

// Moves the control ports' changes into the bank. Called with the lock held.
void applyPorts(Plugin& p) noexcept {
    const int32_t program = p.programPort ? clampToRange(*p.programPort, 0, kProgramSlots - 1) : 0;
    if (p.rebaseline || program != p.lastProgram) {
        takeBaseline(p, program);
        return;
    }
    const std::vector<ParameterPort>& ports = parameterPorts();
    InstrumentBank& bank = *p.bank;
    // A program number the bank has no patch for edits nothing: it plays the
    // bank's first program, which has a number of its own.
    const bool editable = static_cast<uint32_t>(program) < bank.tableEntries && bank.ownPatch[program];
    uint8_t* patch = editable ? bank.patchBytes(program) : nullptr;
    bool mastersChanged = false;
    for (size_t i = 0; i < p.parameters.size(); ++i) {
        if (p.parameters[i] == nullptr) continue;
        const float value = *p.parameters[i];
        if (value == p.lastSeen[i] || value != value) continue;
        p.lastSeen[i] = value;
        const ParameterPort& port = ports[i];
        const uint8_t byte = static_cast<uint8_t>(clampToRange(value, port.minimum, port.maximum) + port.offset);
        if (port.master) {
            bank.globals[port.byte] = byte;
            mastersChanged = true;
        } else if (patch != nullptr) {
            patch[port.byte] = byte;
        }
    }
    if (mastersChanged) p.instrument->applyGlobals();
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

// A bank no longer in use goes to the worker to be freed; when the host's
// queue is full it waits here until cleanup.
void retire(Plugin& p, InstrumentBank* bank) noexcept {
    if (bank == nullptr || sendJob(p, Job::FreeBank, bank, nullptr, 0)) return;
    for (InstrumentBank*& slot : p.retired) {
        if (slot == nullptr) {
            slot = bank;
            return;
        }
    }
}

// A bank the worker loaded replaces the live one: the engine restarts on it,
// as a player does on a new song.
void takeIncomingBank(Plugin& p) noexcept {
    if (p.incoming == nullptr) return;
    if (!p.bankLock.try_lock()) return;
    InstrumentBank* old = p.bank.release();
    p.bank.reset(p.incoming);
    p.incoming = nullptr;
    p.instrument->start(*p.bank, p.rate, kLiveSeed);
    p.rebaseline = true;
    p.announceBank = true;
    p.bankLock.unlock();
    retire(p, old);
}

void handlePatchMessage(Plugin& p, const LV2_Atom_Object* object) noexcept {
    const Uris& u = p.uris;
    if (object->body.otype == u.patchGet) {
        p.announceBank = true;
        return;
    }
    if (object->body.otype != u.patchSet) return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, u.patchValue, &value, 0);
    if (property == nullptr || property->type != u.atomUrid || value == nullptr) return;
    if (value->type != u.atomPath && value->type != u.atomString) return;
    const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
    const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    if (key == u.bankFile) sendJob(p, Job::LoadBank, nullptr, path, value->size);
    if (key == u.bankExport) sendJob(p, Job::ExportBank, nullptr, path, value->size);
}

void writeBankAnnouncement(Plugin& p) noexcept {
    if (p.notify == nullptr) return;
    const uint32_t capacity = p.notify->atom.size;
    lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), capacity);
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&p.forge, &sequence, 0);
    if (p.announceBank) {
        // Only this thread and restore (never beside run) replace the bank, so
        // its file name can be read without the lock.
        const std::string& path = p.bank->sourcePath;
        LV2_Atom_Forge_Frame frame;
        if (lv2_atom_forge_frame_time(&p.forge, 0) && lv2_atom_forge_object(&p.forge, &frame, 0, p.uris.patchSet) &&
            lv2_atom_forge_key(&p.forge, p.uris.patchProperty) && lv2_atom_forge_urid(&p.forge, p.uris.bankFile) &&
            lv2_atom_forge_key(&p.forge, p.uris.patchValue) &&
            lv2_atom_forge_path(&p.forge, path.c_str(), static_cast<uint32_t>(path.size() + 1))) {
            lv2_atom_forge_pop(&p.forge, &frame);
            p.announceBank = false;  // otherwise the buffer was full: again next cycle
        }
    }
    lv2_atom_forge_pop(&p.forge, &sequence);
}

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
    u.midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    u.patchSet = map->map(map->handle, LV2_PATCH__Set);
    u.patchGet = map->map(map->handle, LV2_PATCH__Get);
    u.patchProperty = map->map(map->handle, LV2_PATCH__property);
    u.patchValue = map->map(map->handle, LV2_PATCH__value);
    u.bankFile = map->map(map->handle, kBankFileUri);
    u.bankExport = map->map(map->handle, kBankExportUri);
    u.bankText = map->map(map->handle, kBankTextUri);
    lv2_atom_forge_init(&p.forge, map);

    const size_t count = parameterPorts().size();
    p.parameters.assign(count, nullptr);
    p.lastSeen.assign(count, 0.0f);
    try {
        p.bank = defaultBank();
    } catch (const std::exception&) {
        return nullptr;
    }
    p.instrument.reset(new (std::nothrow) Instrument());
    if (!p.bank || !p.instrument) return nullptr;
    const EngineFloatMode mode;
    p.instrument->start(*p.bank, rate, kLiveSeed);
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
        default: break;
    }
    const uint32_t index = port - kFirstParameterPort;
    if (port >= kFirstParameterPort && index < p.parameters.size()) p.parameters[index] = static_cast<const float*>(data);
}

void activate(LV2_Handle instance) {
    // A fresh engine: no note sounds on from before.
    Plugin& p = *static_cast<Plugin*>(instance);
    const EngineFloatMode mode;
    p.instrument->start(*p.bank, p.rate, kLiveSeed);
    p.rebaseline = true;
}

void run(LV2_Handle instance, uint32_t frames) {
    Plugin& p = *static_cast<Plugin*>(instance);
    if (p.left == nullptr || p.right == nullptr) return;
    const EngineFloatMode mode;
    takeIncomingBank(p);
    if (p.bankLock.try_lock()) {
        applyPorts(p);
        p.bankLock.unlock();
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
                handlePatchMessage(p, reinterpret_cast<const LV2_Atom_Object*>(&event->body));
            }
        }
    }
    instrument.render(p.left + done, p.right + done, frames - done);
    writeBankAnnouncement(p);
}

void cleanup(LV2_Handle instance) {
    Plugin* p = static_cast<Plugin*>(instance);
    delete p->incoming;
    for (InstrumentBank* bank : p->retired) delete bank;
    delete p;
}

// Worker thread.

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
                return LV2_WORKER_ERR_UNKNOWN;
            }
            InstrumentBank* loaded = bank.release();
            respond(handle, sizeof(loaded), &loaded);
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
                return LV2_WORKER_ERR_UNKNOWN;
            }
            lv2_log_note(&p.logger, "meadowlights.lv2: wrote the bank to %s\n", path.c_str());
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

LV2_Worker_Status workResponse(LV2_Handle instance, uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(instance);
    if (size != sizeof(InstrumentBank*)) return LV2_WORKER_ERR_UNKNOWN;
    InstrumentBank* loaded = nullptr;
    std::memcpy(&loaded, data, sizeof(loaded));
    retire(p, p.incoming);  // a newer load wins
    p.incoming = loaded;
    const EngineFloatMode mode;
    takeIncomingBank(p);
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
    delete p.incoming;
    p.incoming = nullptr;
    const EngineFloatMode mode;
    p.instrument->start(*p.bank, p.rate, kLiveSeed);
    p.rebaseline = true;
    p.announceBank = true;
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
