/*
 * Gives the calling thread its audio operations: registered sounds and music live in handle
 * tables, and play, stop and volume calls become commands pushed into a ring that the render half
 * shares. A play call looks up the handle, copies what the voice needs into one command and pushes
 * it, so the tables themselves stay on this side. Music also carries a shared playback record,
 * whose position and playing flag are updated here before the command is pushed. Handles are
 * doubles, and 0.0 stands for failure.
 */
#include "engine/audio/state.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/audio/decode.hpp"
#include "engine/audio/state_data.hpp"
#include "base/numeric.hpp"
#include "platform/os/os.hpp"
#include "engine/core/switches.hpp"

namespace alder {

// These are defaulted here, not in the header, because destroying the unique_ptr needs the full
// AudioStateData type, which the header only declares.
AudioState::AudioState() = default;
AudioState::~AudioState() = default;
AudioState::AudioState(AudioState&&) noexcept = default;
AudioState& AudioState::operator=(AudioState&&) noexcept = default;

AudioState audio_state_new() {
    AudioState audio;
    audio.data = std::make_unique<AudioStateData>();
    AudioStateData& d = *audio.data;
    // The ring and the counters must exist before the render state, which is built from the same
    // two shared objects. With a second ring, pushed commands would not reach the mixer.
    d.commands = std::make_shared<CommandRing>(kCommandRingSlots);
    d.stats = audio_stats_new(os::env_raw("ALDER_AUDIO_DUMP").has_value());
    d.render_state = std::make_unique<AudioRenderState>(d.commands, d.stats);
    return audio;
}

// Reports nothing back to the caller. A full ring leaves the item in the local parameter, so it is
// destroyed on return; a closed ring refuses it without a message.
void audio_command_push(AudioStateData& audio, AudioCommand command) {
    if (audio.commands->push(command) == PushResult::Full) {
        std::fputs("alder: audio command ring full \xe2\x80\x94 command dropped (is the audio callback running?)\n",
                   stderr);
    }
}

SharedSound* audio_lookup_sound(AudioStateData& audio, double handle) {
    return handle_lookup(audio.sounds, handle, [](const SharedSound& s) { return s != nullptr; });
}

MusicSlot* audio_lookup_music(AudioStateData& audio, double handle) {
    // Kind 2 is the default of a fresh MusicSlot, so each insert must set kind to 0 or 1 or the
    // lookup will reject the slot.
    return handle_lookup(audio.music, handle, [](const MusicSlot& m) { return m.kind != 2; });
}

double audio_register_sound(AudioState& audio, SoundData sound) {
    return handle_table_insert(audio.data->sounds, SharedSound(std::make_shared<SoundData>(std::move(sound))));
}

namespace {

// The mixer plays mono and stereo music only.
bool music_channels_ok(uint32_t channels) { return channels == 1 || channels == 2; }

double insert_decoded_music(AudioStateData& d, SharedSound sound) {
    MusicSlot slot;
    slot.kind = 0;
    slot.sound = std::move(sound);
    slot.playback = std::make_shared<MusicPlayback>();
    return handle_table_insert(d.music, std::move(slot));
}

}  // namespace

double audio_register_decoded_music(AudioState& audio, SoundData sound) {
    if (!music_channels_ok(sound.channels)) return 0.0;
    return insert_decoded_music(*audio.data, std::make_shared<SoundData>(std::move(sound)));
}

// The extension only picks which probe to try. A probed file stays compressed, while one that
// fails its probe falls through to the full decode. A probed file with, say, 6 channels is refused
// at once with 0.0.
double audio_load_music(AudioState& audio, std::string_view path, std::vector<uint8_t> bytes) {
    AudioStateData& d = *audio.data;
    const std::string lower = lower_ascii(path);
    const bool ogg = ends_with_ext(lower, ".ogg");
    const bool mp3 = ends_with_ext(lower, ".mp3");
    if (ogg || mp3) {
        const MusicProbe probe = probe_compressed_music(mp3, bytes);
        if (probe.present) {
            if (!music_channels_ok(probe.channels)) return 0.0;
            MusicSlot slot;
            slot.kind = 1;
            slot.is_mp3 = mp3 ? 1 : 0;
            slot.channels = probe.channels;
            slot.sample_rate = probe.sample_rate;
            // The bytes are moved only after the probe succeeded, since the decode fallback below
            // still needs them.
            slot.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
            slot.playback = std::make_shared<MusicPlayback>();
            return handle_table_insert(d.music, std::move(slot));
        }
    }
    std::optional<SoundData> decoded = decode_sound_file(path, bytes);
    if (!decoded) return 0.0;
    return audio_register_decoded_music(audio, std::move(*decoded));
}

double audio_play_sound(AudioState& audio, double sound) {
    return audio_play_sound_ex(audio, sound, SoundPlacement{}, 0, 1.0f, 1000000000.0f, 1.0f, 1.0f, 1.0f, 0.0f);
}

double audio_play_sound_ex(AudioState& audio, double sound, SoundPlacement placement, uint8_t looping,
                           float ref_distance, float max_distance, float rolloff, float gain, float pitch, float pan) {
    AudioStateData& d = *audio.data;
    SharedSound* data = audio_lookup_sound(d, sound);
    if (!data) return 0.0;
    float list_gain = 1.0f;
    // The first entry for the handle wins; without one the factor stays 1.0.
    for (const SoundGainEntry& e : d.sound_gains) {
        if (e.handle == sound) {
            list_gain = e.gain;
            break;
        }
    }
    SoundParams params;
    if (!d.sound_params.empty()) {
        uint64_t key;
        // The map is keyed by the bit pattern of the double, so the handle must match exactly, bit
        // for bit.
        std::memcpy(&key, &sound, 8);
        if (auto it = d.sound_params.find(key); it != d.sound_params.end()) params = it->second;
    }
    // Counting up before use makes the first id 1, which keeps 0.0 free as the failure result.
    d.last_voice_id += 1;
    AudioCommand c(placement.tag == 1 ? AudioCommandTag::PlaySoundAt : AudioCommandTag::PlaySound);
    c.x = placement.x;
    c.y = placement.y;
    c.z = placement.z;
    c.sound = *data;
    c.handle = sound;
    c.voice_id = d.last_voice_id;
    // A negative gain is raised to 0 before scaling: with a list gain of 0.8, 0.5 gives 0.4 and
    // -0.5 gives 0.
    c.gain = float(num::fmax_nan(gain, 0.0)) * list_gain;
    c.ref_distance = ref_distance;
    c.max_distance = max_distance;
    c.rolloff = rolloff;
    c.pitch = pitch;
    c.pan = pan;
    c.reverb_send = params.reverb_send;
    c.lowpass = params.lowpass;
    c.looping = looping;
    c.bus = params.bus;
    audio_command_push(d, std::move(c));
    return double(d.last_voice_id);
}

void audio_play_music(AudioState& audio, double music) { audio_play_music_at(audio, music, 0.0); }

void audio_play_music_at(AudioState& audio, double music, double seconds) {
    AudioStateData& d = *audio.data;
    MusicSlot* slot = audio_lookup_music(d, music);
    if (!slot) return;
    const uint32_t channels = slot->kind == 1 ? slot->channels : slot->sound->channels;
    const uint32_t rate = slot->kind == 1 ? slot->sample_rate : slot->sound->sample_rate;
    const uint64_t frame = num::to_u64(num::fmax_nan(seconds, 0.0) * double(rate));
    // The start is counted in interleaved samples, not frames: 1.5 s of stereo at 44100 Hz is
    // frame 66150 and start 132300. The divisor is at least 1, and a product that would overflow
    // is held at UINT64_MAX.
    const uint64_t per = std::max<uint32_t>(channels, 1);
    const uint64_t start = frame > UINT64_MAX / per ? UINT64_MAX : frame * per;
    slot->playback->position.store(start, std::memory_order_relaxed);
    slot->playback->playing.store(true, std::memory_order_relaxed);
    AudioCommand c(AudioCommandTag::PlayMusic);
    // Each play of compressed music gets its own worker and channel, which decodes from the shared
    // bytes. Decoded music only shares its samples.
    if (slot->kind == 1) {
        c.streamed = 1;
        c.channels = slot->channels;
        c.channel = spawn_music_decode_worker(slot->is_mp3 != 0, slot->bytes, slot->looping != 0, start);
    } else {
        c.sound = slot->sound;
    }
    c.rate = rate;
    c.playback = slot->playback;
    c.handle = music;
    c.start = start;
    c.gain = slot->volume;
    c.looping = slot->looping;
    audio_command_push(d, std::move(c));
}

void audio_stop_music(AudioState& audio, double music) {
    AudioStateData& d = *audio.data;
    if (MusicSlot* slot = audio_lookup_music(d, music)) {
        // The flag drops at once, ahead of the mixer reading the command. The command is sent even
        // when the handle finds no slot.
        slot->playback->playing.store(false, std::memory_order_relaxed);
    }
    AudioCommand c(AudioCommandTag::StopMusic);
    c.handle = music;
    audio_command_push(d, std::move(c));
}

void audio_set_music_volume(AudioState& audio, double music, float volume) {
    AudioStateData& d = *audio.data;
    // NaN would reach the device as garbage; silence is the safe reading.
    if (volume != volume) volume = 0.0f;
    // The slot keeps the volume for later plays, which copy it into their gain; the command
    // carries it to the mixer now.
    if (MusicSlot* slot = audio_lookup_music(d, music)) slot->volume = volume;
    AudioCommand c(AudioCommandTag::SetMusicVolume);
    c.handle = music;
    c.value = volume;
    audio_command_push(d, std::move(c));
}

std::unique_ptr<AudioRenderState> audio_take_render_state(AudioState& audio) {
    AudioStateData& d = *audio.data;
    std::unique_ptr<AudioRenderState> taken = std::move(d.render_state);
    // Moving out left the member null, so a second call returns null here and cannot start a
    // second statistics thread.
    if (!taken) return nullptr;
    if (os::env_raw("ALDER_AUDIO_STATS") || os::env_raw("ALDER_AUDIO_DUMP")) {
        start_audio_stats_thread(d.stats);
    }
    return taken;
}

}  // namespace alder
