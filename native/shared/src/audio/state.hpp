// The engine's audio record and the main-thread operations on it.
// The record is opaque here so that holders of the engine state need none of the mixer's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace alder {

struct SoundData;
struct AudioRenderState;
struct AudioStateData;  // fields, in audio/state_data.hpp

struct AudioState {
    std::unique_ptr<AudioStateData> data;

    AudioState();
    ~AudioState();
    AudioState(AudioState&&) noexcept;
    AudioState& operator=(AudioState&&) noexcept;
};

// Built once while the engine state is constructed.
AudioState audio_state_new();

double audio_register_sound(AudioState& audio, SoundData sound);
double audio_register_decoded_music(AudioState& audio, SoundData sound);
// Music whose path ends in .ogg or .mp3 stays compressed when it probes; anything else is decoded.
double audio_load_music(AudioState& audio, std::string_view path, std::vector<uint8_t> bytes);

struct SoundPlacement {
    uint32_t tag = 0;  // 0 = no position, 1 = positioned
    float x = 0, y = 0, z = 0;
};
double audio_play_sound(AudioState& audio, double sound);
double audio_play_sound_ex(AudioState& audio, double sound, SoundPlacement placement, uint8_t looping,
                           float ref_distance, float max_distance, float rolloff, float gain, float pitch, float pan);
void audio_play_music(AudioState& audio, double music);
void audio_play_music_at(AudioState& audio, double music, double seconds);
void audio_stop_music(AudioState& audio, double music);
void audio_set_music_volume(AudioState& audio, double music, float volume);

// Moves the render half out (once); starts the statistics thread when asked for by the environment.
std::unique_ptr<AudioRenderState> audio_take_render_state(AudioState& audio);

}  // namespace alder
