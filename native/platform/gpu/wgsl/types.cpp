// Type interning, predicates, memory layout and constant conversion.
#include <cmath>
#include <algorithm>
#include <cstdio>

#include "base/numeric.hpp"
#include "platform/gpu/wgsl/sema.hpp"

namespace wgsl::detail {

// Interns types so that equal types share one address, and builds the type rules, memory layout
// and constant conversion on top of that. Every builder fills a Type and goes through get, which
// returns the stored pointer for an equal key, so the rest of the code compares types with ==.
// Type-level questions (converts, unify) look at shape and scalar kind only; convert_value later
// applies the conversion to an actual constant and checks its range. Pointers are valid only as
// long as the Types object that made them.
Types::Types() {
    t_void = scalar(TK::Void);
    t_bool = scalar(TK::Bool);
    t_ai = scalar(TK::AbsInt);
    t_af = scalar(TK::AbsFloat);
    t_i32 = scalar(TK::I32);
    t_u32 = scalar(TK::U32);
    t_f32 = scalar(TK::F32);
    t_f16 = scalar(TK::F16);
}

// Has to stay consistent with KeyEq: it may only mix in fields that KeyEq compares, or equal types
// could land in different buckets and be stored twice.
size_t Types::KeyHash::operator()(const Type& t) const {
    size_t h = std::hash<const void*>()(t.elem) ^ (std::hash<const void*>()(t.st) << 1);
    h = h * 31 + static_cast<size_t>(t.kind);
    h = h * 31 + t.n;
    h = h * 31 + t.rows;
    h = h * 31 + (static_cast<size_t>(t.space) << 8 | static_cast<size_t>(t.access) << 4 | static_cast<size_t>(t.tex));
    h = h * 31 + (static_cast<size_t>(t.dim) << 8 | static_cast<size_t>(t.fmt));
    if (!t.override_count.empty()) h ^= std::hash<std::string>()(t.override_count);
    return h;
}

// Element types are compared by address, which works because they were interned before the outer
// type was built. Structs also compare by address, so two structs with identical members remain
// distinct types. A new field in Type that tells types apart has to be added here, or get would
// merge them.
bool Types::KeyEq::operator()(const Type& a, const Type& b) const {
    return a.kind == b.kind && a.elem == b.elem && a.n == b.n && a.rows == b.rows && a.st == b.st &&
           a.space == b.space && a.access == b.access && a.tex == b.tex && a.dim == b.dim && a.fmt == b.fmt &&
           a.override_count == b.override_count;
}

const Type* Types::get(const Type& t) {
    auto it = index_.find(t);
    if (it != index_.end()) return it->second;
    // A deque does not move its existing elements on push_back, so pointers handed out earlier
    // stay valid. A vector would break them when it grows.
    store_.push_back(t);
    index_.emplace(t, &store_.back());
    return &store_.back();
}

const Type* Types::scalar(TK k) {
    Type t;
    t.kind = k;
    return get(t);
}
const Type* Types::vec(uint32_t n, const Type* e) {
    Type t;
    t.kind = TK::Vec;
    t.n = n;
    t.elem = e;
    return get(t);
}
const Type* Types::mat(uint32_t c, uint32_t r, const Type* e) {
    Type t;
    t.kind = TK::Mat;
    t.n = c;
    t.rows = r;
    t.elem = e;
    return get(t);
}
// A count of 0 stands for an array without a fixed size: type_name prints it without a count and
// is_constructible rejects it.
const Type* Types::array(const Type* e, uint32_t n) {
    Type t;
    t.kind = TK::Array;
    t.elem = e;
    t.n = n;
    return get(t);
}
const Type* Types::ptr(Space s, const Type* e, Access a) {
    Type t;
    t.kind = TK::Ptr;
    t.space = s;
    t.elem = e;
    t.access = a;
    return get(t);
}
const Type* Types::ref(Space s, const Type* e, Access a) {
    Type t;
    t.kind = TK::Ref;
    t.space = s;
    t.elem = e;
    t.access = a;
    return get(t);
}
const Type* Types::atomic(const Type* e) {
    Type t;
    t.kind = TK::Atomic;
    t.elem = e;
    return get(t);
}

// Follows element types down to the scalar, so an array of vec2<abstract-int> is abstract too.
// Structs are not searched.
bool is_abstract(const Type* t) {
    switch (t->kind) {
        case TK::AbsInt:
        case TK::AbsFloat: return true;
        case TK::Vec:
        case TK::Mat:
        case TK::Array: return is_abstract(t->elem);
        default: return false;
    }
}

bool is_constructible(const Type* t) {
    switch (t->kind) {
        case TK::Bool:
        case TK::AbsInt:
        case TK::AbsFloat:
        case TK::I32:
        case TK::U32:
        case TK::F32:
        case TK::F16:
        case TK::Vec:
        case TK::Mat: return true;
        // The size has to be a known number: runtime-sized arrays (n is 0) and arrays sized by an
        // override are refused, even when the element type is constructible.
        case TK::Array: return t->n > 0 && t->override_count.empty() && is_constructible(t->elem);
        case TK::Struct:
            for (const auto& m : t->st->members)
                if (!is_constructible(m.type)) return false;
            return true;
        default: return false;
    }
}

bool is_host_shareable(const Type* t) {
    switch (t->kind) {
        case TK::I32:
        case TK::U32:
        case TK::F32:
        case TK::F16: return true;
        case TK::Vec:
        case TK::Mat: return t->elem->kind != TK::Bool;
        case TK::Atomic: return true;
        // The count is not looked at, so a runtime-sized array of a shareable element passes here
        // although is_constructible refuses it.
        case TK::Array: return is_host_shareable(t->elem);
        case TK::Struct:
            for (const auto& m : t->st->members)
                if (!is_host_shareable(m.type)) return false;
            return true;
        default: return false;
    }
}

bool has_atomic(const Type* t) {
    if (t->kind == TK::Atomic) return true;
    if (t->kind == TK::Array) return has_atomic(t->elem);
    if (t->kind == TK::Struct)
        for (const auto& m : t->st->members)
            if (has_atomic(m.type)) return true;
    return false;
}

bool is_storable(const Type* t) {
    switch (t->kind) {
        case TK::Void:
        case TK::AbsInt:
        case TK::AbsFloat:
        case TK::Ptr:
        case TK::Ref: return false;
        default: return true;
    }
}

const Type* concretize(Types& ty, const Type* t) {
    switch (t->kind) {
        case TK::AbsInt: return ty.t_i32;
        case TK::AbsFloat: return ty.t_f32;
        case TK::Vec: return ty.vec(t->n, concretize(ty, t->elem));
        case TK::Mat: return ty.mat(t->n, t->rows, concretize(ty, t->elem));
        case TK::Array: {
            // Returning the same pointer matters for arrays with an override_count: ty.array takes
            // only an element and a number, so rebuilding would lose that count and yield a
            // different type.
            if (!is_abstract(t)) return t;
            return ty.array(concretize(ty, t->elem), t->n);
        }
        default: return t;
    }
}

const Type* with_scalar(Types& ty, const Type* t, const Type* s) {
    if (t->kind == TK::Vec) return ty.vec(t->n, s);
    if (t->kind == TK::Mat) return ty.mat(t->n, t->rows, s);
    return s;
}

// Conversion runs one way, from abstract to concrete or from abstract-int to abstract-float; i32
// and u32 do not convert to each other. This judges kinds, not values: abstract-int to u32 is
// accepted even for the constant -1, which convert_value then rejects.
static bool scalar_converts(TK from, TK to) {
    if (from == to) return true;
    if (from == TK::AbsInt)
        return to == TK::AbsFloat || to == TK::I32 || to == TK::U32 || to == TK::F32 || to == TK::F16;
    if (from == TK::AbsFloat) return to == TK::F32 || to == TK::F16;
    return false;
}

bool converts(const Type* from, const Type* to) {
    if (from == to) return true;
    if (is_scalar(from) && is_scalar(to)) return scalar_converts(from->kind, to->kind);
    if (from->kind == TK::Vec && to->kind == TK::Vec && from->n == to->n)
        return scalar_converts(from->elem->kind, to->elem->kind);
    if (from->kind == TK::Mat && to->kind == TK::Mat && from->n == to->n && from->rows == to->rows)
        return scalar_converts(from->elem->kind, to->elem->kind);
    // Recursing on the element lets array<vec2<abstract-int>, 3> become array<vec2<f32>, 3>.
    // Arrays with count 0 match only through the pointer test at the top.
    if (from->kind == TK::Array && to->kind == TK::Array && from->n == to->n && from->n > 0)
        return converts(from->elem, to->elem);
    return false;
}

// The answer is one of the two inputs, not a third type built from them: abstract-int with f32
// gives f32, while i32 with u32 gives nullptr.
const Type* unify(const Type* a, const Type* b) {
    if (a == b) return a;
    if (converts(a, b)) return b;
    if (converts(b, a)) return a;
    // Abstract int vs abstract float nested in different shapes is handled by converts.
    return nullptr;
}

std::string type_name(const Type* t) {
    switch (t->kind) {
        case TK::Void: return "void";
        case TK::Bool: return "bool";
        case TK::AbsInt: return "abstract-int";
        case TK::AbsFloat: return "abstract-float";
        case TK::I32: return "i32";
        case TK::U32: return "u32";
        case TK::F32: return "f32";
        case TK::F16: return "f16";
        case TK::Vec: return "vec" + std::to_string(t->n) + "<" + type_name(t->elem) + ">";
        case TK::Mat:
            return "mat" + std::to_string(t->n) + "x" + std::to_string(t->rows) + "<" + type_name(t->elem) + ">";
        case TK::Array:
            if (!t->override_count.empty()) return "array<" + type_name(t->elem) + ", " + t->override_count + ">";
            return t->n ? "array<" + type_name(t->elem) + ", " + std::to_string(t->n) + ">"
                        : "array<" + type_name(t->elem) + ">";
        case TK::Struct: return t->st->name;
        case TK::Atomic: return "atomic<" + type_name(t->elem) + ">";
        case TK::Ptr:
        case TK::Ref: {
            // These tables are indexed by the enumerator's numeric value, so their order has to
            // follow the Space and Access enums. The texture dimension table below works the same
            // way.
            static const char* spaces[] = {"", "function", "private", "workgroup", "uniform", "storage", "handle"};
            static const char* acc[] = {"", "read", "write", "read_write"};
            std::string s = std::string(t->kind == TK::Ptr ? "ptr<" : "ref<") + spaces[static_cast<int>(t->space)] +
                            ", " + type_name(t->elem);
            if (t->access != Access::None) s += std::string(", ") + acc[static_cast<int>(t->access)];
            return s + ">";
        }
        case TK::Sampler: return "sampler";
        case TK::SamplerCmp: return "sampler_comparison";
        case TK::Texture: {
            static const char* dims[] = {"", "1d", "2d", "2d_array", "cube", "cube_array", "3d"};
            std::string d = dims[static_cast<int>(t->dim)];
            switch (t->tex) {
                case TexKind::Sampled: return "texture_" + d + "<" + type_name(t->elem) + ">";
                case TexKind::Multisampled: return "texture_multisampled_" + d + "<" + type_name(t->elem) + ">";
                case TexKind::Depth: return "texture_depth_" + d;
                case TexKind::DepthMultisampled: return "texture_depth_multisampled_2d";
                case TexKind::Storage: {
                    static const char* acc[] = {"", "read", "write", "read_write"};
                    return "texture_storage_" + d + "<" + std::string(texel_format_name(t->fmt)) + ", " +
                           acc[static_cast<int>(t->access)] + ">";
                }
                case TexKind::External: return "texture_external";
            }
            return "texture";
        }
        case TK::BindingArray:
            return t->n ? "binding_array<" + type_name(t->elem) + ", " + std::to_string(t->n) + ">"
                        : "binding_array<" + type_name(t->elem) + ">";
        case TK::AccelStruct: return "acceleration_structure";
        case TK::RayQuery: return "ray_query";
    }
    return "?";
}

// Rounds n up to a multiple of k; note that the alignment comes first. round_up(16, 12) is (12 +
// 15) / 16 * 16 = 16. With k of 0, n is returned unchanged, which avoids a division by zero.
static uint32_t round_up(uint32_t k, uint32_t n) { return k ? (n + k - 1) / k * k : n; }

uint32_t align_of(const Type* t) {
    switch (t->kind) {
        case TK::Bool:
        case TK::I32:
        case TK::U32:
        case TK::F32: return 4;
        case TK::F16: return 2;
        case TK::Atomic: return 4;
        case TK::Vec: {
            uint32_t s = align_of(t->elem);
            // Three components align like four: vec3<f32> has alignment 16 although its size is
            // 12, so a following f32 can sit at offset 12.
            return t->n == 2 ? 2 * s : 4 * s;
        }
        case TK::Mat: {
            uint32_t s = align_of(t->elem);
            // A matrix aligns like one of its columns, so the row count decides: mat3x2<f32> gives
            // 8 and mat2x3<f32> gives 16.
            return t->rows == 2 ? 2 * s : 4 * s;
        }
        case TK::Array: return align_of(t->elem);
        // Alignment and size of a struct are read from its StructInfo, not computed here, so they
        // must be filled in before a type containing the struct is measured.
        case TK::Struct: return t->st->align;
        default: return 4;
    }
}

uint32_t size_of(const Type* t) {
    switch (t->kind) {
        case TK::Bool:
        case TK::I32:
        case TK::U32:
        case TK::F32:
        case TK::Atomic: return 4;
        case TK::F16: return 2;
        case TK::Vec: return t->n * size_of(t->elem);
        // Each column is padded to the column alignment. For mat3x3<f32> a column of 12 bytes
        // becomes 16, giving 48 in total; mat3x2<f32> needs no padding and gives 3 * 8 = 24.
        case TK::Mat: return t->n * round_up(align_of(t), t->rows * size_of(t->elem));
        // A runtime-sized array counts as one element, which makes this its minimum size.
        // array<vec3<f32>, 4> has stride 16 and size 64.
        case TK::Array: return (t->n ? t->n : 1) * stride_of(t);
        case TK::Struct: return t->st->size;
        default: return 0;
    }
}

uint32_t stride_of(const Type* a) { return round_up(align_of(a->elem), size_of(a->elem)); }

// ------------------------------------------------------------ values

static double round_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// Scales the value so that the last kept bit has weight 1, rounds to an integer and scales back.
// For 0.1, frexp gives e = -3, so the exponent is -4 and the scale 2^14; 1638.4 rounds to 1638,
// giving 0.0999755859375. Ties go to even because nearbyint follows the default rounding mode.
// Large results are not clamped; convert_value checks the range.
double round_f16(double v) {
    // Round to nearest-even at 11 significant bits.
    if (v == 0 || !std::isfinite(v)) return v;
    int e = 0;
    std::frexp(v, &e);
    // Below 2^-14 the f16 step stays at 2^-24. For 2^-20 this gives 10 - 6 = 4 bits and a scale of
    // 2^24, the same scale as for every other subnormal.
    int bits = e - 1 < -14 ? 10 - (-14 - (e - 1)) : 10;  // subnormals keep fewer bits
    // Values under 2^-25 are less than half the smallest subnormal and become zero; multiplying by
    // v keeps the sign. An exponent of exactly -25 still goes through the rounding below, since it
    // can round up to 2^-24.
    if (bits < -1) return 0.0 * v;
    double scale = std::ldexp(1.0, bits - (e - 1));
    return std::nearbyint(v * scale) / scale;
}

// Equal types return the value untouched. Scalars are converted by target kind, vectors, matrices
// and arrays element by element, and any other target, such as a struct, gets the input back as it
// is.
Value convert_value(Types& ty, const Value& v, const Type* to, Pos pos) {
    if (v.type == to) return v;
    Value out;
    out.type = to;
    if (is_scalar(to)) {
        TK from = v.type->kind;
        auto as_double = [&]() -> double {
            if (from == TK::Bool) return v.b ? 1 : 0;
            if (from == TK::AbsInt || from == TK::I32 || from == TK::U32) return static_cast<double>(v.i);
            return v.f;
        };
        switch (to->kind) {
            case TK::Bool: out.b = from == TK::Bool ? v.b : (is_int_scalar(v.type) ? v.i != 0 : v.f != 0); break;
            case TK::AbsInt: out.i = v.i; break;
            case TK::I32:
            case TK::U32: {
                bool i32 = to->kind == TK::I32;
                if (from == TK::Bool) {
                    out.i = v.b ? 1 : 0;
                    break;
                }
                if (from == TK::AbsInt) {
                    // Abstract integers must fit exactly rather than wrap: 4294967295 is accepted
                    // for u32 but fails for i32, and -1 the other way round. The int64_t in Value
                    // holds both ranges, so the comparison itself cannot wrap.
                    if (i32 ? (v.i < INT32_MIN || v.i > INT32_MAX) : (v.i < 0 || v.i > UINT32_MAX))
                        fail(pos, "value " + std::to_string(v.i) + " does not fit in " + type_name(to));
                    out.i = v.i;
                    break;
                }
                if (from == TK::I32 || from == TK::U32) {
                    // Bit-preserving conversion between i32 and u32.
                    uint32_t bits = static_cast<uint32_t>(v.i);
                    // The i field holds the numeric value, not raw bits, so the sign has to be
                    // redone: i32 -1 has bits 0xFFFFFFFF and becomes 4294967295 as u32, and
                    // converting that back gives -1.
                    out.i = i32 ? static_cast<int64_t>(static_cast<int32_t>(bits)) : static_cast<int64_t>(bits);
                    break;
                }
                // Saturating, NaN -> 0 (the run-time rule as well).
                out.i =
                    i32 ? static_cast<int64_t>(alder::num::to_i32(v.f)) : static_cast<int64_t>(alder::num::to_u32(v.f));
                break;
            }
            case TK::AbsFloat: out.f = as_double(); break;
            case TK::F32: {
                double d = as_double();
                out.f = round_f32(d);
                // The test follows the rounding because a finite double such as 1e39 turns into
                // infinity only when narrowed to float.
                if (!std::isfinite(out.f)) fail(pos, "value does not fit in f32");
                break;
            }
            case TK::F16: {
                double d = as_double();
                out.f = round_f16(d);
                // Checked after rounding, so 65519 rounds down to 65504 and passes, while 65520 is
                // a tie that goes to 65536 and fails. Written as a negated comparison so that NaN
                // fails too.
                if (!(std::fabs(out.f) <= 65504.0)) fail(pos, "value does not fit in f16");
                break;
            }
            default: break;
        }
        return out;
    }
    if (to->kind == TK::Vec || to->kind == TK::Mat || to->kind == TK::Array) {
        // A matrix constant stores its columns as vec values: mat2x3 has two children of type
        // vec3. zero_value builds the same form.
        const Type* et = to->kind == TK::Mat ? ty.vec(to->rows, to->elem) : to->elem;
        // The element count comes from the value and is not compared with the target type, so
        // shapes must already match, as converts establishes.
        for (const Value& e : v.el) out.el.push_back(convert_value(ty, e, et, pos));
        return out;
    }
    return v;
}

// Scalar count of a constructible type, saturated.
static uint64_t scalar_count(const Type* t) {
    switch (t->kind) {
        case TK::Vec: return t->n;
        case TK::Mat: return static_cast<uint64_t>(t->n) * t->rows;
        case TK::Array: return std::min<uint64_t>(1ull << 40, (t->n ? t->n : 1) * scalar_count(t->elem));
        case TK::Struct: {
            uint64_t s = 0;
            for (const auto& m : t->st->members) s = std::min<uint64_t>(1ull << 40, s + scalar_count(m.type));
            return s;
        }
        default: return 1;
    }
}

Value zero_value(Types& ty, const Type* t, Pos pos) {
    // Counted from the type before anything is allocated, so a huge array fails here without
    // building its elements. array<vec4<f32>, 16384> is exactly 65536 scalars and passes; one more
    // element fails.
    if (scalar_count(t) > 65536) fail(pos, "constant value is too large");
    Value v;
    v.type = t;
    switch (t->kind) {
        case TK::Vec:
            for (uint32_t k = 0; k < t->n; ++k) v.el.push_back(zero_value(ty, t->elem, pos));
            break;
        case TK::Mat:
            for (uint32_t k = 0; k < t->n; ++k) v.el.push_back(zero_value(ty, ty.vec(t->rows, t->elem), pos));
            break;
        case TK::Array:
            for (uint32_t k = 0; k < t->n; ++k) v.el.push_back(zero_value(ty, t->elem, pos));
            break;
        case TK::Struct:
            for (const auto& m : t->st->members) v.el.push_back(zero_value(ty, m.type, pos));
            break;
        // Scalars need no work, as a fresh Value already holds false, 0 and 0.0.
        default: break;
    }
    return v;
}

// Compares contents and ignores the types. An abstract-int 1 sits in i and an f32 1.0 in f, so
// they differ here; convert both to a common type first. Floats follow ==, so 0.0 equals -0.0 and
// NaN equals nothing.
bool values_equal(const Value& a, const Value& b) {
    if (a.el.size() != b.el.size()) return false;
    if (!a.el.empty()) {
        for (size_t k = 0; k < a.el.size(); ++k)
            if (!values_equal(a.el[k], b.el[k])) return false;
        return true;
    }
    return a.b == b.b && a.i == b.i && a.f == b.f;
}

}  // namespace wgsl::detail

namespace wgsl {

// The enumerator's value is the index, so a new TexelFormat needs its name at the matching
// position. The returned view points at a string literal and stays valid for the whole run.
std::string_view texel_format_name(TexelFormat f) {
    static const char* names[] = {
        "",           "rgba8unorm",  "rgba8snorm",  "rgba8uint",    "rgba8sint",
        "rgba16uint", "rgba16sint",  "rgba16float", "r32uint",      "r32sint",
        "r32float",   "rg32uint",    "rg32sint",    "rg32float",    "rgba32uint",
        "rgba32sint", "rgba32float", "bgra8unorm",  "r8unorm",      "rg8unorm",
        "r16uint",    "r16float",    "rg16float",   "rgb10a2unorm", "rg11b10ufloat",
    };
    return names[static_cast<int>(f)];
}

}  // namespace wgsl
