// Fields of the audio record (main-thread half and the render half until it is taken).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/audio/commands.hpp"
#include "engine/audio/render.hpp"
#include "engine/audio/sound_data.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/stream.hpp"
#include "engine/core/handles.hpp"

namespace alder {

struct MusicSlot {
    uint8_t kind = 2;  // 0 decoded in memory, 1 compressed (streamed), 2 empty
    uint8_t is_mp3 = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SharedSound sound;  // kind 0
    SharedBytes bytes;  // kind 1
    std::shared_ptr<MusicPlayback> playback;
    float volume = 1.0f;
    uint8_t looping = 1;
};

struct SoundGainEntry {
    double handle;
    float gain;
};

struct SoundParams {
    float reverb_send = 0;
    uint8_t bus = 0;
    float lowpass = 0;
};

struct AudioStateData {
    HandleTable<SharedSound> sounds;
    HandleTable<MusicSlot> music;
    std::vector<SoundGainEntry> sound_gains;
    std::unique_ptr<AudioRenderState> render_state;
    std::unordered_map<uint64_t, SoundParams> sound_params;  // no operation fills it
    std::shared_ptr<CommandRing> commands;                   // producer end
    uint64_t last_voice_id = 0;
    std::shared_ptr<AudioStats> stats;
};

// Pushes a command; a full ring drops it with one line on standard error.
void audio_command_push(AudioStateData& audio, AudioCommand command);

SharedSound* audio_lookup_sound(AudioStateData& audio, double handle);
MusicSlot* audio_lookup_music(AudioStateData& audio, double handle);

}  // namespace alder
