/*
 * Compiles GPU pipelines at most once each, either on the thread that first needs one or ahead of
 * time on warm-up threads. The descriptor is stored at construction; force() lets one thread take
 * it and compile while others wait, then publishes the result through an atomic flag. The warmer
 * feeds a list of pipelines through a shared queue to several threads that call the same force(),
 * so warm-up and first use can race without compiling twice. Warm-up threads must be joined before
 * the device goes away.
 */
#include "engine/renderer/core/lazy_pipeline.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <pthread.h>

#include "platform/os/os.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

namespace {
// Longer than the 15 bytes the system keeps, so a running thread reports "alder-pipeline-";
// compare only against the cut form, as build() does.
constexpr const char* kWarmThreadName = "alder-pipeline-warm";

std::string current_thread_name() {
    char name[32] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}
}  // namespace

// The job must hold a render or a compute descriptor, since compute is read whenever render is
// absent. The label is copied before the move because l refers into job.
LazyPipeline::LazyPipeline(Job job) {
    const std::string& l = job.render ? job.render->label : job.compute->label;
    label_ = l.empty() ? "(unlabeled)" : l;
    job_ = std::move(job);
}

// The flag check is the cheap path once built. If build() throws, call_once lets a later caller
// try again, but the job is gone by then and that caller reaches stop().
void LazyPipeline::force() {
    if (is_built()) return;
    std::call_once(once_, [this] { build(); });
}

void LazyPipeline::build() {
    std::optional<Job> job;
    {
        // The swap empties job_ under the lock, and the slow compile then runs without holding it.
        std::lock_guard lock(job_mutex_);
        job.swap(job_);
    }
    if (!job) stop("lazy pipeline initializer already taken");
    const bool log = pipeline_log_enabled();
    const auto start = std::chrono::steady_clock::now();
    if (job->render) {
        if (job->render->label.empty()) job->render->label = label_;
        render_ = job->device.create_render_pipeline(*job->render);
    } else {
        if (job->compute->label.empty()) job->compute->label = label_;
        compute_ = job->device.create_compute_pipeline(*job->compute);
    }
    // Frees the descriptor copy and the device handle now, as this object may live much longer.
    job.reset();
    if (log) {
        const double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0;
        // The thread name is cut to 15 bytes by the system.
        const bool warm = current_thread_name() == os::thread_name_cut(kWarmThreadName);
        std::fprintf(stderr, "alder: pipeline %s compiled in %.1f ms, %s\n", label_.c_str(), ms,
                     warm ? "a prewarm thread" : "first use (the thread waited)");
    }
    // Must come after render_ or compute_ is assigned: the release pairs with the acquire in
    // is_built(), so a thread that sees true also sees the finished pipeline.
    built_.store(true, std::memory_order_release);
}

LazyPipelineRef lazy_render_pipeline_new(const gpu::Device& device, const gpu::RenderPipelineDescriptor& desc) {
    return std::make_shared<LazyPipeline>(LazyPipeline::Job{device, desc, std::nullopt});
}

LazyPipelineRef lazy_compute_pipeline_new(const gpu::Device& device, const gpu::ComputePipelineDescriptor& desc) {
    return std::make_shared<LazyPipeline>(LazyPipeline::Job{device, std::nullopt, desc});
}

// For example, 20 entries on 16 hardware threads give 8, and 3 entries with hw 0 give 3.
unsigned warm_thread_count(size_t entries, unsigned hw) {
    const unsigned cap = hw == 0 ? 4 : std::min(hw, 8u);
    const size_t n = std::min<size_t>(cap, entries);
    return static_cast<unsigned>(std::max<size_t>(n, 1));
}

PipelineWarmer& PipelineWarmer::operator=(PipelineWarmer&& other) {
    if (this != &other) {
        // Joined first because destroying a std::thread that is still joinable terminates the
        // program.
        join();
        threads_ = std::move(other.threads_);
        threads_started_ = other.threads_started_;
    }
    return *this;
}

PipelineWarmer::~PipelineWarmer() { join(); }

void PipelineWarmer::join() {
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void PipelineWarmer::spawn(std::vector<LazyPipelineRef> list) {
    // Null entries go too, since the workers call force() on each entry unchecked.
    std::erase_if(list, [](const LazyPipelineRef& p) { return !p || p->is_built(); });
    if (list.empty()) return;
    struct Queue {
        std::mutex mutex;
        std::deque<LazyPipelineRef> entries;
    };
    // Shared ownership keeps the queue alive after spawn() returns; the last thread to end frees
    // it.
    auto queue = std::make_shared<Queue>();
    const unsigned count = warm_thread_count(list.size(), std::thread::hardware_concurrency());
    queue->entries.assign(list.begin(), list.end());
    list.clear();
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([queue] {
                os::set_thread_name(kWarmThreadName);
                for (;;) {
                    LazyPipelineRef entry;
                    {
                        std::lock_guard lock(queue->mutex);
                        // Nothing is added once the threads start, so an empty queue means the
                        // thread is done.
                        if (queue->entries.empty()) return;
                        entry = std::move(queue->entries.front());
                        queue->entries.pop_front();
                    }
                    // Called outside the queue lock so that several pipelines compile at once.
                    entry->force();
                }
            });
            ++threads_started_;
        } catch (const std::system_error&) {
            break;  // the threads already running empty the queue
        }
    }
}

}  // namespace alder
