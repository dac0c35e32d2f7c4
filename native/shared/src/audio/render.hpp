// The mixer and the voices it renders; everything here runs on the output thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/commands.hpp"
#include "engine/audio/sound_data.hpp"
#include "engine/audio/stats.hpp"

namespace alder {

struct MixBus {
    float gain = 1.0f;
    float duck_level = 0.0f;
    float duck_target = 0.0f;
    float attack = 0.01f;
    float release = 0.3f;
    float hold = 0.0f;
};

struct Reverb {
    std::vector<float> comb[4];
    std::vector<float> allpass[2];
    uint64_t comb_pos[4] = {0, 0, 0, 0};
    float comb_state[4] = {0, 0, 0, 0};
    uint64_t allpass_pos[2] = {0, 0};
    float room_size = 0.7f;
    float damping = 0.5f;
    float wet = 0.0f;
};

Reverb reverb_new();
float reverb_process(Reverb& reverb, float x);

struct SoundVoice {
    uint32_t spatial = 0;
    float x = 0, y = 0, z = 0;
    SharedSound sound;
    double handle = 0;
    uint64_t voice_id = 0;
    double position = 0.0;
    float filter[2] = {0, 0};
    float gain = 1.0f;
    float ref_distance = 1.0f;
    float max_distance = 0.0f;
    float rolloff = 1.0f;
    float pitch = 1.0f;
    float pan = 0.0f;
    float doppler = 1.0f;
    float prev_distance = -1.0f;
    float current[2] = {0, 0};
    float reverb_send = 0.0f;
    float lowpass = 0.0f;
    uint8_t looping = 0;
    uint8_t ramp_started = 0;
    uint8_t stopping = 0;
    uint8_t bus = 0;
};

// One playing music stream. Dropping a streamed voice tells its decode worker to end.
struct MusicVoice {
    bool streamed = false;
    MusicBlock block;            // streamed: the block being played
    MusicDecodeChannel channel;  // streamed
    uint64_t read_cursor = 0;    // streamed: index into block
    SharedSound sound;           // in memory
    uint64_t cursor = 0;         // in memory: index into the samples
    uint16_t channels = 0;       // streamed
    uint8_t end_of_stream = 0;
    std::shared_ptr<MusicPlayback> playback;
    double handle = 0;
    uint64_t position = 0;
    float volume = 1.0f;
    float current_gain = 0.0f;
    uint8_t looping = 0;
    uint8_t ramp_started = 0;
    // Music whose rate differs from the output rate is stepped through with linear interpolation.
    uint32_t rate = 0;          // streamed: frames per second (in memory: the sound's own)
    double frame_pos = 0.0;     // in memory: position in frames, with a fraction
    double frac = 0.0;          // streamed: position between frame_a and frame_b
    uint32_t need = 2;          // streamed: frames to read before the next output frame
    float frame_a[2] = {0, 0};  // streamed: the frames around the position
    float frame_b[2] = {0, 0};

    // Ends the voice at once: its worker is told to end and its buffers go.
    void drop();
};

inline constexpr size_t kMaxSoundVoices = 64;
inline constexpr size_t kMaxMusicVoices = 4;

struct AudioRenderState {
    std::vector<SoundVoice> voices;
    std::vector<MusicVoice> music_voices;
    Reverb reverb_left;
    Reverb reverb_right;
    std::vector<float> send;
    std::shared_ptr<CommandRing> commands;  // consumer end
    std::shared_ptr<AudioStats> stats;
    MixBus buses[3];
    float master_gain = 1.0f;
    float listener_position[3] = {0, 0, 0};
    float listener_forward[3] = {0, 0, -1};
    float output_rate = 44100.0f;

    AudioRenderState(std::shared_ptr<CommandRing> ring, std::shared_ptr<AudioStats> stats);
    ~AudioRenderState();  // closes the command ring: nobody reads it after this
    AudioRenderState(const AudioRenderState&) = delete;
    AudioRenderState& operator=(const AudioRenderState&) = delete;
};

struct SoundRenderContext {
    float listener[3];
    float right_x, right_z;
    float forward_len;
    float forward_x, forward_z;
    float dt;
    float output_rate;
    float bus_gain[3];
    float master_gain;
    size_t frames;
    float* out;
    size_t n;
    bool reverb_on;
    float* send;
};

struct MusicRenderContext {
    float master_gain;
    float bus_gain;
    float frames;  // max(frames, 1)
    float* out;
    size_t n;
    AudioStats* stats;
    float output_rate;
};

// Mixes n interleaved stereo values (n = 2 x frames) into out after applying queued commands.
void audio_render(AudioRenderState& state, float* out, size_t n);

// Applies one command as the render call does when draining the ring.
void audio_apply_command(AudioRenderState& state, AudioCommand& command);

bool render_sound_voice(const SoundRenderContext& ctx, SoundVoice& voice);
bool render_music_voice(const MusicRenderContext& ctx, MusicVoice& voice);
void render_sound_voices(AudioRenderState& state, const SoundRenderContext& ctx);

}  // namespace alder
