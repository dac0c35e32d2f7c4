// Records that cross threads: audio commands, music decode channels, music play state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/audio/sound_data.hpp"
#include "engine/audio/spsc.hpp"

namespace alder {

using MusicBlock = std::vector<float>;
using BlockItem = std::optional<MusicBlock>;  // none = end of stream
using BlockQueue = SpscRing<BlockItem>;
using RecycleQueue = SpscRing<MusicBlock>;

inline constexpr uint64_t kBlockQueueSlots = 5;
inline constexpr uint64_t kRecycleQueueSlots = 8;
inline constexpr uint64_t kCommandRingSlots = 1024;

// Play state of one music slot; written with relaxed stores by both threads.
struct MusicPlayback {
    std::atomic<uint64_t> position{0};
    std::atomic<bool> playing{false};
};

// What one decode worker shares with the voice it feeds.
struct MusicDecodeQueues {
    std::shared_ptr<BlockQueue> blocks;
    std::shared_ptr<RecycleQueue> recycle;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The voice's end of the link: move-only, and dropping it tells the worker to end.
struct MusicDecodeChannel : MusicDecodeQueues {
    MusicDecodeChannel() = default;
    explicit MusicDecodeChannel(MusicDecodeQueues queues) : MusicDecodeQueues(std::move(queues)) {}
    MusicDecodeChannel(const MusicDecodeChannel&) = delete;
    MusicDecodeChannel& operator=(const MusicDecodeChannel&) = delete;
    MusicDecodeChannel(MusicDecodeChannel&&) noexcept = default;
    MusicDecodeChannel& operator=(MusicDecodeChannel&& other) noexcept;
    ~MusicDecodeChannel() { release(); }

    // Tells the worker to end and lets go of the three objects.
    void release();
};

enum class AudioCommandTag : uint32_t {
    PlaySound = 0,
    PlaySoundAt = 1,
    StopSound = 2,
    SetSoundVolume = 3,
    PlayMusic = 4,
    StopMusic = 5,
    SetMusicVolume = 6,
    SetMasterVolume = 7,
    SetListener = 8,
    SetBusVolume = 9,
    DuckBus = 10,
    SetReverb = 11,
    SetSoundLowpass = 12,
    SetSoundReverbSend = 13,
    SetVoicePosition = 14,
    StopVoice = 15,
    SetVoiceVolume = 16,
    SetVoicePitch = 17,
    SetVoiceLowpass = 18,
    SetVoicePan = 19,
    SetMusicLooping = 20,
    NoCommand = 21,
};

// One tagged command. Which fields matter depends on the tag:
// - PlaySound(At): x y z, sound, handle, voice_id, gain, ref_distance, max_distance, rolloff,
//   pitch, pan, reverb_send, lowpass, looping, bus;
// - PlayMusic: streamed, channels, rate, channel or sound, playback, handle, start, gain (volume),
//   looping;
// - handle commands: handle, value; voice commands: voice_id, value (x y z for a position);
// - SetListener: x y z, forward; SetBusVolume: value, bus; DuckBus: value (amount), attack,
//   release, hold, bus; SetReverb: room, damping, wet; SetMusicLooping: handle, looping.
// A dropped command releases what it owns; a streamed PlayMusic's channel tells its worker to end.
struct AudioCommand {
    AudioCommandTag tag = AudioCommandTag::NoCommand;
    float x = 0, y = 0, z = 0;
    float forward[3] = {0, 0, 0};
    SharedSound sound;
    double handle = 0;
    uint64_t voice_id = 0;
    float gain = 0;
    float ref_distance = 0, max_distance = 0, rolloff = 0;
    float pitch = 0, pan = 0, reverb_send = 0, lowpass = 0;
    float value = 0;
    float attack = 0, release_s = 0, hold = 0;
    float room = 0, damping = 0, wet = 0;
    uint8_t looping = 0;
    uint8_t bus = 0;
    uint16_t streamed = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;  // PlayMusic: the music's frames per second (0: unknown, played as it is)
    MusicDecodeChannel channel;
    std::shared_ptr<MusicPlayback> playback;
    uint64_t start = 0;

    AudioCommand() = default;
    explicit AudioCommand(AudioCommandTag t) : tag(t) {}
};

using CommandRing = SpscRing<AudioCommand>;

}  // namespace alder
