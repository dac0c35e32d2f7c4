// A real window surface (needs an X display; skipped without one).
#include "fixture.hpp"
#include "platform/gpu/internal.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

using namespace gpu;

namespace {

class SurfaceTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("gpu test", 0, 0, 160, 120, SDL_WINDOW_VULKAN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        std::string err;
        surface_ = gpu_context().instance.create_surface(window_, &err);
        ASSERT_TRUE(surface_.is_valid()) << err;
        ASSERT_TRUE(gpu_context().adapter.is_surface_supported(surface_));
        caps_ = surface_.get_capabilities(gpu_context().adapter);
        ASSERT_FALSE(caps_.formats.empty());
    }
    void TearDown() override {
        surface_ = Surface();
        if (window_) SDL_DestroyWindow(window_);
        if (std::getenv("DISPLAY")) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GpuTest::TearDown();
    }
    SurfaceConfiguration config(uint32_t w, uint32_t h) {
        // A format without sRGB, when offered, so that the sRGB companion view is exercised.
        TextureFormat f = caps_.formats[0];
        for (TextureFormat x : caps_.formats)
            if (!format_is_srgb(x) && format_add_srgb(x) != x) f = x;
        SurfaceConfiguration c{.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc,
                               .format = f,
                               .width = w,
                               .height = h,
                               .present_mode = PresentMode::Fifo};
        if (!format_is_srgb(c.format)) c.view_formats.push_back(format_add_srgb(c.format));
        return c;
    }
    void clear_and_present(const Texture& t, TextureFormat view_format, double shade) {
        auto enc = device().create_command_encoder({.label = "frame"});
        auto pass = enc.begin_render_pass({.label = "frame pass",
                                           .color_attachments = {{.view = t.create_view({.format = view_format}),
                                                                  .clear_value = {shade, 0.2, 0.4, 1}}}});
        pass.end();
        queue().submit(enc.finish());
        surface_.present();
    }
    SDL_Window* window_ = nullptr;
    Surface surface_;
    SurfaceCapabilities caps_;
};

}  // namespace

TEST_F(SurfaceTest, HundredFramesPresented) {
    SurfaceConfiguration c = config(160, 120);
    surface_.configure(device(), c);
    TextureFormat render = c.view_formats.empty() ? c.format : c.view_formats[0];
    int presented = 0;
    for (int i = 0; i < 100; ++i) {
        SurfaceTexture st = surface_.get_current_texture();
        ASSERT_TRUE(st.status == SurfaceStatus::Success || st.status == SurfaceStatus::Suboptimal)
            << surface_status_name(st.status);
        EXPECT_EQ(st.texture.width(), 160u);
        clear_and_present(st.texture, render, i / 100.0);
        ++presented;
    }
    EXPECT_EQ(presented, 100);
}

// The software driver under X returns from a FIFO present at once; the surface then holds the
// presents to the display's refresh (60 Hz when the display does not report one). Only a lower
// bound is checked: a loaded machine can make the frames slower, never faster.
TEST_F(SurfaceTest, FifoPresentsArePacedToTheRefreshWhenTheDriverDoesNotWait) {
    SDL_DisplayMode mode{};
    int hz = 60;
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window_), &mode) == 0 && mode.refresh_rate > 0)
        hz = mode.refresh_rate;
    for (PresentMode pm : {PresentMode::Fifo, PresentMode::FifoRelaxed}) {
        if (std::find(caps_.present_modes.begin(), caps_.present_modes.end(), pm) == caps_.present_modes.end())
            continue;
        SCOPED_TRACE(int(pm));
        SurfaceConfiguration c = config(64, 64);
        c.present_mode = pm;
        surface_.configure(device(), c);
        const TextureFormat render = c.view_formats.empty() ? c.format : c.view_formats[0];
        auto frame = [&](int i) {
            SurfaceTexture st = surface_.get_current_texture();
            ASSERT_EQ(st.status, SurfaceStatus::Success) << surface_status_name(st.status);
            clear_and_present(st.texture, render, i / 40.0);
        };
        for (int i = 0; i < 10; ++i) frame(i);  // enough for the surface to see the driver does not wait
        const auto start = std::chrono::steady_clock::now();
        const int frames = 30;
        for (int i = 0; i < frames; ++i) frame(i);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A present that came late may be made up by as many as a queue of images (at most
        // three here), as with a driver whose FIFO queue does the waiting; the window can also
        // open up to one refresh after a release. One more refresh absorbs timer jitter: presents
        // that were not paced at all would take a few milliseconds.
        EXPECT_GE(seconds, (frames - 5.0) / hz) << frames << " presents at " << hz << " Hz";
    }
}

TEST_F(SurfaceTest, ResizeGoesThroughSuboptimalOrOutdated) {
    surface_.configure(device(), config(160, 120));
    SurfaceTexture st = surface_.get_current_texture();
    ASSERT_EQ(st.status, SurfaceStatus::Success);
    clear_and_present(st.texture, config(1, 1).view_formats.empty() ? caps_.formats[0] : config(1, 1).view_formats[0],
                      0.5);
    SDL_SetWindowSize(window_, 240, 200);
    SDL_PumpEvents();
    bool reconfigured = false;
    for (int i = 0; i < 200 && !reconfigured; ++i) {
        SDL_PumpEvents();
        st = surface_.get_current_texture();
        if (st.status == SurfaceStatus::Outdated || st.status == SurfaceStatus::Suboptimal) {
            if (st.status == SurfaceStatus::Suboptimal) surface_.present();  // give the acquired image back
            int w = 0, h = 0;
            SDL_Vulkan_GetDrawableSize(window_, &w, &h);
            surface_.configure(device(), config(uint32_t(w), uint32_t(h)));
            reconfigured = true;
            break;
        }
        ASSERT_EQ(st.status, SurfaceStatus::Success) << surface_status_name(st.status);
        surface_.present();
        SDL_Delay(5);
    }
    ASSERT_TRUE(reconfigured) << "the resize was never reported";
    st = surface_.get_current_texture();
    ASSERT_EQ(st.status, SurfaceStatus::Success) << surface_status_name(st.status);
    EXPECT_EQ(st.texture.width(), 240u);
    EXPECT_EQ(st.texture.height(), 200u);
    surface_.present();
}

TEST_F(SurfaceTest, MisuseIsAValidationError) {
    surface_.configure(device(), config(160, 120));
    std::string e = validation_error([&] { surface_.present(); });
    EXPECT_NE(e.find("no texture"), std::string::npos) << e;
    SurfaceConfiguration bad = config(160, 120);
    bad.format = TextureFormat::Rgba32Float;
    std::string e2 = validation_error([&] { surface_.configure(device(), bad); });
    EXPECT_NE(e2.find("rgba32float"), std::string::npos) << e2;
}

TEST_F(SurfaceTest, EveryUseOfTheSurfaceTextureWaitsForTheAcquire) {
    // Uses that name the texture neither as an attachment nor in an encoder copy; the submission
    // that carries each must still wait for the acquire (and so take its semaphore).
    struct Case {
        const char* name;
        TextureUsage usage;
        std::function<void(const Texture&)> use;
    };
    ShaderModule m = wgsl(R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1) fn main() { out[0] = textureLoad(t, vec2i(0), 0).x; }
)",
                          "surface reader");
    BindGroupLayout bgl = device().create_bind_group_layout(
        {.label = "surface reader",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Compute, .texture = {.sample_type = TextureSampleType::Float}},
             {.binding = 1, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Storage}}}});
    PipelineLayout pl = device().create_pipeline_layout({.label = "surface reader", .bind_group_layouts = {bgl}});
    ComputePipeline reader = device().create_compute_pipeline({.label = "surface reader", .layout = pl, .module = m});
    ASSERT_TRUE(reader.is_valid());
    Buffer out = make_buffer(16, BufferUsage::Storage, "surface reader out");
    const Case cases[] = {
        {"staged write_texture", TextureUsage::CopyDst,
         [&](const Texture& t) {
             std::vector<uint8_t> texels(16 * 16 * 4, 0x80);
             queue().write_texture({.texture = t}, texels.data(), texels.size(), {.bytes_per_row = 16 * 4},
                                   {16, 16, 1});
             queue().submit(std::span<const CommandBuffer>());
         }},
        {"bind group of a dispatch", TextureUsage::TextureBinding,
         [&](const Texture& t) {
             BindGroup g = device().create_bind_group(
                 {.label = "surface reader",
                  .layout = bgl,
                  .entries = {{.binding = 0, .texture_view = t.create_view({})}, {.binding = 1, .buffer = out}}});
             auto enc = device().create_command_encoder({.label = "surface reader"});
             auto pass = enc.begin_compute_pass({});
             pass.set_pipeline(reader);
             pass.set_bind_group(0, g);
             pass.dispatch_workgroups(1);
             pass.end();
             queue().submit(enc.finish());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!any(caps_.usages & c.usage)) continue;  // the surface does not offer it
        SurfaceConfiguration sc = config(160, 120);
        sc.usage |= c.usage;
        surface_.configure(device(), sc);
        SurfaceTexture st = surface_.get_current_texture();
        ASSERT_EQ(st.status, SurfaceStatus::Success) << surface_status_name(st.status);
        ASSERT_NE(st.texture.get()->acquire_wait, VK_NULL_HANDLE);
        c.use(st.texture);
        EXPECT_EQ(st.texture.get()->acquire_wait, VK_NULL_HANDLE) << "the submission did not wait for the acquire";
        surface_.present();
    }
}
