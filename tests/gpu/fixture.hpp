// Shared device and helpers for the GPU tests (software driver, validation layer on).
#pragma once

#include "platform/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct GpuContext {
    gpu::Instance instance;
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
};

// Passes a vec3f position (location 0) through and colours with a vec4f (location 1):
// vertex entry "vs", fragment entry "fs".
extern const char* const kColorShader;

// One device for the whole run, with every feature the adapter has.
GpuContext& gpu_context();

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const gpu::Device& device() { return gpu_context().device; }
    const gpu::Queue& queue() { return gpu_context().queue; }

    // Runs `fn` inside a validation scope and returns the caught message ("" when none).
    template <typename F>
    std::string validation_error(F&& fn) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        fn();
        auto e = device().pop_error_scope();
        return e ? e->message : std::string();
    }

    gpu::Buffer make_buffer(uint64_t size, gpu::BufferUsage usage, const std::string& label = "test buffer");
    gpu::Buffer upload(const void* data, uint64_t size, gpu::BufferUsage usage);
    // Copies the whole buffer out through a map-read buffer.
    std::vector<uint8_t> read_buffer(const gpu::Buffer& b);
    // Reads mip 0, layer 0 of an rgba8 (4 bytes per texel) texture, tightly packed.
    std::vector<uint8_t> read_texture(const gpu::Texture& t, uint32_t bytes_per_texel = 4);
    gpu::ShaderModule wgsl(const std::string& code, const std::string& label = "test shader");
    gpu::Texture target(uint32_t w, uint32_t h, gpu::TextureFormat f = gpu::TextureFormat::Rgba8Unorm);

    uint64_t messages_before_ = 0;
};
