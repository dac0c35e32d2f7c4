// The physics record held by the engine state. Building the first one initialises the physics
// bridge for the process; nothing in the engine reads or fills its lists.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "alder/alder_jolt.h"

namespace alder {

// A list entry of a fixed width.
template <size_t Bytes>
struct PhysicsEntry {
    alignas(8) uint8_t bytes[Bytes];
};

// Hashes with keys drawn once per process.
struct PhysicsMapHasher {
    uint64_t k0, k1;
    PhysicsMapHasher();
    size_t operator()(uint64_t key) const;
};

// One list of wider entries and two of 8-byte entries.
template <size_t Wide>
struct PhysicsListGroup {
    std::vector<PhysicsEntry<Wide>> wide;
    std::vector<uint64_t> first;
    std::vector<uint64_t> second;
};

struct PhysicsState {
    PhysicsListGroup<16> group0;
    PhysicsListGroup<16> group1;
    PhysicsListGroup<24> group2;
    PhysicsListGroup<24> group3;
    PhysicsListGroup<24> group4;
    PhysicsListGroup<32> group5;
    PhysicsListGroup<40> group6;
    std::vector<ContactEvent> contacts;
    std::vector<uint32_t> scratch_a;   // room for 1,024 entries
    std::vector<uint32_t> scratch_b;   // room for 512 entries
    std::vector<RayHit> scratch_hits;  // room for 16 entries
    std::unordered_map<uint64_t, uint64_t, PhysicsMapHasher> map;
};

// Initialises the bridge once for the process (a failure stops the program), then builds the
// record.
PhysicsState physics_state_new();

}  // namespace alder
