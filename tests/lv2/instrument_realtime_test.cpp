// The instrument's run() allocates nothing, whatever the host sends it.

#include <gtest/gtest.h>

#include <vector>

#include "lv2_fixtures.h"
#include "support/alloc_counter.h"

namespace ml {
namespace {

using test::MidiAt;
using test::PluginHost;

TEST(InstrumentRealtime, RunAllocatesNothing) {
    const uint64_t beforeInstantiate = test::allocationCount();
    PluginHost host(48000);
    ASSERT_TRUE(host.ok());
    // The counter sees the plugin's own allocations: instantiating allocates.
    ASSERT_GT(test::allocationCount(), beforeInstantiate);

    // Loading a bank allocates on the worker thread; this host runs the
    // worker inside the cycle, so the count starts after it.
    test::loadBank(host, test::kTestBankFile);
    std::vector<float> left(1024), right(1024);
    host.run(256, {}, left.data(), right.data());
    const uint64_t warm = host.runAllocations();
    for (int cycle = 0; cycle < 200; ++cycle) {
        std::vector<MidiAt> events;
        const uint8_t channel = static_cast<uint8_t>(cycle % 16);
        const uint8_t key = static_cast<uint8_t>(36 + cycle % 48);
        events.push_back({0, {static_cast<uint8_t>(0x90 | channel), key, 100}});
        events.push_back({3, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key + 7), 90}});
        if (cycle % 5 == 0) events.push_back({17, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(cycle % 12)}});
        if (cycle % 3 == 0) events.push_back({40, {static_cast<uint8_t>(0xB0 | channel), 1, static_cast<uint8_t>(cycle % 128)}});
        if (cycle % 7 == 0) events.push_back({41, {static_cast<uint8_t>(0xE0 | channel), 0, 64}});
        events.push_back({100, {static_cast<uint8_t>(0x80 | channel), key, 0}});
        if (cycle % 50 == 49) events.push_back({200, {static_cast<uint8_t>(0xB0 | channel), 123, 0}});
        // Parameter changes on the edited program and the master section,
        // and now and then another edited program.
        if (cycle % 10 == 0) host.setControl("program", static_cast<float>(cycle % 3 == 0 ? 2 : 5));
        host.setParameter("filter1.cutoff", cycle % 128);
        host.setParameter("osc1.mode", cycle % 8);
        host.setParameter("master.reverb.time", cycle % 100);
        if (cycle % 13 == 0) host.getProperties();  // a report of every value
        const uint32_t frames = cycle % 2 == 0 ? 256 : 1000;
        host.run(frames, events, left.data(), right.data());
    }
    EXPECT_EQ(host.runAllocations(), warm);
}

}  // namespace
}  // namespace ml
