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
    std::string run(const std::vector<uint32_t>& spirv, std::vector<BufferSpec>& buffers, uint32_t groups_x = 1);
    std::string device_name;

    struct Impl;
    std::unique_ptr<Impl> impl;
    Compute();
    ~Compute();
};

}  // namespace wgsl_test
