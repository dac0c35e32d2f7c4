// Change detection for files the renderer can reload while running.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace alder {

struct WatchEntry {
    uint32_t id = 0;
    std::string path;
    uint8_t tag = 0;
    uint8_t options[4] = {0, 0, 0, 0};
};

// Unbounded multi-producer queue of changed file paths.
struct ChangeQueue {
    std::mutex mutex;
    std::deque<std::string> paths;
};

class HotReloadSender {
public:
    explicit HotReloadSender(std::shared_ptr<ChangeQueue> q) : queue_(std::move(q)) {}
    void send(std::string path);

private:
    std::shared_ptr<ChangeQueue> queue_;
};

struct HotReloadState {
    std::shared_ptr<ChangeQueue> queue = std::make_shared<ChangeQueue>();
    // Canonical file path -> the watch ids that depend on it.
    std::unordered_map<std::string, std::vector<uint32_t>> watched_paths;
    std::unordered_map<uint32_t, WatchEntry> watch_entries;
    std::mutex receive_lock;
    std::mutex debounce_lock;
    bool debounce_poisoned = false;
    std::unordered_map<std::string, int64_t> last_accepted;  // monotonic ns
    // What the last file check saw of each watched path (modification time and size).
    struct FileStamp {
        bool exists = false;
        int64_t mtime_ns = 0;
        uint64_t size = 0;
        bool operator==(const FileStamp&) const = default;
    };
    std::unordered_map<std::string, FileStamp> file_stamps;
};

HotReloadSender hot_reload_sender(HotReloadState& state);
// The canonical form of a path (its full final path), or the path itself when that fails.
std::string hot_reload_canonical(const std::string& path);
// Entries whose files changed since the last poll; repeats of a file within 120 ms are ignored.
std::vector<WatchEntry> hot_reload_poll(HotReloadState& state);
// The change producer: compares every watched path with what the previous check saw and queues the
// paths whose file appeared, went or changed time or size. A path's first check only records it.
// Returns the number of paths queued.
uint32_t hot_reload_check_files(HotReloadState& state);
// Records what a newly watched path's file is now, so that the next check sees a change made after it.
void hot_reload_record_file(HotReloadState& state, const std::string& canonical_path);

}  // namespace alder
