// The frame-pass table and the context every pass body of the 3D frame receives.
//
// A body is a plain function of the context. The table names the 27 passes in binding order with
// their kind; each entry starts with the body this folder provides (the least the pass's work
// asks for, or nothing for optional passes whose work does not exist yet) and a family installs
// its full body by name with frame_pass_install before the first frame:
//
//   void hdr_scene_body(FramePassContext& ctx) {
//       const gpu::TextureView& hdr = frame_resource_view(ctx, "hdr-scene");
//       ... record into ctx.encoder ...
//   }
//   frame_pass_install("hdr_scene", hdr_scene_body);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/frame/capture.hpp"

namespace alder {

struct Renderer;
struct Profiler;
struct Scene;
struct AcquireOutcome;

struct FramePassContext {
    Renderer& renderer;
    gpu::CommandEncoder& encoder;
    Profiler& profiler;
    Scene& scene;
    const OutputTarget& output;
    std::optional<FrameCapture>& capture;  // empty when execution starts
    uint32_t width = 1;                    // render size
    uint32_t height = 1;
    uint64_t exposure_index = 0;
    uint64_t exposure_index_other = 1;
    const AcquireOutcome* presented_frame = nullptr;  // null for the external output target
    bool overlay_drawn = false;                       // the final composite's pass drew the 2D batch
};

using FramePassFn = void (*)(FramePassContext&);

enum class FramePassKind : uint8_t { Required, Optional };

struct FramePassEntry {
    std::string_view name;
    FramePassKind kind = FramePassKind::Required;
    FramePassFn body = nullptr;  // null: no body yet (optional passes only)
    bool minimal = false;        // the body does the least its pass asks for
};

// The 27 entries in binding order, with the bodies installed so far.
std::span<const FramePassEntry> frame_pass_table();
const FramePassEntry* frame_pass_find(std::string_view name);
// Replaces the body of the named entry with a full one; false for a name not in the table.
bool frame_pass_install(std::string_view name, FramePassFn body);
// Gives an entry its own body back (tests).
void frame_pass_restore(std::string_view name);
// Names of the passes whose bodies are still minimal, in table order.
std::vector<std::string_view> frame_pass_minimal_names();
// "alder: frame passes with minimal bodies: a, b" (empty when every body is full).
std::string frame_pass_minimal_line();

// ALDER_SKIP lists `token` (cached, comma-separated, pieces trimmed, exact comparison).
bool frame_pass_skipped(std::string_view token);

// A graph resource by its name in the compiled graph of the frame: the renderer target behind a
// persistent resource ("hdr-scene", "scene-depth", "material-properties", "motion-vectors",
// "albedo", "hiz-pyramid", "ssao-raw", "ssao-filtered", "ssr", "ssgi", "glow-chain",
// "composed-hdr", "postfx-hdr", "exposure-history", "shadow-cascade-<i>" and, once the coloured
// shadows exist, "transmitted-shadow-color-<i>" and "transmitted-shadow-depth-<i>"), the output
// target for "output", and the realised object of a transient. Stops with "frame resource
// '<name>' exists" for a name it cannot give.
const gpu::TextureView& frame_resource_view(FramePassContext& ctx, std::string_view name);
const gpu::Texture& frame_resource_texture(FramePassContext& ctx, std::string_view name);

}  // namespace alder
