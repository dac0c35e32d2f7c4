// Native functions: sounds, music and the audio output.
#include <alder/natives.h>

#include "engine/core/asset_paths.hpp"
#include "engine/audio/decode.hpp"
#include "engine/audio/output.hpp"
#include "engine/audio/state.hpp"
#include "engine/engine/engine_state.hpp"
#include "platform/gamepad/gamepad.hpp"
#include "base/numeric.hpp"
#include "engine/core/string_header.hpp"

extern "C" {

double alder_load_sound(AlderText path) {
    using namespace alder;
    const std::string resolved = resolve_asset_path(string_header_validate(path));
    std::optional<std::vector<uint8_t>> bytes = read_file_bytes(resolved);
    if (!bytes) return 0.0;
    std::optional<SoundData> sound = decode_sound_file(resolved, *bytes);
    if (!sound) return 0.0;
    return audio_register_sound(engine().audio, std::move(*sound));
}

double alder_load_music(AlderText path) {
    using namespace alder;
    const std::string resolved = resolve_asset_path(string_header_validate(path));
    std::optional<std::vector<uint8_t>> bytes = read_file_bytes(resolved);
    if (!bytes) return 0.0;
    return audio_load_music(engine().audio, resolved, std::move(*bytes));
}

double alder_play_sound(double sound) { return alder::audio_play_sound(alder::engine().audio, sound); }

void alder_play_music(double music) { alder::audio_play_music(alder::engine().audio, music); }

void alder_stop_music(double music) { alder::audio_stop_music(alder::engine().audio, music); }

void alder_set_music_volume(double music, double volume) {
    alder::audio_set_music_volume(alder::engine().audio, music, alder::num::to_f32(volume));
}

double alder_update_music_stream(double) {
    alder::engine();
    return 0.0;
}

void alder_init_audio(void) {
    if (alder::audio_running.load()) return;
    // SDL's subsystem setup and hints are not thread-safe: finish the controllers' setup here, before
    // the output thread sets up SDL audio while the main loop polls the controllers.
    alder::gamepad::init();
    alder::audio_output_start(alder::engine().audio);
}

// Waits (briefly) for the output thread to end, so nothing is left mixing while the process exits.
void alder_close_audio(void) { alder::audio_output_stop(); }

}  // extern "C"
