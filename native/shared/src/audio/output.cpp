/*
 * Runs the thread that keeps an audio endpoint filled from the mixer. A start moves the render
 * state into a detached thread, which owns it until it ends; the loop there polls how full the
 * endpoint is, mixes stereo floats into a scratch buffer and converts them to the endpoint's
 * layout. A stop clears the shared flag and then waits on a condition variable, because a detached
 * thread cannot be joined.
 */
#include "engine/audio/output.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/audio/render.hpp"
#include "engine/audio/state.hpp"
#include "base/numeric.hpp"
#include "platform/os/os.hpp"
#include "base/stop.hpp"

namespace alder {

std::atomic<bool> audio_running{false};

namespace {

// Tells alder_close_audio when the output thread has really ended.
struct ThreadDone {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by the mutex. It is false before the first start, so a stop without a start returns
    // true at once.
    bool running = false;
};
ThreadDone& thread_done() {
    static ThreadDone d;
    return d;
}

void write_frames(uint8_t* dst, const float* mix, uint32_t frames, uint16_t ch, uint16_t bits) {
    if (bits == 32) {
        auto* out = reinterpret_cast<float*>(dst);
        for (uint32_t i = 0; i < frames; ++i) {
            const float l = mix[2 * i], r = mix[2 * i + 1];
            float* f = out + size_t(i) * ch;
            if (ch >= 2) {
                f[0] = l;
                f[1] = r;
                for (uint16_t k = 2; k < ch; ++k) f[k] = 0.0f;
            } else {
                f[0] = (l + r) * 0.5f;
            }
        }
    } else if (bits == 16) {
        auto* out = reinterpret_cast<int16_t*>(dst);
        // The mix may go past 1.0: 1.5 scales to 49150.5, which int16_t cannot hold, hence the
        // saturating conversion.
        auto to16 = [](float v) { return num::saturate<int16_t>(double(v) * 32767.0); };
        for (uint32_t i = 0; i < frames; ++i) {
            const float l = mix[2 * i], r = mix[2 * i + 1];
            int16_t* f = out + size_t(i) * ch;
            if (ch >= 2) {
                f[0] = to16(l);
                f[1] = to16(r);
                for (uint16_t k = 2; k < ch; ++k) f[k] = 0;
            } else {
                f[0] = to16((l + r) * 0.5f);
            }
        }
    } else {
        // Widths we do not convert to get silence.
        std::fill(dst, dst + size_t(frames) * ch * (bits / 8), uint8_t(0));
    }
}

}  // namespace

void run_output_loop(AudioRenderState* state, audio_endpoint::Endpoint& endpoint, const std::atomic<bool>& running) {
    const audio_endpoint::MixFormat format = endpoint.mix_format();
    const uint32_t B = endpoint.buffer_frames();
    endpoint.start();
    // Set before the first render, since the mixer derives its block time and resampling steps
    // from it.
    if (format.sample_rate > 1000 && state) state->output_rate = float(format.sample_rate);
    // Sized for the whole endpoint buffer, so no later request for f frames can outgrow it.
    std::vector<float> scratch(size_t(B) * 2, 0.0f);
    while (running.load()) {
        uint32_t q = 0;
        // A failed query counts as an empty buffer; get_buffer then decides whether there is room.
        if (!endpoint.current_padding(&q)) q = 0;
        if (q >= B) {
            os::sleep_seconds(0.002);
            continue;
        }
        const uint32_t f = B - q;
        uint8_t* dst = endpoint.get_buffer(f);
        if (!dst) {
            os::sleep_seconds(0.002);
            continue;
        }
        std::fill(scratch.begin(), scratch.begin() + size_t(f) * 2, 0.0f);
        // Without a render state the scratch stays zero and the endpoint is fed silence.
        if (state) audio_render(*state, scratch.data(), size_t(f) * 2);
        write_frames(dst, scratch.data(), f, format.channels, endpoint.bits_per_sample());
        endpoint.release_buffer(f);
        os::sleep_seconds(0.002);
    }
    endpoint.stop();
}

void run_wasapi_output(std::unique_ptr<AudioRenderState> state) {
    {
        // The inner scope destroys the endpoint before the thread's library state is released.
        std::unique_ptr<audio_endpoint::Endpoint> endpoint = audio_endpoint::open_default_endpoint();
        run_output_loop(state.get(), *endpoint, audio_running);
    }
    audio_endpoint::release_thread_state();  // the library frees it only on threads it started
    state.reset();
}

void audio_output_start(AudioState& audio) {
    // The exchange lets only one caller through while the flag is set.
    if (audio_running.exchange(true)) return;
    std::unique_ptr<AudioRenderState> state = audio_take_render_state(audio);
    if (!state) {
        // A restart after a stop has nothing to mix: start no thread.
        audio_running.store(false);
        return;
    }
    ThreadDone& done = thread_done();
    {
        std::lock_guard lock(done.mutex);
        // Set before the thread exists, so a stop that follows at once waits for it.
        done.running = true;
    }
    try {
        std::thread([state = std::move(state)]() mutable {
            run_wasapi_output(std::move(state));
            ThreadDone& d = thread_done();
            // Reached after the render state is destroyed, so a woken stop knows that has happened
            // too.
            std::lock_guard lock(d.mutex);
            d.running = false;
            d.cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        stop("failed to spawn thread");
    }
}

bool audio_output_stop(double timeout_s) {
    audio_running.store(false);
    ThreadDone& done = thread_done();
    std::unique_lock lock(done.mutex);
    // The predicate covers spurious wakeups and a thread that ended before the wait; a timeout
    // returns false.
    return done.cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !done.running; });
}

}  // namespace alder
