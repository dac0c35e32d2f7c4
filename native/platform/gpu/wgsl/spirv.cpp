// GLSL -> SPIR-V through the Khronos GLSL front end, and the per-device cache of the results.
#include <mutex>
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <unordered_map>

#include "platform/gpu/wgsl/wgsl.hpp"

namespace wgsl {

// Compiles GLSL text to SPIR-V words through glslang and memoises the successful results in a
// cache object. The free function creates a shader, then preprocesses, parses, links and
// generates; a failure up to the link step ends in the result's error along with glslang's log.
// SpirvCache::get builds a key from stage and source, looks it up under a mutex, compiles with the
// mutex released on a miss, then locks again to publish the words. Failures are not stored, so
// asking again for the same bad source compiles it again.
Result<std::vector<uint32_t>> compile_to_spirv(std::string_view glsl, Stage stage, std::string_view label) {
    static std::once_flag once;
    // glslang needs its process-wide setup before any other call. Threads that arrive during the
    // first call wait here until it has finished.
    std::call_once(once, [] { glslang_initialize_process(); });
    Result<std::vector<uint32_t>> out;
    std::string code(glsl);
    glslang_stage_t st = stage == Stage::Vertex     ? GLSLANG_STAGE_VERTEX
                         : stage == Stage::Fragment ? GLSLANG_STAGE_FRAGMENT
                                                    : GLSLANG_STAGE_COMPUTE;
    glslang_input_t in = {};
    in.language = GLSLANG_SOURCE_GLSL;
    in.stage = st;
    in.client = GLSLANG_CLIENT_VULKAN;
    in.client_version = GLSLANG_TARGET_VULKAN_1_3;
    in.target_language = GLSLANG_TARGET_SPV;
    in.target_language_version = GLSLANG_TARGET_SPV_1_6;
    // The input struct keeps a raw pointer to a null-terminated string, which a string_view does
    // not promise, hence the local copy that lives until the shader is deleted.
    in.code = code.c_str();
    in.default_version = 460;
    in.default_profile = GLSLANG_NO_PROFILE;
    in.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);
    // The compiler's default limits are a small device's (a workgroup depth of 64); the translator and
    // the device's limits are what bound a shader.
    static const glslang_resource_t resource = [] {
        glslang_resource_t r = *glslang_default_resource();
        r.max_compute_work_group_size_x = r.max_compute_work_group_size_y = r.max_compute_work_group_size_z = 1024;
        return r;
    }();
    in.resource = &resource;
    auto failed = [&](const char* log) {
        std::string msg = log ? log : "";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        for (char& c : msg)
            if (c == '\n') c = ' ';
        out.error = {std::string(label), 0, 0, "GLSL compilation failed: " + msg};
    };
    glslang_shader_t* sh = glslang_shader_create(&in);
    if (!sh) {
        failed("shader compiler unavailable");
        return out;
    }
    if (!glslang_shader_preprocess(sh, &in) || !glslang_shader_parse(sh, &in)) {
        // The log belongs to the shader object, so it is copied into the message before the
        // delete.
        failed(glslang_shader_get_info_log(sh));
        glslang_shader_delete(sh);
        return out;
    }
    glslang_program_t* prog = glslang_program_create();
    glslang_program_add_shader(prog, sh);
    if (!glslang_program_link(prog, in.messages)) {
        failed(glslang_program_get_info_log(prog));
    } else {
        glslang_spv_options_t so = {};
        so.validate = false;
        glslang_program_SPIRV_generate_with_options(prog, st, &so);
        // The size is counted in 32-bit words, not bytes, so it sizes the vector directly.
        size_t n = glslang_program_SPIRV_get_size(prog);
        std::vector<uint32_t> words(n);
        glslang_program_SPIRV_get(prog, words.data());
        out.value = std::move(words);
    }
    // The linked program still refers to the shader, so the program is deleted first.
    glslang_program_delete(prog);
    glslang_shader_delete(sh);
    return out;
}

struct SpirvCache::Impl {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<uint32_t>>> map;
};

SpirvCache::SpirvCache() : impl_(std::make_unique<Impl>()) {}
SpirvCache::~SpirvCache() = default;

Result<std::shared_ptr<const std::vector<uint32_t>>> SpirvCache::get(std::string_view glsl, Stage stage,
                                                                     std::string_view label) {
    std::string key;
    key.reserve(glsl.size() + 2);
    // The stage leads the key because identical text compiled for two stages gives different
    // SPIR-V. The label stays out of it, since it only affects error messages.
    key.push_back(static_cast<char>('0' + static_cast<int>(stage)));
    key.push_back('\n');
    key.append(glsl);
    Result<std::shared_ptr<const std::vector<uint32_t>>> out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        auto it = impl_->map.find(key);
        if (it != impl_->map.end()) {
            out.value = it->second;
            return out;
        }
    }
    // Compile outside the lock so pipelines on other threads are not serialised.
    auto res = compile_to_spirv(glsl, stage, label);
    if (!res) {
        out.error = res.error;
        return out;
    }
    auto words = std::make_shared<const std::vector<uint32_t>>(std::move(*res.value));
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Two threads can miss on the same key and both compile. emplace keeps the first entry, and
    // the later thread returns that one, so its own words are dropped and callers share a single
    // copy.
    auto [it, fresh] = impl_->map.emplace(std::move(key), words);
    out.value = it->second;
    return out;
}

size_t SpirvCache::size() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->map.size();
}

}  // namespace wgsl
