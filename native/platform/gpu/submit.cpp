// Submission: staging memory, command buffers, the timeline of submissions and what runs when
// they complete.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu {
using namespace detail;

namespace detail {

// Takes size bytes from a chunk already waiting for the next submission, then from a recycled one,
// then from a new buffer. An empty chunk (null buffer) means the request exceeds staging_cap or no
// buffer could be made, and *offset is then left unwritten. The result is a copy, so its used
// field goes stale once a later call takes more of the same buffer. align must not be zero.
StagingChunk DeviceObj::stage(uint64_t size, uint64_t align, uint64_t* offset) {
    if (size > staging_cap) return StagingChunk{};
    for (auto& c : staging_pending) {
        // Rounds up by division, so align need not be a power of two: with align 12, used 10 gives
        // 12 and used 13 gives 24.
        uint64_t at = (c.used + align - 1) / align * align;
        if (at + size <= c.size) {
            c.used = at + size;
            *offset = at;
            return c;
        }
    }
    StagingChunk chunk;
    for (size_t i = 0; i < staging_free.size(); ++i) {
        if (staging_free[i].size >= size) {
            chunk = staging_free[i];
            staging_free.erase(staging_free.begin() + ptrdiff_t(i));
            break;
        }
    }
    if (!chunk.buffer) {
        // At least 4 MiB, otherwise size rounded up to 64 KiB: a request of 5,000,000 bytes makes
        // a chunk of 5,046,272.
        chunk.size = std::max<uint64_t>(uint64_t(4) << 20, (size + 0xffff) & ~uint64_t(0xffff));
        VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        ci.size = chunk.size;
        ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        if (vkCreateBuffer(device, &ci, nullptr, &chunk.buffer) != VK_SUCCESS) return StagingChunk{};
        if (bind_buffer_memory(chunk.buffer, true, MemoryKind::Buffer, &chunk.memory) != VK_SUCCESS ||
            !chunk.memory.host) {
            vkDestroyBuffer(device, chunk.buffer, nullptr);
            memory.free(chunk.memory);
            return StagingChunk{};
        }
        chunk.host = chunk.memory.host;
    }
    // Offset 0 meets whatever alignment was asked for. The chunk stays in staging_pending until
    // submit_lists hands it to a submission.
    chunk.used = size;
    *offset = 0;
    staging_pending.push_back(chunk);
    return chunk;
}

// Buffers return to free_cbs from retire, once the GPU is done with them, or from a failed submit.
// The reset is put off until reuse and needs a pool that allows resetting single buffers.
VkCommandBuffer DeviceObj::get_cb() {
    if (!free_cbs.empty()) {
        VkCommandBuffer cb = free_cbs.back();
        free_cbs.pop_back();
        vkResetCommandBuffer(cb, 0);
        return cb;
    }
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &ai, &cb);
    return cb;
}

// False covers a wait error as well as a timeout. A successful wait does not advance completed, so
// retire still has to run before anything the submission held is recycled.
bool DeviceObj::wait_for(SubmissionIndex index, uint64_t timeout_ns) {
    if (index <= completed) return true;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &index;
    return vkWaitSemaphores(device, &wi, timeout_ns) == VK_SUCCESS;
}

// Sorts what finished submissions held into the free lists and garbage. It runs with the queue
// locked, so references and callbacks are only queued here; run_callbacks lets go of them and
// calls them without the lock.
void DeviceObj::retire() {
    uint64_t v = completed;
    if (timeline && vkGetSemaphoreCounterValue(device, timeline, &v) == VK_SUCCESS) completed = std::max(completed, v);
    // Submissions are appended with rising indices, so the first unfinished one ends the search.
    while (!in_flight.empty() && in_flight.front().index <= completed) {
        InFlight& f = in_flight.front();
        for (VkCommandBuffer cb : f.cbs) free_cbs.push_back(cb);
        for (auto& c : f.staging) {
            c.used = 0;
            staging_free.push_back(c);
        }
        // The finished submission waited on these acquire semaphores, which left them unsignalled
        // and fit for another acquire.
        for (VkSemaphore s : f.semaphores) free_semaphores.push_back(s);
        for (auto& r : f.refs) garbage.push_back(std::move(r));
        for (const GeometryCheck& c : f.geometry_checks) {
            // An empty string means nothing to report. Work queued under index 0 is due at the
            // next run_callbacks, since 0 is never above completed.
            std::string why = check_triangles(c);
            // Reported from the callbacks, which run with the queue unlocked.
            if (!why.empty()) work_done.emplace_back(0, [this, why] { report(ErrorType::Validation, why); });
            garbage.push_back(c.copy);
        }
        in_flight.pop_front();
    }
    for (size_t i = 0; i < pending_maps.size();) {
        BufferObj& b = *pending_maps[i];
        if (b.last_use > completed) {
            ++i;
            continue;
        }
        // The state changes before the callback is queued, so the callback finds the buffer
        // mapped. Moving the callback out makes it run once.
        b.map_state = MapState::Mapped;
        auto cb = std::move(b.map_callback);
        b.map_callback = nullptr;
        if (cb) work_done.emplace_back(0, [cb] { cb(MapAsyncStatus::Success, {}); });
        pending_maps.erase(pending_maps.begin() + ptrdiff_t(i));
    }
}

// Takes queue_mu itself, so the caller must not hold it. Dropped references and callbacks are
// handled after the lock ends, so destructors and user code may lock the queue again. Work that a
// callback queues waits for the next call.
void DeviceObj::run_callbacks() {
    std::vector<std::function<void()>> ready;
    std::vector<std::shared_ptr<void>> drop;
    {
        std::lock_guard<std::mutex> lock(queue_mu);
        for (size_t i = 0; i < work_done.size();) {
            if (work_done[i].first <= completed) {
                ready.push_back(std::move(work_done[i].second));
                work_done.erase(work_done.begin() + ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        drop.swap(garbage);
    }
    drop.clear();
    for (auto& f : ready) f();
}

// Records staged writes, then the lists, then the optional present transition into one command
// buffer under the next timeline value. The lists are used up: their refs are moved out. A failed
// submit is reported and returns the last index that succeeded.
SubmissionIndex DeviceObj::submit_lists(std::vector<CommandList*>& lists, std::vector<std::shared_ptr<void>>&& keep,
                                        TextureObj* present, VkSemaphore present_signal) {
    if (recording) {
        // Nothing runs: the submission completes at once and what it kept alive is let go.
        for (auto& r : pending.refs) garbage.push_back(std::move(r));
        pending = CommandList{};
        for (auto& k : keep) garbage.push_back(std::move(k));
        for (CommandList* l : lists)
            for (auto& r : l->refs) garbage.push_back(std::move(r));
        completed = submitted = submitted + 1;
        return submitted;
    }
    VkCommandBuffer cb = get_cb();
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    InFlight f;
    // A swapchain image used anywhere in the submission (a staged write or a bind group included)
    // makes all of it wait for the image's acquire.
    std::vector<VkSemaphoreSubmitInfo> waits;
    // A binary semaphore can be waited on once per signal, so the handle is cleared on first use
    // and an image met several times adds one wait. f.semaphores lets retire recycle it.
    auto wait_acquire = [&](TextureObj* t) {
        if (!t->acquire_wait) return;
        VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        w.semaphore = t->acquire_wait;
        w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        waits.push_back(w);
        f.semaphores.push_back(t->acquire_wait);
        t->acquire_wait = VK_NULL_HANDLE;
    };
    // Staged writes first.
    CommandList writes = std::move(pending);
    pending = CommandList{};
    translate(*this, cb, writes);
    for (TextureObj* t : writes.swapchain_textures) wait_acquire(t);
    for (CommandList* l : lists) {
        translate(*this, cb, *l);
        for (TextureObj* t : l->swapchain_textures) wait_acquire(t);
        for (BindGroupObj* g : l->groups)
            for (const BoundView& v : g->views)
                if (v.view->tex->swapchain) wait_acquire(v.view->tex.get());
    }
    if (present) {
        translate_present(*this, cb, present);
        // Adds a wait only if no earlier submission used the image, as when a frame is presented
        // without drawing.
        wait_acquire(present);
    }
    // Make every write visible to mapped reads on the host.
    memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                   VK_ACCESS_2_HOST_READ_BIT);
    vkEndCommandBuffer(cb);

    // submitted moves on only after the queue accepts the work, so a failed submit leaves no gap
    // in the timeline.
    SubmissionIndex index = submitted + 1;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = cb;
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sig.semaphore = timeline;
    sig.value = index;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // The second entry counts only when present_signal is set. That semaphore is binary, so its
    // value is ignored.
    VkSemaphoreSubmitInfo sigs[2] = {sig, sig};
    sigs[1].semaphore = present_signal;
    sigs[1].value = 0;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = uint32_t(waits.size());
    si.pWaitSemaphoreInfos = waits.data();
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = present_signal ? 2 : 1;
    si.pSignalSemaphoreInfos = sigs;
    VkResult r = vkQueueSubmit2(queue, 1, &si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        free_cbs.push_back(cb);
        for (VkSemaphore s : f.semaphores) free_semaphores.push_back(s);
        report(r == VK_ERROR_DEVICE_LOST ? ErrorType::DeviceLost : ErrorType::OutOfMemory,
               "queue submit failed (VkResult " + std::to_string(int(r)) + ")");
        return submitted;
    }
    submitted = index;
    f.index = index;
    f.cbs.push_back(cb);
    f.refs = std::move(writes.refs);
    for (auto& k : keep) f.refs.push_back(std::move(k));
    for (CommandList* l : lists) {
        for (auto& ref : l->refs) f.refs.push_back(std::move(ref));
        for (auto& c : l->geometry_checks) f.geometry_checks.push_back(std::move(c));
    }
    // Chunks stay with this submission until retire, so the next stage call cannot overwrite bytes
    // the GPU is still reading.
    f.staging = std::move(staging_pending);
    staging_pending.clear();
    in_flight.push_back(std::move(f));
    return index;
}

}  // namespace detail

}  // namespace gpu
