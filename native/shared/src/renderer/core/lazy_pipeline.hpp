// Pipelines described at construction and compiled once: on first use or on a warm-up thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

class LazyPipeline {
public:
    // The build job: a device and a private copy of the descriptor, taken out exactly once.
    struct Job {
        gpu::Device device;
        std::optional<gpu::RenderPipelineDescriptor> render;
        std::optional<gpu::ComputePipelineDescriptor> compute;
    };

    explicit LazyPipeline(Job job);

    const std::string& label() const { return label_; }
    bool is_built() const { return built_.load(std::memory_order_acquire); }
    // Builds when not yet built; other threads asking meanwhile wait for the build.
    void force();
    const gpu::RenderPipeline& render_pipeline() {
        if (!is_built()) force();
        return render_;
    }
    const gpu::ComputePipeline& compute_pipeline() {
        if (!is_built()) force();
        return compute_;
    }

private:
    void build();

    std::string label_;
    std::atomic<bool> built_{false};
    std::once_flag once_;
    std::mutex job_mutex_;
    std::optional<Job> job_;
    gpu::RenderPipeline render_;
    gpu::ComputePipeline compute_;
};

using LazyPipelineRef = std::shared_ptr<LazyPipeline>;

LazyPipelineRef lazy_render_pipeline_new(const gpu::Device& device, const gpu::RenderPipelineDescriptor& desc);
LazyPipelineRef lazy_compute_pipeline_new(const gpu::Device& device, const gpu::ComputePipelineDescriptor& desc);
inline const gpu::RenderPipeline& lazy_pipeline_get(LazyPipeline& p) { return p.render_pipeline(); }
inline bool lazy_pipeline_is_built(const LazyPipeline& p) { return p.is_built(); }

// Number of warm-up threads for a list: available parallelism capped at 8 (4 when unknown),
// no more than the entries, at least 1.
unsigned warm_thread_count(size_t entries, unsigned hardware_concurrency);

// Warm-up threads "alder-pipeline-warm". They are joined when this object is destroyed, so the
// owner keeps it until the device may go.
class PipelineWarmer {
public:
    PipelineWarmer() = default;
    PipelineWarmer(PipelineWarmer&&) = default;
    PipelineWarmer& operator=(PipelineWarmer&& other);
    ~PipelineWarmer();

    // Drops built entries, then starts threads that force the rest.
    void spawn(std::vector<LazyPipelineRef> list);
    // Joins every thread started so far.
    void join();
    size_t threads_started() const { return threads_started_; }

private:
    std::vector<std::thread> threads_;
    size_t threads_started_ = 0;
};

}  // namespace alder
