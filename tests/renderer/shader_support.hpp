// Shared pieces of the scene-shader tests: a device, read-backs, environment guards, small
// matrix helpers and the translate-compile-validate chain.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace shader_test {

struct Gpu;
Gpu& gpu_context();

// Tests on the shared device: any validation message fails them. The scene local-light shadow
// switch is turned off for the process (its splice belongs to the shadow work).
class ShaderGpuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    const gpu::Device& device();

    // Runs fn in a validation scope; "" when nothing was caught.
    template <typename F>
    std::string validation_error(F&& fn) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        fn();
        auto e = device().pop_error_scope();
        return e ? e->message : std::string();
    }

    uint64_t messages_before_ = 0;
};

struct Gpu {
    gpu::Instance instance;
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
};
// One device for the process, with every feature and limit the adapter has; null without one.

std::vector<uint8_t> read_buffer(const gpu::Buffer& b);
// Runs `entry` of the compute shader `code` over (x, 1, 1) workgroups with group 0's bindings given
// in order (binding k = buffers[k]) on the process's device, and submits.
void run_compute(std::string_view code, std::string_view entry, const std::vector<gpu::Buffer>& buffers, uint32_t x);
// Mip 0, layer 0, rows tightly packed.
std::vector<uint8_t> read_texture(const gpu::Texture& t, uint32_t bytes_per_texel);
// The same through another device (a renderer's).
std::vector<uint8_t> read_buffer(const gpu::Device& device, const gpu::Queue& queue, const gpu::Buffer& b);
std::vector<uint8_t> read_texture(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& t,
                                  uint32_t bytes_per_texel);
float half_to_float(uint16_t h);
// Half-float texel bytes (as read back) as floats, one per channel.
std::vector<float> halves_to_floats(const std::vector<uint8_t>& raw);

// Sets (or with nullopt unsets) a variable for the guard's life.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Translates every entry point of `source`, compiles each to SPIR-V and validates it; "" when all
// pass, else the first failure.
std::string translate_all(const std::string& source, const std::string& label, size_t* entry_points = nullptr);

using Mat4 = std::array<float, 16>;  // column-major
Mat4 mat_identity();
Mat4 mat_mul(const Mat4& a, const Mat4& b);
Mat4 mat_perspective(float fovy, float aspect, float near, float far);  // depth 0..1, right-handed
Mat4 mat_look_at(std::array<float, 3> eye, std::array<float, 3> target, std::array<float, 3> up);
Mat4 mat_inverse(const Mat4& m);

}  // namespace shader_test
