/*
 * Turns the GPU selection's feedback into page uploads. Feedback is copied into one of two
 * readback slots, mapped, parsed into a reading and merged into `wanted` and `retains`, which the
 * pump then serves from memory or through the page worker. Mapping must start only after the
 * commands holding the copy are submitted, which is why copying and mapping are separate calls.
 * `staged_bytes` covers both jobs in flight and staged results, so a booking made when a job is
 * sent has to be released once its result is uploaded, dropped or failed.
 */
#include "engine/virtual_geometry/streaming.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include "base/log.hpp"
#include "base/stop.hpp"

namespace alder {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kTarget = "alder_shared::virtual_geometry::streaming";

// Compares with kU64Max - n so that the test itself cannot overflow. A counter at kU64Max - 1 with
// n = 3 ends at kU64Max instead of wrapping to 1.
void add(uint64_t& counter, uint64_t n = 1) { counter = counter > kU64Max - n ? kU64Max : counter + n; }

// Clamped at 0: a wrapped unsigned total would look like a full budget and keep new jobs from
// being sent.
void release(VirtualGeometryStreaming& s, uint64_t bytes) { s.staged_bytes -= std::min(s.staged_bytes, bytes); }

// memcpy allows any alignment and keeps the host's byte order. Bounds are not checked, so the
// caller must keep at + 4 within the span.
uint32_t word(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Drops a wanted request and whatever was staged for it.
void forget(VirtualGeometryStreaming& s, const VirtualRequestKey& key) {
    // A job in flight for this key is left alone; the pump returns its booking when the result
    // arrives and the key is not wanted.
    s.wanted.erase(key);
    if (const auto it = s.staged.find(key); it != s.staged.end()) {
        release(s, it->second.booked_bytes);
        s.staged.erase(it);
    }
}

// Serving priority: newest serial, then higher level, then smaller (mesh, cluster).
bool served_before(const VirtualWantedRequest& a, const VirtualWantedRequest& b) {
    // The serial outranks the level, so a request at level 0 from reading 9 is served before one
    // at level 5 from reading 8.
    if (a.serial != b.serial) return a.serial > b.serial;
    if (a.level != b.level) return a.level > b.level;
    return std::tie(a.mesh_id, a.cluster) < std::tie(b.mesh_id, b.cluster);
}

// Returns copies, so callers can erase from `wanted` while they walk the order.
std::vector<VirtualWantedRequest> by_priority(const VirtualGeometryStreaming& s) {
    std::vector<VirtualWantedRequest> order;
    order.reserve(s.wanted.size());
    for (const auto& [key, w] : s.wanted) order.push_back(w);
    std::sort(order.begin(), order.end(), served_before);
    return order;
}

// Picks out the errors that a later frame may clear. When the pump has pages to upload, it keeps
// the request on these errors and finishes it on others.
bool is_budget(const VirtualGeometryPoolError& e) {
    using K = VirtualGeometryPoolError::Kind;
    return e.kind == K::TooFewReplaceable || e.kind == K::UploadBudget || e.kind == K::EvictionBudget;
}

}  // namespace

std::string VirtualStreamingError::message() const {
    switch (kind) {
    case Kind::InvalidConfig: return "invalid virtual-geometry streaming config";
    case Kind::WorkerStart: return "failed to start virtual-geometry page worker: " + detail;
    case Kind::FeedbackLimit:
        return "virtual-geometry feedback needs " + std::to_string(n[0]) + " bytes per readback but the device limit is " +
               std::to_string(n[1]);
    }
    // Reached only when `kind` holds a value outside the enum, as each case above returns.
    return {};
}

VgExpected<VirtualGeometryStreaming, VirtualStreamingError> vg_streaming_create(const gpu::Device& device,
                                                                                 const VirtualStreamingConfig& c) {
    using K = VirtualStreamingError::Kind;
    if (c.feedback_capacity == 0 || c.request_capacity == 0 || c.job_limit == 0)
        return VirtualStreamingError{K::InvalidConfig, {}, {}};
    // For a capacity of 8192 this is 64 + 28 × 8192 = 229440 bytes.
    const uint64_t bytes = vg_feedback_readback_bytes(c.feedback_capacity);
    VirtualGeometryStreaming s;
    // Without a device the slots get no buffers, and vg_feedback_copy would then reach its stop()
    // call.
    if (device) {
        const uint64_t limit = device.limits().max_buffer_size;
        if (bytes > limit) return VirtualStreamingError{K::FeedbackLimit, {}, {bytes, limit}};
        for (int i = 0; i < 2; ++i) {
            gpu::BufferDescriptor d;
            d.label = i == 0 ? "virtual_geometry_feedback_readback_0" : "virtual_geometry_feedback_readback_1";
            d.size = bytes;
            d.usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst;
            s.slots[i].readback = device.create_buffer(d);
        }
    }
    s.staged_byte_limit = c.staged_byte_limit;
    s.feedback_capacity = c.feedback_capacity;
    s.request_capacity = c.request_capacity;
    s.wanted_limit = c.wanted_limit;
    s.job_limit = c.job_limit;
    // Started last, so the error returns above have no running worker to shut down.
    if (c.start_worker) {
        auto w = VirtualPageWorker::start();
        if (!w) return VirtualStreamingError{K::WorkerStart, w.error(), {}};
        s.worker = std::move(*w);
    }
    return s;
}

void vg_streaming_stop_worker(VirtualGeometryStreaming& s) {
    // A second call does nothing. The pump accepts the empty pointer: it skips receiving and sends
    // no more jobs.
    if (s.worker) s.worker->stop();
    s.worker.reset();
}

void vg_streaming_refresh_report(VirtualGeometryStreaming& s) {
    s.report.wanted = s.wanted.size();
    s.report.busy_slots = uint64_t(s.slots[0].busy) + uint64_t(s.slots[1].busy);
    s.report.jobs_in_flight = s.jobs_in_flight.size();
    s.report.staged_results = s.staged.size();
    s.report.staged_bytes = s.staged_bytes;
}

bool vg_feedback_copy(VirtualGeometryStreaming& s, gpu::CommandEncoder& encoder, const VirtualGeometrySelector& f) {
    // One copy can wait for mapping at a time; a further call before vg_feedback_map_start is
    // refused and not counted as skipped.
    if (s.pending_copy) return false;
    uint32_t index = s.next_slot;
    // XOR with 1 switches between the two slots: 0 becomes 1, and 1 becomes 0.
    if (s.slots[index].busy) index ^= 1;
    if (s.slots[index].busy) {
        add(s.stats.skipped_copies);
        vg_streaming_refresh_report(s);
        return false;
    }
    VirtualFeedbackSlot& slot = s.slots[index];
    if (!slot.readback) stop("virtual-geometry feedback copy without readback buffers");
    // The offsets and sizes below use the streaming's capacity, so they fit the selector's lists
    // only if both agree.
    if (f.feedback_capacity != s.feedback_capacity) stop("virtual-geometry selector and streaming disagree on C");
    const uint64_t c = s.feedback_capacity;
    // vg_feedback_read relies on this layout: header at 0, requests at 64, retains at 64 + 16 × C.
    // For C = 8192 the retains start at byte 131136.
    encoder.copy_buffer_to_buffer(f.feedback_header, 0, slot.readback, 0, kVirtualReadbackHeaderBytes);
    encoder.copy_buffer_to_buffer(f.request_list, 0, slot.readback, kVirtualReadbackHeaderBytes, 16 * c);
    encoder.copy_buffer_to_buffer(f.retain_list, 0, slot.readback, kVirtualReadbackHeaderBytes + 16 * c, 12 * c);
    slot.serial = s.copy_serial;
    // Serials stay above 0, because last_processed_serial starts at 0 and a reading must exceed it
    // to be applied.
    s.copy_serial = s.copy_serial == kU64Max ? 1 : s.copy_serial + 1;
    slot.state->store(VirtualMapState::Pending);
    s.pending_copy = index;
    s.next_slot = index ^ 1;
    add(s.stats.copies_recorded);
    return true;
}

void vg_feedback_map_start(VirtualGeometryStreaming& s) {
    if (!s.pending_copy) return;
    VirtualFeedbackSlot& slot = s.slots[*s.pending_copy];
    s.pending_copy.reset();
    // From here until the reading is taken, vg_feedback_copy avoids this slot and
    // vg_feedback_readback_process watches it.
    slot.busy = true;
    // The callback captures the shared state rather than the slot, so it stays valid if the
    // streaming object is moved or destroyed before the mapping ends.
    slot.readback.map_async(gpu::MapMode::Read, 0, slot.readback.size(),
                            [state = slot.state](gpu::MapAsyncStatus status, std::string_view) {
                                state->store(status == gpu::MapAsyncStatus::Success ? VirtualMapState::Mapped
                                                                                    : VirtualMapState::Failed);
                            });
    vg_streaming_refresh_report(s);
}

VirtualFeedbackReading vg_feedback_read(const VirtualGeometryStreaming& s, std::span<const uint8_t> b,
                                        uint64_t serial) {
    const uint64_t c = s.feedback_capacity;
    const uint64_t retain_base = kVirtualReadbackHeaderBytes + 16 * c;
    if (b.size() < retain_base) stop("a virtual-geometry feedback readback is shorter than its request list");
    VirtualFeedbackReading r;
    r.serial = serial;
    for (uint32_t i = 0; i < kVirtualFeedbackHeaderWords; ++i) r.header[i] = word(b, 4 * i);
    // Header word 1 is the number asked for and can exceed what the list holds, so it is clamped.
    // A count of 10000 with both capacities at 8192 reads 8192 records.
    const uint64_t requests = std::min<uint64_t>({r.header[1], s.request_capacity, c});
    // Room is counted in whole records: 30 bytes past the requests hold two retains of 12 bytes,
    // and the last 6 bytes are ignored.
    const uint64_t retain_room = (b.size() - retain_base) / 12;
    const uint64_t retains = std::min<uint64_t>({r.header[14], s.request_capacity, c, retain_room});
    r.requests.resize(requests);
    for (uint64_t i = 0; i < requests; ++i) {
        const size_t at = kVirtualReadbackHeaderBytes + 16 * i;
        r.requests[i] = {word(b, at), word(b, at + 4), word(b, at + 8), word(b, at + 12)};
    }
    r.retains.resize(retains);
    for (uint64_t i = 0; i < retains; ++i) {
        const size_t at = retain_base + 12 * i;
        r.retains[i] = {word(b, at), word(b, at + 4), word(b, at + 8)};
    }
    return r;
}

void vg_feedback_apply(VirtualGeometryStreaming& s, std::vector<VirtualFeedbackReading> readings) {
    if (readings.empty()) return vg_streaming_refresh_report(s);
    std::sort(readings.begin(), readings.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
    // Only the newest reading is applied; the others count as stale, so three readings add 2 here.
    add(s.stats.stale_readbacks, readings.size() - 1);
    VirtualFeedbackReading& r = readings.back();
    // The slots can finish mapping out of order, so the newest reading of this call may still be
    // older than one applied before.
    if (r.serial <= s.last_processed_serial) {
        add(s.stats.stale_readbacks);
        return vg_streaming_refresh_report(s);
    }
    s.last_processed_serial = r.serial;
    s.report.header = r.header;
    const uint64_t asked = r.header[1], read = r.requests.size();
    const uint64_t retains_asked = r.header[14], retains_read = r.retains.size();
    add(s.stats.requests_asked, asked);
    add(s.stats.requests_read, read);
    add(s.stats.requests_lost, asked > read ? asked - read : 0);
    add(s.stats.retains_asked, retains_asked);
    add(s.stats.retains_read, retains_read);
    add(s.stats.retains_lost, retains_asked > retains_read ? retains_asked - retains_read : 0);

    // Retains are replaced as a whole, while `wanted` is merged: a cluster absent from this
    // reading is no longer retained.
    std::map<VirtualRequestKey, uint32_t> retains;
    for (const VirtualClusterRetain& k : r.retains) {
        if (k.mesh_id == 0) continue;
        auto [it, fresh] = retains.emplace(VirtualRequestKey{k.mesh_id, k.cluster}, k.level);
        // Duplicates keep the highest level: levels 2 and 5 for one cluster leave 5.
        if (!fresh) it->second = std::max(it->second, k.level);
    }
    s.retains = std::move(retains);

    for (const VirtualPageRequest& q : r.requests) {
        if (q.mesh_id == 0) continue;
        const VirtualRequestKey key{q.mesh_id, q.cluster};
        const auto it = s.wanted.find(key);
        if (it == s.wanted.end()) {
            s.wanted.emplace(key, VirtualWantedRequest{q.mesh_id, q.page, q.level, q.cluster, r.serial});
            add(s.stats.requests_added);
            continue;
        }
        VirtualWantedRequest& w = it->second;
        // The new serial protects the request from the cancellation below and moves it forward in
        // the serving order.
        w.serial = r.serial;
        // The higher level wins, and at the same level the smaller page. If level 2, page 7 is
        // held, a request for level 2, page 4 replaces it, but level 1, page 0 does not.
        if (q.level > w.level || (q.level == w.level && q.page < w.page)) w.page = q.page, w.level = q.level;
    }

    // Absence from a reading counts as a cancellation only if no requests were lost and header
    // word 9 is 0; otherwise older requests stay.
    if (r.header[9] == 0 && asked <= read) {
        // Keys are collected first because forget() erases from the map this loop walks.
        std::vector<VirtualRequestKey> old;
        for (const auto& [key, w] : s.wanted)
            if (w.serial < r.serial) old.push_back(key);
        for (const VirtualRequestKey& key : old) {
            forget(s, key);
            add(s.stats.requests_cancelled);
        }
    }

    // The end of the serving order is cut: with a limit of 4096 and 4100 wanted, the last 4 go,
    // along with their staged pages.
    if (s.wanted.size() > s.wanted_limit) {
        const std::vector<VirtualWantedRequest> order = by_priority(s);
        for (size_t i = s.wanted_limit; i < order.size(); ++i) {
            forget(s, {order[i].mesh_id, order[i].cluster});
            add(s.stats.requests_dropped_by_limit);
        }
    }
    vg_streaming_refresh_report(s);
}

void vg_feedback_readback_process(VirtualGeometryStreaming& s, const gpu::Device& device) {
    device.poll(gpu::PollType::Poll);
    std::vector<VirtualFeedbackReading> readings;
    for (VirtualFeedbackSlot& slot : s.slots) {
        if (!slot.busy) continue;
        const VirtualMapState state = slot.state->load();
        if (state == VirtualMapState::Pending) continue;
        if (state == VirtualMapState::Mapped) {
            const uint64_t size = slot.readback.size();
            const auto* p = static_cast<const uint8_t*>(slot.readback.get_const_mapped_range(0, size));
            if (!p) stop("a mapped virtual-geometry feedback readback has no mapped range");
            // The reading holds copies of the records, so the buffer can be unmapped at once, as
            // it must be before the next copy into it.
            readings.push_back(vg_feedback_read(s, std::span(p, size), slot.serial));
            slot.readback.unmap();
        } else {
            add(s.stats.mapping_failures);
            log_record(LogLevel::Error, kTarget, "alder: virtual-geometry page feedback mapping failed");
        }
        // A failed mapping frees the slot too; otherwise two failures would leave no slot for
        // later copies.
        slot.busy = false;
        slot.state->store(VirtualMapState::Pending);
    }
    vg_feedback_apply(s, std::move(readings));
}

void vg_request_complete(VirtualGeometryStreaming& s, VirtualGeometryPool& pool, VirtualMeshId mesh, uint32_t cluster,
                         std::span<const VirtualPageAssignment> assignments) {
    const VirtualRequestKey key{mesh, cluster};
    // The level has to be read before the request is erased, since retaining the ancestors below
    // needs it. A key that is no longer wanted uses level 0.
    uint32_t level = 0;
    if (const auto it = s.wanted.find(key); it != s.wanted.end()) {
        level = it->second.level;
        s.wanted.erase(it);
    }
    add(s.stats.requests_completed);
    add(s.stats.pages_streamed, assignments.size());
    for (const VirtualPageAssignment& a : assignments) {
        auto m = vg_resolve(pool, a.mesh);
        // An assignment whose mesh does not resolve or whose page is out of range adds no bytes,
        // though it was counted as a streamed page.
        if (m && a.page < (*m)->archive->pages.size()) add(s.stats.bytes_streamed, (*m)->archive->pages[a.page].size);
    }
    (void)vg_retain_cluster_ancestors(pool, mesh, cluster, level);
}

void vg_streaming_pump(VirtualGeometryStreaming& s, VirtualGeometryPool& pool, VirtualPoolWriter& writer) {
    // The list is not used up: it is applied again on each pump until a newer reading replaces it.
    for (const auto& [key, level] : s.retains) {
        auto n = vg_retain_cluster_ancestors(pool, key.first, key.second, level);
        if (!n) continue;
        add(s.stats.retains_applied);
        add(s.stats.pages_retained, *n);
    }

    if (s.worker)
        while (auto r = s.worker->try_receive()) {
            const VirtualRequestKey key{r->mesh, r->cluster};
            // The booking outlives the job entry: it passes to the staged result or is released
            // below, so staging a result leaves `staged_bytes` unchanged.
            s.jobs_in_flight.erase(key);
            add(s.stats.results_received);
            // The request was cancelled or dropped while the job ran, so the pages are discarded
            // and just the booking is returned.
            if (!s.wanted.contains(key)) {
                release(s, r->booked_bytes);
            } else if (const auto* e = std::get_if<VirtualArchiveError>(&r->pages)) {
                log_record(LogLevel::Error, kTarget,
                           "alder: virtual-geometry page I/O failed for mesh " + std::to_string(r->mesh) + " group " +
                               std::to_string(r->cluster) + ": " + e->message());
                release(s, r->booked_bytes);
                s.wanted.erase(key);
                add(s.stats.io_failures);
                add(s.stats.requests_finished);
            } else {
                // For a first answer this creates an entry with 0 booked bytes, which makes the
                // release below harmless.
                VirtualStagedResult& staged = s.staged[key];
                release(s, staged.booked_bytes);  // a repeated answer replaces the earlier one
                staged = {r->booked_bytes, std::move(std::get<VirtualPageMap>(r->pages))};
            }
        }

    // Gives up on a request. Later feedback that still asks for the cluster adds it as a new one.
    const auto finish = [&](const VirtualRequestKey& key) {
        forget(s, key);
        add(s.stats.requests_finished);
    };
    for (const VirtualWantedRequest& w : by_priority(s)) {
        const VirtualRequestKey key{w.mesh_id, w.cluster};
        if (!s.wanted.contains(key)) continue;
        add(s.stats.requests_considered);
        const std::optional<VirtualClaim> claim = VirtualClaim{w.level, w.cluster};
        auto mesh = vg_resolve(pool, w.mesh_id);
        if (!mesh || w.page >= (*mesh)->archive->pages.size()) {
            finish(key);
            continue;
        }
        const std::shared_ptr<const VirtualArchive> archive = (*mesh)->archive;
        // Pages held in memory are read and uploaded in this pass, with no job and no booking.
        if (std::holds_alternative<VirtualPageBlob>(archive->page_data)) {
            auto pages = vg_read_group_pages(pool, w.mesh_id, w.cluster);
            // A failed read is turned into an upload error, so the checks below handle both kinds
            // of failure.
            auto up = pages ? vg_upload_cluster_group(pool, writer, w.mesh_id, w.cluster, *pages, claim)
                            : VgExpected<VirtualGroupUpload>(pages.error());
            if (up) vg_request_complete(s, pool, w.mesh_id, w.cluster, up->assignments);
            else if (is_budget(up.error())) add(s.stats.deferred_by_budget);
            else finish(key);
            continue;
        }
        if (const auto it = s.staged.find(key); it != s.staged.end()) {
            VirtualStagedResult staged = std::move(it->second);
            s.staged.erase(it);
            auto up = vg_upload_cluster_group(pool, writer, w.mesh_id, w.cluster, staged.pages, claim);
            if (up) {
                release(s, staged.booked_bytes);
                vg_request_complete(s, pool, w.mesh_id, w.cluster, up->assignments);
            } else if (is_budget(up.error())) {
                // Put back with its booking unreleased, so a later pump can retry without reading
                // the pages again.
                s.staged.emplace(key, std::move(staged));
                add(s.stats.deferred_by_budget);
            } else {
                release(s, staged.booked_bytes);
                finish(key);
            }
            continue;
        }
        // Allows one job per key, so a request still waiting for the worker is not sent again on
        // the next pump.
        if (s.jobs_in_flight.contains(key)) continue;
        auto missing = vg_missing_group_pages(pool, w.mesh_id, w.cluster);
        if (!missing) {
            finish(key);
            continue;
        }
        // With no page missing, the upload gets an empty set. Here any error, a budget one
        // included, finishes the request.
        if (missing->empty()) {
            auto up = vg_upload_cluster_group(pool, writer, w.mesh_id, w.cluster, {}, claim);
            if (up) vg_request_complete(s, pool, w.mesh_id, w.cluster, up->assignments);
            else finish(key);
            continue;
        }
        const uint64_t bytes = vg_page_bytes_sum(*archive, *missing);
        // The subtraction cannot wrap, because the test before it keeps `staged_bytes` within the
        // limit. With a limit of 8388608 and 8000000 booked, 388608 remain, so a job of 400000
        // bytes has to wait.
        const bool room = s.staged.size() + s.jobs_in_flight.size() < s.job_limit &&
                          s.staged_bytes <= s.staged_byte_limit && bytes <= s.staged_byte_limit - s.staged_bytes;
        if (!s.worker || !room) {
            // The request stays wanted and the loop goes on, so a smaller one further down may
            // still fit.
            add(s.stats.deferred_by_limits);
            continue;
        }
        if (!s.worker->send({w.mesh_id, w.cluster, archive, *missing, bytes})) {
            add(s.stats.io_failures);
            finish(key);
            continue;
        }
        // Booked only after the send succeeded, so the failure path above has nothing to release.
        s.jobs_in_flight[key] = bytes;
        add(s.staged_bytes, bytes);
        s.stats.peak_staged_bytes = std::max(s.stats.peak_staged_bytes, s.staged_bytes);
        add(s.stats.jobs_sent);
    }
    vg_streaming_refresh_report(s);
}

}  // namespace alder
