// Types, constant values and the resolved module handed to the GLSL writer.
#pragma once

#include <deque>
#include <map>
#include <unordered_map>

#include "platform/gpu/wgsl/ast.hpp"

namespace wgsl::detail {

// A constant. Scalars use b / i / f (u32 and i32 in i); composites use el
// (vector components, matrix columns, array elements, struct members).
struct Value {
    const Type* type = nullptr;
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::vector<Value> el;
};

class Types {
public:
    const Type* get(const Type& t);
    const Type* scalar(TK k);
    const Type* vec(uint32_t n, const Type* e);
    const Type* mat(uint32_t c, uint32_t r, const Type* e);
    const Type* array(const Type* e, uint32_t n);
    const Type* ptr(Space s, const Type* e, Access a);
    const Type* ref(Space s, const Type* e, Access a);
    const Type* atomic(const Type* e);

    const Type *t_void, *t_bool, *t_ai, *t_af, *t_i32, *t_u32, *t_f32, *t_f16;
    std::deque<StructInfo> builtin_structs;
    Types();

private:
    struct KeyHash {
        size_t operator()(const Type& t) const;
    };
    struct KeyEq {
        bool operator()(const Type& a, const Type& b) const;
    };
    std::deque<Type> store_;
    std::unordered_map<Type, const Type*, KeyHash, KeyEq> index_;
};

// ------------------------------------------------------------ predicates
inline bool is_scalar(const Type* t) { return t->kind >= TK::Bool && t->kind <= TK::F16; }
inline bool is_float_scalar(const Type* t) {
    return t->kind == TK::AbsFloat || t->kind == TK::F32 || t->kind == TK::F16;
}
inline bool is_int_scalar(const Type* t) { return t->kind == TK::AbsInt || t->kind == TK::I32 || t->kind == TK::U32; }
inline bool is_abstract_scalar(const Type* t) { return t->kind == TK::AbsInt || t->kind == TK::AbsFloat; }
// Scalar of a scalar or vector (or matrix); nullptr otherwise.
inline const Type* scalar_of(const Type* t) {
    if (is_scalar(t)) return t;
    if (t->kind == TK::Vec || t->kind == TK::Mat) return t->elem;
    return nullptr;
}
inline bool is_numeric_sv(const Type* t) {
    const Type* s = t->kind == TK::Mat ? nullptr : scalar_of(t);
    return s && s->kind != TK::Bool;
}
inline bool is_float_sv(const Type* t) {
    const Type* s = t->kind == TK::Mat ? nullptr : scalar_of(t);
    return s && is_float_scalar(s);
}
inline bool is_int_sv(const Type* t) {
    const Type* s = t->kind == TK::Mat ? nullptr : scalar_of(t);
    return s && is_int_scalar(s);
}
inline bool is_bool_sv(const Type* t) {
    const Type* s = t->kind == TK::Mat ? nullptr : scalar_of(t);
    return s && s->kind == TK::Bool;
}
inline uint32_t width_of(const Type* t) { return t->kind == TK::Vec ? t->n : 1; }
bool is_abstract(const Type* t);
bool is_constructible(const Type* t);
bool is_host_shareable(const Type* t);
bool has_atomic(const Type* t);
bool is_storable(const Type* t);

// Rewrites abstract scalars to i32 / f32.
const Type* concretize(Types& ty, const Type* t);
// Same shape as `t` with scalar `s`.
const Type* with_scalar(Types& ty, const Type* t, const Type* s);
// Whether a value of `from` converts automatically to `to`.
bool converts(const Type* from, const Type* to);
// Common type both convert to, or nullptr.
const Type* unify(const Type* a, const Type* b);

std::string type_name(const Type* t);

// Host-shareable memory layout (WGSL rules).
uint32_t align_of(const Type* t);
uint32_t size_of(const Type* t);
uint32_t stride_of(const Type* array);

// ------------------------------------------------------------ constant values
// Converts a constant to `to` (checks ranges); fails at `pos` when it does not fit.
Value convert_value(Types& ty, const Value& v, const Type* to, Pos pos);
Value zero_value(Types& ty, const Type* t, Pos pos);
bool values_equal(const Value& a, const Value& b);
// Rounds to the nearest f16 value (ties to even).
double round_f16(double v);

// ------------------------------------------------------------ resolved module
struct Resolved {
    Module mod;
    Types types;
    std::vector<Decl*> entry_points;
    std::map<std::string, double> override_values;  // given by the caller
    bool enable_f16 = false;
    bool enable_ray_query = false;
};

// Parses and resolves; fails with the first error.
void resolve(Resolved& r, const Options& opts);

// GLSL for one entry point.
std::string write_glsl(Resolved& r, Decl* entry, EntryPointInfo& info);

}  // namespace wgsl::detail
