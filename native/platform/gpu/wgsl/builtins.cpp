// The built-in function table.
#include "platform/gpu/wgsl/builtins.hpp"

#include <cmath>
#include <unordered_map>

#include "platform/gpu/wgsl/sema.hpp"

namespace wgsl::detail {

namespace {

// Maps each built-in function name to a row that says how a call is typed, how it is written in
// GLSL and, for some rows, how a constant call is computed. The small evaluators below, and the
// lambdas inside the table, work on doubles one component at a time or on raw 32-bit words. The
// macros fill in the row shapes that many functions share. A caller first looks a name up with
// `find_builtin`, which also hands out the row's position; that position is the id that
// `builtin_at` later turns back into the row.
constexpr double kPi = 3.14159265358979323846;

double c_fract(const double* x) { return x[0] - std::floor(x[0]); }
// A NaN fails both comparisons and so passes through unchanged.
double c_sat(const double* x) { return x[0] < 0 ? 0 : x[0] > 1 ? 1 : x[0]; }
// The arguments are low edge, high edge, value. With edges 2 and 6 and value 3, k is 0.25 and the
// result is 0.0625 * 2.5 = 0.15625. Reversed edges give a falling curve: edges 6 and 2 with the
// same value make k = -3 / -4 = 0.75.
double c_smoothstep(const double* x) {
    double k = (x[2] - x[0]) / (x[1] - x[0]);
    // The clamp has to come before the cubic, which only stays within 0 to 1 on that range: an
    // unclamped k of 2 would give 4 * (3 - 4) = -4.
    k = k < 0 ? 0 : k > 1 ? 1 : k;
    return k * k * (3 - 2 * k);
}
// Counts over the raw bit pattern, so a signed component must arrive as its 32-bit two's
// complement word: -1 counts 32.
uint32_t c_popcount(uint32_t x) { return static_cast<uint32_t>(__builtin_popcount(x)); }
// Mirrors the word by moving bit b to bit 31 - b. For example 6, with bits 1 and 2 set, becomes
// 0x60000000, with bits 30 and 29 set.
uint32_t c_reverse(uint32_t x) {
    uint32_t y = 0;
    // The masks are built from an unsigned 1 because b and 31 - b both reach 31, the sign bit of a
    // signed int.
    for (int b = 0; b < 32; ++b)
        if (x & (1u << b)) y |= 1u << (31 - b);
    return y;
}

// `expr` is pasted into a lambda whose parameter is `x`, so it must be written in terms of `x`,
// normally `x[0]`. The lambda captures nothing, which is what lets it convert to the plain
// function pointer `ConstEval`. Fields after the evaluator keep their defaults: any stage, no
// flags.
#define F1(name, glsl, expr)                                                                             \
    {                                                                                                    \
        name, chk_pattern, glsl, nullptr, Pat::Float, 1, Res::Same, [](const double* x) { return expr; } \
    }
// Both evaluators stay null because a derivative compares neighbouring fragments and has no value
// computable from its argument alone. The same dependence restricts these rows to the fragment
// stage.
#define DERIV(name, glsl) \
    { name, chk_pattern, glsl, nullptr, Pat::F32, 1, Res::Same, nullptr, nullptr, Where::Fragment }
// Serves both directions: `n` and `s` describe the vector side whether it is the argument or the
// result, so pack4x8snorm and unpack4x8snorm both carry 4 and F32. Each use passes either a GLSL
// name or an emitter and null for the other.
#define PACK(name, glsl, emit, n, s) \
    { name, chk_pack, glsl, emit, Pat::None, 1, Res::Same, nullptr, nullptr, Where::Any, 0, n, s }
// Rows written by an emitter, with the stage, flags, scalar and emitter operand they vary by.
#define ROW(name, check, emit, where, flags, scalar, aux) \
    { name, check, nullptr, emit, Pat::None, 0, Res::Same, nullptr, nullptr, where, flags, 0, scalar, aux }
// For read-modify-write operations: the old value may be ignored, yet the call must still be
// written because it changes memory. Load, store and compare-exchange need other flag sets and so
// use ROW directly.
#define ATOMIC(name, check, emit, aux) ROW(name, check, emit, Where::Any, kDiscardable | kEffects, TK::Void, aux)
// Sets only the first four fields. The remaining defaults mean no evaluator, any stage and no
// flags; the argument count of 0 is read by pattern rows only and does not say that the function
// takes no arguments.
#define CUSTOM(name, check, glsl, emit) \
    { name, check, glsl, emit }

// Rows are positional, so their values must follow the field order of `Builtin`. A row's position
// is its id, and nothing here depends on a particular order, so rows may be added anywhere. Names
// must be unique, since lookup by name reaches only the first of two equal ones. Rows sharing a
// check and emitter can still differ by stage: textureSampleCompare is fragment-only, while
// textureSampleCompareLevel is allowed anywhere. "round" pairs roundEven with nearbyint, which
// under the default rounding mode also sends ties to even, so 2.5 becomes 2 either way.
const Builtin kTable[] = {
    // ---- floating-point functions of one argument
    F1("acos", "acos", std::acos(x[0])),
    F1("acosh", "acosh", std::acosh(x[0])),
    F1("asin", "asin", std::asin(x[0])),
    F1("asinh", "asinh", std::asinh(x[0])),
    F1("atan", "atan", std::atan(x[0])),
    F1("atanh", "atanh", std::atanh(x[0])),
    F1("ceil", "ceil", std::ceil(x[0])),
    F1("cos", "cos", std::cos(x[0])),
    F1("cosh", "cosh", std::cosh(x[0])),
    F1("degrees", "degrees", x[0] * (180.0 / kPi)),
    F1("exp", "exp", std::exp(x[0])),
    F1("exp2", "exp2", std::exp2(x[0])),
    F1("floor", "floor", std::floor(x[0])),
    F1("fract", "fract", c_fract(x)),
    F1("inverseSqrt", "inversesqrt", 1.0 / std::sqrt(x[0])),
    F1("log", "log", std::log(x[0])),
    F1("log2", "log2", std::log2(x[0])),
    F1("radians", "radians", x[0] * (kPi / 180.0)),
    F1("round", "roundEven", std::nearbyint(x[0])),
    F1("sin", "sin", std::sin(x[0])),
    F1("sinh", "sinh", std::sinh(x[0])),
    F1("sqrt", "sqrt", std::sqrt(x[0])),
    F1("tan", "tan", std::tan(x[0])),
    F1("tanh", "tanh", std::tanh(x[0])),
    F1("trunc", "trunc", std::trunc(x[0])),
    {"saturate", chk_pattern, nullptr, emit_saturate, Pat::Float, 1, Res::Same, c_sat},
    {"quantizeToF16", chk_pattern, nullptr, emit_half, Pat::F32, 1, Res::Same,
     [](const double* x) { return round_f16(x[0]); }},
    // ---- derivatives
    DERIV("dpdx", "dFdx"),
    DERIV("dpdxCoarse", "dFdxCoarse"),
    DERIV("dpdxFine", "dFdxFine"),
    DERIV("dpdy", "dFdy"),
    DERIV("dpdyCoarse", "dFdyCoarse"),
    DERIV("dpdyFine", "dFdyFine"),
    DERIV("fwidth", "fwidth"),
    DERIV("fwidthCoarse", "fwidthCoarse"),
    DERIV("fwidthFine", "fwidthFine"),
    // ---- floating-point functions of several arguments
    {"atan2", chk_pattern, "atan", nullptr, Pat::Float, 2, Res::Same,
     [](const double* x) { return std::atan2(x[0], x[1]); }},
    {"pow", chk_pattern, "pow", nullptr, Pat::Float, 2, Res::Same,
     [](const double* x) { return std::pow(x[0], x[1]); }},
    {"step", chk_pattern, "step", nullptr, Pat::Float, 2, Res::Same,
     [](const double* x) { return x[1] >= x[0] ? 1.0 : 0.0; }},
    {"fma", chk_pattern, "fma", nullptr, Pat::Float, 3, Res::Same, [](const double* x) { return x[0] * x[1] + x[2]; }},
    {"smoothstep", chk_pattern, "smoothstep", nullptr, Pat::Float, 3, Res::Same, c_smoothstep},
    {"faceForward", chk_pattern, "faceforward", nullptr, Pat::FloatVec, 3},
    {"cross", chk_pattern, "cross", nullptr, Pat::FloatVec3, 2},
    {"reflect", chk_pattern, "reflect", nullptr, Pat::FloatVec, 2},
    CUSTOM("refract", chk_refract, "refract", nullptr),
    CUSTOM("distance", chk_distance, "distance", nullptr),
    CUSTOM("length", chk_length, "length", nullptr),
    CUSTOM("normalize", chk_normalize, "normalize", nullptr),
    CUSTOM("mix", chk_mix, "mix", nullptr),
    CUSTOM("ldexp", chk_ldexp, "ldexp", nullptr),
    CUSTOM("frexp", chk_frexp_modf, nullptr, emit_frexp_modf),
    CUSTOM("modf", chk_frexp_modf, nullptr, emit_frexp_modf),
    // ---- numeric functions
    CUSTOM("abs", chk_abs_sign, nullptr, emit_abs),
    CUSTOM("sign", chk_abs_sign, "sign", nullptr),
    CUSTOM("min", chk_min_max_clamp, "min", nullptr),
    CUSTOM("max", chk_min_max_clamp, "max", nullptr),
    CUSTOM("clamp", chk_min_max_clamp, nullptr, emit_clamp),
    CUSTOM("dot", chk_dot, nullptr, emit_dot),
    CUSTOM("determinant", chk_matrix, "determinant", nullptr),
    CUSTOM("transpose", chk_matrix, "transpose", nullptr),
    CUSTOM("select", chk_select, nullptr, emit_select),
    CUSTOM("all", chk_all_any, nullptr, emit_all_any),
    CUSTOM("any", chk_all_any, nullptr, emit_all_any),
    // ---- integer bits
    {"countOneBits", chk_int_bits, nullptr, emit_count_one_bits, Pat::None, 1, Res::Same, nullptr, c_popcount},
    {"reverseBits", chk_int_bits, "bitfieldReverse", nullptr, Pat::None, 1, Res::Same, nullptr, c_reverse},
    CUSTOM("countLeadingZeros", chk_int_bits, nullptr, emit_count_leading_zeros),
    CUSTOM("countTrailingZeros", chk_int_bits, nullptr, emit_count_trailing_zeros),
    ROW("firstLeadingBit", chk_int_bits, emit_first_bit, Where::Any, 0, TK::Void, "findMSB"),
    ROW("firstTrailingBit", chk_int_bits, emit_first_bit, Where::Any, 0, TK::Void, "findLSB"),
    CUSTOM("extractBits", chk_extract_insert, nullptr, emit_extract_insert),
    CUSTOM("insertBits", chk_extract_insert, nullptr, emit_extract_insert),
    CUSTOM("dot4U8Packed", chk_dot4_packed, nullptr, emit_dot4_packed),
    CUSTOM("dot4I8Packed", chk_dot4_packed, nullptr, emit_dot4_packed),
    CUSTOM("bitcast", chk_bitcast, nullptr, emit_bitcast),
    // ---- packing
    PACK("pack4x8snorm", "packSnorm4x8", nullptr, 4, TK::F32),
    PACK("pack4x8unorm", "packUnorm4x8", nullptr, 4, TK::F32),
    PACK("pack2x16snorm", "packSnorm2x16", nullptr, 2, TK::F32),
    PACK("pack2x16unorm", "packUnorm2x16", nullptr, 2, TK::F32),
    PACK("pack2x16float", nullptr, emit_half, 2, TK::F32),
    PACK("pack4xI8", nullptr, emit_pack_8, 4, TK::I32),
    PACK("pack4xU8", nullptr, emit_pack_8, 4, TK::U32),
    PACK("pack4xI8Clamp", nullptr, emit_pack_8, 4, TK::I32),
    PACK("pack4xU8Clamp", nullptr, emit_pack_8, 4, TK::U32),
    PACK("unpack4x8snorm", "unpackSnorm4x8", nullptr, 4, TK::F32),
    PACK("unpack4x8unorm", "unpackUnorm4x8", nullptr, 4, TK::F32),
    PACK("unpack2x16snorm", "unpackSnorm2x16", nullptr, 2, TK::F32),
    PACK("unpack2x16unorm", "unpackUnorm2x16", nullptr, 2, TK::F32),
    PACK("unpack2x16float", nullptr, emit_half, 2, TK::F32),
    PACK("unpack4xI8", nullptr, emit_unpack_8, 4, TK::I32),
    PACK("unpack4xU8", nullptr, emit_unpack_8, 4, TK::U32),
    // ---- arrays, atomics, synchronisation
    CUSTOM("arrayLength", chk_array_length, nullptr, emit_array_length),
    ATOMIC("atomicAdd", chk_atomic_rmw, emit_atomic_rmw, "atomicAdd"),
    ATOMIC("atomicSub", chk_atomic_rmw, emit_atomic_sub, nullptr),
    ATOMIC("atomicMax", chk_atomic_rmw, emit_atomic_rmw, "atomicMax"),
    ATOMIC("atomicMin", chk_atomic_rmw, emit_atomic_rmw, "atomicMin"),
    ATOMIC("atomicAnd", chk_atomic_rmw, emit_atomic_rmw, "atomicAnd"),
    ATOMIC("atomicOr", chk_atomic_rmw, emit_atomic_rmw, "atomicOr"),
    ATOMIC("atomicXor", chk_atomic_rmw, emit_atomic_rmw, "atomicXor"),
    ATOMIC("atomicExchange", chk_atomic_rmw, emit_atomic_rmw, "atomicExchange"),
    ROW("atomicLoad", chk_atomic_load, emit_atomic_load, Where::Any, kEffects, TK::Void, nullptr),
    ROW("atomicStore", chk_atomic_store, emit_atomic_store, Where::Any, kEffects, TK::Void, nullptr),
    ROW("atomicCompareExchangeWeak", chk_atomic_compare_exchange, emit_atomic_compare_exchange, Where::Any,
        kDiscardable | kEffects | kHoists, TK::Void, nullptr),
    ROW("workgroupBarrier", chk_barrier, emit_barrier, Where::Compute, 0, TK::Void, "gl_StorageSemanticsShared"),
    ROW("storageBarrier", chk_barrier, emit_barrier, Where::Compute, 0, TK::Void, "gl_StorageSemanticsBuffer"),
    ROW("textureBarrier", chk_barrier, emit_barrier, Where::Compute, 0, TK::Void, "gl_StorageSemanticsImage"),
    ROW("workgroupUniformLoad", chk_workgroup_uniform_load, emit_workgroup_uniform_load, Where::Compute,
        kDiscardable | kHoists, TK::Void, nullptr),
    // ---- ray queries (the scalar is the result of the step rows)
    ROW("rayQueryInitialize", chk_rq_initialize, emit_rq_initialize, Where::Any, kHoists, TK::Void, nullptr),
    ROW("rayQueryProceed", chk_rq_step, emit_rq_call, Where::Any, kDiscardable | kEffects, TK::Bool,
        "rayQueryProceedEXT"),
    ROW("rayQueryTerminate", chk_rq_step, emit_rq_call, Where::Any, 0, TK::Void, "rayQueryTerminateEXT"),
    ROW("rayQueryConfirmIntersection", chk_rq_step, emit_rq_on_candidate, Where::Any, 0, TK::Void,
        "gl_RayQueryCandidateIntersectionTriangleEXT"),
    ROW("rayQueryGenerateIntersection", chk_rq_generate, emit_rq_on_candidate, Where::Any, 0, TK::Void,
        "gl_RayQueryCandidateIntersectionAABBEXT"),
    ROW("rayQueryGetCommittedIntersection", chk_rq_intersection, emit_rq_intersection, Where::Any, 0, TK::Void, "true"),
    ROW("rayQueryGetCandidateIntersection", chk_rq_intersection, emit_rq_intersection, Where::Any, 0, TK::Void,
        "false"),
    // ---- textures
    ROW("textureSample", chk_tex_sample, emit_tex_sample, Where::Fragment, 0, TK::Void, nullptr),
    ROW("textureSampleBias", chk_tex_sample_bias, emit_tex_sample_bias, Where::Fragment, 0, TK::Void, nullptr),
    CUSTOM("textureSampleLevel", chk_tex_sample_level, nullptr, emit_tex_sample_level),
    CUSTOM("textureSampleGrad", chk_tex_sample_grad, nullptr, emit_tex_sample_grad),
    ROW("textureSampleCompare", chk_tex_sample_compare, emit_tex_sample_compare, Where::Fragment, 0, TK::Void, nullptr),
    CUSTOM("textureSampleCompareLevel", chk_tex_sample_compare, nullptr, emit_tex_sample_compare),
    CUSTOM("textureSampleBaseClampToEdge", chk_tex_sample_clamp, nullptr, emit_tex_sample_clamp),
    CUSTOM("textureGather", chk_tex_gather, nullptr, emit_tex_gather),
    CUSTOM("textureGatherCompare", chk_tex_gather_compare, nullptr, emit_tex_gather_compare),
    CUSTOM("textureLoad", chk_tex_load, nullptr, emit_tex_load),
    CUSTOM("textureStore", chk_tex_store, nullptr, emit_tex_store),
    ROW("textureDimensions", chk_tex_dimensions, emit_tex_query, Where::Any, 0, TK::Void, "dimensions"),
    ROW("textureNumLayers", chk_tex_num_layers, emit_tex_query, Where::Any, 0, TK::Void, "layers"),
    ROW("textureNumLevels", chk_tex_num_levels, emit_tex_query, Where::Any, 0, TK::Void, "levels"),
    ROW("textureNumSamples", chk_tex_num_samples, emit_tex_query, Where::Any, 0, TK::Void, "samples"),
};

}  // namespace

// Matching is exact and case-sensitive. The index is built on the first call, and the language
// guarantees that concurrent first calls wait for that one initialisation.
const Builtin* find_builtin(std::string_view name, int* index) {
    // Never destroyed, like the parser's word tables: warm-up threads may translate during exit.
    static const auto& by_name = *[] {
        // The keys are views of the row names, which are string literals and outlive the map, so
        // no text is copied.
        auto* m = new std::unordered_map<std::string_view, int>;
        // `emplace` keeps an existing entry, so the lowest position would win for a repeated name.
        for (int k = 0; k < builtin_count(); ++k) m->emplace(kTable[k].name, k);
        return m;
    }();
    // No lock is needed, because the map is only read once it has been built.
    auto it = by_name.find(name);
    // A miss returns before `index` is written, so the caller's variable keeps its earlier value.
    if (it == by_name.end()) return nullptr;
    *index = it->second;
    // This is the same row that `builtin_at` gives for the stored index.
    return &kTable[it->second];
}

// There is no range check: the index must be one that `find_builtin` produced. `Expr::builtin`
// starts at -1, so it has to be tested before it is passed here.
const Builtin& builtin_at(int index) { return kTable[index]; }

// Derived from the array's size, so it follows the table as rows come and go; valid ids run from 0
// to one less than this.
int builtin_count() { return static_cast<int>(sizeof kTable / sizeof kTable[0]); }

}  // namespace wgsl::detail
