// Process-wide initialisation: pairing, re-initialisation, the version text and the engine's
// physics state. Each scenario runs in a fresh process, so the count starts at 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alder/alder_jolt.h"
#include "inspect.hpp"
#include "engine/engine/physics_state.hpp"

extern "C" int alder_jolt_c_interface_check(void);

namespace {

using alder::jolt::init_count_now;

// Probes whether the library is initialised: world creation is expected to give null while the
// init count is 0.
bool can_create_world() {
    PhysicsWorldDesc d{};
    PhysicsWorld* w = alder_jolt_world_create(&d);
    alder_jolt_world_destroy(w);
    return w != nullptr;
}

// Exits with the number of the first failed check, or 0.
[[noreturn]] void init_pairing_scenario() {
    // Copied into a string before the first init, so the later comparisons show that the text is
    // the same whatever the count.
    std::string before = alder_jolt_version();
    if (init_count_now() != 0 || can_create_world()) std::_Exit(1);
    if (alder_jolt_init() != 0 || alder_jolt_init() != 0) std::_Exit(2);
    if (init_count_now() != 2 || before != alder_jolt_version()) std::_Exit(3);
    // The first of two shutdowns only lowers the count to 1, and worlds can still be created; the
    // second brings it to 0 and creation fails again.
    alder_jolt_shutdown();
    if (init_count_now() != 1 || !can_create_world()) std::_Exit(4);
    alder_jolt_shutdown();
    if (init_count_now() != 0 || can_create_world()) std::_Exit(5);
    if (alder_jolt_init() != 0 || !can_create_world()) std::_Exit(6);
    alder_jolt_shutdown();
    if (before != alder_jolt_version()) std::_Exit(7);
    std::_Exit(0);
}

// Exits with 0 on success, or with the number of the failed group of checks.
[[noreturn]] void engine_state_scenario() {
    alder::PhysicsState a = alder::physics_state_new();
    if (init_count_now() != 1) std::_Exit(1);
    alder::PhysicsState b = alder::physics_state_new();  // the second does not touch the bridge
    if (init_count_now() != 1) std::_Exit(2);
    for (const alder::PhysicsState* s : {&a, &b}) {
        // The scratch buffers must have their room reserved up front yet hold no elements, while
        // the group buffers checked next must not have allocated at all.
        if (s->scratch_a.capacity() < 1024 || s->scratch_b.capacity() < 512 || s->scratch_hits.capacity() < 16)
            std::_Exit(3);
        if (!s->scratch_a.empty() || !s->scratch_b.empty() || !s->scratch_hits.empty() || !s->contacts.empty() ||
            !s->map.empty() || s->group0.wide.capacity() != 0 || s->group6.second.capacity() != 0)
            std::_Exit(4);
    }
    static_assert(sizeof(a.group6.wide[0]) == 40 && sizeof(a.group2.wide[0]) == 24);
    // Ends the process at once, without running the destructors of a and b.
    std::_Exit(0);
}

TEST(PhysicsGlobalDeathTest, InitAndShutdownPairAndReinitialise) {
    // This style runs the scenario in a newly started copy of the test program instead of a plain
    // fork, so inits made by other tests cannot affect its count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(init_pairing_scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(PhysicsGlobalDeathTest, EngineStateInitialisesTheBridgeOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(engine_state_scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(PhysicsGlobal, VersionNamesTheLinkedLibrary) {
    // The pattern has to match the whole text, not just a part of it.
    EXPECT_THAT(alder_jolt_version(), ::testing::MatchesRegex("Bullet [0-9]+\\.[0-9][0-9] / alder_jolt 0\\.1"));
}

TEST(PhysicsGlobal, InterfaceIsUsableFromC) {
    alder_jolt_init();
    EXPECT_EQ(alder_jolt_c_interface_check(), 1);
    alder_jolt_shutdown();
}

}  // namespace
