/*
 * Keeps callbacks and their ids in two parallel vectors and calls the enabled ones in order.
 * Adding only appends and marks the list unsorted, so the next run pays for one sort however many
 * entries were added.
 */
#include "engine/core/frame_callbacks.hpp"

#include <algorithm>
#include <numeric>

namespace alder {

void frame_callbacks_add(FrameCallbacks& list, uint64_t id, int32_t order, std::function<void(double)> callback,
                         bool enabled) {
    list.entries.push_back(FrameCallbackEntry{std::move(callback), order, enabled});
    list.ids.push_back(id);
    list.sorted = false;
}

void frame_callbacks_run(FrameCallbacks& list, double dt) {
    if (!list.sorted) {
        std::vector<size_t> idx(list.entries.size());
        std::iota(idx.begin(), idx.end(), size_t{0});
        // Stability makes callbacks with equal order run in the sequence they were added.
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t a, size_t b) { return list.entries[a].order < list.entries[b].order; });
        std::vector<FrameCallbackEntry> entries;
        std::vector<uint64_t> ids;
        entries.reserve(idx.size());
        ids.reserve(idx.size());
        // One index list permutes both vectors, so each id stays beside its entry.
        for (size_t i : idx) {
            entries.push_back(std::move(list.entries[i]));
            ids.push_back(i < list.ids.size() ? list.ids[i] : 0);
        }
        list.entries = std::move(entries);
        list.ids = std::move(ids);
        list.sorted = true;
    }
    for (size_t i = 0; i < list.entries.size(); ++i) {
        FrameCallbackEntry& e = list.entries[i];
        if (e.enabled && e.callback) e.callback(dt);
    }
}

}  // namespace alder
