/*
 * Carries changed file paths from producers to the renderer through a mutex-guarded queue.
 * hot_reload_check_files compares file stamps and queues differences; hot_reload_poll drains the
 * queue, drops quick repeats and maps each path to its watch entries. Senders share ownership of
 * the queue, so it outlives the state while a sender remains.
 */
#include "engine/core/hot_reload.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <unordered_set>

#include "platform/os/os.hpp"
#include "base/stop.hpp"

namespace alder {

void HotReloadSender::send(std::string path) {
    std::lock_guard lock(queue_->mutex);
    queue_->paths.push_back(std::move(path));
}

HotReloadSender hot_reload_sender(HotReloadState& state) { return HotReloadSender(state.queue); }

std::string hot_reload_canonical(const std::string& path) {
    // With a null buffer realpath allocates the result, which must be freed here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    ::free(real);
    return out;
}

std::vector<WatchEntry> hot_reload_poll(HotReloadState& state) {
    constexpr int64_t kWindowNs = 120'000'000;
    std::deque<std::string> received;
    {
        std::lock_guard lock(state.receive_lock);
        std::lock_guard q(state.queue->mutex);
        // Swapping empties the queue in one short step, so producers are not blocked during path
        // resolution and lookup.
        received.swap(state.queue->paths);
    }
    std::vector<WatchEntry> result;
    if (received.empty()) return result;
    int64_t now = os::monotonic_ns();

    std::lock_guard lock(state.debounce_lock);
    if (state.debounce_poisoned) stop("hot_reload poisoned");
    state.debounce_poisoned = true;  // cleared below unless something throws while we hold the lock
    // An id reached through several changed paths is returned once per poll.
    std::unordered_set<uint32_t> seen;
    for (const std::string& path : received) {
        std::string key = hot_reload_canonical(path);
        auto it = state.last_accepted.find(key);
        if (it != state.last_accepted.end()) {
            int64_t since = now > it->second ? now - it->second : 0;
            if (since < kWindowNs) continue;
        }
        // Only accepted changes renew the time. For polls at 0, 100 and 130 ms that each receive
        // the same path, the second is dropped and the third passes.
        state.last_accepted[key] = now;
        auto w = state.watched_paths.find(key);
        if (w == state.watched_paths.end()) continue;
        for (uint32_t id : w->second) {
            if (!seen.insert(id).second) continue;
            auto e = state.watch_entries.find(id);
            if (e != state.watch_entries.end()) result.push_back(e->second);
        }
    }
    state.debounce_poisoned = false;
    return result;
}

namespace {
HotReloadState::FileStamp file_stamp(const std::string& path) {
    HotReloadState::FileStamp now;
    // When stat fails the stamp keeps its defaults, so a missing file compares equal to itself and
    // differs once it appears.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        now.exists = true;
        now.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        now.size = uint64_t(st.st_size);
    }
    return now;
}
}  // namespace

void hot_reload_record_file(HotReloadState& state, const std::string& canonical_path) {
    state.file_stamps[canonical_path] = file_stamp(canonical_path);
}

uint32_t hot_reload_check_files(HotReloadState& state) {
    uint32_t queued = 0;
    HotReloadSender sender = hot_reload_sender(state);
    for (const auto& [path, ids] : state.watched_paths) {
        const HotReloadState::FileStamp now = file_stamp(path);
        // try_emplace leaves an existing stamp alone, so the old value is still there to compare
        // with.
        auto [it, first] = state.file_stamps.try_emplace(path, now);
        if (first || it->second == now) continue;
        it->second = now;
        sender.send(path);
        ++queued;
    }
    return queued;
}

}  // namespace alder
