#include "engine/engine/engine_state.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "engine/renderer/materials/material_system.hpp"
#include "platform/os/os.hpp"
#include "base/stop.hpp"

namespace alder {
namespace {
std::atomic<EngineState*> g_engine{nullptr};
std::mutex g_store_mutex;

// The engine state outlives main, but neither the pipeline warm-up threads nor the device's own
// threads may still be working when the process tears down its libraries: join the warm-up and
// wait for the last submitted frame, and for the driver to finish what it releases, at exit.
void wait_for_gpu_at_exit() {
    if (EngineState* e = g_engine.load(std::memory_order_acquire)) {
        e->renderer.warmer.join();
        e->renderer.device.wait_idle();
    }
}

std::optional<double> fixed_step_from_env() {
    std::optional<std::string> t = os::env_text("ALDER_QUALITY_FIXED_TIMESTEP");
    return fixed_timestep_parse(t ? std::optional<std::string_view>(*t) : std::nullopt);
}
}  // namespace

std::unique_ptr<EngineState> engine_construct(Renderer renderer) {
    // The panic report is printed by alder::stop itself, so there is no hook to chain here.
    int64_t start = os::monotonic_ns();
    std::optional<double> step = fixed_step_from_env();
    auto s = std::make_unique<EngineState>();
    profiler_enable_gpu_timing(s->profiler, renderer.device, renderer.queue);
    s->text = text_renderer_new();
    s->audio = audio_state_new();
    s->physics = physics_state_new();
    s->scene = scene_create(renderer.hardware_ray_query);
    s->renderer = std::move(renderer);
    frame_clock_init(*s, start, step);
    input_reset(s->input);
    return s;
}

bool engine_store(std::unique_ptr<EngineState> state) {
    std::lock_guard lock(g_store_mutex);
    if (g_engine.load(std::memory_order_acquire)) return false;
    g_engine.store(state.release(), std::memory_order_release);  // kept until the process ends
    std::atexit(wait_for_gpu_at_exit);
    return true;
}

EngineState* engine_if_exists() { return g_engine.load(std::memory_order_acquire); }

EngineState& engine() {
    EngineState* e = engine_if_exists();
    if (!e) stop("Engine not initialized");
    return *e;
}

}  // namespace alder
