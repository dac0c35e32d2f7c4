// The output thread: polls the endpoint's padding and fills its free room from the mixer.
#pragma once

#include <atomic>
#include <memory>

#include "platform/audio_endpoint/audio_endpoint.hpp"

namespace alder {

struct AudioRenderState;
struct AudioState;

// Set while the output thread should run.
extern std::atomic<bool> audio_running;

// The loop over an open endpoint, while `running` is set; the render state may be absent.
void run_output_loop(AudioRenderState* state, audio_endpoint::Endpoint& endpoint, const std::atomic<bool>& running);

// The thread body: opens the default endpoint, runs the loop, drops the render state.
void run_wasapi_output(std::unique_ptr<AudioRenderState> state);

// alder_init_audio: starts the output thread once, when there is a render state to run.
void audio_output_start(AudioState& audio);
// alder_close_audio: clears the flag and waits (up to `timeout_s`) for the thread to end.
// True when no output thread is left running.
bool audio_output_stop(double timeout_s = 1.0);

}  // namespace alder
