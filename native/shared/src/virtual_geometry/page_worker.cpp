/*
 * Runs page reads on a thread of their own and hands the outcomes back in queue order. send
 * appends a job, run takes the oldest one, fetches its pages and appends a result, and try_receive
 * pops the oldest result. One mutex guards both queues and the stop flag, and the condition
 * variable wakes the thread for a new job or a stop.
 */
#include "engine/virtual_geometry/page_worker.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace alder {
namespace {

VirtualArchiveError invalid(std::string detail) { return {VirtualArchiveError::Kind::Invalid, std::move(detail)}; }

}  // namespace

// All or nothing: the first page that fails drops the pages already gathered.
std::variant<VirtualPageMap, VirtualArchiveError> virtual_fetch_pages(const VirtualArchive& archive,
                                                                     const std::vector<uint32_t>& pages) {
    VirtualPageMap out;
    const auto* file = std::get_if<VirtualPageFileRef>(&archive.page_data);
    for (uint32_t p : pages) {
        if (p >= archive.pages.size()) return invalid("page " + std::to_string(p) + " is outside the page table");
        // Without a file reference, or with an empty one, the bytes come from the archive's
        // memory.
        if (!file || !*file) {
            const auto bytes = archive.page_bytes(p);
            if (!bytes) return invalid("page " + std::to_string(p) + " has no bytes");
            out.emplace(p, std::vector<uint8_t>(bytes->begin(), bytes->end()));
            continue;
        }
        const VirtualPageRecord& r = archive.pages[p];
        uint64_t at = 0;
        // Tested before the cast to off_t, which is signed: a wrapped or negative offset would not
        // name the page's place in the file.
        if (__builtin_add_overflow(archive.page_data_base, r.offset, &at) || at > uint64_t(INT64_MAX))
            return invalid("page " + std::to_string(p) + " lies past the end of any file");
        std::vector<uint8_t> bytes(r.size);
        size_t got = 0;
        while (got < bytes.size()) {
            // pread may return fewer bytes than asked, so the loop goes on from what it has: after
            // 40000 of 65536 bytes it asks for 25536 more at at + 40000.
            const ssize_t n = ::pread((*file)->fd, bytes.data() + got, bytes.size() - got, off_t(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return invalid("page " + std::to_string(p) + " of " + (*file)->path + " could not be read: " +
                               std::strerror(errno));
            if (n == 0) break;  // the file ends early: the upload's size check refuses the page
            got += size_t(n);
        }
        bytes.resize(got);
        out.emplace(p, std::move(bytes));
    }
    return out;
}

VirtualPageWorker::VirtualPageWorker(VirtualPageFetch fetch) : fetch_(std::move(fetch)) {}

VgExpected<std::unique_ptr<VirtualPageWorker>, std::string> VirtualPageWorker::start(VirtualPageFetch fetch) {
    std::unique_ptr<VirtualPageWorker> w(new VirtualPageWorker(std::move(fetch)));
    try {
        // Started only once the object is built, since run uses its queues, mutex and flag. The
        // raw pointer stays valid because the destructor joins the thread.
        w->thread_ = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
    pthread_setname_np(w->thread_.native_handle(), "alder-vg-pages");
    return w;
}

VirtualPageWorker::~VirtualPageWorker() { stop(); }

bool VirtualPageWorker::send(VirtualPageJob job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::optional<VirtualPageJobResult> VirtualPageWorker::try_receive() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return std::nullopt;
    VirtualPageJobResult r = std::move(results_.front());
    results_.pop_front();
    return r;
}

void VirtualPageWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    // A second stop, such as the destructor's after an explicit one, finds nothing to join.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    results_.clear();
}

void VirtualPageWorker::run() {
    for (;;) {
        VirtualPageJob job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue, so a stop wins over waiting jobs.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        VirtualPageJobResult r{job.mesh, job.cluster, job.booked_bytes, VirtualPageMap{}};
        // The fetch runs without the lock, so send and try_receive do not wait for a slow read.
        if (!job.archive) r.pages = invalid("the job has no archive");
        else r.pages = fetch_(*job.archive, job.pages);
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // late: nobody will read it
        results_.push_back(std::move(r));
    }
}

}  // namespace alder
