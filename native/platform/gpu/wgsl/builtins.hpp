// The built-in function table, read by the resolver (typing, constant values) and by the GLSL
// writer (emission). Each row names its typing rule and either a GLSL function taking the same
// arguments or an emitter; the rules and emitters live beside the stage that runs them.
#pragma once

#include <string>
#include <string_view>

#include "platform/gpu/wgsl/ast.hpp"

namespace wgsl::detail {

struct BuiltinCall;  // a call being typed (resolver.cpp)
struct Writer;       // the GLSL writer (glsl_writer.cpp)

// Arguments of the rows typed by the pattern rule (`chk_pattern`): all of them convert to one
// common type of this kind.
enum class Pat : uint8_t {
    None,
    Float,      // floating-point scalar or vector (abstract integers become abstract floats)
    F32,        // the same, concretised: f32 or a vector of f32
    FloatVec,   // floating-point vector
    FloatVec3,  // vec3 of a floating-point type
};
// Result type of a pattern row.
enum class Res : uint8_t { Same, Elem };
// Stages a built-in is restricted to.
enum class Where : uint8_t { Any, Fragment, Compute };

enum BuiltinFlags : uint8_t {
    kDiscardable = 1 << 0,  // the result may go unused
    kEffects = 1 << 1,      // a call statement must be written even when its value is dropped
    kHoists = 1 << 2,       // its GLSL needs statements ahead of the expression
};

using Check = void (*)(BuiltinCall&);
using Emit = std::string (*)(Writer&, Expr*);
using ConstEval = double (*)(const double* args);  // one component of a constant result
using IntEval = uint32_t (*)(uint32_t);

struct Builtin {
    const char* name;
    Check check;       // typing; pattern rows use chk_pattern with pat / argc / res
    const char* glsl;  // GLSL function of the same arguments, or null
    Emit emit;         // GLSL of a call when `glsl` is null
    Pat pat = Pat::None;
    uint8_t argc = 0;
    Res res = Res::Same;
    ConstEval eval = nullptr;  // float families: constant evaluation per component
    IntEval ieval = nullptr;   // integer bit families: constant evaluation per component
    Where where = Where::Any;
    uint8_t flags = 0;
    uint8_t width = 0;          // pack and unpack: vector width of the unpacked side
    TK scalar = TK::Void;       // pack and unpack: its component type
    const char* aux = nullptr;  // what a family's emitter varies by (a GLSL name or operand)
};

// The row of `name`, or null; `index` receives its position (the id kept in Expr::builtin).
const Builtin* find_builtin(std::string_view name, int* index);
const Builtin& builtin_at(int index);
int builtin_count();

// ---- typing rules (resolver.cpp)
void chk_pattern(BuiltinCall&);
void chk_distance(BuiltinCall&);
void chk_abs_sign(BuiltinCall&);
void chk_min_max_clamp(BuiltinCall&);
void chk_mix(BuiltinCall&);
void chk_refract(BuiltinCall&);
void chk_int_bits(BuiltinCall&);
void chk_extract_insert(BuiltinCall&);
void chk_ldexp(BuiltinCall&);
void chk_dot(BuiltinCall&);
void chk_length(BuiltinCall&);
void chk_normalize(BuiltinCall&);
void chk_matrix(BuiltinCall&);
void chk_all_any(BuiltinCall&);
void chk_select(BuiltinCall&);
void chk_frexp_modf(BuiltinCall&);
void chk_pack(BuiltinCall&);
void chk_dot4_packed(BuiltinCall&);
void chk_bitcast(BuiltinCall&);
void chk_array_length(BuiltinCall&);
void chk_atomic_rmw(BuiltinCall&);
void chk_atomic_load(BuiltinCall&);
void chk_atomic_store(BuiltinCall&);
void chk_atomic_compare_exchange(BuiltinCall&);
void chk_barrier(BuiltinCall&);
void chk_workgroup_uniform_load(BuiltinCall&);
void chk_rq_initialize(BuiltinCall&);
void chk_rq_step(BuiltinCall&);
void chk_rq_intersection(BuiltinCall&);
void chk_rq_generate(BuiltinCall&);
void chk_tex_sample(BuiltinCall&);
void chk_tex_sample_bias(BuiltinCall&);
void chk_tex_sample_level(BuiltinCall&);
void chk_tex_sample_grad(BuiltinCall&);
void chk_tex_sample_compare(BuiltinCall&);
void chk_tex_sample_clamp(BuiltinCall&);
void chk_tex_gather(BuiltinCall&);
void chk_tex_gather_compare(BuiltinCall&);
void chk_tex_load(BuiltinCall&);
void chk_tex_store(BuiltinCall&);
void chk_tex_dimensions(BuiltinCall&);
void chk_tex_num_layers(BuiltinCall&);
void chk_tex_num_levels(BuiltinCall&);
void chk_tex_num_samples(BuiltinCall&);

// ---- emitters (glsl_writer.cpp)
std::string emit_abs(Writer&, Expr*);
std::string emit_clamp(Writer&, Expr*);
std::string emit_saturate(Writer&, Expr*);
std::string emit_half(Writer&, Expr*);
std::string emit_count_one_bits(Writer&, Expr*);
std::string emit_first_bit(Writer&, Expr*);
std::string emit_count_leading_zeros(Writer&, Expr*);
std::string emit_count_trailing_zeros(Writer&, Expr*);
std::string emit_extract_insert(Writer&, Expr*);
std::string emit_dot(Writer&, Expr*);
std::string emit_all_any(Writer&, Expr*);
std::string emit_select(Writer&, Expr*);
std::string emit_frexp_modf(Writer&, Expr*);
std::string emit_pack_8(Writer&, Expr*);
std::string emit_unpack_8(Writer&, Expr*);
std::string emit_dot4_packed(Writer&, Expr*);
std::string emit_bitcast(Writer&, Expr*);
std::string emit_array_length(Writer&, Expr*);
std::string emit_atomic_load(Writer&, Expr*);
std::string emit_atomic_store(Writer&, Expr*);
std::string emit_atomic_rmw(Writer&, Expr*);
std::string emit_atomic_sub(Writer&, Expr*);
std::string emit_atomic_compare_exchange(Writer&, Expr*);
std::string emit_barrier(Writer&, Expr*);
std::string emit_workgroup_uniform_load(Writer&, Expr*);
std::string emit_rq_initialize(Writer&, Expr*);
std::string emit_rq_call(Writer&, Expr*);
std::string emit_rq_on_candidate(Writer&, Expr*);
std::string emit_rq_intersection(Writer&, Expr*);
std::string emit_tex_sample(Writer&, Expr*);
std::string emit_tex_sample_bias(Writer&, Expr*);
std::string emit_tex_sample_level(Writer&, Expr*);
std::string emit_tex_sample_grad(Writer&, Expr*);
std::string emit_tex_sample_compare(Writer&, Expr*);
std::string emit_tex_sample_clamp(Writer&, Expr*);
std::string emit_tex_gather(Writer&, Expr*);
std::string emit_tex_gather_compare(Writer&, Expr*);
std::string emit_tex_load(Writer&, Expr*);
std::string emit_tex_store(Writer&, Expr*);
std::string emit_tex_query(Writer&, Expr*);

}  // namespace wgsl::detail
