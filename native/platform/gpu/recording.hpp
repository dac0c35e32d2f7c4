// The recording device: a back end of the GPU layer that creates nothing on a driver. It checks
// every call exactly as the Vulkan back end does (errors reach error scopes and the uncaptured
// handler as usual) and records, as one line each, what was created and what was submitted.
//
//   gpu::Device device = gpu::create_recording_device();   // every feature, roomy limits
//   gpu::Queue queue = device.queue();
//   ... create objects, encode, queue.submit(...) as with any device ...
//   for (const gpu::RecordedCall& c : gpu::recorded_calls(device))
//       if (c.op == "draw") ...;                            // or compare gpu::recorded_lines(device)
//   gpu::clear_recording(device);                           // start the next frame's list afresh
//
// Lines read like "create_buffer 'vb' size=64 usage=copy-dst|vertex" or "draw 'sprite_pipeline'
// vertices=6 instances=1 first_vertex=0 first_instance=0"; the label is the object's (for draws and
// dispatches, the pipeline's). Only objects created without error are recorded. A command buffer's
// commands are recorded when it is submitted ("submit" line first); a submission that fails
// records nothing. Queue writes are recorded when made. No command runs: a submission completes at
// once, mapped buffers read back what queue writes and mapped writes put into them, and textures
// hold nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace gpu {

struct RecordingDeviceDescriptor {
    std::string label = "recording_device";
    Features features = all_features();
    Limits limits = recording_limits();

    static Features all_features();
    // Generous limits: binding arrays, acceleration structures and many bindings per stage.
    static Limits recording_limits();
};

struct RecordedCall {
    std::string op;      // "create_buffer", "begin_render_pass", "set_pipeline", "draw", ...
    std::string label;   // the object's label; empty when it has none
    std::string detail;  // the descriptor's or the command's values, "key=value" separated by spaces
    bool named = true;   // the call concerns an object (a viewport or a pop_debug_group does not)
    // op, the quoted label when named ("(unlabeled)" when empty) and the detail, separated by spaces.
    std::string text() const;
};

Device create_recording_device(const RecordingDeviceDescriptor& desc = {});
bool is_recording_device(const Device& device);
// What the device recorded so far, in order (empty for any other device).
std::vector<RecordedCall> recorded_calls(const Device& device);
std::vector<std::string> recorded_lines(const Device& device);
void clear_recording(const Device& device);

}  // namespace gpu
