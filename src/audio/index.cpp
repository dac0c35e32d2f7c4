/*
 * Forwards sound and music calls to the alder natives; a sound is held as a Sound, music as a
 * plain number.
 */
#include "audio/index.hpp"

#include <alder/natives.h>

#include "core/text_record.hpp"

void initAudioModule() {}
void initAudioDevice() { alder_init_audio(); }
void closeAudioDevice() { alder_close_audio(); }

Sound loadSound(std::string_view path) {
    // A named local, so that the record outlives the native call that uses its pointer or handle.
    TextRecord p(path);
    return Sound{alder_load_sound(p.get())};
}

void playSound(const Sound& sound) { alder_play_sound(sound.handle); }

double loadMusicRaw(std::string_view path) {
    TextRecord p(path);
    return alder_load_music(p.get());
}

void playMusicRaw(double handle) { alder_play_music(handle); }
void stopMusicRaw(double handle) { alder_stop_music(handle); }
void updateMusicStreamRaw(double handle) { alder_update_music_stream(handle); }
void setMusicVolumeRaw(double handle, double volume) { alder_set_music_volume(handle, volume); }
