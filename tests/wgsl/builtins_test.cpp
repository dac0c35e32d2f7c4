// Every built-in overload: one call per row, translated, compiled and validated; every row of the
// built-in table has at least one.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/gpu/wgsl/builtins.hpp"
#include "support.hpp"

namespace {

using namespace wgsl_test;

// The stage whose entry point wraps a call. Derivatives and the sampling calls that choose a mip
// level from them are valid only in fragment shaders, while workgroup variables and the workgroup
// and storage barriers belong to compute shaders, so a row in the wrong stage fails to build.
enum class In { Compute, Fragment };

// One line of the table, filled by position. A row with just a call, such as {"acos(U.f)"},
// becomes a compute expression through the default values; a statement row has to spell out its
// stage too, as in {"workgroupBarrier()", In::Compute, true}.
struct Row {
    // WGSL text that may name the variables declared in kHeader and the local query q. It is used
    // in two ways: shader() pastes it into a function body, and the coverage test below splits it
    // into words to learn which built-ins are called.
    const char* call;  // an expression, or a statement when `statement` is set
    // Compute is the default, so only rows that need a fragment shader name one.
    In stage = In::Compute;
    // Set for calls that return no value, such as atomicStore or textureStore. These cannot stand
    // to the right of an assignment, so shader() emits them on their own.
    bool statement = false;
};

// Runtime values (so nothing folds) and one resource of every kind the built-ins take.
const char* kHeader = R"(
enable f16;
enable wgpu_ray_query;
struct Vals { f: f32, v2: vec2f, v3: vec3f, v4: vec4f, i: i32, iv: vec3i, u: u32, uv: vec3u, m3: mat3x3f, m23: mat2x3f, iv4: vec4i, uv4: vec4u, iv2: vec2i, uv2: vec2u }
@group(0) @binding(0) var<uniform> U: Vals;
@group(0) @binding(1) var<storage, read_write> sa: atomic<i32>;
@group(0) @binding(2) var<storage, read_write> rt: array<u32>;
@group(0) @binding(3) var acc: acceleration_structure;
@group(1) @binding(0) var t1: texture_1d<f32>;
@group(1) @binding(1) var t2: texture_2d<f32>;
@group(1) @binding(2) var t2a: texture_2d_array<f32>;
@group(1) @binding(3) var tc: texture_cube<f32>;
@group(1) @binding(4) var tca: texture_cube_array<f32>;
@group(1) @binding(5) var t3: texture_3d<f32>;
@group(1) @binding(6) var ti: texture_2d<i32>;
@group(1) @binding(7) var tu: texture_2d_array<u32>;
@group(1) @binding(8) var tms: texture_multisampled_2d<f32>;
@group(1) @binding(9) var d2: texture_depth_2d;
@group(1) @binding(10) var d2a: texture_depth_2d_array;
@group(1) @binding(11) var dc: texture_depth_cube;
@group(1) @binding(12) var dca: texture_depth_cube_array;
@group(1) @binding(13) var dms: texture_depth_multisampled_2d;
@group(1) @binding(14) var s: sampler;
@group(1) @binding(15) var sc: sampler_comparison;
@group(2) @binding(0) var w2: texture_storage_2d<rgba8unorm, write>;
@group(2) @binding(1) var r2: texture_storage_2d<r32float, read>;
@group(2) @binding(2) var rw2: texture_storage_2d<r32uint, read_write>;
@group(2) @binding(3) var w3: texture_storage_3d<rgba16float, write>;
@group(2) @binding(4) var w2a: texture_storage_2d_array<rgba32sint, write>;
@group(2) @binding(5) var w1: texture_storage_1d<r32float, write>;
var<workgroup> wa: atomic<u32>;
var<workgroup> wv: vec4f;
)";

// The rows vary what selects an overload: scalar or vector, f32 or f16, signed or unsigned index,
// with or without an offset. Arguments read from U keep the call in the generated code, whereas
// rows made of literals exercise constant evaluation and may join several built-ins. For example,
// length(vec2(3.0, 4.0)) + distance(1.0, 3.0) + normalize(vec2(2.0, 0.0)).x is 5 + 2 + 1 = 8. No
// computed value is compared; a row passes when its shader builds without an error. Structure
// results are reduced to one member, as in frexp(U.f).exp.
const Row kRows[] = {
    // float functions of one argument: f32, vectors, f16, abstract constants
    {"acos(U.f)"},
    {"acos(U.v3)"},
    {"acosh(U.v2 + 1.0)"},
    {"asin(U.f)"},
    {"asinh(U.v4)"},
    {"atan(U.f)"},
    {"atanh(U.v3 * 0.5)"},
    {"ceil(U.v2)"},
    {"cos(f16(U.f))"},
    {"cosh(U.f)"},
    {"degrees(U.v3)"},
    {"exp(U.f)"},
    {"exp2(vec2<f16>(U.v2))"},
    {"floor(U.v4)"},
    {"fract(U.f)"},
    {"inverseSqrt(U.v3)"},
    {"log(U.f)"},
    {"log2(U.v2)"},
    {"radians(U.f)"},
    {"round(U.v3)"},
    {"sin(U.f)"},
    {"sinh(U.v2)"},
    {"sqrt(U.f)"},
    {"tan(U.v4)"},
    {"tanh(U.f)"},
    {"trunc(U.v3)"},
    {"saturate(U.f)"},
    {"saturate(U.v3)"},
    {"quantizeToF16(U.f)"},
    {"quantizeToF16(U.v4)"},
    {"sqrt(4.0) + cos(0) + quantizeToF16(1.1) + saturate(3)"},
    // derivatives
    {"dpdx(U.f)", In::Fragment},
    {"dpdxCoarse(U.v2)", In::Fragment},
    {"dpdxFine(U.v3)", In::Fragment},
    {"dpdy(U.v4)", In::Fragment},
    {"dpdyCoarse(U.f)", In::Fragment},
    {"dpdyFine(U.v2)", In::Fragment},
    {"fwidth(U.f)", In::Fragment},
    {"fwidthCoarse(U.v3)", In::Fragment},
    {"fwidthFine(U.v4)", In::Fragment},
    // float functions of several arguments
    {"atan2(U.f, 2.0)"},
    {"atan2(U.v3, U.v3)"},
    {"pow(U.v2, vec2(2.0))"},
    {"step(0.5, U.f)"},
    {"step(U.v4, U.v4)"},
    {"fma(U.f, U.f, 1.0)"},
    {"fma(U.v3, U.v3, U.v3)"},
    {"smoothstep(0.0, 1.0, U.f)"},
    {"smoothstep(U.v2, U.v2 + 1.0, U.v2)"},
    {"faceForward(U.v3, U.v3, U.v3)"},
    {"cross(U.v3, vec3(0.0, 1.0, 0.0))"},
    {"cross(vec3<f16>(U.v3), vec3<f16>(U.v3))"},
    {"reflect(U.v3, U.v3)"},
    {"reflect(U.v2, vec2(0.0, 1.0))"},
    {"refract(U.v3, U.v3, 0.5)"},
    {"refract(U.v4, U.v4, U.f)"},
    {"distance(U.f, 1.0)"},
    {"distance(U.v3, U.v3)"},
    {"length(U.f)"},
    {"length(U.v4)"},
    {"normalize(U.v3)"},
    {"normalize(vec2<f16>(U.v2))"},
    {"mix(U.f, 2.0, 0.5)"},
    {"mix(U.v3, U.v3, U.v3)"},
    {"mix(U.v3, U.v3, U.f)"},
    {"ldexp(U.f, U.i)"},
    {"ldexp(U.v3, U.iv)"},
    {"ldexp(1.5, 3)"},
    {"frexp(U.f).exp"},
    {"frexp(U.v3).fract"},
    {"modf(U.f).whole"},
    {"modf(U.v2).fract"},
    {"modf(U.v3).whole"},
    {"length(vec2(3.0, 4.0)) + distance(1.0, 3.0) + normalize(vec2(2.0, 0.0)).x"},
    // numeric functions
    {"abs(U.f)"},
    {"abs(U.v3)"},
    {"abs(U.i)"},
    {"abs(U.iv)"},
    {"abs(U.u)"},
    {"abs(-3)"},
    {"sign(U.f)"},
    {"sign(U.iv)"},
    {"min(U.f, 1.0)"},
    {"min(U.iv, U.iv)"},
    {"min(U.u, 3u)"},
    {"max(U.v4, U.v4)"},
    {"max(U.i, 2)"},
    {"max(U.uv, U.uv)"},
    {"clamp(U.f, 0.0, 1.0)"},
    {"clamp(U.iv, vec3(0), vec3(5))"},
    {"clamp(U.u, 1u, 9u)"},
    {"clamp(U.v2, U.v2, U.v2)"},
    {"min(2, 3) + max(1.5, 2.5) + clamp(7, 0, 5)"},
    {"dot(U.v3, U.v3)"},
    {"dot(U.iv, U.iv)"},
    {"dot(U.uv, U.uv)"},
    {"dot(vec2(1, 2), vec2(3, 4))"},
    {"determinant(U.m3)"},
    {"transpose(U.m3)"},
    {"transpose(U.m23)"},
    {"select(U.f, 1.0, U.u > 2u)"},
    {"select(U.iv, U.iv, U.uv > vec3(1u))"},
    {"select(U.v4, U.v4, U.i > 0)"},
    {"all(U.uv > vec3(0u))"},
    {"all(U.u > 0u)"},
    {"any(U.iv < vec3(0))"},
    {"any(U.f > 0.0)"},
    // integer bits
    {"countOneBits(U.u)"},
    {"countOneBits(U.iv)"},
    {"reverseBits(U.uv)"},
    {"reverseBits(U.i)"},
    {"countLeadingZeros(U.u)"},
    {"countLeadingZeros(U.iv)"},
    {"countTrailingZeros(U.i)"},
    {"countTrailingZeros(U.uv)"},
    {"firstLeadingBit(U.i)"},
    {"firstLeadingBit(U.uv)"},
    {"firstTrailingBit(U.u)"},
    {"firstTrailingBit(U.iv)"},
    {"extractBits(U.u, 2u, 3u)"},
    {"extractBits(U.iv, 1u, 4u)"},
    {"insertBits(U.i, 5, 2u, 3u)"},
    {"insertBits(U.uv, U.uv, U.u, 4u)"},
    {"dot4U8Packed(U.u, 0x01020304u)"},
    {"dot4I8Packed(U.u, U.u)"},
    {"countOneBits(255u) + reverseBits(1u)"},
    {"bitcast<u32>(U.f)"},
    {"bitcast<vec3f>(U.iv)"},
    {"bitcast<i32>(U.u)"},
    {"bitcast<vec2<f16>>(U.u)"},
    {"bitcast<u32>(vec2<f16>(U.v2))"},
    {"bitcast<vec4u>(U.iv4)"},
    // packing
    {"pack4x8snorm(U.v4)"},
    {"pack4x8unorm(U.v4)"},
    {"pack2x16snorm(U.v2)"},
    {"pack2x16unorm(U.v2)"},
    {"pack2x16float(U.v2)"},
    {"pack4xI8(U.iv4)"},
    {"pack4xU8(U.uv4)"},
    {"pack4xI8Clamp(U.iv4)"},
    {"pack4xU8Clamp(U.uv4)"},
    {"unpack4x8snorm(U.u)"},
    {"unpack4x8unorm(U.u)"},
    {"unpack2x16snorm(U.u)"},
    {"unpack2x16unorm(U.u)"},
    {"unpack2x16float(U.u)"},
    {"unpack4xI8(U.u)"},
    {"unpack4xU8(U.u)"},
    // arrays, atomics, synchronisation
    {"arrayLength(&rt)"},
    {"atomicAdd(&sa, 1)"},
    {"atomicSub(&wa, 2u)"},
    {"atomicMax(&sa, U.i)"},
    {"atomicMin(&wa, U.u)"},
    {"atomicAnd(&sa, 3)"},
    {"atomicOr(&wa, 4u)"},
    {"atomicXor(&sa, 5)"},
    {"atomicExchange(&wa, 6u)"},
    {"atomicLoad(&sa)"},
    {"atomicLoad(&wa)"},
    {"atomicStore(&sa, 7)", In::Compute, true},
    {"atomicStore(&wa, 8u)", In::Compute, true},
    {"atomicCompareExchangeWeak(&sa, 1, 2).exchanged"},
    {"atomicCompareExchangeWeak(&wa, 1u, U.u).old_value"},
    {"workgroupBarrier()", In::Compute, true},
    {"storageBarrier()", In::Compute, true},
    {"textureBarrier()", In::Compute, true},
    {"workgroupUniformLoad(&wv)"},
    // ray queries (the query `q` is initialised first)
    {"rayQueryInitialize(&q, acc, RayDesc(1u, 0x0Fu, 0.0, U.f, U.v3, U.v3))", In::Compute, true},
    {"rayQueryProceed(&q)"},
    {"rayQueryTerminate(&q)", In::Compute, true},
    {"rayQueryConfirmIntersection(&q)", In::Compute, true},
    {"rayQueryGenerateIntersection(&q, U.f)", In::Compute, true},
    {"rayQueryGetCommittedIntersection(&q).t"},
    {"rayQueryGetCandidateIntersection(&q).world_to_object"},
    // sampling
    {"textureSample(t1, s, U.f)", In::Fragment},
    {"textureSample(t2, s, U.v2)", In::Fragment},
    {"textureSample(t2, s, U.v2, vec2(1, -1))", In::Fragment},
    {"textureSample(t2a, s, U.v2, U.u)", In::Fragment},
    {"textureSample(t2a, s, U.v2, U.i, vec2(2))", In::Fragment},
    {"textureSample(tc, s, U.v3)", In::Fragment},
    {"textureSample(tca, s, U.v3, U.i)", In::Fragment},
    {"textureSample(t3, s, U.v3, vec3(1))", In::Fragment},
    {"textureSample(d2, s, U.v2)", In::Fragment},
    {"textureSample(d2a, s, U.v2, U.u, vec2(1))", In::Fragment},
    {"textureSample(dc, s, U.v3)", In::Fragment},
    {"textureSample(dca, s, U.v3, U.i)", In::Fragment},
    {"textureSampleBias(t2, s, U.v2, U.f)", In::Fragment},
    {"textureSampleBias(t2a, s, U.v2, U.u, 1.0, vec2(1))", In::Fragment},
    {"textureSampleBias(tc, s, U.v3, U.f)", In::Fragment},
    {"textureSampleBias(tca, s, U.v3, 2, U.f)", In::Fragment},
    {"textureSampleBias(t3, s, U.v3, -1.0)", In::Fragment},
    {"textureSampleLevel(t1, s, U.f, 0.0)"},
    {"textureSampleLevel(t2, s, U.v2, U.f)"},
    {"textureSampleLevel(t2, s, U.v2, 2.0, vec2(-8, 7))"},
    {"textureSampleLevel(t2a, s, U.v2, U.i, U.f)"},
    {"textureSampleLevel(tc, s, U.v3, 1.0)"},
    {"textureSampleLevel(tca, s, U.v3, U.u, 0.0)"},
    {"textureSampleLevel(t3, s, U.v3, U.f, vec3(0, 1, 2))"},
    {"textureSampleLevel(d2, s, U.v2, U.i)"},
    {"textureSampleLevel(d2a, s, U.v2, U.u, 0, vec2(1))"},
    {"textureSampleLevel(dc, s, U.v3, 0u)"},
    {"textureSampleLevel(dca, s, U.v3, U.i, U.i)"},
    {"textureSampleGrad(t2, s, U.v2, U.v2, U.v2)"},
    {"textureSampleGrad(t2, s, U.v2, U.v2, U.v2, vec2(3))"},
    {"textureSampleGrad(t2a, s, U.v2, U.i, U.v2, U.v2)"},
    {"textureSampleGrad(tc, s, U.v3, U.v3, U.v3)"},
    {"textureSampleGrad(tca, s, U.v3, U.u, U.v3, U.v3)"},
    {"textureSampleGrad(t3, s, U.v3, U.v3, U.v3, vec3(1))"},
    {"textureSampleCompare(d2, sc, U.v2, U.f)", In::Fragment},
    {"textureSampleCompare(d2, sc, U.v2, 0.5, vec2(1))", In::Fragment},
    {"textureSampleCompare(d2a, sc, U.v2, U.u, U.f)", In::Fragment},
    {"textureSampleCompare(dc, sc, U.v3, U.f)", In::Fragment},
    {"textureSampleCompare(dca, sc, U.v3, U.i, U.f)", In::Fragment},
    {"textureSampleCompareLevel(d2, sc, U.v2, U.f)"},
    {"textureSampleCompareLevel(d2, sc, U.v2, U.f, vec2(-1))"},
    {"textureSampleCompareLevel(d2a, sc, U.v2, U.i, U.f)"},
    {"textureSampleCompareLevel(d2a, sc, U.v2, U.u, U.f, vec2(2))"},
    {"textureSampleCompareLevel(dc, sc, U.v3, U.f)"},
    {"textureSampleBaseClampToEdge(t2, s, U.v2)"},
    // gathers
    {"textureGather(0, t2, s, U.v2)"},
    {"textureGather(1, t2, s, U.v2, vec2(1))"},
    {"textureGather(2, t2a, s, U.v2, U.u)"},
    {"textureGather(3, t2a, s, U.v2, U.i, vec2(-2))"},
    {"textureGather(0u, tc, s, U.v3)"},
    {"textureGather(1, tca, s, U.v3, U.u)"},
    {"textureGather(0, ti, s, U.v2)"},
    {"textureGather(1, tu, s, U.v2, 0)"},
    {"textureGather(d2, s, U.v2)"},
    {"textureGather(d2a, s, U.v2, U.i, vec2(1))"},
    {"textureGather(dc, s, U.v3)"},
    {"textureGather(dca, s, U.v3, U.u)"},
    {"textureGatherCompare(d2, sc, U.v2, U.f)"},
    {"textureGatherCompare(d2, sc, U.v2, U.f, vec2(1))"},
    {"textureGatherCompare(d2a, sc, U.v2, U.u, U.f)"},
    {"textureGatherCompare(dc, sc, U.v3, U.f)"},
    {"textureGatherCompare(dca, sc, U.v3, U.i, U.f)"},
    // loads and stores
    {"textureLoad(t1, U.i, 0)"},
    {"textureLoad(t2, U.iv2, U.u)"},
    {"textureLoad(t2a, U.uv2, U.i, 0u)"},
    {"textureLoad(t3, U.iv, U.i)"},
    {"textureLoad(ti, U.uv2, 1)"},
    {"textureLoad(tu, U.iv2, U.u, U.i)"},
    {"textureLoad(tms, U.iv2, U.u)"},
    {"textureLoad(d2, U.uv2, U.i)"},
    {"textureLoad(d2a, U.iv2, U.i, U.u)"},
    {"textureLoad(dms, U.iv2, 3)"},
    {"textureLoad(r2, U.iv2)"},
    {"textureLoad(rw2, U.uv2)"},
    {"textureStore(w2, U.iv2, U.v4)", In::Compute, true},
    {"textureStore(rw2, U.uv2, U.uv4)", In::Compute, true},
    {"textureStore(w3, U.uv, U.v4)", In::Compute, true},
    {"textureStore(w2a, U.iv2, U.u, U.iv4)", In::Compute, true},
    {"textureStore(w1, U.i, U.v4)", In::Compute, true},
    // queries
    {"textureDimensions(t1)"},
    {"textureDimensions(t2, U.i)"},
    {"textureDimensions(t2a)"},
    {"textureDimensions(tc, 1u)"},
    {"textureDimensions(tca)"},
    {"textureDimensions(t3, 0)"},
    {"textureDimensions(tms)"},
    {"textureDimensions(d2a, U.u)"},
    {"textureDimensions(dms)"},
    {"textureDimensions(w2)"},
    {"textureDimensions(w3)"},
    {"textureDimensions(w1)"},
    {"textureNumLayers(t2a)"},
    {"textureNumLayers(tca)"},
    {"textureNumLayers(d2a)"},
    {"textureNumLayers(dca)"},
    {"textureNumLayers(w2a)"},
    {"textureNumLevels(t2)"},
    {"textureNumLevels(tc)"},
    {"textureNumLevels(t3)"},
    {"textureNumLevels(d2a)"},
    {"textureNumLevels(dca)"},
    {"textureNumSamples(tms)"},
    {"textureNumSamples(dms)"},
};

// Builds a complete program around one row: the shared header, an entry point, the query
// declaration if the row needs one, and the call. For {"acos(U.f)"} the part after the header is a
// compute function whose only statement is _ = acos(U.f);. The entry point is called main in both
// stages because the test asks build() for that name.
std::string shader(const Row& r) {
    // A std::string copy is needed for the searches below and for joining with literals, since two
    // character pointers cannot be added.
    std::string call = r.call;
    // Chooses one of three openings by searching the call text. A row that mentions &q gets a
    // declared and initialised query, because the other ray query calls work on an initialised
    // one. A row that begins with rayQueryInitialize, 18 characters, gets the declaration alone
    // and does the initialising itself. Any other row gets an empty string. The match is purely
    // textual, so a new ray query row has to write its argument as &q, and an initialising row has
    // to start with that name.
    std::string body =
        call.find("&q") != std::string::npos && call.compare(0, 18, "rayQueryInitialize") != 0
            ? "    var q: ray_query;\n    rayQueryInitialize(&q, acc, RayDesc(0u, 0xFFu, 0.0, 1.0, U.v3, U.v3));\n"
            : std::string(call.find("&q") != std::string::npos ? "    var q: ray_query;\n" : "");
    // An expression is assigned to the underscore, which evaluates it and drops the result; WGSL
    // does not let the result of most value-returning built-ins be ignored in a bare call
    // statement. A statement row is emitted as written. Both forms supply the semicolon, so the
    // table entries leave it out.
    body += r.statement ? "    " + call + ";\n" : "    _ = " + call + ";\n";
    // The whole header goes into every program, including resources that the row never touches.
    // WGSL counts only the variables an entry point actually uses as part of its interface, so the
    // unused ones do not get in the way. This also lets the workgroup variables stay declared in
    // the fragment programs.
    if (r.stage == In::Compute)
        return std::string(kHeader) + "@compute @workgroup_size(1) fn main() {\n" + body + "}\n";
    // A fragment entry point that declares a colour output has to return one on every path, so a
    // constant is returned after the call. The result of the call does not feed into it.
    return std::string(kHeader) + "@fragment fn main() -> @location(0) vec4f {\n" + body +
           "    return vec4f(0.0);\n}\n";
}

// One test for the whole table: the shader compiler starts once per process, and ctest runs every
// test in a process of its own.
TEST(Overload, EveryRowTranslatesCompilesAndValidates) {
    // A non-fatal check, so one broken row does not hide the ones after it. An empty string from
    // build() means success; otherwise the error text is printed together with the call that
    // caused it.
    for (const Row& r : kRows) EXPECT_EQ(build(shader(r), "main"), "") << r.call;
}

// Guards the table from the other side: it collects the words used in the rows and then looks up
// each name that the translator knows. A built-in added to the translator without a row therefore
// fails here. The check is by name, not by overload, so a new overload of an existing built-in
// needs its row added by hand.
TEST(Overload, EveryBuiltinHasARow) {
    // Holds each word once, however many rows use it. Variables, members and number parts land
    // here as well: atan2(U.f, 2.0) adds atan2, U, f, 2 and 0. No filtering is needed, since the
    // set is queried only with names from the built-in table.
    std::set<std::string> called;
    for (const Row& r : kRows) {
        std::string c = r.call;
        // The header has no increment because the body moves k itself. It always sets k beyond its
        // old value, so the loop ends.
        for (size_t k = 0; k < c.size();) {
            // Start of a possible word; the scan below moves e to the first character that is
            // neither alphanumeric nor an underscore, or to the end of the text. The cast there
            // matters because isalnum is undefined for negative char values.
            size_t e = k;
            while (e < c.size() && (std::isalnum(static_cast<unsigned char>(c[e])) || c[e] == '_')) ++e;
            // When k already stands on a separator, e equals k and there is no word to store. In
            // atan2(U.f, 2.0) this happens at the space after the comma, index 10.
            if (e > k) called.insert(c.substr(k, e - k));
            // Skips the separator at e, which was just found not to belong to a word. If the word
            // ran to the end of the text, k lands one past it and the loop stops.
            k = e + 1;
        }
    }
    // The names come from the translator's own table, so the list of required built-ins is not
    // repeated in this test. A failure prints the missing name, and the loop goes on to report the
    // others.
    for (int k = 0; k < wgsl::detail::builtin_count(); ++k)
        EXPECT_TRUE(called.count(wgsl::detail::builtin_at(k).name))
            << wgsl::detail::builtin_at(k).name << " has no row";
}

}  // namespace
