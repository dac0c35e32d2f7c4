// The full bodies the frame-pass table binds for the HDR scene pass (with the sky), the glow chain,
// the final composite and the 2D overlay; the 3D camera and the scene preparation that the end of
// frame runs before the 3D frame.
#pragma once

#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct FramePassContext;
struct Renderer;
struct Scene;
struct SceneNode;
struct Profiler;

void hdr_scene_frame_body(FramePassContext& ctx);
void glow_frame_body(FramePassContext& ctx);
void final_composite_frame_body(FramePassContext& ctx);
void overlay_2d_frame_body(FramePassContext& ctx);

// The camera block from a view and a projection (the culling projection is the projection), the
// camera position from the inverse view, and the lighting block's camera position.
void renderer_camera_3d_set(Renderer& r, const Mat4& view, const Mat4& projection);

// Inside the "scene_prepare" scope: the nodes' GPU records with the camera's view-projection (and
// the previous frame's), then the scene's materials over the renderer's texture store and layouts.
void renderer_scene_prepare(Renderer& r, Scene& scene, Profiler& profiler);
// A global material record from the node's base material (0 when the indirection refuses).
uint32_t renderer_material_record_from_node(Renderer& r, const SceneNode& n);

// The shadow work's cutout texture layout, which the scene materials' cutout bind groups use.
const gpu::BindGroupLayout& renderer_shadow_cutout_layout(const Renderer& r);

}  // namespace alder
