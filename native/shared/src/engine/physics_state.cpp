/*
 * Builds the engine's physics record, starting the Jolt bridge on the first call, and supplies the
 * hasher for its map.
 */
#include "engine/engine/physics_state.hpp"

#include <mutex>
#include <random>
#include <string>

#include "base/stop.hpp"

namespace alder {

namespace {
struct Keys {
    uint64_t k0, k1;
};
// Drawn once under the thread-safe static initialisation, so hashers built at different times
// agree within a process.
const Keys& process_keys() {
    static const Keys keys = [] {
        std::random_device rd;
        auto draw = [&] { return (uint64_t(rd()) << 32) ^ rd(); };
        return Keys{draw(), draw()};
    }();
    return keys;
}
}  // namespace

PhysicsMapHasher::PhysicsMapHasher() : k0(process_keys().k0), k1(process_keys().k1) {}

size_t PhysicsMapHasher::operator()(uint64_t key) const {
    uint64_t x = (key ^ k0) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x = (x ^ k1) * 0xBF58476D1CE4E5B9ull;
    // The shifts fold high bits into the low ones, which pick the bucket.
    return size_t(x ^ (x >> 32));
}

PhysicsState physics_state_new() {
    static std::once_flag once;
    std::call_once(once, [] {
        int32_t r = alder_jolt_init();
        if (r != 0)
            stop("assertion `left == right` failed: Jolt global init failed\n  left: " + std::to_string(r) +
                 "\n right: 0");
    });
    PhysicsState s;
    // Reserves capacity only; the lists stay empty.
    s.scratch_a.reserve(1024);
    s.scratch_b.reserve(512);
    s.scratch_hits.reserve(16);
    return s;
}

}  // namespace alder
