/*
 * Reads shader sources and takes one entry point from WGSL to checked SPIR-V for the tests.
 * `build` chains translation, compilation and validation, stops at the first failure and returns
 * its text; an empty string means success.
 */
#include "support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spirv-tools/libspirv.h>

namespace wgsl_test {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> fixture_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ALDER_WGSL_FIXTURES))
        if (e.path().extension() == ".wgsl") out.push_back(e.path().string());
    // Directory iteration has no fixed order, so sorting keeps the list the same between runs.
    std::sort(out.begin(), out.end());
    return out;
}

std::string validate_spirv(const std::vector<uint32_t>& words) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_3);
    spv_const_binary_t bin{words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    spv_result_t r = spvValidate(ctx, &bin, &diag);
    std::string msg;
    // The validator may fail without giving a diagnostic, so a fixed text keeps the result from
    // being empty, which would mean success.
    if (r != SPV_SUCCESS) msg = diag && diag->error ? diag->error : "invalid SPIR-V";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return msg;
}

std::string build(const std::string& source, const std::string& entry, std::vector<uint32_t>* spirv,
                  wgsl::Translation* out, const wgsl::Options& opts) {
    auto t = wgsl::translate(source, "test", entry, opts);
    if (!t) return "translate: " + t.error.text();
    auto s = wgsl::compile_to_spirv(t->glsl, t->info.stage, entry);
    if (!s) return "compile: " + s.error.text() + "\n" + t->glsl;
    std::string v = validate_spirv(*s);
    if (!v.empty()) return "validate: " + v + "\n" + t->glsl;
    // The outputs are written after all steps have passed, so a failure leaves them unchanged.
    if (spirv) *spirv = *s;
    if (out) *out = *t;
    return "";
}

}  // namespace wgsl_test
