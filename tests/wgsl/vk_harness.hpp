// A minimal Vulkan compute runner for execution tests on the software driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wgsl_test {

struct BufferSpec {
    std::vector<uint8_t> data;  // initial contents; read back into the same vector
    bool uniform = false;       // uniform buffer instead of storage buffer
};

class Compute {
public:
    // Nullptr when no Vulkan device is available (tests then skip).
    static Compute* get();
    // Runs `spirv` with buffers bound at group 0, bindings 0..n-1; returns "" or an error.
    // With `triangles` (x, y, z of three vertices each), an acceleration structure of them, one
    // opaque instance with custom index 7, is bound at binding n.
    std::string run(const std::vector<uint32_t>& spirv, std::vector<BufferSpec>& buffers, uint32_t groups_x = 1,
                    const std::vector<float>* triangles = nullptr);
    std::string device_name;
    bool ray_queries = false;  // the device has ray queries and acceleration structures

    struct Impl;
    std::unique_ptr<Impl> impl;
    Compute();
    ~Compute();
};

}  // namespace wgsl_test
