// The page worker: a thread that reads the pages of virtual meshes for the streaming pump. It gets
// jobs and answers results over two queues, never touches the pool and never verifies (the upload
// checks size and digest just before the bytes reach the GPU).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"

namespace alder {

struct VirtualPageJob {
    VirtualMeshId mesh = 0;
    uint32_t cluster = 0;
    std::shared_ptr<const VirtualArchive> archive;
    std::vector<uint32_t> pages;  // ascending
    uint64_t booked_bytes = 0;
};

struct VirtualPageJobResult {
    VirtualMeshId mesh = 0;
    uint32_t cluster = 0;
    uint64_t booked_bytes = 0;
    std::variant<VirtualPageMap, VirtualArchiveError> pages;
};

// The bytes of the listed pages, copied from memory or read from the archive's file at their
// recorded offsets and sizes (a file that ends early gives the bytes it has). A page outside the
// page table, without bytes in memory, or whose read fails is an archive error.
std::variant<VirtualPageMap, VirtualArchiveError> virtual_fetch_pages(const VirtualArchive& archive,
                                                                     const std::vector<uint32_t>& pages);

using VirtualPageFetch = std::function<std::variant<VirtualPageMap, VirtualArchiveError>(
    const VirtualArchive&, const std::vector<uint32_t>&)>;

class VirtualPageWorker {
public:
    // Starts the thread; its failure's text, or the worker.
    static VgExpected<std::unique_ptr<VirtualPageWorker>, std::string> start(VirtualPageFetch fetch = virtual_fetch_pages);
    ~VirtualPageWorker();
    VirtualPageWorker(const VirtualPageWorker&) = delete;
    VirtualPageWorker& operator=(const VirtualPageWorker&) = delete;

    // False once the worker has stopped.
    bool send(VirtualPageJob job);
    // A result when one is ready; never waits.
    std::optional<VirtualPageJobResult> try_receive();
    // Asks the thread to stop after its current job and joins it; later sends fail and unread
    // results are dropped.
    void stop();

private:
    explicit VirtualPageWorker(VirtualPageFetch fetch);
    void run();

    VirtualPageFetch fetch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<VirtualPageJob> jobs_;
    std::deque<VirtualPageJobResult> results_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace alder
