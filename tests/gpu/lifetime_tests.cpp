// A device whose last Device and Queue handles are dropped is destroyed, even with work staged
// for a submit that never came.
#include "fixture.hpp"
#include "platform/gpu/internal.hpp"

#include <cstring>
#include <functional>
#include <memory>

using namespace gpu;

namespace {

// Each test watches a device through a weak pointer to its implementation object and expects that
// pointer to expire once the handles are gone. The first test leaves creations, a write or a
// filled mapping behind without a submit, so a staged item that owned its device would show as a
// pointer that never expires. The second drops the Device handle but keeps the Queue, then follows
// four words from a staged write through a copy into a mapped buffer.
class DeviceLifetime : public GpuTest {
protected:
    // Runs `fn` on a fresh device, drops every handle and tells whether the device is gone.
    bool destroyed_after(const std::function<void(const Device&, const Queue&)>& fn) {
        // Declared outside the block so that it outlives the handles; being weak, it does not keep
        // the device alive itself.
        std::weak_ptr<detail::DeviceObj> weak;
        {
            auto r = gpu_context().adapter.request_device({.label = "short-lived"}).get();
            EXPECT_TRUE(r.device);
            // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a bool
            // is returned.
            if (!r.device) return false;
            weak = r.device.impl_;
            fn(r.device, r.queue);
        }
        return weak.expired();
    }
};

TEST_F(DeviceLifetime, StagedWorkDoesNotKeepADroppedDeviceAlive) {
    struct Case {
        const char* name;
        std::function<void(const Device&, const Queue&)> fn;
    };
    const Case cases[] = {
        {"nothing", [](const Device&, const Queue&) {}},
        {"query set",
         [](const Device& d, const Queue&) {
             // The returned handle is dropped at once, so only what the creation left in the
             // device could still refer to it.
             d.create_query_set({.label = "q", .type = QueryType::Occlusion, .count = 4});
         }},
        {"storage buffer",
         [](const Device& d, const Queue&) {
             d.create_buffer({.label = "b", .size = 256, .usage = BufferUsage::Storage});
         }},
        {"written buffer",
         [](const Device& d, const Queue& q) {
             Buffer b =
                 d.create_buffer({.label = "b", .size = 16, .usage = BufferUsage::CopyDst | BufferUsage::Storage});
             const uint32_t data[4] = {1, 2, 3, 4};
             q.write_buffer(b, 0, data, sizeof data);
         }},
        {"mapped at creation",
         [](const Device& d, const Queue&) {
             Buffer b =
                 d.create_buffer({.label = "m", .size = 64, .usage = BufferUsage::CopySrc, .mapped_at_creation = true});
             std::memset(b.get_mapped_range(), 7, 64);
             b.unmap();
         }},
    };
    for (const Case& c : cases) EXPECT_TRUE(destroyed_after(c.fn)) << c.name;
}

// While a Queue handle is left, staged work stays and reaches the next submit.
TEST_F(DeviceLifetime, AQueueHandleKeepsStagedWork) {
    std::weak_ptr<detail::DeviceObj> weak;
    Queue q;
    Buffer src, dst;
    CommandBuffer cb;
    {
        auto r = gpu_context().adapter.request_device({.label = "queue only"}).get();
        ASSERT_TRUE(r.device);
        weak = r.device.impl_;
        q = r.queue;
        src =
            r.device.create_buffer({.label = "src", .size = 16, .usage = BufferUsage::CopyDst | BufferUsage::CopySrc});
        dst =
            r.device.create_buffer({.label = "dst", .size = 16, .usage = BufferUsage::CopyDst | BufferUsage::MapRead});
        CommandEncoder e = r.device.create_command_encoder();
        e.copy_buffer_to_buffer(src, 0, dst, 0, 16);
        // The copy is recorded before `src` has its data. The write below is staged before the
        // submit and so takes effect ahead of this command buffer, which then copies 5, 6, 7, 8.
        cb = e.finish();
    }
    const uint32_t data[4] = {5, 6, 7, 8};
    q.write_buffer(src, 0, data, sizeof data);
    q.submit(cb);
    bool mapped = false;
    dst.map_async(MapMode::Read, 0, 16,
                  [&](MapAsyncStatus s, std::string_view) { mapped = s == MapAsyncStatus::Success; });
    // No Device handle is left, so a temporary one is made to poll with. It dies with the
    // statement and adds no lasting owner.
    Device(weak.lock()).poll(PollType::Wait);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(std::memcmp(dst.get_const_mapped_range(0, 16), data, sizeof data), 0);
    dst.unmap();
    q = Queue();
    src = dst = Buffer();
    cb = CommandBuffer();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
