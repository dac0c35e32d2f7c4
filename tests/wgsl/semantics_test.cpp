// Reflection records and translation details that the GPU layer relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <thread>

#include "support.hpp"

namespace {

using namespace wgsl_test;

// Builds both entry points from one source. The vertex stage must report one uniform buffer and
// the fragment stage a texture and a sampler, which shows that the records are kept per entry
// point and not per module.
TEST(Reflection, Shader2dInterface) {
    std::string src = read_file(ALDER_SHADER_2D_WGSL);
    wgsl::Translation vs, fs;
    ASSERT_EQ(build(src, "vs_main", nullptr, &vs), "");
    ASSERT_EQ(build(src, "fs_main", nullptr, &fs), "");

    EXPECT_EQ(vs.info.stage, wgsl::Stage::Vertex);
    ASSERT_EQ(vs.info.bindings.size(), 1u);
    const wgsl::Binding& u = vs.info.bindings[0];
    EXPECT_EQ(u.group, 0u);
    EXPECT_EQ(u.binding, 0u);
    EXPECT_EQ(u.kind, wgsl::ResourceKind::UniformBuffer);
    EXPECT_EQ(u.min_binding_size, 80u);
    ASSERT_EQ(vs.info.vertex_inputs.size(), 3u);
    // Component counts in location order: two vec2 inputs, then a vec4. The loop also requires
    // entry k to have location k, so the list must come out sorted by location.
    uint32_t comps[] = {2, 2, 4};
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(vs.info.vertex_inputs[k].location, k);
        EXPECT_EQ(vs.info.vertex_inputs[k].components, comps[k]);
        EXPECT_EQ(vs.info.vertex_inputs[k].scalar, wgsl::ScalarKind::F32);
    }

    EXPECT_EQ(fs.info.stage, wgsl::Stage::Fragment);
    ASSERT_EQ(fs.info.bindings.size(), 2u);
    EXPECT_EQ(fs.info.bindings[0].kind, wgsl::ResourceKind::SampledTexture);
    EXPECT_EQ(fs.info.bindings[0].group, 1u);
    EXPECT_EQ(fs.info.bindings[0].sample_type, wgsl::SampleType::Float);
    EXPECT_EQ(fs.info.bindings[0].view_dimension, wgsl::ViewDimension::D2);
    EXPECT_FALSE(fs.info.bindings[0].multisampled);
    EXPECT_EQ(fs.info.bindings[1].kind, wgsl::ResourceKind::Sampler);
    EXPECT_EQ(fs.info.bindings[1].binding, 1u);
    ASSERT_EQ(fs.info.fragment_outputs.size(), 1u);
    EXPECT_EQ(fs.info.fragment_outputs[0].location, 0u);
    EXPECT_EQ(fs.info.fragment_outputs[0].components, 4u);
}

// `one` reaches `b` through `helper` only, so the walk has to follow calls. `c` is used by `two`
// alone and must be missing from the record and the GLSL of `one`.
TEST(Reflection, OnlyReachableResourcesAreListed) {
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> a: array<u32>;
@group(0) @binding(1) var<storage, read> b: array<u32>;
@group(0) @binding(2) var<uniform> c: vec4<f32>;
fn helper() -> u32 { return b[0]; }
@compute @workgroup_size(8, 4) fn one() { a[0] = helper(); }
@compute @workgroup_size(1) fn two() { a[1] = u32(c.x); }
)";
    wgsl::Translation one, two;
    ASSERT_EQ(build(src, "one", nullptr, &one), "");
    ASSERT_EQ(build(src, "two", nullptr, &two), "");
    ASSERT_EQ(one.info.bindings.size(), 2u);
    EXPECT_EQ(one.info.bindings[0].binding, 0u);
    EXPECT_EQ(one.info.bindings[0].kind, wgsl::ResourceKind::StorageBuffer);
    // A runtime-sized array needs room for at least one element, so array<u32> gives 4 bytes. The
    // uniform vec4 of `two` gives 16 in the same way.
    EXPECT_EQ(one.info.bindings[0].min_binding_size, 4u);
    EXPECT_EQ(one.info.bindings[1].kind, wgsl::ResourceKind::ReadOnlyStorageBuffer);
    EXPECT_EQ(one.info.workgroup_size[0], 8u);
    EXPECT_EQ(one.info.workgroup_size[1], 4u);
    // The attribute gives two sizes, 8 and 4; the omitted third one defaults to 1.
    EXPECT_EQ(one.info.workgroup_size[2], 1u);
    ASSERT_EQ(two.info.bindings.size(), 2u);
    EXPECT_EQ(two.info.bindings[1].kind, wgsl::ResourceKind::UniformBuffer);
    EXPECT_EQ(two.info.bindings[1].min_binding_size, 16u);
    // Looks at the generated text as well as the record, since a declaration left in the GLSL
    // would ask for a binding that the reflection does not mention.
    EXPECT_EQ(one.glsl.find("binding = 2"), std::string::npos);

    // Resources sharing a binding are fine while no entry point uses both.
    const char* shared = R"(
@group(0) @binding(0) var<storage, read_write> x: array<u32>;
@group(0) @binding(0) var<storage, read_write> y: array<f32>;
@compute @workgroup_size(1) fn ux() { x[0] = 1u; }
@compute @workgroup_size(1) fn uy() { y[0] = 1.0; }
)";
    EXPECT_EQ(build(shared, "ux"), "");
    EXPECT_EQ(build(shared, "uy"), "");
}

TEST(Reflection, WorkgroupSizeAndStorageOfTheEntryPoint) {
    // A depth past the compiler's default limit of 64 is the device's to refuse, not the compiler's.
    const char* src = R"(
var<workgroup> a: array<f32, 5>;
var<workgroup> b: atomic<u32>;
var<workgroup> unused: array<f32, 100>;
@compute @workgroup_size(1, 2, 128) fn main() { a[0] = 1.0; atomicAdd(&b, 1u); }
)";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t), "");
    EXPECT_EQ(t.info.workgroup_size[0], 1u);
    EXPECT_EQ(t.info.workgroup_size[1], 2u);
    EXPECT_EQ(t.info.workgroup_size[2], 128u);
    // `a` takes 5 * 4 = 20 bytes, rounded up to 32, and `b` takes 4, rounded up to 16. The 400
    // bytes of `unused` must not count because main does not touch it.
    EXPECT_EQ(t.info.workgroup_storage_size, 32u + 16u) << "each variable it uses, rounded up to 16 bytes";
}

// Follows override values from the options into a workgroup size and a shader body, then checks
// what happens when a value is missing, too large or in range.
TEST(Reflection, OverridesTakeCallerValues) {
    const char* src = R"(
override size: u32 = 4;
@id(7) override scale: f32;
@group(0) @binding(0) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(size) fn main() { o[0] = scale; }
)";
    wgsl::Options opts;
    // An override without @id is keyed by its name, one with @id by the decimal number as text.
    // `scale` is therefore set through "7", while `size` has its default of 4 replaced by 16.
    opts.overrides = {{"size", 16}, {"7", 2.5}};
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t, opts), "");
    EXPECT_EQ(t.info.workgroup_size[0], 16u);
    // With no options `size` falls back to its default, but `scale` has none, so translation must
    // fail and name it.
    auto missing = wgsl::translate(src, "ovr", "main");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error.message.find("scale"), std::string::npos);

    // Without values the module still checks; the pipeline supplies them.
    const char* sized = R"(
override wg: u32;
@compute @workgroup_size(wg * 2u) fn main() {}
)";
    // Checking a module accepts an override that has no value yet. Translating the entry point
    // needs a concrete workgroup size and so fails.
    EXPECT_TRUE(wgsl::check(sized, "ovr"));
    EXPECT_FALSE(wgsl::translate(sized, "ovr", "main"));
    wgsl::Options big;
    // The limit applies to the evaluated expression: 1000 * 2 = 2000 is over 1024, while 32 * 2 =
    // 64 further down is accepted.
    big.overrides = {{"wg", 1000}};
    auto too_big = wgsl::translate(sized, "ovr", "main", big);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error.message, "workgroup size must be between 1 and 1024");
    wgsl::Options ok;
    ok.overrides = {{"wg", 32}};
    auto good = wgsl::translate(sized, "ovr", "main", ok);
    ASSERT_TRUE(good) << good.error.text();
    EXPECT_EQ(good->info.workgroup_size[0], 64u);
}

// Reads the header's bytes unchanged. A file that cannot be opened gives an empty string, and the
// build of the test below then fails on the unknown functions.
std::string global_material_indirection_text() {
    std::ifstream in(ALDER_GLOBAL_MATERIAL_WGSL, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends a fragment entry that calls the header's functions, so that their code and resources
// become reachable and pass through translation, compilation and validation.
TEST(EngineShaders, MaterialAbiHeaderBuildsUnderAnEntryPoint) {
    std::string src = global_material_indirection_text() + R"(
@fragment fn fs(@location(0) uv: vec2<f32>, @location(1) @interpolate(flat) id: u32) -> @location(0) vec4<f32> {
    let r = alder_material_record(id);
    let c = alder_sample_base_color(r, uv) + alder_sample_raw_level(1u, 2u, uv, 0.0);
    let n = alder_sample_normal(r, uv);
    let d = alder_base_color_dimensions(r);
    return c + vec4(n, f32(d.x + alder_global_material_lobe_mask(r) + alder_global_material_record_version(r)));
})";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "fs", nullptr, &t), "");
    ASSERT_EQ(t.info.bindings.size(), 4u);
    EXPECT_TRUE(t.info.bindings[1].is_binding_array);
    // A count of 0 marks a binding array declared without a size; the number of elements has to
    // come from elsewhere, such as the bind group layout.
    EXPECT_EQ(t.info.bindings[1].array_count, 0u);
    EXPECT_EQ(t.info.bindings[0].kind, wgsl::ResourceKind::ReadOnlyStorageBuffer);
    // The material id is a per-fragment input, so neighbouring invocations can index the array
    // differently. Vulkan requires such an index to be marked as non-uniform.
    EXPECT_NE(t.glsl.find("nonuniformEXT"), std::string::npos);
}

// One name of 3000 letters serves as a struct member, a function and a local, and a Greek letter
// in UTF-8 as a member and a local. GLSL identifiers allow ASCII characters only, so the
// translator has to rename them without mixing up the uses.
TEST(Translation, LongAndUnicodeIdentifiersStayValidGlsl) {
    std::string longname(3000, 'a');
    std::string src = "struct S { " + longname +
                      ": f32, \xcf\x80: f32 }\n"
                      "@group(0) @binding(0) var<storage, read_write> o: array<S>;\n"
                      "fn " +
                      longname + "(x: f32) -> f32 { let " + longname + " = x; return " + longname +
                      "; }\n"
                      "@compute @workgroup_size(1) fn main() { let \xcf\x80 = 3.0; o[0]." +
                      longname + " = " + longname + "(\xcf\x80); o[0].\xcf\x80 = \xcf\x80; }\n";
    EXPECT_EQ(build(src, "main"), "");
    // The array takes 4096 * 4 = 16384 bytes, twice the limit. The check reports it although the
    // module has no entry point.
    auto big = wgsl::check("var<private> a: array<f32, 4096>;", "big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error.message, "private variable is larger than 8192 bytes");
}

// Indexes one constant array three times with run-time indices. The table must be emitted as a
// single declaration and not be spelled out again at each use.
TEST(Translation, CompositeConstantsAreDeclaredOnce) {
    const char* src = R"(
const LUT = array(1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0);
@group(0) @binding(0) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(1) fn main() {
    for (var i = 0u; i < 8u; i++) { o[i] = LUT[i] + LUT[7u - i] + LUT[(i + 3u) % 8u]; }
})";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t), "");
    // The value 128.0 occurs once in the table and nowhere else in the source, so a second match
    // in the GLSL means that the table was copied.
    size_t first = t.glsl.find("128.0");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.glsl.find("128.0", first + 1), std::string::npos) << t.glsl;
}

TEST(SpirvCache, CompilesOnceAndSharesTheResult) {
    std::string src = read_file(ALDER_SHADER_2D_WGSL);
    auto t = wgsl::translate(src, "shader_2d", "vs_main");
    ASSERT_TRUE(t);
    wgsl::SpirvCache cache;
    auto a = cache.get(t->glsl, t->info.stage, "shader_2d");
    auto b = cache.get(t->glsl, t->info.stage, "shader_2d");
    ASSERT_TRUE(a && b);
    // Comparing addresses, not contents, proves that the second request returned the stored result
    // instead of compiling again.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(cache.size(), 1u);
    // A failed compilation must return an error and leave no entry behind, so the size stays at 1.
    auto bad = cache.get("#version 460\nvoid main() { nope(); }\n", wgsl::Stage::Compute, "bad");
    EXPECT_FALSE(bad);
    EXPECT_EQ(cache.size(), 1u);
}

// Six threads translate and compile at once through one cache. Even threads build the vertex entry
// and odd ones the fragment entry, so each result is requested three times.
TEST(SpirvCache, ConcurrentTranslationAndCompilation) {
    std::string src = read_file(ALDER_SHADER_2D_WGSL);
    wgsl::SpirvCache cache;
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts. Each thread writes to its own element,
    // so the vector needs no lock, and the expectations run on the main thread after the joins.
    std::vector<std::string> errors(6);
    for (int k = 0; k < 6; ++k)
        threads.emplace_back([&, k] {
            const char* entry = k % 2 ? "fs_main" : "vs_main";
            auto t = wgsl::translate(src, "shader_2d", entry);
            if (!t) {
                errors[k] = t.error.text();
                return;
            }
            auto s = cache.get(t->glsl, t->info.stage, "shader_2d");
            if (!s)
                errors[k] = s.error.text();
            else if ((*s)->empty())
                errors[k] = "empty SPIR-V";
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Two distinct shaders were requested, so six requests must leave two entries, even when equal
    // requests overlap.
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
