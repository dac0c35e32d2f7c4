// Bounded lock-free ring for one producer thread and one consumer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace alder {

enum class PushResult { Pushed, Full, Closed };

// N slots hold at most N - 1 items. Items are moved in and out; nothing allocates after
// construction. close() is for the consumer that goes away for good: queued items are dropped
// and every later push is refused, so nothing waits in a ring nobody reads.
template <typename T>
class SpscRing {
public:
    explicit SpscRing(uint64_t slots) : slots_(slots), capacity_(slots) {}
    ~SpscRing() { drain(); }
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    uint64_t capacity() const { return capacity_; }

    // Producer. On Full or Closed before placing, the item stays with the caller.
    PushResult push(T& item) {
        if (closed_.load(std::memory_order_acquire)) return PushResult::Closed;
        const uint64_t w = write_.load(std::memory_order_relaxed);
        const uint64_t r = read_.load(std::memory_order_acquire);
        const uint64_t next = w + 1 == capacity_ ? 0 : w + 1;
        if (next == r) return PushResult::Full;
        slots_[w] = std::move(item);
        write_.store(next, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst)) {
            // The consumer closed while we placed the item and may not have seen it.
            while (!drained_.load(std::memory_order_acquire)) std::this_thread::yield();
            drain();
            return PushResult::Closed;
        }
        return PushResult::Pushed;
    }

    bool full() const {
        const uint64_t w = write_.load(std::memory_order_relaxed);
        const uint64_t next = w + 1 == capacity_ ? 0 : w + 1;
        return next == read_.load(std::memory_order_acquire);
    }

    // Consumer.
    std::optional<T> pop() {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
        std::optional<T> out(std::move(slots_[r]));
        slots_[r] = T();
        read_.store(r + 1 == capacity_ ? 0 : r + 1, std::memory_order_release);
        return out;
    }

    // Consumer, once, when it stops reading for good.
    void close() {
        closed_.store(true, std::memory_order_seq_cst);
        drain();
        drained_.store(true, std::memory_order_release);
    }

private:
    // Drops queued items in queue order.
    void drain() {
        for (;;) {
            const uint64_t r = read_.load(std::memory_order_relaxed);
            if (r == write_.load(std::memory_order_seq_cst)) return;
            slots_[r] = T();  // releases what the item holds
            read_.store(r + 1 == capacity_ ? 0 : r + 1, std::memory_order_release);
        }
    }

    std::vector<T> slots_;
    const uint64_t capacity_;
    alignas(64) std::atomic<uint64_t> read_{0};
    alignas(64) std::atomic<uint64_t> write_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> drained_{false};
};

}  // namespace alder
