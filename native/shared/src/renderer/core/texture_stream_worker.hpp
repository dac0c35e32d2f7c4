// The texture-streaming worker: a thread that loads requests and two unbounded channels.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/renderer/core/texture_streaming.hpp"

namespace alder {

// Unbounded channel; receivers wait until an item arrives or the channel is closed.
template <class T>
class StreamChannel {
public:
    bool send(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }
    std::optional<T> receive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::optional<T> try_receive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pop_locked();
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// Destroying the worker closes the request channel and joins the thread; results not yet taken
// are dropped with it.
struct TextureStreamWorker {
    using Requests = StreamChannel<TextureStreamRequest>;
    using Results = StreamChannel<TextureStreamResult>;
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    std::shared_ptr<Results> results = std::make_shared<Results>();
    std::thread thread;
    ~TextureStreamWorker() {
        requests->close();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace alder
