/*
 * Keeps events in one vector guarded by one mutex, so pushing, counting and draining may happen on
 * different threads.
 */
#include "contact_queue.hpp"

#include <algorithm>

namespace alder::jolt {

void ContactQueue::push(const ContactEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
}

uint32_t ContactQueue::count() {
    std::lock_guard lock(mutex_);
    return uint32_t(events_.size());
}

uint32_t ContactQueue::drain(ContactEvent* out, uint32_t max) {
    if (!out || max == 0) return 0;
    std::lock_guard lock(mutex_);
    // With 10 events queued and max 4, the oldest 4 leave and 6 wait for the next call.
    uint32_t n = uint32_t(std::min<size_t>(max, events_.size()));
    std::copy_n(events_.begin(), n, out);
    events_.erase(events_.begin(), events_.begin() + n);
    return n;
}

void ContactQueue::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace alder::jolt
