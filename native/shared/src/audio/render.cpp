/*
 * Mixes sound effects and music into interleaved stereo floats, one block per call. Each block
 * first drains the command ring, then updates bus ducking, adds the sound voices, adds the reverb
 * fed by their sends, adds the music, and last updates the statistics. Commands touch voices only
 * between blocks, so voice state needs no lock; playback progress leaves through atomics. A voice
 * renderer returns false when its voice is finished, and the caller then removes it. Gains ramp
 * across a block, so that volume changes do not click.
 */
#include "engine/audio/render.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.hpp"
#include "platform/os/os.hpp"

namespace alder {

namespace {

// Delay lengths in samples, not scaled by the output rate: 1116 samples last 25.3 ms at 44100 and
// 23.25 ms at 48000.
constexpr uint64_t kCombLengths[4] = {1116, 1188, 1277, 1356};
constexpr uint64_t kAllpassLengths[2] = {556, 441};
constexpr float kPi = 3.14159265358979323846f;

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}
// Compares bits rather than values: a NaN handle matches itself, while 0.0 and -0.0 are different
// handles.
bool same_handle(double a, double b) { return bits_of(a) == bits_of(b); }

// Clamp that sends NaN to the fallback instead of passing it on.
float clamp_or(float v, float lo, float hi, float fallback) {
    if (v != v) return fallback;
    return float(num::fmin_nan(num::fmax_nan(v, lo), hi));
}
float max_or(float v, float lo) { return float(num::fmax_nan(v, lo)); }

// Compacts in place: with B finished, A B C becomes A C. The predicate runs exactly once per
// element and in order, which the render calls rely on because their predicates do the mixing.
template <typename Vec, typename Pred>
void remove_keep_order(Vec& v, Pred finished) {
    size_t w = 0;
    for (size_t r = 0; r < v.size(); ++r) {
        if (finished(v[r])) continue;
        // The test avoids moving an element onto itself.
        if (w != r) v[w] = std::move(v[r]);
        ++w;
    }
    v.resize(w);
}

// Frames of music per output frame; 1 when the rates agree or the music's rate is unknown.
double music_step(uint32_t rate, float output_rate) {
    // The negated comparison also catches a NaN rate. For 44100 music on a 48000 output the step
    // is 0.91875.
    if (rate == 0 || !(output_rate > 0.0f)) return 1.0;
    return double(rate) / double(output_rate);
}

// Lets holders of the playback object see that the music ended. It must run before drop, which
// gives up the pointer.
void finish_playback(MusicVoice& voice) {
    if (voice.playback) {
        voice.playback->playing.store(false, std::memory_order_relaxed);
        voice.playback->position.store(0, std::memory_order_relaxed);
    }
}

// At the voice limit the quietest voice by its own gain is evicted, without regard to distance or
// bus. Voices already fading out are passed over unless all are, in which case index 0 goes.
void play_sound(AudioRenderState& s, AudioCommand& c) {
    auto& voices = s.voices;
    if (voices.size() >= kMaxSoundVoices) {
        size_t victim = 0;
        bool found = false;
        for (size_t i = 0; i < voices.size(); ++i) {
            if (voices[i].stopping) continue;
            if (!found || voices[i].gain < voices[victim].gain) victim = i;
            found = true;
        }
        // The last voice fills the gap, so the order of voices is not kept here.
        if (victim != voices.size() - 1) voices[victim] = std::move(voices.back());
        voices.pop_back();
    }
    SoundVoice v;
    v.spatial = c.tag == AudioCommandTag::PlaySoundAt ? 1 : 0;
    v.x = c.x;
    v.y = c.y;
    v.z = c.z;
    v.sound = std::move(c.sound);
    v.handle = c.handle;
    v.voice_id = c.voice_id;
    v.gain = max_or(c.gain, 0.0f);
    // The floor keeps the attenuation quotient from becoming 0 / 0 when both the reference
    // distance and the rolloff are 0.
    v.ref_distance = max_or(c.ref_distance, 0.001f);
    v.max_distance = max_or(c.max_distance, 0.0f);
    v.rolloff = max_or(c.rolloff, 0.0f);
    v.pitch = clamp_or(c.pitch, 0.25f, 4.0f, 1.0f);
    v.pan = clamp_or(c.pan, -1.0f, 1.0f, 0.0f);
    v.reverb_send = c.reverb_send;
    v.lowpass = c.lowpass;
    v.looping = c.looping;
    v.bus = c.bus;
    voices.push_back(std::move(v));
}

void play_music(AudioRenderState& s, AudioCommand& c) {
    auto& mv = s.music_voices;
    // One handle plays at most once: a new start replaces the voice that has the same handle.
    remove_keep_order(mv, [&](MusicVoice& v) {
        if (!same_handle(v.handle, c.handle)) return false;
        v.drop();
        return true;
    });
    if (c.playback) {
        c.playback->playing.store(true, std::memory_order_relaxed);
        c.playback->position.store(c.start, std::memory_order_relaxed);
    }
    // At the limit the front voice makes room. That is usually the oldest, though StopMusic can
    // move a later voice forward.
    if (mv.size() >= kMaxMusicVoices) {
        if (mv.front().playback) mv.front().playback->playing.store(false, std::memory_order_relaxed);
        mv.front().drop();
        mv.erase(mv.begin());
    }
    MusicVoice v;
    v.streamed = c.streamed != 0;
    if (v.streamed) {
        v.channel = std::move(c.channel);
        v.channels = c.channels;
        v.rate = c.rate;
    } else {
        v.sound = std::move(c.sound);
        const uint64_t total = v.sound ? v.sound->samples.size() : 0;
        // A start beyond the data is clamped to its end, so the first block either finishes the
        // voice or wraps it.
        v.cursor = std::min<uint64_t>(c.start, total);
        const uint64_t ch = v.sound ? v.sound->channels : 0;
        // The start counts samples, the frame position counts frames: sample 10 of a stereo sound
        // is frame 5. The channel test also prevents a division by zero.
        if (ch == 1 || ch == 2) v.frame_pos = double(v.cursor / ch);
    }
    v.playback = std::move(c.playback);
    v.handle = c.handle;
    v.position = c.start;
    v.volume = c.gain != c.gain ? 0.0f : c.gain;
    v.looping = c.looping;
    mv.push_back(std::move(v));
}

// Each play command adds its own voice, so one handle may stand for several voices and all of them
// are changed.
template <typename Fn>
void each_voice_of_sound(AudioRenderState& s, double handle, Fn fn) {
    for (auto& v : s.voices) {
        if (same_handle(v.handle, handle)) fn(v);
    }
}

// Stops at the first match. An unknown id is ignored, as the voice may have finished before the
// command arrived.
template <typename Fn>
void the_voice(AudioRenderState& s, uint64_t id, Fn fn) {
    for (auto& v : s.voices) {
        if (v.voice_id == id) {
            fn(v);
            return;
        }
    }
}

}  // namespace

// Commands whose handle, voice id or bus index matches nothing have no effect.
void audio_apply_command(AudioRenderState& s, AudioCommand& c) {
    using T = AudioCommandTag;
    switch (c.tag) {
        case T::PlaySound:
        case T::PlaySoundAt: play_sound(s, c); break;
        case T::StopSound:
            // Cuts the sound off at once, unlike StopVoice, which fades over the next block.
            remove_keep_order(s.voices, [&](const SoundVoice& v) { return same_handle(v.handle, c.handle); });
            break;
        case T::SetSoundVolume:
            each_voice_of_sound(s, c.handle, [&](SoundVoice& v) { v.gain = max_or(c.value, 0.0f); });
            break;
        case T::PlayMusic: play_music(s, c); break;
        case T::StopMusic:
            for (size_t i = 0; i < s.music_voices.size(); ++i) {
                if (!same_handle(s.music_voices[i].handle, c.handle)) continue;
                finish_playback(s.music_voices[i]);
                s.music_voices[i].drop();
                // The last voice takes the freed slot. The loop can end here because play_music
                // keeps handles unique.
                if (i + 1 != s.music_voices.size()) s.music_voices[i] = std::move(s.music_voices.back());
                s.music_voices.pop_back();
                break;
            }
            break;
        case T::SetMusicVolume:
            for (auto& v : s.music_voices) {
                if (same_handle(v.handle, c.handle)) v.volume = c.value != c.value ? 0.0f : c.value;
            }
            break;
        case T::SetMasterVolume: s.master_gain = c.value != c.value ? 0.0f : c.value; break;
        case T::SetListener:
            s.listener_position[0] = c.x;
            s.listener_position[1] = c.y;
            s.listener_position[2] = c.z;
            // Stored as given, without normalising; audio_render works out the horizontal length
            // for each block.
            std::memcpy(s.listener_forward, c.forward, sizeof c.forward);
            break;
        case T::SetBusVolume:
            // Indexes from 3 up are dropped to stay inside the bus array.
            if (c.bus < 3) s.buses[c.bus].gain = max_or(c.value, 0.0f);
            break;
        case T::DuckBus:
            if (c.bus < 3) {
                MixBus& b = s.buses[c.bus];
                // The target is the share of gain taken away: 0.75 leaves a quarter of the bus
                // volume.
                b.duck_target = clamp_or(c.value, 0.0f, 1.0f, 0.0f);
                b.attack = max_or(c.attack, 0.0f);
                b.release = max_or(c.release_s, 0.0f);
                // The hold time is what activates the duck. With 0 the bus heads back to its full
                // gain.
                b.hold = max_or(c.hold, 0.0f);
            }
            break;
        case T::SetReverb:
            // Both sides get the same settings; the mixer reads the wet level from the left one
            // for both.
            for (Reverb* r : {&s.reverb_left, &s.reverb_right}) {
                r->room_size = clamp_or(c.room, 0.0f, 1.0f, 0.0f);
                r->damping = clamp_or(c.damping, 0.0f, 1.0f, 0.0f);
                r->wet = clamp_or(c.wet, 0.0f, 1.0f, 0.0f);
            }
            break;
        // Stored unchecked, because the renderer treats zero, negative and NaN cutoffs as no
        // filter.
        case T::SetSoundLowpass: each_voice_of_sound(s, c.handle, [&](SoundVoice& v) { v.lowpass = c.value; }); break;
        case T::SetSoundReverbSend:
            each_voice_of_sound(s, c.handle,
                                [&](SoundVoice& v) { v.reverb_send = clamp_or(c.value, 0.0f, 1.0f, 0.0f); });
            break;
        case T::SetVoicePosition:
            the_voice(s, c.voice_id, [&](SoundVoice& v) {
                // Giving a flat voice a position turns it into a spatial one.
                v.spatial = 1;
                v.x = c.x;
                v.y = c.y;
                v.z = c.z;
            });
            break;
        // Only marks the voice; the renderer ramps it to zero and then reports it finished.
        case T::StopVoice: the_voice(s, c.voice_id, [&](SoundVoice& v) { v.stopping = 1; }); break;
        case T::SetVoiceVolume: the_voice(s, c.voice_id, [&](SoundVoice& v) { v.gain = max_or(c.value, 0.0f); }); break;
        case T::SetVoicePitch:
            the_voice(s, c.voice_id, [&](SoundVoice& v) { v.pitch = clamp_or(c.value, 0.25f, 4.0f, 1.0f); });
            break;
        case T::SetVoiceLowpass:
            the_voice(s, c.voice_id, [&](SoundVoice& v) { v.lowpass = max_or(c.value, 0.0f); });
            break;
        case T::SetVoicePan:
            the_voice(s, c.voice_id, [&](SoundVoice& v) { v.pan = clamp_or(c.value, -1.0f, 1.0f, 0.0f); });
            break;
        case T::SetMusicLooping:
            for (auto& v : s.music_voices) {
                if (same_handle(v.handle, c.handle)) v.looping = c.looping;
            }
            break;
        case T::NoCommand: break;
    }
}

// Raises the stop flag before letting go of the rings. Each step accepts an empty pointer, so a
// second call does nothing.
void MusicDecodeChannel::release() {
    if (stop) stop->store(true, std::memory_order_relaxed);
    blocks.reset();
    recycle.reset();
    stop.reset();
}

MusicDecodeChannel& MusicDecodeChannel::operator=(MusicDecodeChannel&& o) noexcept {
    if (this == &o) return *this;
    // The old channel must be released first, otherwise its flag would be overwritten without ever
    // being raised. The self check above keeps this from ending the channel's own stream.
    release();
    blocks = std::move(o.blocks);
    recycle = std::move(o.recycle);
    stop = std::move(o.stop);
    return *this;
}

// Does not write to the playback object. Callers that want its holders to see the end call
// finish_playback or clear the flag first.
void MusicVoice::drop() {
    channel.release();
    block = MusicBlock();
    sound.reset();
    playback.reset();
}

AudioRenderState::AudioRenderState(std::shared_ptr<CommandRing> ring, std::shared_ptr<AudioStats> st)
    : reverb_left(reverb_new()),
      reverb_right(reverb_new()),
      send(8192, 0.0f),
      commands(std::move(ring)),
      stats(std::move(st)) {
    // Reserving up to the limits means that adding a voice does not reallocate during mixing.
    voices.reserve(kMaxSoundVoices);
    music_voices.reserve(kMaxMusicVoices);
}

AudioRenderState::~AudioRenderState() {
    if (commands) commands->close();
}

// The buffers must have exactly these lengths, since reverb_process wraps its positions by the
// same constants. A default-constructed Reverb has empty buffers and cannot be processed.
Reverb reverb_new() {
    Reverb r;
    for (int k = 0; k < 4; ++k) r.comb[k].assign(kCombLengths[k], 0.0f);
    for (int k = 0; k < 2; ++k) r.allpass[k].assign(kAllpassLengths[k], 0.0f);
    return r;
}

// Turns one input sample into one wet sample: four combs in parallel, averaged, then two allpass
// stages in series. Each call advances all delay lines by one.
float reverb_process(Reverb& r, float x) {
    // Room sizes 0 to 1 give 0.7 to 0.98, below 1 so that the tail dies away. The default of 0.7
    // gives 0.896.
    const float feedback = r.room_size * 0.28f + 0.7f;
    const float d = clamp_or(r.damping, 0.0f, 1.0f, 0.0f);
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
        float& cell = r.comb[k][r.comb_pos[k]];
        const float y = cell;
        // A one-pole lowpass inside the feedback path. Damping 0 passes y unchanged; higher values
        // dull the tail faster.
        r.comb_state[k] = r.comb_state[k] * d + y * (1.0f - d);
        // The reference overwrites the slot whose old value y was read above, so the order
        // matters.
        cell = x + r.comb_state[k] * feedback;
        r.comb_pos[k] = (r.comb_pos[k] + 1) % kCombLengths[k];
        sum += y;
    }
    const float s = sum * 0.25f;
    float& a0 = r.allpass[0][r.allpass_pos[0]];
    const float b = a0;
    const float v = s - 0.5f * b;
    a0 = v;
    r.allpass_pos[0] = (r.allpass_pos[0] + 1) % kAllpassLengths[0];
    const float o = b + 0.5f * v;
    // The second allpass works like the first, but takes the first one's output o as its input.
    float& a1 = r.allpass[1][r.allpass_pos[1]];
    const float c = a1;
    const float w = o - 0.5f * c;
    a1 = w;
    r.allpass_pos[1] = (r.allpass_pos[1] + 1) % kAllpassLengths[1];
    return c + 0.5f * w;
}

// Adds one block of the voice to the output: position or pan gives left and right gains, the rates
// give a step, and the loop interpolates, filters and ramps. False means that the caller must
// remove the voice.
bool render_sound_voice(const SoundRenderContext& ctx, SoundVoice& v) {
    const SoundData& data = *v.sound;
    const uint64_t c = std::max<uint64_t>(data.channels, 1);
    const uint64_t total = data.samples.size();
    // Not even one whole frame to play, so the voice is finished.
    if (total < c) return false;
    const uint64_t frames_in_sound = total / c;
    const double T = double(frames_in_sound);
    // The largest float stands for no filter. Distance and facing below can only lower the cutoff.
    float cutoff = v.lowpass > 0.0f ? v.lowpass : std::numeric_limits<float>::max();

    float gl, gr;
    if (v.spatial) {
        const float dx = v.x - ctx.listener[0];
        const float dy = v.y - ctx.listener[1];
        const float dz = v.z - ctx.listener[2];
        // The floor keeps the divisions by dist valid when the voice sits on the listener.
        const float dist = max_or(std::sqrt(dx * dx + dy * dy + dz * dz), 0.0001f);
        float att = 0.0f;
        if (!(dist > v.max_distance)) {
            const float r = v.ref_distance;
            // Full volume within the reference distance, then falling: reference 1, rolloff 1 and
            // distance 4 give 1 / (1 + 3) = 0.25.
            att = std::min(r / (r + v.rolloff * (std::max(dist, r) - r)), 1.0f);
        }
        // Runs from -1 at the left to 1 at the right. Height counts in dist, so a voice far above
        // moves towards the centre.
        const float p = clamp_or((ctx.right_x * dx + ctx.right_z * dz) / (ctx.forward_len * dist), -1.0f, 1.0f, 0.0f);
        // Equal-power panning that never mutes a side: p = 0 gives 0.707 on both, p = 1 gives
        // about 0.12 left and 0.99 right.
        const float theta = (1.0f + 0.85f * p) * kPi / 4.0f;
        gl = std::cos(theta) * att;
        gr = std::sin(theta) * att;
        // Distance dulls the sound: at 100 units the cutoff is about 10976.
        cutoff = std::min(cutoff, 20000.0f * std::exp(-0.006f * dist));
        const float f2 = ctx.forward_x * ctx.forward_x + ctx.forward_z * ctx.forward_z;
        // A listener looking straight up or down has no horizontal behind, and the division below
        // would fail.
        if (f2 > 0.000001f) {
            const float b =
                clamp_or(-(dx * ctx.forward_x + dz * ctx.forward_z) / (std::sqrt(f2) * dist), 0.0f, 1.0f, 0.0f);
            if (b > 0.0f) {
                // Here b is 1 straight behind the listener and 0 at the side or in front. Straight
                // behind, the cutoff is at most 4500 and both gains drop to 85 percent.
                cutoff = std::min(cutoff, 18000.0f - 13500.0f * b);
                gl *= 1.0f - 0.15f * b;
                gr *= 1.0f - 0.15f * b;
            }
        }
        // Negative until the first spatial block, when there is no earlier distance to take a
        // speed from.
        if (v.prev_distance >= 0.0f) {
            const float vel = (dist - v.prev_distance) / std::max(ctx.dt, 0.0001f);
            // A faster change counts as a jump, not movement, and resets the pitch shift. The
            // negated form also catches NaN.
            if (!(std::fabs(vel) <= 150.0f)) {
                v.doppler = 1.0f;
            } else {
                const float target = clamp_or(343.0f / (343.0f + vel), 0.5f, 2.0f, 1.0f);
                // Moves a quarter of the way per block to smooth the shift. Approaching at 34.3
                // units per second has target 1.111, so the first block goes from 1 to about
                // 1.028.
                v.doppler += (target - v.doppler) * 0.25f;
            }
        }
        v.prev_distance = dist;
    } else if (v.pan == 0.0f) {
        gl = 1.0f;
        gr = 1.0f;
    } else {
        // Only the side turned away from is lowered: pan 0.5 gives 0.5 left and 1 right.
        gl = std::min(1.0f - v.pan, 1.0f);
        gr = std::min(1.0f + v.pan, 1.0f);
    }

    // Source frames per output frame: a 22050 sound on a 44100 output at pitch 2 steps by 1.0.
    // Rates under 8000 play as 8000, so a rate of 0 still advances.
    const double step = double(std::max<uint32_t>(data.sample_rate, 8000)) / double(ctx.output_rate) * double(v.pitch) *
                        double(v.doppler);
    const float bus = ctx.bus_gain[std::min<uint8_t>(v.bus, 2)];
    float target[2] = {0.0f, 0.0f};
    if (!v.stopping) {
        const float g = v.gain * ctx.master_gain * bus;
        target[0] = gl * g;
        target[1] = gr * g;
    }
    // A new voice starts at its full gain, keeping its attack; only later changes are ramped.
    if (!v.ramp_started) {
        v.current[0] = target[0];
        v.current[1] = target[1];
        v.ramp_started = 1;
    }
    const float start[2] = {v.current[0], v.current[1]};
    // An inaudible voice skips the mixing but still advances, so it is at the right place when it
    // becomes audible again.
    if (target[0] < 0.00001f && target[1] < 0.00001f && start[0] < 0.00001f && start[1] < 0.00001f) {
        if (v.stopping) return false;
        v.current[0] = target[0];
        v.current[1] = target[1];
        v.position += step * double(ctx.frames);
        if (v.position >= T) {
            if (!v.looping) return false;
            v.position = std::fmod(v.position, T);
        }
        return true;
    }

    // At 44100 the limit is 16000, at 22050 it is 9922.5. Cutoffs at or above it leave the voice
    // unfiltered.
    const float limit = std::min(0.45f * ctx.output_rate, 16000.0f);
    const bool filter = limit > cutoff;
    // Weight of the previous output in the one-pole filter: a 4500 cutoff at 44100 gives about
    // 0.53.
    const float a = filter ? std::exp(-2.0f * kPi * cutoff / ctx.output_rate) : 0.0f;
    const float frames_f = float(std::max<size_t>(ctx.frames, 1));
    const float inc[2] = {(target[0] - start[0]) / frames_f, (target[1] - start[1]) / frames_f};
    const float* s = data.samples.data();
    const bool mono = c == 1;
    const bool send = ctx.reverb_on && v.reverb_send > 0.0f;

    for (size_t j = 0; j < ctx.frames; ++j) {
        const uint64_t i = num::to_u64(v.position);
        if (i >= frames_in_sound) {
            if (v.looping) break;
            return false;
        }
        // The last frame blends into the first when looping, and otherwise into itself, so no read
        // passes the end.
        const uint64_t next = i + 1 < frames_in_sound ? i + 1 : (v.looping ? 0 : i);
        float l0, r0, l1, r1;
        if (mono) {
            l0 = r0 = s[i];
            l1 = r1 = s[next];
        } else {
            // With more than two channels the first two are played and the rest are skipped by the
            // stride c.
            l0 = s[c * i];
            r0 = s[c * i + 1];
            l1 = s[c * next];
            r1 = s[c * next + 1];
        }
        const float frac = float(v.position - double(i));
        float vl = l0 + frac * (l1 - l0);
        float vr = r0 + frac * (r1 - r0);
        if (filter) {
            vl = vl * (1.0f - a) + v.filter[0] * a;
            vr = vr * (1.0f - a) + v.filter[1] * a;
            v.filter[0] = vl;
            v.filter[1] = vr;
        }
        const float L = vl * v.current[0];
        const float R = vr * v.current[1];
        ctx.out[2 * j] += L;
        if (2 * j + 1 < ctx.n) ctx.out[2 * j + 1] += R;
        if (send) {
            // Taken after the gains, so the reverb follows the voice's volume, pan and distance.
            ctx.send[2 * j] += L * v.reverb_send;
            if (2 * j + 1 < ctx.n) ctx.send[2 * j + 1] += R * v.reverb_send;
        }
        v.current[0] += inc[0];
        v.current[1] += inc[1];
        v.position += step;
        if (v.position >= T) {
            if (!v.looping) return false;
            // A step longer than the sound wraps with the remainder, not one subtraction.
            v.position = std::fmod(v.position, T);
        }
    }
    // Sets the exact target, so rounding in the added increments does not carry into the next
    // block.
    v.current[0] = target[0];
    v.current[1] = target[1];
    if (v.stopping && target[0] < 0.0001f && target[1] < 0.0001f) return false;
    return true;
}

// The predicate does the mixing, so a single pass renders each voice and removes the finished
// ones.
void render_sound_voices(AudioRenderState& state, const SoundRenderContext& ctx) {
    remove_keep_order(state.voices, [&](SoundVoice& v) { return !render_sound_voice(ctx, v); });
}

// Adds one block of music by one of four paths: in memory or streamed, each either copied directly
// or interpolated when the rates differ. False means that the voice is finished and must be
// dropped.
bool render_music_voice(const MusicRenderContext& ctx, MusicVoice& v) {
    const float target = v.volume * ctx.master_gain * ctx.bus_gain;
    float start = target;
    if (v.ramp_started) {
        start = v.current_gain;
    } else {
        v.ramp_started = 1;
    }
    const float inc = (target - start) / ctx.frames;
    v.current_gain = target;
    // The integer division gives both samples of a frame the same gain.
    auto gain = [&](size_t k) { return start + float(k / 2) * inc; };
    float* out = ctx.out;
    const size_t n = ctx.n;

    if (!v.streamed) {
        if (!v.sound) return false;
        const SoundData& data = *v.sound;
        const uint64_t c = data.channels;
        if (c != 1 && c != 2) return false;
        const uint64_t S = data.samples.size();
        const double step = music_step(data.sample_rate, ctx.output_rate);
        if (step != 1.0) {
            // Interpolated between frames; reaching the end of the data ends the block as below.
            const uint64_t T = S / c;
            const float* s = data.samples.data();
            for (size_t k = 0; k < n; k += 2) {
                const uint64_t i = num::to_u64(v.frame_pos);
                if (i >= T) break;
                const uint64_t next = i + 1 < T ? i + 1 : (v.looping ? 0 : i);
                const float frac = float(v.frame_pos - double(i));
                const float l0 = s[c * i], l1 = s[c * next];
                const float r0 = s[c * i + c - 1], r1 = s[c * next + c - 1];  // mono: the same
                const float g = gain(k);
                out[k] += g * (l0 + frac * (l1 - l0));
                if (k + 1 < n) out[k + 1] += g * (r0 + frac * (r1 - r0));
                v.frame_pos += step;
            }
            if (v.frame_pos >= double(T)) {
                if (!v.looping) {
                    v.position = S;
                    finish_playback(v);
                    return false;
                }
                // Any rest of this block gets nothing more from the voice; the loop resumes from
                // the first frame in the next block.
                v.frame_pos = 0.0;
            }
            // The cursor stays in samples: frame position 100.6 of a stereo sound gives 200.
            v.cursor = std::min<uint64_t>(num::to_u64(v.frame_pos), T) * c;
            v.position = v.cursor;
            if (v.playback) v.playback->position.store(v.position, std::memory_order_relaxed);
            return true;
        }
        size_t k = 0;
        while (v.cursor < S && k < n) {
            const float val = gain(k) * data.samples[v.cursor];
            out[k] += val;
            if (c == 1) {
                if (k + 1 < n) out[k + 1] += val;
                // A mono sample fills a whole output frame, while a stereo sample fills one slot,
                // so k advances by 2 or 1 per source sample.
                k += 2;
            } else {
                k += 1;
            }
            ++v.cursor;
        }
        if (v.cursor >= S) {
            if (!v.looping) {
                v.position = v.cursor;
                finish_playback(v);
                return false;
            }
            v.cursor = 0;
        }
        v.position = v.cursor;
        if (v.playback) v.playback->position.store(v.position, std::memory_order_relaxed);
        return true;
    }

    // Streamed: false when nothing more can be mixed in this block.
    auto fetch = [&]() -> bool {
        // On true, block[read_cursor] can be read. Being a loop, it also steps over empty blocks.
        while (v.read_cursor >= v.block.size()) {
            if (v.end_of_stream || !v.channel.blocks) return false;
            std::optional<BlockItem> item = v.channel.blocks->pop();
            if (!item) {
                // An empty ring means that the decoder is behind, not that the music is over: the
                // voice stays and tries again in the next block.
                ctx.stats->underruns.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            // An item without a block marks the end of the stream.
            if (!item->has_value()) {
                v.end_of_stream = 1;
                return false;
            }
            MusicBlock played = std::move(v.block);
            v.block = std::move(**item);
            v.read_cursor = 0;
            // The played block goes to the recycle ring. The first one passed on is the voice's
            // empty initial block.
            if (v.channel.recycle) v.channel.recycle->push(played);
        }
        return true;
    };
    const double step = music_step(v.rate, ctx.output_rate);
    if (step != 1.0) {
        // frame_a and frame_b are the frames on either side of the position; `need` frames are read
        // (shifting them along) before each output frame.
        auto read_frame = [&](float f[2]) {
            if (!fetch()) return false;
            // Mono music plays the same sample on both sides; stereo replaces the right one below.
            f[0] = f[1] = v.block[v.read_cursor++];
            // The position counts samples, so a stereo frame adds 2.
            ++v.position;
            if (v.channels == 2 && fetch()) {
                f[1] = v.block[v.read_cursor++];
                ++v.position;
            }
            return true;
        };
        for (size_t k = 0; k < n; k += 2) {
            bool ready = true;
            // It starts at 2 to fill both frames before the first output. After an underrun the
            // remaining count is kept, and the next block continues from there.
            for (; v.need > 0; --v.need) {
                float f[2];
                if (!read_frame(f)) {
                    ready = false;
                    break;
                }
                std::memcpy(v.frame_a, v.frame_b, sizeof v.frame_a);
                std::memcpy(v.frame_b, f, sizeof v.frame_b);
            }
            if (!ready) break;
            const float frac = float(v.frac);
            const float g = gain(k);
            out[k] += g * (v.frame_a[0] + frac * (v.frame_b[0] - v.frame_a[0]));
            if (k + 1 < n) out[k + 1] += g * (v.frame_a[1] + frac * (v.frame_b[1] - v.frame_a[1]));
            v.frac += step;
            const double whole = std::floor(v.frac);
            // The whole part is the number of frames to read, the rest is the new fraction: 0.5 +
            // 0.91875 = 1.41875 reads 1 frame and leaves 0.41875.
            v.need = uint32_t(whole);
            v.frac -= whole;
        }
        // Finished only when the stream has ended, more frames are needed and the last block is
        // used up.
        if (v.end_of_stream && v.need > 0 && v.read_cursor >= v.block.size()) {
            finish_playback(v);
            return false;
        }
        if (v.playback) v.playback->position.store(v.position, std::memory_order_relaxed);
        return true;
    }
    if (n > 0) {
        if (v.channels == 1) {
            // Here k is the right slot and k - 1 the left one, so the last left slot is still
            // written when n is odd.
            for (size_t k = 1; k - 1 < n; k += 2) {
                if (!fetch()) break;
                const float val = gain(k - 1) * v.block[v.read_cursor];
                out[k - 1] += val;
                if (k < n) out[k] += val;
                ++v.read_cursor;
                ++v.position;
            }
        } else {
            for (size_t k = 0; k < n; ++k) {
                if (!fetch()) break;
                out[k] += gain(k) * v.block[v.read_cursor];
                ++v.read_cursor;
                ++v.position;
            }
        }
    }
    // Data that runs out exactly at a block's end leaves the marker unread, so the voice finishes
    // in the next block.
    if (v.end_of_stream && v.read_cursor >= v.block.size()) {
        finish_playback(v);
        return false;
    }
    if (v.playback) v.playback->position.store(v.position, std::memory_order_relaxed);
    return true;
}

void audio_render(AudioRenderState& s, float* out, size_t n) {
    const int64_t t0 = os::monotonic_ns();
    if (s.commands) {
        // Commands are applied before any mixing, so the whole block sees one state.
        while (std::optional<AudioCommand> c = s.commands->pop()) {
            if (c->tag == AudioCommandTag::NoCommand) break;
            audio_apply_command(s, *c);
        }
    }
    // Voices add to the buffer, so it must start at zero.
    std::fill(out, out + n, 0.0f);
    const size_t frames = n / 2;
    // Block length in seconds: 441 frames at 44100 are 0.01.
    const float dt = float(std::max<size_t>(frames, 1)) / s.output_rate;

    float bus_gain[3];
    for (int b = 0; b < 3; ++b) {
        MixBus& bus = s.buses[b];
        float target = 0.0f;
        if (bus.hold > 0.0f) {
            // Counted in whole blocks, so a hold may last up to one block longer than asked.
            bus.hold -= dt;
            target = bus.duck_target;
        }
        // The attack time applies while the duck deepens, the release time while it recovers or
        // stays level.
        const float time = target <= bus.duck_level ? bus.release : bus.attack;
        if (time > 0.0f) {
            // Covers a share of the remaining distance: a block of 0.01 with a time of 0.04 moves
            // a quarter of the way. A block longer than the time goes straight to the target.
            const float k = clamp_or(dt / time, 0.0f, 1.0f, 1.0f);
            bus.duck_level += (target - bus.duck_level) * k;
        } else {
            bus.duck_level = target;
        }
        bus_gain[b] = clamp_or(bus.gain * (1.0f - bus.duck_level), 0.0f, 4.0f, 0.0f);
    }

    // Grows only for a block larger than any before it.
    if (s.send.size() < n) s.send.resize(n, 0.0f);
    // With a wet level of 0 the reverb is not run, and its delay lines keep their contents until
    // it is turned on again.
    const bool reverb_on = s.reverb_left.wet > 0.0f;
    if (reverb_on) std::fill(s.send.begin(), s.send.begin() + n, 0.0f);

    const float* fwd = s.listener_forward;
    SoundRenderContext ctx{};
    std::memcpy(ctx.listener, s.listener_position, sizeof ctx.listener);
    // The forward direction turned to the listener's right: forward (0, 0, -1) gives right (1, 0).
    ctx.right_x = -fwd[2];
    ctx.right_z = fwd[0];
    ctx.forward_len = max_or(std::sqrt(fwd[0] * fwd[0] + fwd[2] * fwd[2]), 0.001f);
    ctx.forward_x = fwd[0];
    ctx.forward_z = fwd[2];
    ctx.dt = dt;
    ctx.output_rate = s.output_rate;
    std::memcpy(ctx.bus_gain, bus_gain, sizeof bus_gain);
    ctx.master_gain = s.master_gain;
    ctx.frames = frames;
    ctx.out = out;
    ctx.n = n;
    ctx.reverb_on = reverb_on;
    ctx.send = s.send.data();
    // Must come before the reverb, because the voices fill the send buffer it reads.
    render_sound_voices(s, ctx);

    if (reverb_on && n >= 2) {
        const float wet = s.reverb_left.wet;
        for (size_t i = 0; i + 1 < n; i += 2) {
            // Only the wet part is added here, as the dry sound is already in the output.
            out[i] += reverb_process(s.reverb_left, s.send[i]) * wet;
            out[i + 1] += reverb_process(s.reverb_right, s.send[i + 1]) * wet;
        }
    }

    // Music takes its gain from bus 1 and is mixed after the reverb, so it gets none.
    const MusicRenderContext mctx{s.master_gain, bus_gain[1],  float(std::max<size_t>(frames, 1)), out, n,
                                  s.stats.get(), s.output_rate};
    remove_keep_order(s.music_voices, [&](MusicVoice& v) {
        if (render_music_voice(mctx, v)) return false;
        // Raises the decode worker's stop flag for a streamed voice and frees its buffers.
        v.drop();
        return true;
    });

    AudioStats& st = *s.stats;
    uint64_t clipped = 0;
    // Counts single samples, not frames, and only those beyond 1.0. The mix itself is left
    // unlimited.
    for (size_t i = 0; i < n; ++i) clipped += std::fabs(out[i]) > 1.0f ? 1 : 0;
    audio_capture_append(st, out, n);
    st.blocks.fetch_add(1, std::memory_order_relaxed);
    if (clipped > 0) st.clipped.fetch_add(clipped, std::memory_order_relaxed);
    const int64_t elapsed_ns = os::monotonic_ns() - t0;
    const uint64_t elapsed_us = elapsed_ns > 0 ? uint64_t(elapsed_ns) / 1000 : 0;
    // The time the block takes to play, in microseconds: 441 frames at 44100 are 10000. A render
    // that takes longer counts as late.
    const double budget = double(frames) / std::max(double(s.output_rate), 1.0) * 1000000.0;
    if (double(elapsed_us) > budget) st.late.fetch_add(1, std::memory_order_relaxed);
    audio_stats_raise_max(st, elapsed_us);
}

}  // namespace alder
