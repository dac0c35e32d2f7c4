// GPU receiver marking on the software driver: the marking pass agrees with the CPU demand, a
// wrong oracle switches the path off with its log line, the dispatch gates, and page selection
// moving from CPU validation to adopted GPU results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/shadows/cascades.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"
#include "engine/renderer/shadows/vsm_gpu_receiver.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using VsmGpuReceiverTest = shader_test::ShaderGpuTest;

std::array<Mat4, 3> clip_levels() {
    const std::array<ClipmapLevel, 3> c =
        directional_clipmap_levels({0.3f, -0.8f, 0.2f}, {1.5f, 2.0f, -3.0f}, {8.0f, 25.0f, 80.0f}, std::nullopt);
    return {c[0].view_proj, c[1].view_proj, c[2].view_proj};
}

// n boxes of 0.2 to 1.8 units spread over +-60 units around the camera, plus a few odd ones: one
// with min.x > max.x (counts nothing) and one far past every level (clamped or culled).
std::vector<WorldBox> boxes(size_t n, uint32_t seed) {
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24);
    };
    std::vector<WorldBox> out;
    for (size_t i = 0; i < n; ++i) {
        const float x = -60.0f + 120.0f * next(), y = -2.0f + 6.0f * next(), z = -60.0f + 120.0f * next();
        const float s = 0.2f + 1.6f * next();
        out.push_back({{x, y, z}, {x + s, y + s * 0.5f, z + s}});
    }
    out[3] = {{5, 0, 5}, {4, 1, 6}};
    out[7] = {{-500, 0, -500}, {500, 1, 500}};
    return out;
}

struct Rig {
    const gpu::Device& device;
    gpu::Queue queue = shader_test::gpu_context().queue;
    VsmGpuReceiver rx;

    explicit Rig(const gpu::Device& d) : device(d), rx(vsm_gpu_receiver_new(d.limits(), "1")) {}
    bool dispatch(const std::array<Mat4, 3>& levels, const std::vector<WorldBox>& b, uint64_t key,
                  std::optional<std::vector<VirtualShadowPageKey>> oracle) {
        gpu::CommandEncoder enc = device.create_command_encoder();
        const bool ok = vsm_gpu_receiver_dispatch(rx, device, queue, enc, levels, b, key, std::move(oracle));
        queue.submit(enc.finish());
        vsm_gpu_receiver_request_readback(rx);
        return ok;
    }
    // Polls until a slot was consumed (the device is waited on between polls).
    std::optional<VsmGpuReceiverPolled> settle() {
        for (int i = 0; i < 50; ++i) {
            const uint32_t before = rx.readbacks, failures = rx.failures;
            std::optional<VsmGpuReceiverPolled> r = vsm_gpu_receiver_poll(rx, device);
            if (r || rx.readbacks != before || rx.failures != failures) return r;
            device.poll(gpu::PollType::Wait);
        }
        return std::nullopt;
    }
};

TEST_F(VsmGpuReceiverTest, MarkingMatchesTheCpuDemandAndValidates) {
    Rig rig(device());
    ASSERT_TRUE(rig.rx.enabled);
    const std::array<Mat4, 3> levels = clip_levels();
    const std::vector<WorldBox> b = boxes(1024, 7);
    const std::vector<VirtualShadowPageKey> cpu = vsm_receiver_demand_cpu(levels, b);
    ASSERT_GT(cpu.size(), 150u);
    ASSERT_TRUE(rig.dispatch(levels, b, 11, cpu));
    // Before validation the request carrying the oracle is the only one in flight.
    EXPECT_FALSE(rig.dispatch(levels, boxes(1024, 8), 12, std::nullopt));
    const std::optional<VsmGpuReceiverPolled> r = rig.settle();
    ASSERT_TRUE(r);
    EXPECT_TRUE(rig.rx.validated);
    EXPECT_TRUE(rig.rx.enabled);
    EXPECT_EQ(rig.rx.failures, 0u);
    EXPECT_EQ(rig.rx.readbacks, 1u);
    EXPECT_EQ(r->keys, cpu);
    EXPECT_EQ(r->request_key, 11u);
    EXPECT_EQ(r->sequence, 1u);

    // Validated: the same request is not sent twice while it is in flight; another one is, and
    // 4,096 boxes grow the bounds buffer.
    const std::vector<WorldBox> big = boxes(4096, 9);
    ASSERT_TRUE(rig.dispatch(levels, big, 13, std::nullopt));
    EXPECT_FALSE(rig.dispatch(levels, big, 13, std::nullopt));
    EXPECT_EQ(rig.rx.bounds_capacity, 4096u);
    const std::optional<VsmGpuReceiverPolled> r2 = rig.settle();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->keys, vsm_receiver_demand_cpu(levels, big));
    EXPECT_EQ(r2->sequence, 2u);
    EXPECT_EQ(rig.rx.dispatches, 2u);
}

TEST_F(VsmGpuReceiverTest, DispatchGates) {
    Rig rig(device());
    const std::array<Mat4, 3> levels = clip_levels();
    // Receiver counts outside 1,024..4,096.
    EXPECT_FALSE(rig.dispatch(levels, boxes(1023, 1), 1, std::nullopt));
    EXPECT_FALSE(rig.dispatch(levels, boxes(4097, 1), 1, std::nullopt));
    EXPECT_FALSE(rig.rx.resources);
    // A dispatch whose mapping has not been asked for blocks the next one.
    gpu::CommandEncoder enc = device().create_command_encoder();
    rig.rx.sequence_counter = UINT64_MAX;
    ASSERT_TRUE(vsm_gpu_receiver_dispatch(rig.rx, device(), rig.queue, enc, levels, boxes(1024, 1), 1, std::nullopt));
    EXPECT_FALSE(vsm_gpu_receiver_dispatch(rig.rx, device(), rig.queue, enc, levels, boxes(1024, 2), 2, std::nullopt));
    rig.queue.submit(enc.finish());
    vsm_gpu_receiver_request_readback(rig.rx);
    EXPECT_EQ(rig.rx.resources->slots[0].sequence, UINT64_MAX);
    EXPECT_EQ(rig.rx.sequence_counter, 1u);  // never 0
    // The next request takes the other slot.
    ASSERT_TRUE(rig.dispatch(levels, boxes(1024, 3), 3, std::nullopt));
    EXPECT_TRUE(rig.rx.resources->slots[1].pending);
    // A request for the readback with none outstanding maps nothing.
    vsm_gpu_receiver_request_readback(rig.rx);
    device().poll(gpu::PollType::Wait);
    // Switch off: nothing is dispatched.
    VsmGpuReceiver off = vsm_gpu_receiver_new(device().limits(), "yes");
    gpu::CommandEncoder enc2 = device().create_command_encoder();
    EXPECT_FALSE(vsm_gpu_receiver_dispatch(off, device(), rig.queue, enc2, levels, boxes(1024, 1), 1, std::nullopt));
    EXPECT_FALSE(vsm_gpu_receiver_poll(off, device()));
}

TEST_F(VsmGpuReceiverTest, AReorderedOracleSwitchesThePathOffWithItsLine) {
    std::vector<std::string> lines;
    vsm_gpu_receiver_set_log_sink([&](int level, std::string_view target, std::string_view text) {
        lines.push_back(std::to_string(level) + " " + std::string(target) + " " + std::string(text));
    });
    Rig rig(device());
    const std::array<Mat4, 3> levels = clip_levels();
    const std::vector<WorldBox> b = boxes(1024, 5);
    std::vector<VirtualShadowPageKey> oracle = vsm_receiver_demand_cpu(levels, b);
    ASSERT_GT(oracle.size(), 2u);
    std::swap(oracle[0], oracle[1]);
    ASSERT_TRUE(rig.dispatch(levels, b, 21, oracle));
    EXPECT_FALSE(rig.settle());
    vsm_gpu_receiver_set_log_sink(nullptr);
    EXPECT_FALSE(rig.rx.enabled);
    EXPECT_FALSE(rig.rx.validated);
    EXPECT_EQ(rig.rx.failures, 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              std::to_string(k_vsm_log_error) +
                  " alder_shared::virtual_shadows::gpu_receiver alder: VSM GPU receiver marking failed validation; "
                  "using fixed CPU oracle");
    // Off for good.
    EXPECT_FALSE(rig.dispatch(levels, b, 22, std::nullopt));
}

TEST_F(VsmGpuReceiverTest, AFailedMappingSwitchesThePathOff) {
    Rig rig(device());
    const std::array<Mat4, 3> levels = clip_levels();
    ASSERT_TRUE(rig.dispatch(levels, boxes(1024, 4), 31, std::nullopt));
    device().poll(gpu::PollType::Wait);
    *rig.rx.resources->slots[0].map_state = 2;
    EXPECT_FALSE(vsm_gpu_receiver_poll(rig.rx, device()));
    EXPECT_FALSE(rig.rx.enabled);
    EXPECT_EQ(rig.rx.failures, 1u);
    EXPECT_EQ(rig.rx.readbacks, 0u);
    EXPECT_FALSE(rig.rx.resources->slots[0].pending);
    EXPECT_FALSE(rig.dispatch(levels, boxes(1024, 5), 32, std::nullopt));
}

// Page selection with the GPU side behind its link: CPU validation first, then the GPU list.
TEST_F(VsmGpuReceiverTest, SelectionAdoptsGpuResultsOnceValidated) {
    Rig rig(device());
    VirtualShadowState s = virtual_shadow_state_new(true, 64, 8);
    s.gpu_resources = true;
    std::vector<WorldBox> b = boxes(1024, 3);
    const std::array<Mat4, 3> levels = clip_levels();
    auto frame = [&] {
        VsmSelectInputs in;
        in.level_matrices = levels;
        in.stamps = {1, 2, 3};
        in.receivers = std::span<const WorldBox>(b);
        vsm_gpu_receiver_before_select(rig.rx, s.receiver, device());
        vsm_select_pages(s, rig.queue, in);
        gpu::CommandEncoder enc = device().create_command_encoder();
        vsm_gpu_receiver_after_select(rig.rx, s.receiver, device(), rig.queue, enc);
        rig.queue.submit(enc.finish());
        vsm_gpu_receiver_request_readback(rig.rx);
        device().poll(gpu::PollType::Wait);
        return s.mode;
    };
    EXPECT_EQ(frame(), "fixed-cpu-validation");
    EXPECT_EQ(rig.rx.dispatches, 1u);
    // The oracle comes back equal: trusted from now on; the result is adopted and then cached.
    EXPECT_EQ(frame(), "gpu-async");
    EXPECT_TRUE(rig.rx.validated);
    EXPECT_EQ(frame(), "gpu-validated-cache");
    EXPECT_EQ(rig.rx.dispatches, 1u);
    // New receivers: the old list stays until the GPU list for them arrives.
    b[0].max[0] += 3.0f;
    b[1] = {{-1, 0, -1}, {1, 1, 1}};
    EXPECT_EQ(frame(), "gpu-async-pending");
    EXPECT_EQ(frame(), "gpu-async");
    EXPECT_EQ(s.demand, vsm_receiver_demand_cpu(levels, b));
    EXPECT_EQ(frame(), "gpu-validated-cache");
    EXPECT_EQ(rig.rx.failures, 0u);
}

}  // namespace
}  // namespace alder
