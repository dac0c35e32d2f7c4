// Expressions lowered to statements (compare-exchange, uniform loads, && and || around them):
// short-circuiting and left-to-right evaluation, run on the software driver.
#include <gtest/gtest.h>

#include <cstring>

#include "support.hpp"
#include "vk_harness.hpp"

namespace {

using namespace wgsl_test;

// inp = {0, 1, 2, 3}: `inp[0] == 1u` is false and `inp[1] == 1u` true at run time only.
const char* kScaffold = R"(
@group(0) @binding(0) var<storage, read_write> a: array<atomic<u32>, 8>;
@group(0) @binding(1) var<storage, read_write> o: array<u32, 8>;
@group(0) @binding(2) var<storage, read> inp: array<u32, 4>;
var<private> calls: u32;
var<workgroup> w: u32;
fn bump() -> u32 { calls += 1u; return calls; }
fn mark(k: u32) -> u32 { o[k] += 1u; return k; }
fn set_a0(v: u32) -> u32 { atomicStore(&a[0], v); return 0u; }
fn two(x: u32, y: u32) -> u32 { return x * 100u + y; }
fn claim(k: u32) -> bool { return k < inp[3] && atomicCompareExchangeWeak(&a[k], 0u, 1u).exchanged; }
@compute @workgroup_size(1) fn main() {
)";

// One program and its expected memory. Lists may be shorter than the 8-word buffers; the test
// fills the rest with zeros, so an unlisted word is still checked and must be 0.
struct Case {
    const char* name;
    // WGSL statements pasted at the end of the scaffold's main, which leaves its brace open for
    // them.
    const char* body;
    std::vector<uint32_t> a0;  // initial atomics (rest zero)
    std::vector<uint32_t> a;   // expected atomics
    std::vector<uint32_t> o;   // expected outputs
};

// Each case gives a skipped or misplaced side effect a visible trace in `a` or `o`. In the case
// with calls in a hoisted index, `inp[0] == 1u` is false, so mark(2u) must not run and o[2] stays
// 0. The next line's left side is also false, but under ||, so bump() runs, calls becomes 1 and
// a[1] becomes 4. In the case where both operands hoist, the first exchange turns a[4] from 0 into
// 1; the second runs, finds 1 instead of 0 and fails, so o[4] is 0.
const Case kCases[] = {
    {"and_false_left_skips_exchange",
     "if (inp[0] == 1u && atomicCompareExchangeWeak(&a[0], 0u, 5u).exchanged) { o[0] = 1u; }\no[1] = 2u;",
     {},
     {0},
     {0, 2}},
    {"and_true_left_exchanges",
     "if (inp[1] == 1u && atomicCompareExchangeWeak(&a[0], 0u, 5u).exchanged) { o[0] = 1u; }\no[1] = 2u;",
     {},
     {5},
     {1, 2}},
    {"or_true_left_skips_exchange",
     "if (inp[1] == 1u || atomicCompareExchangeWeak(&a[0], 0u, 5u).exchanged) { o[0] = 1u; }",
     {},
     {0},
     {1}},
    {"or_false_left_exchanges",
     "if (inp[0] == 1u || atomicCompareExchangeWeak(&a[0], 0u, 5u).exchanged) { o[0] = 1u; }",
     {},
     {5},
     {1}},
    {"calls_in_hoisted_index_follow_the_left_operand",
     "let b = inp[0] == 1u && atomicCompareExchangeWeak(&a[mark(2u)], 0u, 7u).exchanged;\n"
     "o[0] = u32(b) + 10u;\n"
     "var c = inp[1] == 0u || atomicCompareExchangeWeak(&a[bump()], 0u, 4u).exchanged;\n"
     "o[1] = calls;\n"
     "o[3] = u32(c);\n"
     "let d = inp[1] == 1u && atomicCompareExchangeWeak(&a[mark(5u)], 0u, 6u).exchanged;\n"
     "o[4] = u32(d);",
     {},
     {0, 4, 0, 0, 0, 6},
     {10, 1, 0, 1, 1, 1}},
    {"nested_and_or",
     "let x = inp[1] == 1u && (inp[1] == 1u || atomicCompareExchangeWeak(&a[1], 0u, 9u).exchanged);\n"
     "let y = inp[0] == 1u && (inp[0] == 1u || atomicCompareExchangeWeak(&a[2], 0u, 9u).exchanged);\n"
     "let z = inp[1] == 1u && (inp[0] == 1u || atomicCompareExchangeWeak(&a[3], 0u, 9u).exchanged);\n"
     "o[0] = u32(x); o[1] = u32(y); o[2] = u32(z);",
     {},
     {0, 0, 0, 9},
     {1, 0, 1}},
    {"both_operands_hoist",
     "o[4] = u32(atomicCompareExchangeWeak(&a[4], 0u, 1u).exchanged && atomicCompareExchangeWeak(&a[4], 0u, 2u).exchanged);\n"
     "o[5] = u32(atomicCompareExchangeWeak(&a[5], 0u, 1u).exchanged || atomicCompareExchangeWeak(&a[5], 3u, 2u).exchanged);\n"
     "o[6] = u32(atomicCompareExchangeWeak(&a[6], 0u, 1u).exchanged || atomicCompareExchangeWeak(&a[6], 1u, 2u).exchanged);",
     {0, 0, 0, 0, 0, 3},
     {0, 0, 0, 0, 1, 2, 1},
     {0, 0, 0, 0, 0, 1, 1}},
    {"while_condition",
     "var i = 0u;\n"
     "while (i < inp[3] && atomicCompareExchangeWeak(&a[i], 0u, i + 1u).exchanged) { o[i] = 1u; i++; }\n"
     "o[7] = i;",
     {},
     {1, 2, 3, 0},
     {1, 1, 1, 0, 0, 0, 0, 3}},
    {"for_condition",
     "for (var i = 0u; i < inp[3] && atomicCompareExchangeWeak(&a[i], 0u, 2u).exchanged; i++) { o[i] = 1u; }\n"
     "for (var i = 4u; i < 8u && atomicCompareExchangeWeak(&a[i], 0u, 3u).exchanged; i++) { o[i] = 1u; }",
     {0, 0, 0, 0, 0, 0, 1},
     {2, 2, 2, 0, 3, 3, 1, 0},
     {1, 1, 1, 0, 1, 1}},
    {"break_if",
     "var i = 0u;\n"
     "loop {\n"
     "    o[i] = i + 1u;\n"
     "    continuing { i++; break if i >= inp[3] || !atomicCompareExchangeWeak(&a[i], 0u, 1u).exchanged; }\n"
     "}",
     {},
     {0, 1, 1, 0},
     {1, 2, 3, 0}},
    {"return_value_and_call_argument",
     "for (var k = 0u; k < 6u; k++) { o[k] = u32(claim(k)); }\n"
     "o[6] = select(1u, 2u, inp[0] == 1u || atomicCompareExchangeWeak(&a[7], 0u, 8u).exchanged);",
     {},
     {1, 1, 1, 0, 0, 0, 0, 8},
     {1, 1, 1, 0, 0, 0, 2}},
    {"assignment_else_if_and_uniform_load",
     "var r = false;\n"
     "r = inp[1] == 1u || atomicCompareExchangeWeak(&a[0], 0u, 1u).exchanged;\n"
     "o[0] = u32(r);\n"
     "if (inp[0] == 1u) { o[1] = 5u; }\n"
     "else if (inp[0] == 1u && atomicCompareExchangeWeak(&a[1], 0u, 1u).exchanged) { o[1] = 6u; }\n"
     "else { o[1] = 7u; }\n"
     "w = 7u;\n"
     "o[2] = u32(inp[1] == 1u && workgroupUniformLoad(&w) == 7u);",
     {},
     {0, 0},
     {1, 7, 1}},
    {"operands_run_left_to_right",
     "o[0] = set_a0(4u) + atomicCompareExchangeWeak(&a[0], 4u, 6u).old_value;\n"
     "o[1] = (atomicCompareExchangeWeak(&a[1], 0u, 3u).old_value + 8u) / 2u;\n"
     "o[2] = two(bump(), atomicCompareExchangeWeak(&a[2], 0u, calls).old_value);\n"
     "let e = atomicCompareExchangeWeak(&a[mark(3u)], o[3], 9u).exchanged;\n"
     "o[4] = u32(e);",
     {0, 0, 0, 1},
     {6, 3, 1, 9},
     {4, 4, 100, 1, 1}},
    {"assignments_evaluate_the_left_side_first",
     "o[mark(2u)] = atomicCompareExchangeWeak(&a[0], 0u, o[2] + 10u).old_value;\n"
     "calls += atomicCompareExchangeWeak(&a[bump()], 0u, 5u).old_value;\n"
     "o[3] = calls;",
     {0, 3},
     {11, 3},
     {0, 0, 0, 3}},
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes the vector by value so that it can pad it. The resize must come before the copy, which
// reads n * 4 bytes; words({}, 8) therefore gives 32 zero bytes.
std::vector<uint8_t> words(std::vector<uint32_t> v, size_t n) {
    v.resize(n, 0u);
    std::vector<uint8_t> b(n * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

class ShortCircuit : public ::testing::TestWithParam<Case> {};

// Evaluation order shows in the results. For `calls += exchange(&a[bump()], ...)` with a[1] = 3,
// the left side is read as 0, bump() sets calls to 1, the exchange fails and returns 3, and calls
// ends at 0 + 3 = 3. Reading the left side late would give 4.
TEST_P(ShortCircuit, EffectsMatchWgslOrder) {
    const Case& c = GetParam();
    std::string src = std::string(kScaffold) + c.body + "\n}\n";
    std::vector<uint32_t> spv;
    // Building comes before the device check, so translation and validation are tested even on a
    // machine without Vulkan.
    ASSERT_EQ(build(src, "main", &spv), "");
    Compute* gpu = Compute::get();
    if (!gpu) GTEST_SKIP() << "no Vulkan device";
    // The position in the list is the binding number: atomics, outputs, then the read-only input.
    // The input values come from a buffer, so the translator cannot fold the conditions into
    // constants.
    std::vector<BufferSpec> bufs = {{words(c.a0, 8)}, {words({}, 8)}, {words({0, 1, 2, 3}, 4)}};
    ASSERT_EQ(gpu->run(spv, bufs, 1), "");
    std::vector<uint32_t> got_a(8), got_o(8);
    // After the run the specs hold the buffers' contents as the shader left them; 32 bytes are the
    // 8 words of each buffer.
    std::memcpy(got_a.data(), bufs[0].data.data(), 32);
    std::memcpy(got_o.data(), bufs[1].data.data(), 32);
    // The parameter is const and its lists may be short, so copies are padded to the full 8 words
    // before the comparison.
    std::vector<uint32_t> want_a = c.a, want_o = c.o;
    want_a.resize(8, 0u);
    want_o.resize(8, 0u);
    EXPECT_EQ(got_a, want_a) << "atomics";
    EXPECT_EQ(got_o, want_o) << "outputs";
}

// Uses the case name as the test's suffix. googletest needs these to be unique and made of
// letters, digits and underscores, so a new case must follow that.
INSTANTIATE_TEST_SUITE_P(Exec, ShortCircuit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A call statement whose value is unused keeps its effects where it stands.
TEST(Translation, UnusedCallResultsKeepTheirEffects) {
    const char* src = R"(
enable wgpu_ray_query;
@group(0) @binding(0) var scene: acceleration_structure;
@group(0) @binding(1) var<storage, read_write> o: array<u32, 4>;
var<workgroup> w: u32;
fn sync_last() { workgroupUniformLoad(&w); }
@compute @workgroup_size(1) fn main() {
    var rq: ray_query;
    rayQueryInitialize(&rq, scene, RayDesc(0u, 0xFFu, 0.001, 100.0, vec3(0.0), vec3(0.0, 0.0, 1.0)));
    rayQueryProceed(&rq);
    if (o[0] == 1u) { workgroupUniformLoad(&w); }
    o[1] = 2u;
    sync_last();
})";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t), "");
    const std::string& g = t.glsl;
    // The result of rayQueryProceed is unused in the source, yet the call advances the query and
    // so must remain in the output.
    EXPECT_NE(g.find("rayQueryProceedEXT("), std::string::npos) << g;
    size_t fn = g.find("void f_sync_last() {");
    ASSERT_NE(fn, std::string::npos) << g;
    // The barrier must come before the function's first closing brace, that is, inside sync_last
    // itself and not at the place where it is called.
    EXPECT_LT(g.find("controlBarrier", fn), g.find("}", fn)) << g;
    // This and the searches below match the generated text literally, including its name prefixes
    // and indentation, so a change in the output format needs the same change here.
    size_t branch = g.find("if ((bw_o.v[0] == 1u)) {");
    ASSERT_NE(branch, std::string::npos) << g;
    // A brace indented by four spaces closes a statement at the top level of main, which here is
    // the end of the `if`.
    size_t close = g.find("\n    }\n", branch);
    EXPECT_LT(g.find("controlBarrier", branch), close) << g;
    EXPECT_GT(g.find("bw_o.v[1] = 2u;"), close) << g;
    // The first barrier after the branch must also be the last one in the text. A second would
    // mean that the conditional load or the one in sync_last was also emitted here.
    EXPECT_EQ(g.find("controlBarrier", close), g.rfind("controlBarrier")) << g;  // only main's own zeroing barrier
}

// A uniform mat2x2 member is rebuilt from its columns; the structure's index is still evaluated once.
TEST(Exec, UniformMatrixMemberIndexRunsOnce) {
    // `mark` counts in `n` how often each index is evaluated. Rebuilding a matrix from two columns
    // names the structure twice, so a copied index expression would leave a 2 in `n`.
    const char* src = R"(
struct S { m: mat2x2<f32>, k: vec4<f32> }
@group(0) @binding(0) var<uniform> u: array<S, 4>;
@group(0) @binding(1) var<storage, read_write> o: array<f32, 4>;
@group(0) @binding(2) var<storage, read_write> n: array<u32, 4>;
fn mark(k: u32) -> u32 { n[k] += 1u; return k; }
@compute @workgroup_size(1) fn main() {
    let m = u[mark(1u)].m;
    o[0] = m[1][1];
    if (n[0] == 0u && u[mark(2u)].m[0][0] > 0.0) { o[1] = 1.0; }
    if (n[0] == 1u && u[mark(3u)].m[0][0] > 0.0) { o[2] = 1.0; }
})";
    std::vector<uint32_t> spv;
    ASSERT_EQ(build(src, "main", &spv), "");
    Compute* gpu = Compute::get();
    if (!gpu) GTEST_SKIP() << "no Vulkan device";
    std::vector<float> ub(32, 0.0f);  // 4 elements of 32 bytes
    const float m1[4] = {1, 2, 3, 4};
    // Each element takes 8 floats, 4 for the matrix and 4 for the vector, so float 8 starts
    // element 1. Its columns are (1, 2) and (3, 4), which makes m[1][1] equal to 4.
    std::memcpy(&ub[8], m1, sizeof m1);
    // Float 16 is m[0][0] of element 2, made positive so that the second condition holds and o[1]
    // becomes 1.
    ub[16] = 5.0f;
    std::vector<uint8_t> ubytes(ub.size() * 4);
    std::memcpy(ubytes.data(), ub.data(), ubytes.size());
    std::vector<BufferSpec> bufs = {{ubytes, true}, {words({}, 4)}, {words({}, 4)}};
    ASSERT_EQ(gpu->run(spv, bufs, 1), "");
    std::vector<float> o(4);
    std::vector<uint32_t> n(4);
    std::memcpy(o.data(), bufs[1].data.data(), 16);
    std::memcpy(n.data(), bufs[2].data.data(), 16);
    EXPECT_EQ(o, (std::vector<float>{4, 1, 0, 0}));
    // Indices 1 and 2 are evaluated once each. Index 3 stays at 0 because n[0] is 0, so the left
    // side `n[0] == 1u` is false and the right side must not run.
    EXPECT_EQ(n, (std::vector<uint32_t>{0, 1, 1, 0}));
}

// Storage-image built-ins name their image twice and textureStore drops out-of-range stores; calls in
// their arguments still run exactly when WGSL runs them.
TEST(Translation, StorageImageArgumentsRunOnceWhereWgslRunsThem) {
    const char* src = R"(
@group(0) @binding(0) var imgs: binding_array<texture_storage_2d<rgba8unorm, write>, 4>;
@group(0) @binding(1) var img: texture_storage_2d<r32uint, read_write>;
@group(0) @binding(2) var<storage, read_write> o: array<u32, 8>;
@group(0) @binding(3) var rimgs: binding_array<texture_storage_2d<r32uint, read>, 2>;
fn mark(k: u32) -> u32 { o[k] += 1u; return k; }
@compute @workgroup_size(1) fn main() {
    textureStore(imgs[mark(1u)], vec2(0i, 0i), vec4(0.5));
    textureStore(img, vec2(i32(mark(2u)), 0i), vec4(mark(3u)));
    o[4] = textureLoad(rimgs[mark(5u)], vec2(0i, 0i)).x + textureLoad(img, vec2(i32(mark(6u)), 0i)).x;
    if (o[0] == 1u && textureLoad(rimgs[mark(7u)], vec2(0i, 0i)).x > 0u) { o[1] = 1u; }
})";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t), "");
    const std::string& g = t.glsl;
    // Each of these calls must occur once in the text. A range check around a store or an image
    // named twice could easily repeat the argument.
    for (const char* call : {"f_mark(1u)", "f_mark(2u)", "f_mark(3u)", "f_mark(5u)", "f_mark(6u)"}) {
        size_t at = g.find(call);
        ASSERT_NE(at, std::string::npos) << call << "\n" << g;
        EXPECT_EQ(g.find(call, at + 1), std::string::npos) << call << "\n" << g;
        size_t line = g.rfind('\n', at) + 1;
        // The call's line must not begin with an `if` at the top level of main, since the argument
        // has to run even when the store itself is dropped as out of range.
        EXPECT_NE(g.compare(line, 8, "    if ("), 0) << call << " is conditional\n" << g;
    }
    // On the right of &&, the index of a storage image is computed only when the left side holds.
    size_t at = g.find("f_mark(7u)");
    ASSERT_NE(at, std::string::npos) << g;
    EXPECT_EQ(g.find("f_mark(7u)", at + 1), std::string::npos) << g;
    size_t line = g.rfind('\n', at);
    // `line` is the line break just before the call's line, so searching back from there finds the
    // start of the previous line. That line must open an `if` on a temporary holding the left
    // operand.
    size_t prev = g.rfind('\n', line - 1) + 1;
    EXPECT_EQ(g.compare(prev, 10, "    if (t_"), 0) << g;
}

}  // namespace
