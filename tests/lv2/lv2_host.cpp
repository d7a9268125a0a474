/*
 * Drives the plugin from the built bundle inside a small single-threaded LV2 host, so tests can
 * play it cycle by cycle. Property sets and gets only queue up; the next run() forges them with
 * the cycle's MIDI into one atom sequence, runs the instance, hands back worker responses and then
 * reads what the plugin wrote to its notify port. Work the plugin schedules is done at once inside
 * the schedule call, but its responses wait until the plugin's run has returned. One URID map
 * serves the host, the plugin and the state calls, so ids agree between them.
 */
#include "lv2_host.h"

#include <gtest/gtest.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"
#include "support/alloc_counter.h"

namespace ml::test {

namespace {
// Capacity in bytes of the input and notify buffers each; the sets, gets and MIDI of one run must
// fit in it together.
constexpr size_t kAtomBufferSize = 1 << 16;
}

// A URID is an index into uris_. Both features carry this object's address, so it has to stay in
// place while a plugin uses them.
UridMap::UridMap() {
    uris_.push_back("");  // URID 0 is no URI
    map_ = {this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }};
    unmap_ = {this, [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*>(h)->unmap(id); }};
}

// The same URI gives the same id each time: the first one mapped gets 1, the next gets 2, and
// asking for the first again gives 1.
LV2_URID UridMap::map(const char* uri) {
    auto found = ids_.find(uri);
    if (found != ids_.end()) return found->second;
    const LV2_URID id = static_cast<LV2_URID>(uris_.size());
    uris_.push_back(uri);
    ids_.emplace(uri, id);
    return id;
}

const char* UridMap::unmap(LV2_URID urid) const { return urid < uris_.size() ? uris_[urid].c_str() : nullptr; }

// One world, built on the first call and never freed, so plugin pointers taken from it outlive
// each host. Only the test bundle is loaded by path.
LilvWorld* lilvWorld() {
    static LilvWorld* world = [] {
        LilvWorld* w = lilv_world_new();
        lilv_world_load_specifications(w);
        lilv_world_load_plugin_classes(w);
        // The trailing slash makes this the URI of a directory, which is what Lilv expects for a
        // bundle.
        LilvNode* bundle = lilv_new_file_uri(w, nullptr, MEADOWLIGHTS_LV2_BUNDLE "/");
        lilv_world_load_bundle(w, bundle);
        lilv_node_free(bundle);
        return w;
    }();
    return world;
}

// The result belongs to the world and must not be freed; it is null when the bundle has no plugin
// of that URI. The URI node serves only the lookup.
const LilvPlugin* meadowlightsPlugin() {
    LilvWorld* world = lilvWorld();
    LilvNode* uri = lilv_new_uri(world, ml::lv2::kPluginUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    return plugin;
}

// Features must be ready before the plugin is instantiated, and the control and atom ports are
// connected before it is activated. If the plugin is absent or refuses to start, the constructor
// returns early.
PluginHost::PluginHost(double rate) : urids_(std::make_unique<UridMap>()), rate_(rate) {
    plugin_ = meadowlightsPlugin();
    EXPECT_NE(plugin_, nullptr) << "the bundle in " MEADOWLIGHTS_LV2_BUNDLE " holds no Meadowlights plugin";
    if (plugin_ == nullptr) return;

    schedule_ = {this, &PluginHost::scheduleWork};
    logFeature_ = {this, &PluginHost::logPrintf, &PluginHost::logVprintf};
    mapF_ = {LV2_URID__map, urids_->mapFeature()};
    unmapF_ = {LV2_URID__unmap, urids_->unmapFeature()};
    scheduleF_ = {LV2_WORKER__schedule, &schedule_};
    logF_ = {LV2_LOG__log, &logFeature_};
    // LV2 feature lists end in null. withExtra relies on that last entry when it adds to the list.
    features_ = {&mapF_, &unmapF_, &scheduleF_, &logF_, nullptr};
    lv2_atom_forge_init(&forge_, urids_->mapFeature());

    const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    // The plugin gets the addresses of these floats below, so the vector must not be resized once
    // the ports are connected.
    controls_.assign(ports, 0.0f);
    symbols_.resize(ports);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
        symbols_[i] = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
        // Lilv reports NaN for a port without a default, and NaN is the one value not equal to
        // itself; such a port stays at 0.
        if (defaults[i] == defaults[i]) controls_[i] = defaults[i];
    }
    input_.assign(kAtomBufferSize, 0);
    notify_.assign(kAtomBufferSize, 0);

    instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
    if (instance_ == nullptr) return;
    // Null when the plugin offers no worker: scheduleWork then returns an error and run() delivers
    // no responses.
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    LilvWorld* world = lilvWorld();
    LilvNode* controlClass = lilv_new_uri(world, LV2_CORE__ControlPort);
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
        // Control ports keep one address for the life of the instance; the audio outputs are
        // connected in run(), because their buffers change.
        if (lilv_port_is_a(plugin_, port, controlClass)) lilv_instance_connect_port(instance_, i, &controls_[i]);
    }
    lilv_node_free(controlClass);
    lilv_instance_connect_port(instance_, portIndex("midi_in"), input_.data());
    lilv_instance_connect_port(instance_, portIndex("notify"), notify_.data());
    lilv_instance_activate(instance_);
}

PluginHost::~PluginHost() {
    if (instance_ != nullptr) {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
}

// An unknown symbol fails the test but does not stop it: the caller goes on with port 0.
uint32_t PluginHost::portIndex(const std::string& symbol) const {
    for (uint32_t i = 0; i < symbols_.size(); ++i) {
        if (symbols_[i] == symbol) return i;
    }
    ADD_FAILURE() << "no port " << symbol;
    return 0;
}

// Writes the float the port is connected to, so the plugin sees it in the next run without an
// event.
void PluginHost::setControl(const std::string& symbol, float value) { controls_[portIndex(symbol)] = value; }
float PluginHost::control(const std::string& symbol) const { return controls_[portIndex(symbol)]; }

// Nothing reaches the plugin until the next run(), which sends the value as a path in a patch:Set
// at frame 0.
void PluginHost::setPathProperty(const char* property, const std::string& value) {
    queuedSets_.emplace_back(urids_->map(property), value);
}

void PluginHost::getProperties() { queuedGet_ = true; }

namespace {
const ml::lv2::PluginParameter* parameterNamed(const std::string& name) {
    for (const ml::lv2::PluginParameter& p : ml::lv2::pluginParameters()) {
        if (p.name == name) return &p;
    }
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}
}  // namespace

// Sent as an integer patch:Set by the next run(). An unknown name fails the test and queues
// nothing.
void PluginHost::setParameter(const std::string& name, int32_t value) {
    const ml::lv2::PluginParameter* parameter = parameterNamed(name);
    if (parameter != nullptr) queuedNumbers_.emplace_back(urids_->map(ml::lv2::propertyUri(*parameter).c_str()), value);
}

// Gives the latest value, since a later report overwrites an earlier one. Asking for a name not
// yet reported fails the test.
int32_t PluginHost::reported(const std::string& name) const {
    const auto found = reportedNames_.find(name);
    if (found == reportedNames_.end()) {
        ADD_FAILURE() << "the plugin never reported " << name;
        return -1000;
    }
    return found->second;
}

// Unlike reported(), text that never came gives an empty string and no failure.
std::string PluginHost::reportedText(const char* property) const {
    const auto found = reportedTexts_.find(property);
    return found == reportedTexts_.end() ? std::string() : found->second;
}

// Paths go first, then numbers, then the get, all at frame 0, whatever order the test queued them
// in. MIDI follows in the order given, so `events` must be sorted by frame, and `left` and `right`
// must each have room for `frames` samples.
void PluginHost::run(uint32_t frames, const std::vector<MidiAt>& events, float* left, float* right) {
    UridMap& u = *urids_;
    lv2_atom_forge_set_buffer(&forge_, input_.data(), input_.size());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
    // One patch:Set of `property`, its value forged by `value`.
    const auto forgeSet = [&](LV2_URID property, const auto& value) {
        // Popping this frame closes the object, so that the next event lands beside it in the
        // sequence and not inside it.
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time(&forge_, 0);
        lv2_atom_forge_object(&forge_, &object, 0, u.map(LV2_PATCH__Set));
        lv2_atom_forge_key(&forge_, u.map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge_, property);
        lv2_atom_forge_key(&forge_, u.map(LV2_PATCH__value));
        value();
        lv2_atom_forge_pop(&forge_, &object);
    };
    for (const auto& [property, value] : queuedSets_) {
        forgeSet(property, [&] { lv2_atom_forge_path(&forge_, value.c_str(), static_cast<uint32_t>(value.size() + 1)); });
    }
    // Cleared once forged, so each set is sent in one cycle only.
    queuedSets_.clear();
    for (const auto& [property, value] : queuedNumbers_) {
        forgeSet(property, [&] { lv2_atom_forge_int(&forge_, value); });
    }
    queuedNumbers_.clear();
    if (queuedGet_) {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time(&forge_, 0);
        // Without a property key the get asks for all properties, not a single one.
        lv2_atom_forge_object(&forge_, &object, 0, u.map(LV2_PATCH__Get));
        lv2_atom_forge_pop(&forge_, &object);
        queuedGet_ = false;
    }
    for (const MidiAt& e : events) {
        lv2_atom_forge_frame_time(&forge_, e.frame);
        lv2_atom_forge_atom(&forge_, static_cast<uint32_t>(e.bytes.size()), u.map(LV2_MIDI__MidiEvent));
        // The write also pads the body to 8 bytes, as the next event must start aligned: a 3-byte
        // note-on is followed by 5 bytes of padding.
        lv2_atom_forge_write(&forge_, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
    }
    lv2_atom_forge_pop(&forge_, &sequence);

    auto* out = reinterpret_cast<LV2_Atom_Sequence*>(notify_.data());
    // Before each run an output atom port must state its room, here 65536 - 8 = 65528 bytes, under
    // type Chunk. The plugin overwrites both fields, so they are set again every cycle.
    out->atom.size = static_cast<uint32_t>(notify_.size() - sizeof(LV2_Atom));
    out->atom.type = u.map(LV2_ATOM__Chunk);

    // Reconnected on each run because render() passes a pointer further into its output for every
    // cycle.
    lilv_instance_connect_port(instance_, portIndex("out_left"), left);
    lilv_instance_connect_port(instance_, portIndex("out_right"), right);
    // Taken after the forging and the port lookups, to keep the host's own allocations there out
    // of the count. The span does include work done through scheduleWork, which runs inside the
    // plugin's call.
    const uint64_t before = allocationCount();
    lilv_instance_run(instance_, frames);
    inResponses_ = true;
    while (!responses_.empty() && worker_ != nullptr) {
        // Moved out and popped before the call, because a response may schedule more work, and
        // that appends to this same queue. The loop then delivers the new responses in this cycle
        // too.
        const std::vector<uint8_t> response = std::move(responses_.front());
        responses_.pop_front();
        worker_->work_response(lilv_instance_get_handle(instance_), static_cast<uint32_t>(response.size()),
                               response.data());
    }
    inResponses_ = false;
    // Responses run on the audio thread too.
    runAllocations_ += allocationCount() - before;
    // Optional in the worker interface; it comes after the last response and outside the
    // allocation count.
    if (worker_ != nullptr && worker_->end_run != nullptr) worker_->end_run(lilv_instance_get_handle(instance_));
    readNotifications();
}

// Sorts the plugin's patch:Set messages by value type: integers update reportedNames_, strings
// update reportedTexts_, and the rest, such as paths, are appended to notifications_ in order of
// arrival.
void PluginHost::readNotifications() {
    UridMap& u = *urids_;
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(notify_.data());
    // If the type is still Chunk, the plugin wrote no sequence this cycle.
    if (sequence->atom.type != u.map(LV2_ATOM__Sequence)) return;
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
        if (event->body.type != u.map(LV2_ATOM__Object)) continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (object->body.otype != u.map(LV2_PATCH__Set)) continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // A key the object lacks leaves its pointer null, which the next line tests. The 0 ends
        // the argument list.
        lv2_atom_object_get(object, u.map(LV2_PATCH__property), &property, u.map(LV2_PATCH__value), &value, 0);
        if (property == nullptr || value == nullptr || property->type != u.map(LV2_ATOM__URID)) continue;
        const std::string uri = u.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
        if (value->type == u.map(LV2_ATOM__Int)) {
            for (const ml::lv2::PluginParameter& p : ml::lv2::pluginParameters()) {
                // An integer whose URI matches no parameter is dropped.
                if (ml::lv2::propertyUri(p) == uri) reportedNames_[p.name] = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
            }
            continue;
        }
        // An atom string's size counts its closing null, so "ab" has size 3 and yields 2
        // characters. The bound also stops the read at the end of a body without a null.
        const std::string text(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)), strnlen(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)), value->size));
        if (value->type == u.map(LV2_ATOM__String)) {
            reportedTexts_[uri] = text;
            continue;
        }
        notifications_.emplace_back(uri, text);
    }
}

// Repeats the cycle lengths until `frames` is reached and cuts the last one short: {64, 100} over
// 200 frames runs 64, 100 and 36. An event at frame 70 goes to the second cycle at offset 6.
// Events must be sorted by frame, and those at or past `frames` are not sent. `cycles` must hold
// at least one nonzero length, or the loop cannot advance.
void PluginHost::render(uint64_t frames, const std::vector<uint32_t>& cycles,
                        const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& events, std::vector<float>& left,
                        std::vector<float>& right) {
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    uint64_t position = 0;
    size_t next = 0;
    size_t cycle = 0;
    while (position < frames) {
        const uint64_t length = std::min<uint64_t>(cycles[cycle++ % cycles.size()], frames - position);
        std::vector<MidiAt> due;
        while (next < events.size() && events[next].first < position + length) {
            due.push_back({static_cast<uint32_t>(events[next].first - position), events[next].second});
            ++next;
        }
        run(static_cast<uint32_t>(length), due, left.data() + position, right.data() + position);
        position += length;
    }
}

// The caller owns the state and frees it with Lilv. One directory serves for copies, links and
// saving; an empty name passes null for all three.
LilvState* PluginHost::saveState(const std::string& directory) {
    const char* dir = directory.empty() ? nullptr : directory.c_str();
    return lilv_state_new_from_instance(plugin_, instance_, urids_->mapFeature(), nullptr, dir, dir, dir,
                                        &PluginHost::portValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                        features_.data());
}

// Port values come back through setPortValue, the other properties through the plugin's own
// restore.
void PluginHost::restoreState(const LilvState* state) {
    lilv_state_restore(state, instance_, &PluginHost::setPortValue, this, 0, features_.data());
}

namespace {

// The host's features with `extra` before the closing null.
std::vector<const LV2_Feature*> withExtra(const std::vector<const LV2_Feature*>& features,
                                          const std::vector<const LV2_Feature*>& extra) {
    // Leaves out the closing null and puts it back after the extras. Only pointers are copied, so
    // the extra features must live until the call that uses them ends.
    std::vector<const LV2_Feature*> all(features.begin(), features.end() - 1);
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back(nullptr);
    return all;
}

const LV2_State_Interface* stateOf(LilvInstance* instance) {
    const auto* state =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance, LV2_STATE__interface));
    EXPECT_NE(state, nullptr) << "the plugin offers no state interface";
    return state;
}

}  // namespace

// Calls the plugin's state interface directly instead of through Lilv, so the test supplies the
// store function and can add features of its own.
LV2_State_Status PluginHost::saveWith(LV2_State_Store_Function store, LV2_State_Handle handle,
                                      const std::vector<const LV2_Feature*>& extra) {
    const LV2_State_Interface* state = stateOf(instance_);
    if (state == nullptr) return LV2_STATE_ERR_UNKNOWN;
    const std::vector<const LV2_Feature*> all = withExtra(features_, extra);
    return state->save(lilv_instance_get_handle(instance_), store, handle, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                       all.data());
}

LV2_State_Status PluginHost::restoreWith(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                         const std::vector<const LV2_Feature*>& extra) {
    const LV2_State_Interface* state = stateOf(instance_);
    if (state == nullptr) return LV2_STATE_ERR_UNKNOWN;
    const std::vector<const LV2_Feature*> all = withExtra(features_, extra);
    return state->restore(lilv_instance_get_handle(instance_), retrieve, handle, 0, all.data());
}

// Lilv's callback for saving port values. It returns a pointer into controls_, not a copy; an
// unknown symbol gives null with size and type 0.
const void* PluginHost::portValue(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
    auto* host = static_cast<PluginHost*>(data);
    for (uint32_t i = 0; i < host->symbols_.size(); ++i) {
        if (host->symbols_[i] != symbol) continue;
        *size = sizeof(float);
        *type = host->urids_->map(LV2_ATOM__Float);
        return &host->controls_[i];
    }
    *size = 0;
    *type = 0;
    return nullptr;
}

// Takes only floats and ignores other types and unknown symbols. The bytes are copied because
// `value` carries no promise of alignment.
void PluginHost::setPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
    auto* host = static_cast<PluginHost*>(data);
    if (size != sizeof(float) || type != host->urids_->map(LV2_ATOM__Float)) return;
    for (uint32_t i = 0; i < host->symbols_.size(); ++i) {
        if (host->symbols_[i] == symbol) std::memcpy(&host->controls_[i], value, sizeof(float));
    }
}

// Does the work on the calling thread before returning, so tests need not wait for it. The two
// refuse flags act out a full queue, either for every request or just for those made while
// responses are being delivered.
LV2_Worker_Status PluginHost::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* host = static_cast<PluginHost*>(handle);
    if (host->worker_ == nullptr || host->refuseWork_ || (host->refuseInResponses_ && host->inResponses_)) return LV2_WORKER_ERR_NO_SPACE;
    return host->worker_->work(lilv_instance_get_handle(host->instance_), &PluginHost::respond, host, size, data);
}

LV2_Worker_Status PluginHost::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* host = static_cast<PluginHost*>(handle);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copied because the worker's data need not outlive this call, while delivery waits for run().
    host->responses_.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

int PluginHost::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = logVprintf(handle, type, format, args);
    va_end(args);
    return n;
}

// Keeps at most 1023 characters but returns the full length: a message of 1500 is logged cut short
// and 1500 is returned. The message type is not recorded.
int PluginHost::logVprintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args) {
    char text[1024];
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    static_cast<PluginHost*>(handle)->log_.emplace_back(text);
    return n;
}

}  // namespace ml::test
