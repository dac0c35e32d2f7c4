// The physics record held by the engine state; nothing in the engine core reads its fields.
#pragma once

#include <cstdint>
#include <vector>

namespace alder {

struct PhysicsState {
    std::vector<uint64_t> worlds;
    std::vector<uint8_t> scratch;
};

inline PhysicsState physics_state_new() { return PhysicsState{}; }

}  // namespace alder
