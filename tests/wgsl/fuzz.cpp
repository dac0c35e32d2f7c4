// libFuzzer target over the translator front end. Any input must give GLSL or a positioned error;
// GLSL for an accepted shader must also compile.
//   cmake --preset fuzz && cmake --build build-fuzz --target wgsl_fuzz
//   build-fuzz/wgsl_fuzz <corpus dir> tests/fixtures/wgsl_fuzz native/shared/src/renderer/draw2d -max_len=4096
// (the engine's shader folders seed it with real shaders; the fixture folder holds the rest)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gpu/wgsl/wgsl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::string_view src(reinterpret_cast<const char*>(data), size);
    auto mod = wgsl::check(src, "fuzz");
    if (!mod) {
        if (mod.error.message.empty()) std::abort();
        return 0;
    }
    for (const auto& ep : mod->entry_points) {
        auto t = wgsl::translate(src, "fuzz", ep.name);
        if (!t) {
            // A module that checks must translate, unless an override lacks a value.
            if (t.error.message.find("override") == std::string::npos) {
                std::fprintf(stderr, "translate failed after check: %s\n", t.error.text().c_str());
                std::abort();
            }
            continue;
        }
        auto spv = wgsl::compile_to_spirv(t->glsl, t->info.stage, ep.name);
        if (!spv) {
            std::fprintf(stderr, "%s\n%s\n", spv.error.text().c_str(), t->glsl.c_str());
            std::abort();
        }
    }
    return 0;
}
