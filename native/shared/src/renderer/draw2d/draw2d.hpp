// The immediate-mode 2D batch and the 2D camera slots.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/renderer/textures/texture_store.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;

// Vertex buffer layout of the 2D pipeline: 32 bytes.
struct Vertex2D {
    float x, y;        // logical pixels, before the camera transform
    float u, v;        // texture coordinates
    float r, g, b, a;  // linear colour, alpha
};
static_assert(sizeof(Vertex2D) == 32);

struct DrawSegment2D {
    uint32_t texture_id;
    uint32_t camera_id;
    uint32_t first_index;
};
static_assert(sizeof(DrawSegment2D) == 12);

struct Batch2D {
    std::vector<Vertex2D> vertices;
    std::vector<uint32_t> indices;
    std::vector<DrawSegment2D> segments;
};

inline constexpr uint32_t kCameraSlots2D = 8;

// The 2D shader's uniform block: 80 bytes.
struct Uniforms2D {
    float screen_size[2];
    float pad[2];
    float view_proj[16];  // column-major
};
static_assert(sizeof(Uniforms2D) == 80);

struct Camera2DState {
    uint64_t camera_count = 0;    // slots taken this frame
    uint32_t current_camera = 0;  // 0 is screen space
    bool camera_active = false;
};

struct LinearColor {
    float r, g, b, a;
};

// sRGB channels 0..255 (clamped) to linear; alpha / 255 unclamped.
LinearColor color_from_srgb8(double r, double g, double b, double a);
float srgb_channel_to_linear(double channel);

Uniforms2D uniforms_2d_screen(uint32_t logical_width, uint32_t logical_height);
Uniforms2D uniforms_2d_camera(uint32_t logical_width, uint32_t logical_height, float offset_x, float offset_y,
                              float target_x, float target_y, float rotation_deg, float zoom);
// Applies the block's transform and clip mapping to a point: returns clip x, y.
std::array<float, 2> uniforms_2d_to_clip(const Uniforms2D& u, float x, float y);
// The camera transform alone (pixel space, before the clip mapping).
std::array<float, 2> uniforms_2d_apply(const Uniforms2D& u, float x, float y);

// Batch writers on the bare batch; camera is the slot new draws use.
void batch_rect(Batch2D& b, uint32_t camera, float x, float y, float w, float h, LinearColor c);
void batch_circle(Batch2D& b, uint32_t camera, float cx, float cy, float radius, LinearColor c);
void batch_triangle(Batch2D& b, uint32_t camera, float x1, float y1, float x2, float y2, float x3, float y3,
                    LinearColor c);
void batch_texture_pro(Batch2D& b, uint32_t camera, uint32_t texture_id, uint32_t tex_w, uint32_t tex_h, float sx,
                       float sy, float sw, float sh, float dx, float dy, float dw, float dh, float ox, float oy,
                       float rotation_deg, LinearColor c);
void batch_quad(Batch2D& b, uint32_t camera, uint32_t texture_id, float x, float y, float w, float h, float u_left,
                float v_top, float u_right, float v_bottom, LinearColor c);

// What the renderer-level writers work on: the batch, the camera stack and the renderer objects they
// need. Made from the renderer record by the renderer core, where that conversion is defined.
struct Draw2DContext {
    Draw2DContext(Renderer& r);  // NOLINT(google-explicit-constructor): callers pass the renderer
    Batch2D& batch_2d;
    Camera2DState& camera_2d;
    const TextureStore& texture_store;
    const gpu::Queue& queue;
    const std::vector<gpu::Buffer>& camera_buffers;
    uint32_t logical_width;
    uint32_t logical_height;
};

// Writes a camera slot's uniform block.
void camera_slot_write(const Draw2DContext& r, uint32_t slot, const Uniforms2D& u);

// Writers on the renderer: the natives call these with their f64 arguments.
void batch_draw_rect(const Draw2DContext& r, double x, double y, double w, double h, double cr, double cg, double cb,
                     double ca);
void batch_draw_circle(const Draw2DContext& r, double cx, double cy, double radius, double cr, double cg, double cb,
                       double ca);
void batch_draw_triangle(const Draw2DContext& r, double x1, double y1, double x2, double y2, double x3, double y3,
                         double cr, double cg, double cb, double ca);
void batch_draw_texture_pro(const Draw2DContext& r, uint32_t texture_id, double sx, double sy, double sw, double sh,
                            double dx, double dy, double dw, double dh, double ox, double oy, double rotation_deg,
                            double cr, double cg, double cb, double ca);
void batch_draw_quad(const Draw2DContext& r, float x, float y, float w, float h, float u_left, float v_top,
                     float u_right, float v_bottom, LinearColor c, uint32_t texture_id);

// alder_begin_mode_2d: takes the next camera slot (ignored past the seventh).
void camera_push(const Draw2DContext& r, float offset_x, float offset_y, float target_x, float target_y,
                 float rotation_deg, float zoom);
// alder_end_mode_2d.
void camera_reset(const Draw2DContext& r);

}  // namespace alder
