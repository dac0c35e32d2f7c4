// Shared helpers of the translator tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/wgsl/wgsl.hpp"

namespace wgsl_test {

std::string read_file(const std::string& path);

// Bytes read back from the GPU as values of T.
template <typename T>
std::vector<T> as(const std::vector<uint8_t>& b) {
    std::vector<T> v(b.size() / sizeof(T));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}
std::vector<std::string> fixture_files();  // *.wgsl under the fixtures folder, sorted

// Empty when the SPIR-V passes the validator (Vulkan 1.3 rules), else its message.
std::string validate_spirv(const std::vector<uint32_t>& words);

// Translates, compiles and validates one entry point; returns "" or the failure text.
std::string build(const std::string& source, const std::string& entry, std::vector<uint32_t>* spirv = nullptr,
                  wgsl::Translation* out = nullptr, const wgsl::Options& opts = {});

}  // namespace wgsl_test
