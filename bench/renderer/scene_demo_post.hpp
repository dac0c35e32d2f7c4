// The post chain in the demo's frame: compose of the lit scene with the glow, TAA, and the tail's
// optional effects, over targets of the demo's size; the composite then reads its output.
#pragma once

#include <array>
#include <memory>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {
struct Profiler;
}

namespace alder::demo {

struct DemoPostSettings {
    bool enabled = false;
    bool taa = true;
    ComposeSettings compose;
    TailSettings tail;
};

struct DemoPostInputs {
    gpu::TextureView hdr, depth, velocity, albedo, glow;
    uint32_t width = 1, height = 1;
    Mat4 view{}, proj{}, view_proj{};
    bool glow_enabled = true;
};

class DemoPostChain {
public:
    explicit DemoPostChain(const gpu::Device& device);
    ~DemoPostChain();
    // Records compose, TAA and the tail; returns the view the composite reads and its variant
    // in the composite's numbering (0 compose, 2 / 3 TAA, 4 depth of field, ...).
    struct Output {
        gpu::TextureView view;
        uint32_t variant = 0;
    };
    Output record(gpu::CommandEncoder& encoder, Profiler& profiler, const DemoPostSettings& s,
                            const DemoPostInputs& in);
    // The TAA output of the last frame (for tests).
    const gpu::Texture& last_taa_output() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace alder::demo
