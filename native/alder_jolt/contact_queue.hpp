// A world's queue of contact events: appended during a step, drained by the caller after it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "alder/alder_jolt.h"

namespace alder::jolt {

class ContactQueue {
public:
    // Appends one whole record; callers build it before, outside the lock.
    void push(const ContactEvent& e);
    uint32_t count();
    // Moves up to max of the oldest events into out, in order; 0 for a null array or max 0.
    uint32_t drain(ContactEvent* out, uint32_t max);
    void clear();

private:
    std::mutex mutex_;
    std::vector<ContactEvent> events_;  // oldest first
};

}  // namespace alder::jolt
