/*
 * Turns 2D draw calls into vertices, indices and segments of one shared batch, and writes a
 * uniform block for each camera slot taken. The renderer-level functions convert arguments to
 * float and colours to linear, then call the bare batch writers with the current camera slot. Each
 * writer first opens a segment if texture or camera changed, then notes the vertex count, then
 * appends vertices and indices. That order matters, because segments and indices refer to
 * positions in the growing vectors.
 */
#include "engine/renderer/draw2d/draw2d.hpp"

#include <cmath>

#include "base/stop.hpp"

namespace alder {

namespace {

float srgb_to_linear_uncached(double channel) {
    double c = channel / 255.0;
    if (!(c >= 0.0)) c = 0.0;  // NaN and negatives
    if (c > 1.0) c = 1.0;
    const double lin = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    return static_cast<float>(lin);
}

// Whole channel values are the common case; their results are kept in a table.
const std::array<float, 256>& srgb_table() {
    // Built on the first call; C++ makes the initialisation of a local static run once even with
    // several threads.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear_uncached(i);
        return t;
    }();
    return table;
}

}  // namespace

float srgb_channel_to_linear(double channel) {
    // NaN fails both comparisons, so the cast to int below only sees values it can represent.
    if (channel >= 0.0 && channel <= 255.0) {
        const int i = static_cast<int>(channel);
        // A fractional channel such as 127.5 truncates to 127, no longer compares equal, and takes
        // the computed path.
        if (static_cast<double>(i) == channel) return srgb_table()[i];
    }
    return srgb_to_linear_uncached(channel);
}

LinearColor color_from_srgb8(double r, double g, double b, double a) {
    return {srgb_channel_to_linear(r), srgb_channel_to_linear(g), srgb_channel_to_linear(b),
            static_cast<float>(a / 255.0)};
}

Uniforms2D uniforms_2d_screen(uint32_t w, uint32_t h) {
    Uniforms2D u{};
    u.screen_size[0] = static_cast<float>(w);
    u.screen_size[1] = static_cast<float>(h);
    // The value-initialised block is all zeros, so setting the diagonal gives the identity matrix.
    u.view_proj[0] = u.view_proj[5] = u.view_proj[10] = u.view_proj[15] = 1.0f;
    return u;
}

// Maps a point p to offset + zoom * rotation * (p - target), so the target lands exactly on the
// offset. With rot 90 and zoom 2, a point one unit right of the target ends up at the offset with
// 2 subtracted from y.
Uniforms2D uniforms_2d_camera(uint32_t w, uint32_t h, float ox, float oy, float tx, float ty, float rot, float z) {
    Uniforms2D u = uniforms_2d_screen(w, h);
    const float theta = rot * 0.017453292f;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float px = ox - z * (tx * c + ty * s);
    const float py = oy + z * (tx * s - ty * c);
    // Written column by column: the last four values are the translation, which uniforms_2d_apply
    // reads from m[12] and m[13].
    const float m[16] = {z * c, -z * s, 0, 0, z * s, z * c, 0, 0, 0, 0, 1, 0, px, py, 0, 1};
    for (int i = 0; i < 16; ++i) u.view_proj[i] = m[i];
    return u;
}

std::array<float, 2> uniforms_2d_apply(const Uniforms2D& u, float x, float y) {
    const float* m = u.view_proj;
    return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

// Pixel y grows downwards while clip y grows upwards, hence the flipped sign. On an 800 by 600
// screen with no camera, (0, 0) gives (-1, 1) and (800, 600) gives (1, -1).
std::array<float, 2> uniforms_2d_to_clip(const Uniforms2D& u, float x, float y) {
    const auto p = uniforms_2d_apply(u, x, y);
    return {p[0] / u.screen_size[0] * 2.0f - 1.0f, 1.0f - p[1] / u.screen_size[1] * 2.0f};
}

namespace {

// Must run before the draw's indices are appended, since the segment starts at the current index
// count. Only the last segment is compared, so textures A, B, A give three segments and the draw
// order survives. A segment stores no length: it runs to the start of the next one or to the end
// of the indices.
void open_segment(Batch2D& b, uint32_t texture_id, uint32_t camera) {
    if (b.segments.empty() || b.segments.back().texture_id != texture_id || b.segments.back().camera_id != camera) {
        b.segments.push_back({texture_id, camera, static_cast<uint32_t>(b.indices.size())});
    }
}

// Read this before pushing a shape's vertices; afterwards it would point past them.
uint32_t base_of(const Batch2D& b) { return static_cast<uint32_t>(b.vertices.size()); }

// Splits the quad along the diagonal from corner 0 to corner 2, so the four vertices must be
// pushed in order around the outline.
void quad_indices(Batch2D& b, uint32_t base) {
    b.indices.insert(b.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

}  // namespace

void batch_rect(Batch2D& b, uint32_t camera, float x, float y, float w, float h, LinearColor c) {
    // Untextured shapes all use texture id 0, so neighbouring rectangles, circles and triangles
    // under one camera share a segment.
    open_segment(b, 0, camera);
    const uint32_t base = base_of(b);
    const float x2 = x + w;
    const float y2 = y + h;
    b.vertices.push_back({x, y, 0, 0, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x2, y, 0, 0, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x2, y2, 0, 0, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x, y2, 0, 0, c.r, c.g, c.b, c.a});
    quad_indices(b, base);
}

// Builds a fan of 36 triangles from 37 vertices: the centre at base and the rim at base + 1 to
// base + 36.
void batch_circle(Batch2D& b, uint32_t camera, float cx, float cy, float radius, LinearColor c) {
    open_segment(b, 0, camera);
    const uint32_t base = base_of(b);
    b.vertices.push_back({cx, cy, 0, 0, c.r, c.g, c.b, c.a});
    for (int i = 0; i < 36; ++i) {
        const float angle = static_cast<float>(i) / 36.0f * 6.2831855f;
        b.vertices.push_back({std::cos(angle) * radius + cx, std::sin(angle) * radius + cy, 0, 0, c.r, c.g, c.b, c.a});
    }
    for (uint32_t i = 0; i < 35; ++i) b.indices.insert(b.indices.end(), {base, base + i + 1, base + i + 2});
    // The last triangle joins rim vertex 36 back to rim vertex 1, so no rim point is stored twice.
    b.indices.insert(b.indices.end(), {base, base + 36, base + 1});
}

void batch_triangle(Batch2D& b, uint32_t camera, float x1, float y1, float x2, float y2, float x3, float y3,
                    LinearColor c) {
    open_segment(b, 0, camera);
    const uint32_t base = base_of(b);
    b.vertices.push_back({x1, y1, 0, 0, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x2, y2, 0, 0, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x3, y3, 0, 0, c.r, c.g, c.b, c.a});
    b.indices.insert(b.indices.end(), {base, base + 1, base + 2});
}

void batch_texture_pro(Batch2D& b, uint32_t camera, uint32_t texture_id, uint32_t tex_w, uint32_t tex_h, float sx,
                       float sy, float sw, float sh, float dx, float dy, float dw, float dh, float ox, float oy,
                       float rot, LinearColor c) {
    // Avoids dividing by zero below, and returns before open_segment so that a refused draw leaves
    // the batch untouched.
    if (tex_w == 0) return;
    const float tw = static_cast<float>(tex_w);
    const float th = static_cast<float>(tex_h);
    // The source rectangle is in texels: on a texture 64 wide, sx 16 and sw 32 give u from 0.25 to
    // 0.75.
    const float ul = sx / tw;
    const float vt = sy / th;
    const float ur = (sx + sw) / tw;
    const float vb = (sy + sh) / th;
    const float corners[4][2] = {
        {dx - ox, dy - oy}, {dx + dw - ox, dy - oy}, {dx + dw - ox, dy + dh - oy}, {dx - ox, dy + dh - oy}};
    const float uv[4][2] = {{ul, vt}, {ur, vt}, {ur, vb}, {ul, vb}};
    const float theta = rot * 0.017453292f;
    const float cs = theta == 0.0f ? 1.0f : std::cos(theta);
    const float sn = theta == 0.0f ? 0.0f : std::sin(theta);
    open_segment(b, texture_id, camera);
    const uint32_t base = base_of(b);
    for (int i = 0; i < 4; ++i) {
        const float px = corners[i][0];
        const float py = corners[i][1];
        b.vertices.push_back({px * cs - py * sn + ox, px * sn + py * cs + oy, uv[i][0], uv[i][1], c.r, c.g, c.b, c.a});
    }
    quad_indices(b, base);
}

void batch_quad(Batch2D& b, uint32_t camera, uint32_t texture_id, float x, float y, float w, float h, float ul,
                float vt, float ur, float vb, LinearColor c) {
    open_segment(b, texture_id, camera);
    const uint32_t base = base_of(b);
    b.vertices.push_back({x, y, ul, vt, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x + w, y, ur, vt, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x + w, y + h, ur, vb, c.r, c.g, c.b, c.a});
    b.vertices.push_back({x, y + h, ul, vb, c.r, c.g, c.b, c.a});
    quad_indices(b, base);
}

// Renderer-level writers.

void camera_slot_write(const Draw2DContext& r, uint32_t slot, const Uniforms2D& u) {
    if (slot >= r.camera_buffers.size()) stop("2D camera slot exists");
    // Queue writes take effect before command buffers submitted later, so two cameras in one
    // submission need separate buffers; sharing one would leave only the last block.
    r.queue.write_buffer(r.camera_buffers[slot], 0, &u, sizeof u);
}

void batch_draw_rect(const Draw2DContext& r, double x, double y, double w, double h, double cr, double cg, double cb,
                     double ca) {
    // The context is const, but its members are references, so the batch behind them can still
    // grow.
    batch_rect(r.batch_2d, r.camera_2d.current_camera, static_cast<float>(x), static_cast<float>(y),
               static_cast<float>(w), static_cast<float>(h), color_from_srgb8(cr, cg, cb, ca));
}

void batch_draw_circle(const Draw2DContext& r, double cx, double cy, double radius, double cr, double cg, double cb,
                       double ca) {
    batch_circle(r.batch_2d, r.camera_2d.current_camera, static_cast<float>(cx), static_cast<float>(cy),
                 static_cast<float>(radius), color_from_srgb8(cr, cg, cb, ca));
}

void batch_draw_triangle(const Draw2DContext& r, double x1, double y1, double x2, double y2, double x3, double y3,
                         double cr, double cg, double cb, double ca) {
    batch_triangle(r.batch_2d, r.camera_2d.current_camera, static_cast<float>(x1), static_cast<float>(y1),
                   static_cast<float>(x2), static_cast<float>(y2), static_cast<float>(x3), static_cast<float>(y3),
                   color_from_srgb8(cr, cg, cb, ca));
}

void batch_draw_texture_pro(const Draw2DContext& r, uint32_t texture_id, double sx, double sy, double sw, double sh,
                            double dx, double dy, double dw, double dh, double ox, double oy, double rot, double cr,
                            double cg, double cb, double ca) {
    const auto size = texture_store_size(r.texture_store, texture_id);
    // A texture id without a size in the store draws nothing.
    if (!size || size->width == 0) return;
    batch_texture_pro(r.batch_2d, r.camera_2d.current_camera, texture_id, size->width, size->height,
                      static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sw), static_cast<float>(sh),
                      static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dw), static_cast<float>(dh),
                      static_cast<float>(ox), static_cast<float>(oy), static_cast<float>(rot),
                      color_from_srgb8(cr, cg, cb, ca));
}

void batch_draw_quad(const Draw2DContext& r, float x, float y, float w, float h, float ul, float vt, float ur, float vb,
                     LinearColor c, uint32_t texture_id) {
    batch_quad(r.batch_2d, r.camera_2d.current_camera, texture_id, x, y, w, h, ul, vt, ur, vb, c);
}

void camera_push(const Draw2DContext& r, float ox, float oy, float tx, float ty, float rot, float zoom) {
    Camera2DState& cam = r.camera_2d;
    cam.camera_count += 1;
    // Slots 1 to 7 are for cameras, as 0 is screen space. Past that, the count still rises but the
    // current slot stays as it was, so later draws keep using it.
    if (cam.camera_count > 7) return;
    cam.current_camera = static_cast<uint32_t>(cam.camera_count);
    const Uniforms2D u = uniforms_2d_camera(r.logical_width, r.logical_height, ox, oy, tx, ty, rot, zoom);
    camera_slot_write(r, cam.current_camera, u);
    cam.camera_active = true;
}

void camera_reset(const Draw2DContext& r) {
    // The count is not lowered, so the next camera_push takes a fresh slot and doesn't overwrite
    // the block that already batched draws refer to.
    r.camera_2d.current_camera = 0;
    r.camera_2d.camera_active = false;
}

}  // namespace alder
