#pragma once
// A small LV2 host for the instrument's tests: loads the bundle from the build
// folder with lilv, instantiates the plugin, feeds it MIDI and patch messages
// per cycle and collects its output. The worker runs synchronously inside the
// cycle that schedules it, as a host rendering offline may do.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ml::test {

// One MIDI message at a frame of the cycle.
struct MidiAt {
    uint32_t frame;
    std::vector<uint8_t> bytes;
};

// URIs to URIDs and back, for the plugin and for lilv's state.
class UridMap {
public:
    UridMap();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid) const;
    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }

private:
    std::unordered_map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
    LV2_URID_Map map_;
    LV2_URID_Unmap unmap_;
};

class PluginHost {
public:
    // Instantiates the instrument at `rate`; ok() tells whether it agreed.
    explicit PluginHost(double rate);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    bool ok() const { return instance_ != nullptr; }
    // Everything the plugin wrote through the log feature.
    const std::vector<std::string>& log() const { return log_; }

    uint32_t portCount() const { return static_cast<uint32_t>(controls_.size()); }
    // Index of the port with this symbol; fails the test when there is none.
    uint32_t portIndex(const std::string& symbol) const;
    void setControl(const std::string& symbol, float value);
    float control(const std::string& symbol) const;

    // Queues a patch:Set of `property` to the path `value` for the next cycle.
    void setPathProperty(const char* property, const std::string& value);
    // Queues a patch:Set of the parameter with this bank name (an Int).
    void setParameter(const std::string& name, int32_t value);
    void getProperties();  // queues a patch:Get

    // The last value the plugin reported for the parameter with this bank
    // name; fails the test when it never did.
    int32_t reported(const std::string& name) const;
    // Every parameter's last reported value, by bank name.
    const std::map<std::string, int32_t>& reportedParameters() const { return reportedNames_; }
    // The last text the plugin reported for a string property ("" if none).
    std::string reportedText(const char* property) const;
    // While set, the host's worker queue refuses every job, as a full queue does.
    void refuseWork(bool refuse) { refuseWork_ = refuse; }
    // While set, it refuses the jobs scheduled from inside work responses.
    void refuseWorkInResponses(bool refuse) { refuseInResponses_ = refuse; }

    // One cycle: the MIDI messages (in frame order) and any queued patch
    // messages; the output lands in left and right (frames each).
    void run(uint32_t frames, const std::vector<MidiAt>& events, float* left, float* right);
    // Runs `frames` frames in cycles of the given lengths (repeated), placing
    // every event (absolute frames, in order) in its cycle.
    void render(uint64_t frames, const std::vector<uint32_t>& cycles, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& events,
                std::vector<float>& left, std::vector<float>& right);
    // Path values of patch:Set messages the plugin sent, by property URI.
    const std::vector<std::pair<std::string, std::string>>& notifications() const { return notifications_; }
    void clearNotifications() { notifications_.clear(); }

    // Session state, as a host's save and reload would use it.
    LilvState* saveState(const std::string& directory = "");
    void restoreState(const LilvState* state);
    // The plugin's own save and restore calls, for a host that keeps the
    // properties itself and offers features of its own (a path mapping, say)
    // beside the usual ones.
    LV2_State_Status saveWith(LV2_State_Store_Function store, LV2_State_Handle handle,
                              const std::vector<const LV2_Feature*>& extra);
    LV2_State_Status restoreWith(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                 const std::vector<const LV2_Feature*>& extra);

    UridMap& urids() { return *urids_; }
    // Allocations made inside the plugin's run() and work_response() calls
    // so far (the counting operator new of the test support).
    uint64_t runAllocations() const { return runAllocations_; }

private:
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
    static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);
    static const void* portValue(const char* symbol, void* data, uint32_t* size, uint32_t* type);
    static void setPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type);
    void readNotifications();

    std::unique_ptr<UridMap> urids_;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    LV2_Worker_Schedule schedule_{};
    LV2_Log_Log logFeature_{};
    LV2_Feature mapF_{}, unmapF_{}, scheduleF_{}, logF_{};
    std::vector<const LV2_Feature*> features_;
    std::vector<std::string> log_;
    std::deque<std::vector<uint8_t>> responses_;
    std::vector<float> controls_;
    std::vector<std::string> symbols_;
    std::vector<uint8_t> input_;   // atom sequence buffer
    std::vector<uint8_t> notify_;  // atom sequence buffer
    std::vector<std::pair<LV2_URID, std::string>> queuedSets_;
    std::vector<std::pair<LV2_URID, int32_t>> queuedNumbers_;
    std::map<std::string, int32_t> reportedNames_;
    std::map<std::string, std::string> reportedTexts_;
    bool refuseWork_ = false;
    bool refuseInResponses_ = false;
    bool inResponses_ = false;
    bool queuedGet_ = false;
    std::vector<std::pair<std::string, std::string>> notifications_;
    LV2_Atom_Forge forge_{};
    double rate_;
    uint64_t runAllocations_ = 0;
};

// The lilv world with the bundle of the build folder loaded.
LilvWorld* lilvWorld();
const LilvPlugin* meadowlightsPlugin();

}  // namespace ml::test
