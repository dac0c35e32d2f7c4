// Virtual-geometry page streaming: the selection's feedback read back through two mappable slots,
// the wanted requests it leaves, and the pump that serves them from memory or through the page
// worker under the pool's frame budgets. Main thread only, except the worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/page_worker.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "engine/virtual_geometry/selector.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t kVirtualReadbackHeaderBytes = 64;  // the header words a readback keeps
inline constexpr uint32_t kVirtualFeedbackHeaderWords = 16;

// The feedback records the selection shaders write (mesh ID 0: ignored).
struct VirtualPageRequest {
    uint32_t mesh_id = 0;
    uint32_t page = 0;
    uint32_t level = 0;
    uint32_t cluster = 0;
};
static_assert(sizeof(VirtualPageRequest) == 16);

struct VirtualClusterRetain {
    uint32_t mesh_id = 0;
    uint32_t cluster = 0;
    uint32_t level = 0;
};
static_assert(sizeof(VirtualClusterRetain) == 12);

// Bytes of one readback: the header, C request records, C retain records.
constexpr uint64_t vg_feedback_readback_bytes(uint32_t capacity) {
    return kVirtualReadbackHeaderBytes + 28 * uint64_t(capacity);
}

struct VirtualStreamingError {
    enum class Kind : uint8_t { InvalidConfig, WorkerStart, FeedbackLimit };
    Kind kind = Kind::InvalidConfig;
    std::string detail;           // the worker's start failure
    std::array<uint64_t, 2> n{};  // bytes, limit
    std::string message() const;
};

struct VirtualStreamingConfig {
    uint64_t staged_byte_limit = 8u << 20;
    uint32_t feedback_capacity = 8192;
    uint32_t request_capacity = 8192;
    uint32_t wanted_limit = 4096;
    uint32_t job_limit = 32;
    bool start_worker = true;
};

enum class VirtualMapState : uint8_t { Pending, Mapped, Failed };

struct VirtualFeedbackSlot {
    gpu::Buffer readback;
    uint64_t serial = 0;
    bool busy = false;
    std::shared_ptr<std::atomic<VirtualMapState>> state = std::make_shared<std::atomic<VirtualMapState>>();
};

struct VirtualWantedRequest {
    uint32_t mesh_id = 0;
    uint32_t page = 0;
    uint32_t level = 0;
    uint32_t cluster = 0;
    uint64_t serial = 0;
};

// Saturating counters.
struct VirtualStreamingStats {
    uint64_t copies_recorded = 0, skipped_copies = 0, mapping_failures = 0, stale_readbacks = 0;
    uint64_t requests_asked = 0, requests_read = 0, requests_lost = 0;
    uint64_t retains_asked = 0, retains_read = 0, retains_lost = 0;
    uint64_t requests_added = 0, requests_cancelled = 0, requests_dropped_by_limit = 0;
    uint64_t retains_applied = 0, pages_retained = 0, results_received = 0, io_failures = 0;
    uint64_t requests_finished = 0, requests_considered = 0, deferred_by_budget = 0, deferred_by_limits = 0;
    uint64_t jobs_sent = 0, peak_staged_bytes = 0, requests_completed = 0, pages_streamed = 0, bytes_streamed = 0;
};

struct VirtualStreamingReport {
    std::array<uint32_t, kVirtualFeedbackHeaderWords> header{};  // the last processed header, verbatim
    uint64_t wanted = 0, busy_slots = 0, jobs_in_flight = 0, staged_results = 0, staged_bytes = 0;
};

using VirtualRequestKey = std::pair<VirtualMeshId, uint32_t>;  // (mesh ID, cluster)

struct VirtualStagedResult {
    uint64_t booked_bytes = 0;
    VirtualPageMap pages;
};

struct VirtualGeometryStreaming {
    std::unique_ptr<VirtualPageWorker> worker;  // none when no worker runs
    std::map<VirtualRequestKey, uint64_t> jobs_in_flight;
    std::map<VirtualRequestKey, VirtualStagedResult> staged;
    uint64_t staged_bytes = 0;
    std::array<VirtualFeedbackSlot, 2> slots;
    uint64_t staged_byte_limit = 0;
    uint32_t feedback_capacity = 0;
    uint32_t wanted_limit = 0;
    uint32_t job_limit = 0;
    uint32_t next_slot = 0;
    uint64_t copy_serial = 1;
    uint64_t last_processed_serial = 0;
    std::map<VirtualRequestKey, VirtualWantedRequest> wanted;
    std::map<VirtualRequestKey, uint32_t> retains;
    uint32_t request_capacity = 0;
    std::optional<uint32_t> pending_copy;
    VirtualStreamingStats stats;
    VirtualStreamingReport report;
};

// Checks the config (capacities not 0; the readback within the device's buffer limit), creates the
// two readback buffers when `device` is not null and starts the page worker when asked.
VgExpected<VirtualGeometryStreaming, VirtualStreamingError> vg_streaming_create(const gpu::Device& device,
                                                                                 const VirtualStreamingConfig& config);
// Joins the worker; results it still had are dropped with it.
void vg_streaming_stop_worker(VirtualGeometryStreaming& s);

// Copies the selector's feedback (the header's first 64 bytes, C requests, C retains) into a free
// readback slot. The selector's feedback capacity must be the streaming's.
bool vg_feedback_copy(VirtualGeometryStreaming& s, gpu::CommandEncoder& encoder, const VirtualGeometrySelector& selector);
void vg_feedback_map_start(VirtualGeometryStreaming& s);
void vg_feedback_readback_process(VirtualGeometryStreaming& s, const gpu::Device& device);

// One parsed readback.
struct VirtualFeedbackReading {
    uint64_t serial = 0;
    std::array<uint32_t, kVirtualFeedbackHeaderWords> header{};
    std::vector<VirtualPageRequest> requests;
    std::vector<VirtualClusterRetain> retains;
};
// Parses a mapped readback; fewer than 64 + 16 × C bytes is a broken invariant.
VirtualFeedbackReading vg_feedback_read(const VirtualGeometryStreaming& s, std::span<const uint8_t> mapped,
                                        uint64_t serial);
// Takes the newest of this frame's readings into the wanted requests and retains.
void vg_feedback_apply(VirtualGeometryStreaming& s, std::vector<VirtualFeedbackReading> readings);

void vg_streaming_pump(VirtualGeometryStreaming& s, VirtualGeometryPool& pool, VirtualPoolWriter& writer);
void vg_request_complete(VirtualGeometryStreaming& s, VirtualGeometryPool& pool, VirtualMeshId mesh, uint32_t cluster,
                         std::span<const VirtualPageAssignment> assignments);
void vg_streaming_refresh_report(VirtualGeometryStreaming& s);

}  // namespace alder
