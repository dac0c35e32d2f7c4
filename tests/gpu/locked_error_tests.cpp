// Errors raised while the queue's lock is held (staging exhausted during a write or a submit):
// scopes and handlers get them, and a handler may call back into the device.
#include "fixture.hpp"
#include "platform/gpu/internal.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

using namespace gpu;

namespace {

// Runs `fn` on its own thread and aborts the run with a message when it never returns, so that
// a deadlock fails at once instead of blocking the test run.
void run_with_watchdog(const char* what, const std::function<void()>& fn) {
    std::promise<void> finished;
    std::future<void> f = finished.get_future();
    std::thread t([&] {
        fn();
        finished.set_value();
    });
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: no return after 60 s, the device is deadlocked\n", what);
        std::fflush(stderr);
        std::abort();
    }
    t.join();
}

class LockedErrorTest : public GpuTest {
protected:
    void TearDown() override {
        device().impl_->staging_cap = ~uint64_t(0);
        device().set_uncaptured_error_handler(nullptr);
        GpuTest::TearDown();
    }
    // Staged writes and clears larger than `bytes` run out of staging memory.
    void cap_staging(uint64_t bytes) { device().impl_->staging_cap = bytes; }

    struct Case {
        const char* name;
        std::function<void()> fail;  // raises an out-of-memory error under the queue's lock
        const char* message;
    };
    std::vector<Case> cases() {
        auto big = std::make_shared<Buffer>(make_buffer(4096, BufferUsage::CopyDst, "big"));
        auto tex = std::make_shared<Texture>(device().create_texture({.label = "written",
                                                                      .size = {32, 32, 1},
                                                                      .format = TextureFormat::Rgba8Unorm,
                                                                      .usage = TextureUsage::CopyDst}));
        auto data = std::make_shared<std::vector<uint8_t>>(4096, 0x5a);
        std::vector<Case> out{
            {"write_buffer", [=, this] { queue().write_buffer(*big, 0, data->data(), data->size()); },
             "Queue write_buffer: out of staging memory"},
            {"write_texture",
             [=, this] {
                 queue().write_texture({.texture = *tex}, data->data(), data->size(), {.bytes_per_row = 128},
                                       {32, 32, 1});
             },
             "Queue write_texture: out of staging memory"},
        };
        if (device().features().contains(Feature::TextureCompressionBc)) {
            // Reading a never-written compressed texture clears it at submit through staging.
            auto bc = std::make_shared<Texture>(device().create_texture({.label = "bc1",
                                                                         .size = {64, 64, 1},
                                                                         .format = TextureFormat::Bc1RgbaUnorm,
                                                                         .usage = TextureUsage::CopySrc}));
            auto rb = std::make_shared<Buffer>(make_buffer(256 * 16, BufferUsage::CopyDst, "bc1 readback"));
            out.push_back({"submit clearing a compressed texture",
                           [=, this] {
                               auto enc = device().create_command_encoder({.label = "bc1 read"});
                               enc.copy_texture_to_buffer(
                                   {.texture = *bc},
                                   {.buffer = *rb, .layout = {.bytes_per_row = 256, .rows_per_image = 16}},
                                   {64, 64, 1});
                               queue().submit(enc.finish());
                           },
                           "Queue submit: out of staging memory to clear a compressed texture"});
        }
        return out;
    }
};

}  // namespace

TEST_F(LockedErrorTest, AHandlerMayCallBackIntoTheDevice) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Buffer small = make_buffer(4, BufferUsage::CopyDst | BufferUsage::CopySrc, "written by the handler");
        std::vector<Error> seen;
        bool made = false, scope_empty = false;
        cap_staging(64);
        run_with_watchdog(c.name, [&] {
            device().set_uncaptured_error_handler([&](const Error& e) {
                seen.push_back(e);
                if (seen.size() > 1) return;
                // An error scope, a creation, a queue write and a submit, all from the handler.
                device().push_error_scope(ErrorFilter::Validation);
                made = make_buffer(4, BufferUsage::CopyDst, "made by the handler").is_valid();
                uint32_t v = 42;
                queue().write_buffer(small, 0, &v, 4);
                queue().submit(std::span<const CommandBuffer>());
                scope_empty = !device().pop_error_scope().has_value();
            });
            c.fail();
        });
        device().set_uncaptured_error_handler(nullptr);
        cap_staging(~uint64_t(0));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, ErrorType::OutOfMemory);
        EXPECT_EQ(seen[0].message, c.message);
        EXPECT_TRUE(made);
        EXPECT_TRUE(scope_empty);
        auto got = read_buffer(small);
        uint32_t v = 0;
        std::memcpy(&v, got.data(), 4);
        EXPECT_EQ(v, 42u);
    }
}

TEST_F(LockedErrorTest, ScopesStillTakeTheErrorsInOrder) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        int uncaptured = 0;
        device().set_uncaptured_error_handler([&](const Error&) { ++uncaptured; });
        cap_staging(64);
        // The out-of-memory scope takes the locked error; the validation scope around it takes the
        // validation error that follows, and the first error of a scope is the one kept.
        device().push_error_scope(ErrorFilter::Validation);
        device().push_error_scope(ErrorFilter::OutOfMemory);
        c.fail();
        c.fail();
        queue().write_buffer(Buffer(), 0, nullptr, 0);
        auto oom = device().pop_error_scope();
        auto val = device().pop_error_scope();
        cap_staging(~uint64_t(0));
        device().set_uncaptured_error_handler(nullptr);
        ASSERT_TRUE(oom.has_value());
        EXPECT_EQ(oom->type, ErrorType::OutOfMemory);
        EXPECT_EQ(oom->message, c.message);
        ASSERT_TRUE(val.has_value());
        EXPECT_EQ(val->type, ErrorType::Validation);
        EXPECT_NE(val->message.find("Queue write_buffer"), std::string::npos) << val->message;
        EXPECT_EQ(uncaptured, 0);
    }
}
