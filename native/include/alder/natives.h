// The flat native interface between the game layer and the engine.
// Every number is a double; flags in are "set when > 0.5"; flags out are 1.0 or 0.0.
// Texts cross as a pointer to a StringHeader record (see native/shared/src/core/string_header.hpp).
// A string returned by the engine belongs to the caller, who releases it with alder_free_string.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* AlderText;  // pointer to a StringHeader record (may be null or malformed)
typedef void* AlderString;      // a StringHeader the engine created; release with alder_free_string
typedef void (*AlderFrameFn)(double dt);

// Window, frame, time and input.
void alder_init_window(double width, double height, AlderText title, double fullscreen);
double alder_close_window(void);
double alder_window_should_close(void);
void alder_begin_drawing(void);
void alder_end_drawing(void);
double alder_set_target_fps(double fps);
double alder_set_direct_2d_mode(double on);
void alder_toggle_fullscreen(void);
double alder_get_time(void);
double alder_get_delta_time(void);
double alder_get_screen_width(void);
double alder_get_screen_height(void);
double alder_is_key_down(double key);
double alder_is_key_pressed(double key);
double alder_is_mouse_button_pressed(double button);
double alder_get_mouse_x(void);
double alder_get_mouse_y(void);
double alder_is_gamepad_available(void);
double alder_is_gamepad_button_down(double button);
double alder_is_gamepad_button_pressed(double button);
double alder_get_gamepad_axis(double axis);
double alder_get_touch_count(void);
double alder_get_touch_x(double index);
double alder_get_touch_y(double index);
double alder_get_crown_rotation(void);
double alder_get_platform(void);
double alder_get_language(void);
void alder_run_game(AlderFrameFn frame);

// Drawing, text, files, textures.
double alder_clear_background(double r, double g, double b, double a);
void alder_draw_rect(double x, double y, double w, double h, double r, double g, double b, double a);
void alder_draw_circle(double cx, double cy, double radius, double r, double g, double b, double a);
void alder_draw_triangle(double x1, double y1, double x2, double y2, double x3, double y3, double r, double g, double b,
                         double a);
double alder_draw_texture_pro(double texture, double sx, double sy, double sw, double sh, double dx, double dy,
                              double dw, double dh, double ox, double oy, double rotation, double r, double g, double b,
                              double a);
void alder_begin_mode_2d(double offset_x, double offset_y, double target_x, double target_y, double rotation,
                         double zoom);
double alder_end_mode_2d(void);
void alder_draw_text(AlderText text, double x, double y, double size, double r, double g, double b, double a);
void alder_draw_text_ex(double font, AlderText text, double x, double y, double size, double spacing, double r,
                        double g, double b, double a);
double alder_measure_text(AlderText text, double size);
double alder_measure_text_ex(double font, AlderText text, double size, double spacing);
double alder_load_font(AlderText path);
double alder_load_texture(AlderText path);
void alder_set_texture_filter(double texture, double mode);
double alder_file_exists(AlderText path);
AlderString alder_read_file(AlderText path);
void alder_free_string(AlderString s);

// Audio.
double alder_load_sound(AlderText path);
double alder_load_music(AlderText path);
double alder_play_sound(double sound);
void alder_play_music(double music);
void alder_stop_music(double music);
void alder_set_music_volume(double music, double volume);
double alder_update_music_stream(double music);
void alder_init_audio(void);
void alder_close_audio(void);

#ifdef __cplusplus
}
#endif
