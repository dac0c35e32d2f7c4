// Native functions: drawing, 2D camera, clear colour, text, fonts, textures, files.
#include <alder/natives.h>

#include "engine/core/asset_paths.hpp"
#include "engine/engine/engine_state.hpp"
#include "base/numeric.hpp"
#include "engine/renderer/draw2d/draw2d.hpp"
#include "engine/renderer/draw2d/text_target.hpp"
#include "engine/renderer/textures/texture_files.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "engine/core/string_header.hpp"
#include "engine/text/text_renderer.hpp"

namespace {
using namespace alder;

// Reads a file named by a script path; none when the path cannot be read.
std::optional<std::vector<uint8_t>> read_script_path(AlderText path) {
    // Both loaders below depend on the empty optional: they turn it into the 0 that scripts get
    // for a failed load.
    return read_file_bytes(resolve_asset_path(string_header_validate(path)));
}

}  // namespace

extern "C" {

double alder_clear_background(double r, double g, double b, double a) {
    // Scripts give channels from 0 to 255 and the renderer keeps fractions, so 51 becomes 0.2 and
    // 255 becomes 1.0. Nothing is clamped here, and the call only stores the colour without
    // drawing.
    engine().renderer.clear_color = {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    return 0.0;
}

void alder_draw_rect(double x, double y, double w, double h, double r, double g, double b, double a) {
    batch_draw_rect(engine().renderer, x, y, w, h, r, g, b, a);
}

void alder_draw_circle(double cx, double cy, double radius, double r, double g, double b, double a) {
    batch_draw_circle(engine().renderer, cx, cy, radius, r, g, b, a);
}

void alder_draw_triangle(double x1, double y1, double x2, double y2, double x3, double y3, double r, double g, double b,
                         double a) {
    batch_draw_triangle(engine().renderer, x1, y1, x2, y2, x3, y3, r, g, b, a);
}

double alder_draw_texture_pro(double texture, double sx, double sy, double sw, double sh, double dx, double dy,
                              double dw, double dh, double ox, double oy, double rotation, double r, double g, double b,
                              double a) {
    EngineState& e = engine();
    // A script's texture number is a handle into the engine's table, not the renderer's own index;
    // the entry found here supplies that index as texture_id. A handle with no entry draws
    // nothing, and the return value is 0 either way.
    const TextureEntry* entry = handle_lookup_texture(e.textures, texture);
    if (entry == nullptr) return 0.0;
    batch_draw_texture_pro(e.renderer, entry->texture_id, sx, sy, sw, sh, dx, dy, dw, dh, ox, oy, rotation, r, g, b, a);
    return 0.0;
}

void alder_begin_mode_2d(double offset_x, double offset_y, double target_x, double target_y, double rotation,
                         double zoom) {
    camera_push(engine().renderer, num::to_f32(offset_x), num::to_f32(offset_y), num::to_f32(target_x),
                num::to_f32(target_y), num::to_f32(rotation), num::to_f32(zoom));
}

double alder_end_mode_2d(void) {
    camera_reset(engine().renderer);
    return 0.0;
}

void alder_draw_text(AlderText text, double x, double y, double size, double r, double g, double b, double a) {
    EngineState& e = engine();
    // The text code draws through this adapter, which binds it to the renderer for the length of
    // one call. Measuring text needs no such adapter because it draws nothing.
    RendererTextGpu gpu(e.renderer);
    text_draw_default(e.text, gpu, string_header_validate(text), x, y, num::to_size(size), r, g, b, a);
}

void alder_draw_text_ex(double font, AlderText text, double x, double y, double size, double spacing, double r,
                        double g, double b, double a) {
    EngineState& e = engine();
    RendererTextGpu gpu(e.renderer);
    // The font number is the double that alder_load_font returned, turned back into an integer id.
    // A double holds whole numbers exactly up to 2^53, so smaller ids survive the round trip.
    text_draw(e.text, gpu, num::to_u64(font), string_header_validate(text), x, y, num::to_size(size),
              num::to_f32(spacing), r, g, b, a);
}

double alder_measure_text(AlderText text, double size) {
    EngineState& e = engine();
    return text_measure(e.text, string_header_validate(text), num::to_size(size));
}

double alder_measure_text_ex(double font, AlderText text, double size, double spacing) {
    EngineState& e = engine();
    return text_measure_ex(e.text, num::to_u64(font), string_header_validate(text), num::to_size(size),
                           num::to_f32(spacing));
}

double alder_load_font(AlderText path) {
    const auto bytes = read_script_path(path);
    if (!bytes) return 0.0;
    EngineState& e = engine();
    // The file's bytes are freed when this function returns, so the pointer passed here is valid
    // only during the call.
    return static_cast<double>(text_load_font(e.text, bytes->data(), bytes->size()));
}

// Loading goes in three steps: read the file, register the image with the renderer, then enter the
// result in the handle table. A failure in either of the first two returns 0 before the table is
// touched, so no entry is made without a registered texture.
double alder_load_texture(AlderText path) {
    const auto bytes = read_script_path(path);
    if (!bytes) return 0.0;
    EngineState& e = engine();
    const auto loaded = texture_file_register(e.renderer, bytes->data(), bytes->size());
    if (!loaded) return 0.0;
    // The size is kept beside the renderer's index, so it can be looked up by handle without
    // asking the renderer.
    return handle_table_insert_texture(
        e.textures,
        TextureEntry{.occupied = 1, .texture_id = loaded->index, .width = loaded->width, .height = loaded->height});
}

void alder_set_texture_filter(double texture, double mode) {
    EngineState& e = engine();
    const TextureEntry* entry = handle_lookup_texture(e.textures, texture);
    if (entry == nullptr) return;
    // Any mode is reduced to 1 or 0 before it reaches the renderer. The change applies to the
    // renderer's texture, so it affects whatever else draws with the same texture_id.
    texture_refilter_bind_group(e.renderer, entry->texture_id, num::flag(mode) ? 1 : 0);
}

double alder_file_exists(AlderText path) {
    // Resolves the path the same way as the loaders, so the answer concerns the very path they
    // would open.
    return num::from_bool(path_exists(resolve_asset_path(string_header_validate(path))));
}

AlderString alder_read_file(AlderText path) {
    const auto text = read_file_text(resolve_asset_path(string_header_validate(path)));
    // A file that cannot be read gives an empty string, just as an empty file does; a script that
    // must tell them apart can ask alder_file_exists. The view points into the local text, which
    // lives until the return.
    return string_header_new(text ? std::string_view(*text) : std::string_view());
}

}  // extern "C"
