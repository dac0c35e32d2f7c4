// Functions run every frame with the frame's delta time, in ascending order key.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace alder {

struct FrameCallbackEntry {
    std::function<void(double)> callback;
    int32_t order = 0;
    bool enabled = true;
};

struct FrameCallbacks {
    std::vector<FrameCallbackEntry> entries;
    std::vector<uint64_t> ids;  // parallel to entries
    bool sorted = true;
};

// Appends an entry; the list is re-sorted before the next run.
void frame_callbacks_add(FrameCallbacks& list, uint64_t id, int32_t order, std::function<void(double)> callback,
                         bool enabled = true);
void frame_callbacks_run(FrameCallbacks& list, double dt);

}  // namespace alder
