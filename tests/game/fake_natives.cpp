/*
 * Answers the engine's C entry points from one global State instead of a window, GPU or disk. A
 * test fills in files, input and screen values, runs game code, then reads the call log back
 * through callsNamed, count or names. Text and path arguments go through decode first, so a
 * malformed string record shows up in the log as "<invalid>" rather than crashing the test.
 * alder_begin_drawing moves the input script on and counts the frames that
 * alder_window_should_close compares. Nothing is locked, so game code and test must share a
 * thread.
 */
#include "fake_natives.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <alder/natives.h>

namespace fake {

namespace {

State g_state;

// Copies the four bytes out rather than casting the pointer, which keeps the read valid for any
// alignment. The value is taken in the machine's own byte order.
std::uint32_t u32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Gives the UTF-16 length of UTF-8 text by looking at lead bytes only; it does not check that
// sequences are well formed. The bytes C3 A9 give 1 unit, and F0 9F 98 80 give 2.
std::uint32_t countUtf16(const unsigned char* p, std::uint32_t n) {
    std::uint32_t units = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Continuation bytes have the form 10xxxxxx and belong to a character already counted.
        if ((p[i] & 0xC0) == 0x80) continue;
        // A four-byte character lies above U+FFFF and takes a surrogate pair in UTF-16.
        units += p[i] >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Decodes a StringHeader record and checks its fields as the engine would.
std::string decode(AlderText t) {
    if (t == nullptr) return "<invalid>";
    const auto* p = static_cast<const unsigned char*>(t);
    // The record is five 32-bit words (UTF-16 length, byte length, capacity, reference count,
    // flags) with the text starting at byte 20.
    const std::uint32_t utf16 = u32(p), bytes = u32(p + 4), capacity = u32(p + 8), refcount = u32(p + 12),
                        flags = u32(p + 16);
    // These tests come before the text is touched, so a bad header is turned away without reading
    // on. The UTF-16 length can never exceed the byte length, because each unit needs at least one
    // byte of UTF-8.
    if (capacity < bytes || bytes < utf16 || refcount != 1 || flags != 0) return "<invalid>";
    // The stored length must match a recount: C3 A9 with a byte length of 2 passes with a UTF-16
    // length of 1 and fails with 2.
    if (countUtf16(p + 20, bytes) != utf16) return "<invalid>";
    // Built from the stored length, so no terminator is needed and zero bytes inside the text
    // survive.
    return std::string(reinterpret_cast<const char*>(p + 20), bytes);
}

void record(const char* name, std::vector<double> args = {}, std::string text = {}) {
    g_state.calls.push_back(Call{name, std::move(args), std::move(text)});
}

double flag(bool b) { return b ? 1.0 : 0.0; }

// Shared by all loaders. Textures, sounds and music draw from one counter and fonts from another,
// so a font and a texture can both be handle 1. The logged argument is the handle given back, not
// something the caller passed.
double loadHandle(const char* name, AlderText path, double& counter) {
    std::string p = decode(path);
    double h = 0;
    // An unknown path keeps 0, the failure value, and uses up no number: after one failed and one
    // good load the good one still gets 1.
    if (g_state.files.count(p)) h = counter++;
    record(name, {h}, p);
    return h;
}

}  // namespace

State& state() { return g_state; }
// Assigns into the same object, so a reference from state() stays usable, while references to
// elements of its containers do not.
void reset() { g_state = State{}; }

// Returns copies, so the result outlives a later clearing of the log.
std::vector<Call> callsNamed(const std::string& name) {
    std::vector<Call> out;
    for (const Call& c : g_state.calls)
        if (c.name == name) out.push_back(c);
    return out;
}

int count(const std::string& name) { return static_cast<int>(callsNamed(name).size()); }

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Call& c : g_state.calls) out.push_back(c.name);
    return out;
}

}  // namespace fake

using fake::g_state;

extern "C" {

void alder_init_window(double width, double height, AlderText title, double fullscreen) {
    fake::record("alder_init_window", {width, height, fullscreen}, fake::decode(title));
}
double alder_close_window(void) {
    fake::record("alder_close_window");
    return 0;
}
double alder_window_should_close(void) {
    fake::record("alder_window_should_close");
    // The default of -1 never closes the window. With 3, the answer turns true once three frames
    // have begun; with 0 it is true before the first.
    return fake::flag(g_state.closeAfterFrames >= 0 && g_state.framesBegun >= g_state.closeAfterFrames);
}
void alder_begin_drawing(void) {
    fake::record("alder_begin_drawing");
    ++g_state.framesBegun;
    // A script of two inputs serves the first and second frame; the third finds nextFrame at 2 and
    // gets an empty Input.
    if (g_state.nextFrame < g_state.script.size()) {
        g_state.input = g_state.script[g_state.nextFrame++];
    } else if (!g_state.script.empty()) {
        // Reached only when a script was given and has run out. Without a script the input is left
        // alone, so a test can set state().input directly and it holds over many frames.
        g_state.input = fake::Input{};
    }
}
void alder_end_drawing(void) { fake::record("alder_end_drawing"); }
double alder_set_target_fps(double fps) {
    fake::record("alder_set_target_fps", {fps});
    return 0;
}
double alder_set_direct_2d_mode(double on) {
    fake::record("alder_set_direct_2d_mode", {on});
    return 0;
}
void alder_toggle_fullscreen(void) { fake::record("alder_toggle_fullscreen"); }
// The clock, size, key, mouse and gamepad queries leave no log entry. Time stands still unless the
// test changes it.
double alder_get_time(void) { return g_state.time; }
double alder_get_delta_time(void) { return g_state.deltaTime; }
double alder_get_screen_width(void) { return g_state.screenWidth; }
double alder_get_screen_height(void) { return g_state.screenHeight; }
double alder_is_key_down(double key) { return fake::flag(g_state.input.keysDown.count(key) > 0); }
double alder_is_key_pressed(double key) { return fake::flag(g_state.input.keysPressed.count(key) > 0); }
double alder_is_mouse_button_pressed(double button) { return fake::flag(g_state.input.mousePressed.count(button) > 0); }
double alder_get_mouse_x(void) { return g_state.input.mouseX; }
double alder_get_mouse_y(void) { return g_state.input.mouseY; }
double alder_is_gamepad_available(void) { return fake::flag(g_state.input.gamepad); }
double alder_is_gamepad_button_down(double button) {
    // Buttons listed in the input count only while the gamepad flag is set.
    return fake::flag(g_state.input.gamepad && g_state.input.padDown.count(button) > 0);
}
double alder_is_gamepad_button_pressed(double button) {
    return fake::flag(g_state.input.gamepad && g_state.input.padPressed.count(button) > 0);
}
double alder_get_gamepad_axis(double axis) {
    if (!g_state.input.gamepad) return 0;
    auto it = g_state.input.axes.find(axis);
    return it == g_state.input.axes.end() ? 0 : it->second;
}
double alder_get_touch_count(void) {
    fake::record("alder_get_touch_count");
    return static_cast<double>(g_state.input.touches.size());
}
double alder_get_touch_x(double index) {
    fake::record("alder_get_touch_x", {index});
    // Written as a negation so that NaN is rejected along with negative numbers before the cast to
    // an index. A fraction is cut off: 1.9 with two touches reads entry 1.
    if (!(index >= 0) || index >= static_cast<double>(g_state.input.touches.size())) return 0;
    return g_state.input.touches[static_cast<std::size_t>(index)].first;
}
double alder_get_touch_y(double index) {
    fake::record("alder_get_touch_y", {index});
    if (!(index >= 0) || index >= static_cast<double>(g_state.input.touches.size())) return 0;
    return g_state.input.touches[static_cast<std::size_t>(index)].second;
}
double alder_get_crown_rotation(void) {
    fake::record("alder_get_crown_rotation");
    // Reading uses the rotation up, so a second query gets 0 until new input is set.
    const double r = g_state.input.crown;
    g_state.input.crown = 0;
    return r;
}
double alder_get_platform(void) { return g_state.platform; }
double alder_get_language(void) { return g_state.language; }
// The callback is dropped without being run, so a test has to drive the frames itself.
void alder_run_game(AlderFrameFn) { fake::record("alder_run_game"); }

double alder_clear_background(double r, double g, double b, double a) {
    fake::record("alder_clear_background", {r, g, b, a});
    return 0;
}
void alder_draw_rect(double x, double y, double w, double h, double r, double g, double b, double a) {
    fake::record("alder_draw_rect", {x, y, w, h, r, g, b, a});
}
void alder_draw_circle(double cx, double cy, double radius, double r, double g, double b, double a) {
    fake::record("alder_draw_circle", {cx, cy, radius, r, g, b, a});
}
void alder_draw_triangle(double x1, double y1, double x2, double y2, double x3, double y3, double r, double g, double b,
                         double a) {
    fake::record("alder_draw_triangle", {x1, y1, x2, y2, x3, y3, r, g, b, a});
}
double alder_draw_texture_pro(double texture, double sx, double sy, double sw, double sh, double dx, double dy,
                              double dw, double dh, double ox, double oy, double rotation, double r, double g, double b,
                              double a) {
    fake::record("alder_draw_texture_pro", {texture, sx, sy, sw, sh, dx, dy, dw, dh, ox, oy, rotation, r, g, b, a});
    return 0;
}
void alder_begin_mode_2d(double offset_x, double offset_y, double target_x, double target_y, double rotation,
                         double zoom) {
    // Tests compare this list as a whole, so its order matters: offset, target, rotation, zoom.
    fake::record("alder_begin_mode_2d", {offset_x, offset_y, target_x, target_y, rotation, zoom});
}
double alder_end_mode_2d(void) {
    fake::record("alder_end_mode_2d");
    return 0;
}
void alder_draw_text(AlderText text, double x, double y, double size, double r, double g, double b, double a) {
    fake::record("alder_draw_text", {x, y, size, r, g, b, a}, fake::decode(text));
}
void alder_draw_text_ex(double font, AlderText text, double x, double y, double size, double spacing, double r,
                        double g, double b, double a) {
    // The font comes first, which puts x at index 1 here but at index 0 for alder_draw_text.
    fake::record("alder_draw_text_ex", {font, x, y, size, spacing, r, g, b, a}, fake::decode(text));
}
// Monospaced measure: half the size per UTF-8 byte that starts a character.
double alder_measure_text(AlderText text, double size) {
    const std::string s = fake::decode(text);
    fake::record("alder_measure_text", {size}, s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // "Ab" at size 20 measures 2 * 20 * 0.5 = 20. A four-byte character counts as two units and so
    // is twice as wide.
    return fake::countUtf16(p, static_cast<std::uint32_t>(s.size())) * size * 0.5;
}
double alder_measure_text_ex(double font, AlderText text, double size, double spacing) {
    const std::string s = fake::decode(text);
    fake::record("alder_measure_text_ex", {font, size, spacing}, s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // Spacing is added for every unit, the last included: "abc" at size 20 with spacing 2 gives 3
    // * (10 + 2) = 36.
    return fake::countUtf16(p, static_cast<std::uint32_t>(s.size())) * (size * 0.5 + spacing);
}
double alder_load_font(AlderText path) { return fake::loadHandle("alder_load_font", path, g_state.nextFont); }
double alder_load_texture(AlderText path) { return fake::loadHandle("alder_load_texture", path, g_state.nextHandle); }
void alder_set_texture_filter(double texture, double mode) {
    fake::record("alder_set_texture_filter", {texture, mode});
}
double alder_file_exists(AlderText path) {
    const std::string p = fake::decode(path);
    fake::record("alder_file_exists", {}, p);
    return fake::flag(g_state.files.count(p) > 0);
}
AlderString alder_read_file(AlderText path) {
    const std::string p = fake::decode(path);
    fake::record("alder_read_file", {}, p);
    auto it = g_state.files.find(p);
    // A missing file gives an empty string record, not null, and that record must be freed too.
    const std::string body = it == g_state.files.end() ? std::string() : it->second;
    // Header, text and 16 spare bytes, rounded up to a multiple of four: 5 bytes of text need 41
    // and get 44. calloc leaves the spare bytes zero.
    const std::size_t total = (20 + body.size() + 16 + 3) / 4 * 4;
    auto* mem = static_cast<unsigned char*>(std::calloc(total, 1));
    const auto len = static_cast<std::uint32_t>(body.size());
    // Meets the conditions decode checks, so game code can hand the string straight back to
    // another native.
    const std::uint32_t header[5] = {fake::countUtf16(reinterpret_cast<const unsigned char*>(body.data()), len), len,
                                     len, 1, 0};
    std::memcpy(mem, header, sizeof header);
    if (len) std::memcpy(mem + 20, body.data(), len);
    ++g_state.liveStrings;
    return mem;
}
void alder_free_string(AlderString s) {
    fake::record("alder_free_string");
    // Null is logged but leaves the count alone. Other pointers must come from alder_read_file,
    // whose calloc this free matches; liveStrings back at 0 means nothing leaked.
    if (s != nullptr) {
        --g_state.liveStrings;
        std::free(s);
    }
}

double alder_load_sound(AlderText path) { return fake::loadHandle("alder_load_sound", path, g_state.nextHandle); }
double alder_load_music(AlderText path) { return fake::loadHandle("alder_load_music", path, g_state.nextHandle); }
double alder_play_sound(double sound) {
    fake::record("alder_play_sound", {sound});
    return 0;
}
void alder_play_music(double music) { fake::record("alder_play_music", {music}); }
void alder_stop_music(double music) { fake::record("alder_stop_music", {music}); }
void alder_set_music_volume(double music, double volume) { fake::record("alder_set_music_volume", {music, volume}); }
double alder_update_music_stream(double music) {
    fake::record("alder_update_music_stream", {music});
    return 0;
}
void alder_init_audio(void) { fake::record("alder_init_audio"); }
void alder_close_audio(void) { fake::record("alder_close_audio"); }

}  // extern "C"
