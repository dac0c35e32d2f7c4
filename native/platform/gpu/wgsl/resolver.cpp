// Name resolution, type checking and constant evaluation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <functional>

#include "base/numeric.hpp"
#include "platform/gpu/wgsl/builtins.hpp"
#include "platform/gpu/wgsl/sema.hpp"

namespace wgsl::detail {

namespace {

// State for checking one function body. fn_body keeps it on its own stack and points Resolver::fc
// at it for that time. The three counters are raised and lowered around nested statements, and
// stmt reads them to decide whether break, continue or return may stand where it does.
struct FnCtx {
    Decl* fn = nullptr;
    // Innermost scope last, and within a scope newest local last. lookup_local walks both levels
    // backwards, so an inner name hides an outer one.
    std::vector<std::vector<Local*>> scopes;
    int loops = 0;       // enclosing loops
    int breakables = 0;  // loops and switches
    int continuing = 0;  // inside a continuing block
};

// The order is tied to the Space enum: space_from turns index k into the enum value k + 1. A new
// or reordered entry here has to be matched there, as well as the bound of 6 in its loop.
const char* kSpaces[] = {"function", "private", "workgroup", "uniform", "storage", "handle"};

// Tries the enum values from 1 up to Rg11b10Ufloat and compares printed names, so there is no
// second name table to keep in step. A format whose enum value lies after Rg11b10Ufloat would not
// be found until the bound is moved. On failure f is left untouched.
bool is_texel_format(const std::string& s, TexelFormat& f) {
    for (int k = 1; k <= static_cast<int>(TexelFormat::Rg11b10Ufloat); ++k) {
        if (s == texel_format_name(static_cast<TexelFormat>(k))) {
            f = static_cast<TexelFormat>(k);
            return true;
        }
    }
    return false;
}

}  // namespace

struct Resolver;
// A built-in call being typed by its table row's rule (builtin_types.inc).
struct BuiltinCall {
    // R and A are references, bound in Resolver::call to the resolver itself and to the argument
    // list of e. The object is made for a single check and must not be kept past that call. The
    // arguments have already been resolved when the rule runs.
    Resolver& R;
    Expr* e;
    const Builtin& b;
    std::vector<Expr*>& A;

    const std::string& n() const { return e->name; }
    void argc(size_t lo, size_t hi);
    const Type* T(size_t k);
    [[noreturn]] void bad_arg(size_t k, const std::string& want);
    const Type* common(std::initializer_list<size_t> idx);
    bool all_const();
    void runtime(const Type* result);
    void set_value(Value v);
    void eval_float(const Type* result, const std::function<double(const double*)>& fn);
    const Type* float_sv(size_t k);
    const Type* f32_sv(size_t k);
};

// Walks the syntax tree and writes its results into it: types, constant values, links to
// declarations and conversions. Types are compared by pointer throughout, so a type has to come
// from ty and never be built and compared on its own. Errors go through fail, and the code after a
// failed check relies on it not returning.
struct Resolver {
    Resolved& r;
    Types& ty;
    Module& m;
    // Null while a module-scope declaration is being resolved, set during fn_body. lookup_local,
    // ident and call use the null state to refuse locals, module variables and user function calls
    // outside a body.
    FnCtx* fc = nullptr;
    Decl* cur_global = nullptr;  // declaration being resolved at module scope

    Resolver(Resolved& res) : r(res), ty(res.types), m(res.mod) {}

    // ------------------------------------------------------------ helpers
    static std::shared_ptr<Value> share(Value v) { return std::make_shared<Value>(std::move(v)); }

    // Strips a reference without applying the load rule, so unlike rv it raises no error for
    // write-only references or void.
    const Type* value_type(const Type* t) { return t->kind == TK::Ref ? t->elem : t; }

    // The expression's type after the load rule.
    const Type* rv(Expr* e) {
        // e->type itself stays a reference after this. Callers that need to know whether an
        // expression is a reference read e->type directly, and those that want the loaded value's
        // type use rv.
        const Type* t = e->type;
        if (t->kind == TK::Ref) {
            if (t->access == Access::Write) fail(e->pos, "cannot read from a write-only reference");
            return t->elem;
        }
        if (t->kind == TK::Void) fail(e->pos, "function call has no value");
        return t;
    }

    // Applies the automatic conversion of `e` to `to`; constants are converted in place.
    void convert(Expr* e, const Type* to, const char* what = nullptr) {
        // The source type is taken after the load rule. When it already equals the target, nothing
        // is written, so an expression that was a reference keeps its reference type and later
        // code still has to go through rv.
        const Type* from = rv(e);
        if (from == to) return;
        if (!converts(from, to))
            fail(e->pos, std::string(what ? what : "cannot convert") + ": expected " + type_name(to) + ", found " +
                             type_name(from));
        // A fresh Value is stored instead of changing the old one. The old one may be shared with
        // a declaration: ident copies the pointer from a const, and the same const can be used as
        // f32 in one place and as i32 in another.
        if (e->cval) {
            e->cval = share(convert_value(ty, *e->cval, to, e->pos));
        }
        // The node now reports the converted type. A later stage that reads e->type sees the
        // target type, with no separate conversion node in the tree.
        e->type = to;
    }

    // Concretizes an abstract value in place (for runtime uses).
    void concretize_expr(Expr* e) {
        const Type* t = rv(e);
        // Concrete types pass through unchanged. An abstract one goes to whatever concretize
        // picks, so calling this twice on a node has no further effect.
        if (is_abstract(t)) convert(e, concretize(ty, t));
    }

    Decl* lookup_global(const std::string& name) {
        auto it = m.by_name.find(name);
        return it == m.by_name.end() ? nullptr : it->second;
    }
    // Searches innermost scope first and latest declaration first. Returns null at module scope,
    // where no function context exists, as well as for an unknown name.
    Local* lookup_local(const std::string& name) {
        if (!fc) return nullptr;
        for (auto s = fc->scopes.rbegin(); s != fc->scopes.rend(); ++s)
            for (auto l = s->rbegin(); l != s->rend(); ++l)
                if ((*l)->name == name) return *l;
        return nullptr;
    }

    // Only the innermost scope is searched for a clash, so shadowing a name from an outer scope is
    // allowed. The caller must have a scope open, because the code takes the last one without a
    // check.
    void declare_local(Local* l) {
        auto& scope = fc->scopes.back();
        for (Local* o : scope)
            if (o->name == l->name) fail(l->pos, "redeclaration of '" + l->name + "'");
        scope.push_back(l);
    }

    // The tree and the scopes keep the returned pointer, so m.locals must not move its elements
    // when it grows. The local is not visible by name until declare_local runs.
    Local* new_local(const std::string& name, Pos pos) {
        Local* l = &m.locals.emplace_back();
        l->name = name;
        l->pos = pos;
        return l;
    }

    // ------------------------------------------------------------ types
    uint32_t const_u32(Expr* e, const char* what, bool allow_override = false) {
        expr(e);
        if (!e->cval || (!allow_override && e->type && false))
            fail(e->pos, std::string(what) + " must be a constant expression");
        const Type* t = rv(e);
        if (!is_int_scalar(t)) fail(e->pos, std::string(what) + " must be an integer");
        // Accepts 1 to 0x7FFFFFFF. Zero is refused because callers use it to mean something else:
        // an array count of 0 marks a runtime-sized array, and an align_attr or size_attr of 0
        // means the attribute was not given.
        int64_t v = e->cval->i;
        if (v <= 0) fail(e->pos, std::string(what) + " must be greater than zero");
        if (v > 0x7FFFFFFF) fail(e->pos, std::string(what) + " is too large");
        return static_cast<uint32_t>(v);
    }

    const Type* scalar_by_name(const std::string& n) {
        if (n == "bool") return ty.t_bool;
        if (n == "i32") return ty.t_i32;
        if (n == "u32") return ty.t_u32;
        if (n == "f32") return ty.t_f32;
        // Without the enable, f16 gives null here just like an unknown name. try_type tests for
        // the name f16 straight afterwards so that the user gets the message about the missing
        // enable.
        if (n == "f16") return r.enable_f16 ? ty.t_f16 : nullptr;
        return nullptr;
    }

    // Recognizes the short vector names: "vec3f" gives w = 3 and s = 'f'. The outputs are written
    // only on success.
    static bool parse_vec_alias(const std::string& n, uint32_t& w, char& s) {
        if (n.size() == 5 && n.compare(0, 3, "vec") == 0 && n[3] >= '2' && n[3] <= '4' &&
            (n[4] == 'i' || n[4] == 'u' || n[4] == 'f' || n[4] == 'h')) {
            w = static_cast<uint32_t>(n[3] - '0');
            s = n[4];
            return true;
        }
        return false;
    }
    // The first digit is the column count and the second the row count: "mat4x3" gives c = 4, rr =
    // 3 and s = 0, and "mat4x3f" gives the same with s = 'f'. A zero suffix tells the caller that
    // the element type must come from a template argument or from inference.
    static bool parse_mat_name(const std::string& n, uint32_t& c, uint32_t& rr, char& s) {
        if ((n.size() == 6 || n.size() == 7) && n.compare(0, 3, "mat") == 0 && n[3] >= '2' && n[3] <= '4' &&
            n[4] == 'x' && n[5] >= '2' && n[5] <= '4') {
            c = static_cast<uint32_t>(n[3] - '0');
            rr = static_cast<uint32_t>(n[5] - '0');
            s = n.size() == 7 ? n[6] : 0;
            return n.size() == 6 || s == 'f' || s == 'h';
        }
        return false;
    }

    // Maps the suffix letter found by the two parsers above. The f16 check is made here so that
    // "vec2h" and "mat2x2h" need the enable exactly as a written f16 does.
    const Type* alias_scalar(char s, Pos pos) {
        switch (s) {
            case 'i': return ty.t_i32;
            case 'u': return ty.t_u32;
            case 'f': return ty.t_f32;
            case 'h':
                if (!r.enable_f16) fail(pos, "f16 needs 'enable f16;'");
                return ty.t_f16;
        }
        return nullptr;
    }

    // Reads a bare word such as an address space, access mode or texel format. The word is taken
    // as spelled and not resolved, so it needs no declaration, and a declaration of the same name
    // has no influence on it.
    std::string enum_arg(Expr* e, const char* what) {
        if (e->kind != EK::Ident || e->has_targs) fail(e->pos, std::string("expected ") + what);
        return e->name;
    }

    // Relies on Space starting its named values at 1, in the order of kSpaces: "function" at index
    // 0 becomes value 1 and "handle" at index 5 becomes value 6.
    Space space_from(const std::string& s, Pos pos) {
        for (int k = 0; k < 6; ++k)
            if (s == kSpaces[k]) return static_cast<Space>(k + 1);
        fail(pos, "unknown address space '" + s + "'");
    }
    Access access_from(const std::string& s, Pos pos) {
        if (s == "read") return Access::Read;
        if (s == "write") return Access::Write;
        if (s == "read_write") return Access::ReadWrite;
        fail(pos, "unknown access mode '" + s + "'");
    }

    // Type named by a type-specifier expression; nullptr when the name is not a type.
    const Type* try_type(Expr* e) {
        if (e->kind != EK::Ident && e->kind != EK::Call) return nullptr;
        const std::string& n = e->name;
        // The lookup order decides shadowing: a local hides everything, then a module declaration,
        // then the predeclared names below. A local named like a type therefore makes the name a
        // non-type inside its scope.
        if (lookup_local(n)) return nullptr;
        if (Decl* d = lookup_global(n)) {
            if (d->kind == DK::Struct || d->kind == DK::Alias) {
                if (e->has_targs) fail(e->pos, "'" + n + "' does not take template arguments");
                // Resolves the struct or alias on demand, which lets a type be used above its
                // declaration. A type that reaches itself this way is caught by the state check in
                // global.
                global(d);
                return d->type;
            }
            // A module declaration that is not a type, such as a function called vec2, hides the
            // predeclared type of that name.
            return nullptr;
        }
        auto targ_count = [&](size_t lo, size_t hi) {
            if (e->targs.size() < lo || e->targs.size() > hi)
                fail(e->pos, "wrong number of template arguments for '" + n + "'");
        };
        auto no_targs = [&]() {
            if (e->has_targs) fail(e->pos, "'" + n + "' does not take template arguments");
        };
        if (const Type* s = scalar_by_name(n)) {
            no_targs();
            return s;
        }
        // Reached only when scalar_by_name refused f16 for lack of the enable, so the message can
        // name the real cause.
        if (n == "f16") fail(e->pos, "f16 needs 'enable f16;'");
        uint32_t w = 0, c = 0, rr = 0;
        char sc = 0;
        if (parse_vec_alias(n, w, sc)) {
            no_targs();
            return ty.vec(w, alias_scalar(sc, e->pos));
        }
        if (n == "vec2" || n == "vec3" || n == "vec4") {
            // A bare "vec3" is not an error yet. call takes null as the sign to infer the element
            // type from the constructor arguments, while type() turns it into an error where a
            // full type is required. The bare matrix and array names below work the same way.
            if (!e->has_targs) return nullptr;  // inferred constructor
            targ_count(1, 1);
            const Type* s = type(e->targs[0]);
            if (!is_scalar(s)) fail(e->targs[0]->pos, "vector element must be a scalar");
            return ty.vec(static_cast<uint32_t>(n[3] - '0'), s);
        }
        if (parse_mat_name(n, c, rr, sc)) {
            if (sc) {
                no_targs();
                return ty.mat(c, rr, alias_scalar(sc, e->pos));
            }
            if (!e->has_targs) return nullptr;
            targ_count(1, 1);
            const Type* s = type(e->targs[0]);
            if (s != ty.t_f32 && s != ty.t_f16) fail(e->targs[0]->pos, "matrix element must be f32 or f16");
            return ty.mat(c, rr, s);
        }
        if (n == "array") {
            if (!e->has_targs) return nullptr;
            targ_count(1, 2);
            const Type* el = type(e->targs[0]);
            if (!is_storable(el) || el->kind == TK::Sampler || el->kind == TK::SamplerCmp || el->kind == TK::Texture ||
                el->kind == TK::BindingArray || el->kind == TK::RayQuery || el->kind == TK::AccelStruct)
                fail(e->targs[0]->pos, "invalid array element type " + type_name(el));
            // Both runtime-sized arrays and structures that end in one are refused as elements,
            // since the elements need a fixed stride.
            if (el->kind == TK::Array && el->n == 0) fail(e->targs[0]->pos, "array element must have a fixed size");
            if (el->kind == TK::Struct && el->st->has_runtime_array)
                fail(e->targs[0]->pos, "array element must have a fixed size");
            // One template argument means runtime-sized, recorded as a count of 0. The rest of the
            // code tests n == 0 to recognize such arrays.
            if (e->targs.size() == 1) return ty.array(el, 0);
            Expr* ce = e->targs[1];
            expr(ce);
            // Only a count that is the bare name of an override takes this path. Any other count
            // expression goes through const_u32 below.
            if (ce->kind == EK::Ident && ce->ref && ce->ref->kind == DK::Override) {
                Type t;
                t.kind = TK::Array;
                t.elem = el;
                t.n =
                    ce->cval ? static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(ce->cval->i, 1 << 20))) : 1;
                t.override_count = ce->name;
                return ty.get(t);
            }
            uint32_t count = const_u32(ce, "array element count");
            // The product is taken in 64 bits because a 32-bit one could wrap: 268435456 elements
            // of 16 bytes make 4294967296, which is above the 2147483648 limit and would be 0 in
            // 32 bits.
            if (static_cast<uint64_t>(count) * size_of(el) > (1ull << 31)) fail(ce->pos, "array is too large");
            return ty.array(el, count);
        }
        if (n == "atomic") {
            targ_count(1, 1);
            const Type* el = type(e->targs[0]);
            if (el != ty.t_i32 && el != ty.t_u32) fail(e->targs[0]->pos, "atomic element must be i32 or u32");
            return ty.atomic(el);
        }
        if (n == "ptr") {
            targ_count(2, 3);
            Space s = space_from(enum_arg(e->targs[0], "an address space"), e->targs[0]->pos);
            if (s == Space::Handle) fail(e->targs[0]->pos, "pointers cannot use the handle address space");
            const Type* el = type(e->targs[1]);
            // Access when none is written: read for storage and uniform, read_write for function,
            // private and workgroup. An explicit mode is accepted only for storage, just below.
            Access a = s == Space::Storage ? Access::Read : s == Space::Uniform ? Access::Read : Access::ReadWrite;
            if (e->targs.size() == 3) {
                if (s != Space::Storage) fail(e->targs[2]->pos, "only storage pointers take an access mode");
                a = access_from(enum_arg(e->targs[2], "an access mode"), e->targs[2]->pos);
            }
            return ty.ptr(s, el, a);
        }
        if (n == "sampler" || n == "sampler_comparison") {
            no_targs();
            Type t;
            t.kind = n == "sampler" ? TK::Sampler : TK::SamplerCmp;
            return ty.get(t);
        }
        if (n == "acceleration_structure" || n == "ray_query" || n == "RayDesc" || n == "RayIntersection") {
            no_targs();
            if (!r.enable_ray_query) fail(e->pos, "'" + n + "' needs 'enable wgpu_ray_query;'");
            if (n == "RayDesc" || n == "RayIntersection") return builtin_struct(n);
            Type t;
            t.kind = n == "ray_query" ? TK::RayQuery : TK::AccelStruct;
            return ty.get(t);
        }
        // Every undeclared name with this prefix is handed over for good. texture_type fails on
        // one it does not know instead of returning null, so the error names the type rather than
        // an unresolved function.
        if (n.compare(0, 8, "texture_") == 0) return texture_type(e);
        if (n == "binding_array") {
            targ_count(1, 2);
            const Type* el = type(e->targs[0]);
            if (el->kind != TK::Texture && el->kind != TK::Sampler && el->kind != TK::SamplerCmp)
                fail(e->targs[0]->pos, "binding arrays hold textures or samplers, not " + type_name(el));
            Type t;
            t.kind = TK::BindingArray;
            t.elem = el;
            // An omitted size is stored as 0, and index() then skips the upper bound check for
            // constant indices.
            t.n = e->targs.size() == 2 ? const_u32(e->targs[1], "binding array size") : 0;
            return ty.get(t);
        }
        return nullptr;
    }

    const Type* texture_type(Expr* e) {
        const std::string& n = e->name;
        Type t;
        t.kind = TK::Texture;
        struct D {
            const char* suffix;
            ViewDimension d;
        };
        static const D dims[] = {{"1d", ViewDimension::D1},
                                 {"2d", ViewDimension::D2},
                                 {"2d_array", ViewDimension::D2Array},
                                 {"cube", ViewDimension::Cube},
                                 {"cube_array", ViewDimension::CubeArray},
                                 {"3d", ViewDimension::D3}};
        // Matches the whole suffix, so "2d" does not match "2d_array". It writes d only on a
        // match.
        auto dim_of = [&](const std::string& s, ViewDimension& d) {
            for (const D& x : dims)
                if (s == x.suffix) {
                    d = x.d;
                    return true;
                }
            return false;
        };
        // Sampled and multisampled textures share this rule. The tests compare type pointers, so a
        // vector or f16 argument fails as well.
        auto sample_type = [&]() {
            if (e->targs.size() != 1) fail(e->pos, "'" + n + "' needs one template argument");
            const Type* s = type(e->targs[0]);
            if (s != ty.t_f32 && s != ty.t_i32 && s != ty.t_u32)
                fail(e->targs[0]->pos, "texture sample type must be f32, i32 or u32");
            return s;
        };
        std::string rest = n.substr(8);
        if (rest.compare(0, 6, "depth_") == 0) {
            if (e->has_targs) fail(e->pos, "'" + n + "' does not take template arguments");
            std::string d = rest.substr(6);
            if (d == "multisampled_2d") {
                t.tex = TexKind::DepthMultisampled;
                // The multisampled case is tested on its own since dims has no entry for it. The
                // remaining depth names go through dims, with 1d and 3d excluded.
                t.dim = ViewDimension::D2;
            } else if (dim_of(d, t.dim) && t.dim != ViewDimension::D1 && t.dim != ViewDimension::D3)
                t.tex = TexKind::Depth;
            else
                fail(e->pos, "unknown type '" + n + "'");
            // Depth textures take no template argument, so the element type is set here to f32 and
            // not read from the source.
            t.elem = ty.t_f32;
            return ty.get(t);
        }
        if (rest == "multisampled_2d") {
            t.tex = TexKind::Multisampled;
            t.dim = ViewDimension::D2;
            t.elem = sample_type();
            return ty.get(t);
        }
        if (rest == "external") fail(e->pos, "texture_external is not supported");
        if (rest.compare(0, 8, "storage_") == 0) {
            // Storage textures use the same dimension table as sampled ones, minus the two cube
            // shapes.
            if (!dim_of(rest.substr(8), t.dim) || t.dim == ViewDimension::Cube || t.dim == ViewDimension::CubeArray)
                fail(e->pos, "unknown type '" + n + "'");
            if (e->targs.size() != 2) fail(e->pos, "'" + n + "' needs a texel format and an access mode");
            std::string f = enum_arg(e->targs[0], "a texel format");
            if (!is_texel_format(f, t.fmt)) fail(e->targs[0]->pos, "unknown texel format '" + f + "'");
            t.access = access_from(enum_arg(e->targs[1], "an access mode"), e->targs[1]->pos);
            t.tex = TexKind::Storage;
            // The element type is that of a texel as the shader sees it, derived from the format:
            // unsigned formats give u32, signed integer ones i32. All others fall to f32, so a new
            // integer format must be added to one of these lists.
            switch (t.fmt) {
                case TexelFormat::Rgba8Uint:
                case TexelFormat::Rgba16Uint:
                case TexelFormat::R32Uint:
                case TexelFormat::Rg32Uint:
                case TexelFormat::Rgba32Uint:
                case TexelFormat::R16Uint: t.elem = ty.t_u32; break;
                case TexelFormat::Rgba8Sint:
                case TexelFormat::Rgba16Sint:
                case TexelFormat::R32Sint:
                case TexelFormat::Rg32Sint:
                case TexelFormat::Rgba32Sint: t.elem = ty.t_i32; break;
                default: t.elem = ty.t_f32; break;
            }
            return ty.get(t);
        }
        if (!dim_of(rest, t.dim)) fail(e->pos, "unknown type '" + n + "'");
        t.tex = TexKind::Sampled;
        t.elem = sample_type();
        return ty.get(t);
    }

    const Type* type(Expr* e) {
        // Wraps try_type for places where a type is required. Its null result is split into three
        // messages here: the name means something else, the name needs template arguments, or it
        // is unknown.
        const Type* t = try_type(e);
        if (!t) {
            if (e->kind == EK::Ident && (lookup_local(e->name) || lookup_global(e->name)))
                fail(e->pos, "'" + e->name + "' is not a type");
            if (e->kind == EK::Ident && (e->name == "vec2" || e->name == "vec3" || e->name == "vec4" ||
                                         e->name == "array" || e->name.compare(0, 3, "mat") == 0))
                fail(e->pos, "'" + e->name + "' needs template arguments here");
            fail(e->pos, e->kind == EK::Ident ? "unknown type '" + e->name + "'" : "expected a type");
        }
        return t;
    }

    // Predeclared ray-query records.
    const Type* builtin_struct(const std::string& name) {
        // Member order matters because layout assigns offsets in list order. The structure is
        // built on first use and found again by name afterwards.
        const Type* f3 = ty.vec(3, ty.t_f32);
        if (name == "RayDesc")
            return result_struct(name, {{"flags", ty.t_u32},
                                        {"cull_mask", ty.t_u32},
                                        {"t_min", ty.t_f32},
                                        {"t_max", ty.t_f32},
                                        {"origin", f3},
                                        {"dir", f3}});
        return result_struct(name, {{"kind", ty.t_u32},
                                    {"t", ty.t_f32},
                                    {"instance_custom_data", ty.t_u32},
                                    {"instance_index", ty.t_u32},
                                    {"sbt_record_offset", ty.t_u32},
                                    {"geometry_index", ty.t_u32},
                                    {"primitive_index", ty.t_u32},
                                    {"barycentrics", ty.vec(2, ty.t_f32)},
                                    {"front_face", ty.t_bool},
                                    {"object_to_world", ty.mat(4, 3, ty.t_f32)},
                                    {"world_to_object", ty.mat(4, 3, ty.t_f32)}});
    }

    // Result structure of frexp / modf / atomicCompareExchangeWeak for a given element type.
    const Type* result_struct(const std::string& name,
                              const std::vector<std::pair<const char*, const Type*>>& members) {
        // Looks for an existing record first so that each name gives one StructInfo, and with it
        // one type. User structures live in the same list, and the builtin flag keeps one with an
        // equal name from being returned here.
        for (StructInfo& s : ty.builtin_structs)
            if (s.builtin && s.name == name) {
                Type t;
                t.kind = TK::Struct;
                t.st = &s;
                return ty.get(t);
            }
        StructInfo s;
        s.name = name;
        s.builtin = true;
        for (auto& [n, t] : members) {
            StructMember mm;
            mm.name = n;
            mm.type = t;
            s.members.push_back(mm);
        }
        // The type below stores a pointer to this list element, and so do types made earlier. The
        // container must therefore keep its elements in place when it grows. Layout runs on the
        // stored copy, not on the moved-from local.
        ty.builtin_structs.push_back(std::move(s));
        layout(ty.builtin_structs.back());
        Type t;
        t.kind = TK::Struct;
        t.st = &ty.builtin_structs.back();
        return ty.get(t);
    }

    // Places members in order. For an f32, a vec3<f32> and another f32, the second has alignment
    // 16 and size 12: offset 4 rounds up to 16, the third member lands at 28, and the end at 32 is
    // already a multiple of 16, so the size is 32.
    void layout(StructInfo& s) {
        uint32_t offset = 0, align = 1;
        for (size_t k = 0; k < s.members.size(); ++k) {
            StructMember& mm = s.members[k];
            uint32_t a = align_of(mm.type), sz = size_of(mm.type);
            // @align can only raise the natural alignment, never lower it. A zero attribute means
            // it was not written.
            if (mm.align_attr) a = std::max(a, mm.align_attr);
            if (mm.size_attr) {
                if (mm.size_attr < sz) fail(mm.size_pos, "@size must be at least the member's size");
                sz = mm.size_attr;
            }
            // Rounds up by dividing and multiplying, so it works for any nonzero alignment. With
            // offset 20 and a = 16 it gives 35 / 16 * 16 = 32.
            offset = (offset + a - 1) / a * a;
            mm.offset = offset;
            mm.align = a;
            mm.size = sz;
            if (offset > (1u << 30)) fail(mm.pos, "structure is too large");
            offset += sz;
            align = std::max(align, a);
        }
        s.align = align;
        // The total size is rounded up to the structure's own alignment, so that consecutive
        // elements in an array stay aligned.
        s.size = (offset + align - 1) / align * align;
    }

    // ------------------------------------------------------------ module scope
    void global(Decl* d) {
        // State 0 is untouched, 1 is in progress and 2 is done. Uses resolve their target on
        // demand, so the driver's later call for the same declaration returns here. Meeting state
        // 1 means the declaration has reached itself through its own type or initializer.
        if (d->state == 2) return;
        if (d->state == 1) fail(d->pos, "'" + d->name + "' is defined in terms of itself");
        d->state = 1;
        FnCtx* saved_fc = fc;
        Decl* saved_g = cur_global;
        // The function context is put aside because this can be called from inside a body. Without
        // that, a module-scope initializer could see the locals of the function that happens to
        // use it first. Both fields are restored at the end.
        fc = nullptr;
        cur_global = d;
        switch (d->kind) {
            case DK::Alias: d->type = type(d->type_expr); break;
            case DK::Struct: struct_decl(d); break;
            case DK::Const: const_decl(d); break;
            case DK::Override: override_decl(d); break;
            case DK::Var: var_decl(d); break;
            // Only the signature is resolved here. Bodies wait for the second pass in resolve, so
            // functions may call others that are declared further down.
            case DK::Fn: fn_signature(d); break;
            case DK::ConstAssert: const_assert(d->init, d->pos); break;
        }
        fc = saved_fc;
        cur_global = saved_g;
        d->state = 2;
    }

    void struct_decl(Decl* d) {
        // The entry is made before the members are resolved, and the reference to it is held while
        // type() may add further structures to the same list. This again needs a container that
        // does not move its elements.
        r.types.builtin_structs.emplace_back();
        StructInfo& s = r.types.builtin_structs.back();
        s.name = d->name;
        s.pos = d->pos;
        for (size_t k = 0; k < d->members.size(); ++k) {
            auto& ms = d->members[k];
            StructMember mm;
            mm.name = ms.name;
            mm.pos = ms.pos;
            mm.type = type(ms.type_expr);
            if (!is_storable(mm.type) || mm.type->kind == TK::Texture || mm.type->kind == TK::Sampler ||
                mm.type->kind == TK::SamplerCmp || mm.type->kind == TK::BindingArray || mm.type->kind == TK::RayQuery ||
                mm.type->kind == TK::AccelStruct)
                fail(ms.pos, "invalid structure member type " + type_name(mm.type));
            bool last = k + 1 == d->members.size();
            if ((mm.type->kind == TK::Array && mm.type->n == 0) ||
                (mm.type->kind == TK::Struct && mm.type->st->has_runtime_array)) {
                // A direct runtime-sized array is accepted in last place only. A structure that
                // itself ends in one is refused in any place, so such an array can sit at one
                // level only.
                if (!last || mm.type->kind == TK::Struct) fail(ms.pos, "a runtime-sized array must be the last member");
                s.has_runtime_array = true;
            }
            // Has to come before layout, which reads the @align and @size values stored here.
            read_attrs(ms.attrs, kMember, &mm, nullptr);
            s.members.push_back(std::move(mm));
        }
        // Runs once all members are in, as offsets depend on every earlier member and the size on
        // the largest alignment.
        layout(s);
        Type t;
        t.kind = TK::Struct;
        t.st = &s;
        d->type = ty.get(t);
    }

    // ------------------------------------------------------------ attributes
    // Where attributes stand; each kind of place accepts its own.
    enum Site : uint8_t { kMember = 1, kParam = 2, kReturn = 4, kVar = 8, kOverride = 16, kFn = 32 };
    // The sites are single bits so that one table row can name several. The three interface places
    // share this mask because they accept the same four attributes.
    static constexpr uint8_t kIo = kMember | kParam | kReturn;

    // Reads every attribute of one place: interface values into `io`, the rest into `d`.
    void read_attrs(const std::vector<Attr>& attrs, Site site, StructMember* io, Decl* d) {
        // One row per attribute: the sites that accept it and the smallest and largest argument
        // count. For the member, parameter and return sites the caller must pass io, for the
        // others d, since the branches below write through them without a null check.
        struct Known {
            const char* name;
            uint8_t sites;
            uint8_t lo, hi;
        };
        static const Known kKnown[] = {
            {"location", kIo, 1, 1},       {"builtin", kIo, 1, 1},   {"interpolate", kIo, 1, 2},
            {"invariant", kIo, 0, 0},      {"align", kMember, 1, 1}, {"size", kMember, 1, 1},
            {"group", kVar, 1, 1},         {"binding", kVar, 1, 1},  {"id", kOverride, 1, 1},
            {"vertex", kFn, 0, 0},         {"fragment", kFn, 0, 0},  {"compute", kFn, 0, 0},
            {"workgroup_size", kFn, 1, 3}, {"must_use", kFn, 0, 0},  {"diagnostic", kFn, 2, 2},
        };
        int stages = 0;
        for (const Attr& a : attrs) {
            const Known* k = nullptr;
            for (const Known& x : kKnown)
                if (a.name == x.name && (x.sites & site)) k = &x;
            if (!k) {
                const char* where = site == kVar        ? " on 'var'"
                                    : site == kOverride ? " on 'override'"
                                    : site == kFn       ? " on a function"
                                                        : " here";
                fail(a.pos, "attribute '@" + a.name + "' is not allowed" + where);
            }
            if (a.args.size() < k->lo || a.args.size() > k->hi) {
                static const char* counts[] = {"no arguments", "one argument", "one or two arguments",
                                               "one to three arguments"};
                const char* c = k->hi == 0       ? counts[0]
                                : k->lo == k->hi ? counts[1]
                                : k->hi == 2     ? counts[2]
                                                 : counts[3];
                fail(a.pos, "@" + a.name + (k->hi == 0 ? " takes " : " needs ") + c);
            }
            const std::string& n = a.name;
            if (n == "location") {
                expr(a.args[0]);
                // Takes 0 to 1023. The field is also used to tell whether a location was given at
                // all: later checks treat a negative value as none.
                if (!a.args[0]->cval || !is_int_scalar(rv(a.args[0])) || a.args[0]->cval->i < 0 ||
                    a.args[0]->cval->i > 1023)
                    fail(a.args[0]->pos, "@location must be a non-negative integer constant");
                io->location = static_cast<int>(a.args[0]->cval->i);
            } else if (n == "builtin") {
                io->builtin = enum_arg(a.args[0], "a built-in value name");
            } else if (n == "interpolate") {
                io->interp_type = enum_arg(a.args[0], "an interpolation type");
                if (io->interp_type != "perspective" && io->interp_type != "linear" && io->interp_type != "flat")
                    fail(a.args[0]->pos, "unknown interpolation type '" + io->interp_type + "'");
                if (a.args.size() == 2) {
                    io->interp_sampling = enum_arg(a.args[1], "an interpolation sampling");
                    const std::string& s = io->interp_sampling;
                    if (s != "center" && s != "centroid" && s != "sample" && s != "first" && s != "either")
                        fail(a.args[1]->pos, "unknown interpolation sampling '" + s + "'");
                }
            } else if (n == "invariant") {
                io->invariant = true;
            } else if (n == "align") {
                uint32_t v = const_u32(a.args[0], "@align");
                // A power of two has a single bit set, so clearing the lowest set bit leaves
                // nothing: 16 & 15 is 0, while 12 & 11 is 8 and fails. Zero cannot arrive here
                // because const_u32 refuses it.
                if (v & (v - 1)) fail(a.args[0]->pos, "@align must be a power of two");
                io->align_attr = v;
            } else if (n == "size") {
                io->size_attr = const_u32(a.args[0], "@size");
                io->size_pos = a.args[0]->pos;
            } else if (n == "group") {
                // Zero is a valid group, binding and id, so these three use the variant of
                // const_u32 that lets it through. The fields stay negative when the attribute is
                // absent, which var_decl and override_decl test for.
                d->group = static_cast<int>(const_u32_allow0(a.args[0], "@group"));
                if (d->group > 62) fail(a.args[0]->pos, "@group must be at most 62");
            } else if (n == "binding") {
                d->binding = static_cast<int>(const_u32_allow0(a.args[0], "@binding"));
                if (d->binding > 65534) fail(a.args[0]->pos, "@binding must be at most 65534");
            } else if (n == "id") {
                uint32_t v = const_u32_allow0(a.args[0], "@id");
                if (v > 65535) fail(a.args[0]->pos, "@id must be below 65536");
                d->override_id = static_cast<int>(v);
            } else if (n == "vertex" || n == "fragment" || n == "compute") {
                d->entry = true;
                d->stage = n == "vertex" ? Stage::Vertex : n == "fragment" ? Stage::Fragment : Stage::Compute;
                ++stages;
            } else if (n == "workgroup_size") {
                // The expressions are only stored here. fn_signature evaluates them, because they
                // may name overrides whose value is still open.
                for (size_t k2 = 0; k2 < a.args.size(); ++k2) d->workgroup[k2] = a.args[k2];
            }
        }
        if (stages > 1) fail(d->pos, "a function can have only one stage attribute");
        if (io && io->location >= 0 && !io->builtin.empty())
            fail(attrs[0].pos, "@location and @builtin cannot be combined");
    }

    void const_decl(Decl* d) {
        // Without a written type the constant keeps the type of its initializer, abstract types
        // included. A const set to 1 can therefore serve as f32 in one expression and as u32 in
        // another.
        expr(d->init);
        if (!d->init->cval || d->init->type->kind == TK::Ref)
            fail(d->init->pos, "'const' initializer must be a constant expression");
        if (is_override_dep(d->init)) fail(d->init->pos, "'const' initializer must not depend on an override");
        if (d->type_expr) {
            d->type = type(d->type_expr);
            convert(d->init, d->type, "cannot initialize");
        } else {
            d->type = rv(d->init);
        }
        if (!is_constructible(d->type)) fail(d->pos, "'const' must have a constructible type");
        // Taken after convert, so the stored value already has the declared type.
        d->cval = d->init->cval;
    }

    // True for a direct use of an override and for expressions flagged by mark_override. Since
    // such expressions can carry a cval, testing cval alone does not show that something is a
    // const-expression.
    bool is_override_dep(Expr* e) {
        // Override-dependent expressions keep a value but are not const-expressions.
        return e->ref && e->ref->kind == DK::Override ? true : e->ovr;
    }

    void override_decl(Decl* d) {
        read_attrs(d->attrs, kOverride, nullptr, d);
        if (d->type_expr) d->type = type(d->type_expr);
        if (d->init) {
            expr(d->init);
            if (!d->init->cval && !is_override_dep(d->init))
                fail(d->init->pos, "'override' initializer must be an override expression");
            // An override has to be concrete, so an initializer of 1 without a written type gives
            // i32 and one of 1.0 gives f32.
            if (!d->type) d->type = concretize(ty, rv(d->init));
            convert(d->init, d->type, "cannot initialize");
        }
        if (!is_scalar(d->type) || is_abstract(d->type)) fail(d->pos, "'override' must have a concrete scalar type");
        // An override with @id(7) is looked up under "7" first and then under its name. One
        // without an id is looked up by name only.
        std::string key = d->override_id >= 0 ? std::to_string(d->override_id) : d->name;
        auto it = r.override_values.find(key);
        if (it == r.override_values.end() && d->override_id >= 0) it = r.override_values.find(d->name);
        if (it != r.override_values.end()) {
            Value v;
            // Supplied values are doubles. They start out as an abstract float and are turned into
            // bool or abstract integer where the type asks for it, so that the final convert_value
            // handles every case in one place.
            v.type = ty.t_af;
            v.f = it->second;
            if (d->type->kind == TK::Bool) {
                v.type = ty.t_bool;
                v.b = it->second != 0;
            } else if (d->type->kind == TK::I32 || d->type->kind == TK::U32) {
                double x = it->second;
                // Written as a negated equality so that NaN is refused too, since NaN equals
                // nothing. Infinity passes this test but fails the range test after it. With type
                // u32, 3.5 and -1 are both refused.
                if (!(x == std::trunc(x)) ||
                    (d->type->kind == TK::U32 ? (x < 0 || x > 4294967295.0) : (x < -2147483648.0 || x > 2147483647.0)))
                    fail(d->pos, "value given for override '" + d->name + "' does not fit in " + type_name(d->type));
                v.type = ty.t_ai;
                v.i = alder::num::to_i64(x);
            }
            d->cval = share(convert_value(ty, v, d->type, d->pos));
        } else if (d->init && d->init->cval) {
            d->cval = d->init->cval;
        }
    }

    // Accepts 0 to 4294967295. Unlike const_u32 it allows zero, and callers narrow the range
    // further for their attribute.
    uint32_t const_u32_allow0(Expr* e, const char* what) {
        expr(e);
        if (!e->cval || !is_int_scalar(rv(e))) fail(e->pos, std::string(what) + " must be an integer constant");
        if (e->cval->i < 0 || e->cval->i > 0xFFFFFFFFll) fail(e->pos, std::string(what) + " is out of range");
        return static_cast<uint32_t>(e->cval->i);
    }

    void var_decl(Decl* d) {
        read_attrs(d->attrs, kVar, nullptr, d);
        if (d->type_expr) d->type = type(d->type_expr);
        if (d->init) {
            expr(d->init);
            if (!d->init->cval && !is_override_dep(d->init))
                fail(d->init->pos, "module-scope initializer must be a constant or override expression");
            if (!d->type) d->type = concretize(ty, rv(d->init));
            convert(d->init, d->type, "cannot initialize");
        }
        if (!d->type) fail(d->pos, "variable needs a type");
        const Type* t = d->type;
        // Handles are recognized by type alone. They get the handle space and must not name one,
        // whereas every other module variable has to name its space.
        bool handle = t->kind == TK::Sampler || t->kind == TK::SamplerCmp || t->kind == TK::Texture ||
                      t->kind == TK::BindingArray || t->kind == TK::AccelStruct;
        if (d->space_name.empty()) {
            if (!handle) fail(d->pos, "module-scope 'var' needs an address space");
            d->space = Space::Handle;
        } else {
            d->space = space_from(d->space_name, d->space_pos);
            if (handle) fail(d->space_pos, "handle types must not name an address space");
        }
        switch (d->space) {
            case Space::Function: fail(d->space_pos, "module-scope 'var' cannot be in the function address space");
            case Space::Handle:
                if (!handle) fail(d->space_pos, "the handle address space is not allowed here");
                break;
            case Space::Private:
            case Space::Workgroup:
                if (!is_storable(t) || handle || t->kind == TK::RayQuery)
                    fail(d->pos, "invalid type for this address space");
                if (d->space == Space::Private && has_atomic(t))
                    fail(d->pos, "atomics are not allowed in the private address space");
                if (d->space == Space::Workgroup && d->init)
                    fail(d->init->pos, "workgroup variables cannot have an initializer");
                // Checked before the size limit below, because a runtime-sized array has no fixed
                // size to compare.
                if (t->kind == TK::Array && t->n == 0)
                    fail(d->pos, "runtime-sized arrays are only allowed in storage buffers");
                if (t->kind == TK::Struct && t->st->has_runtime_array)
                    fail(d->pos, "runtime-sized arrays are only allowed in storage buffers");
                if (size_of(t) > (d->space == Space::Private ? 8192u : 16384u))
                    fail(d->pos, std::string(d->space == Space::Private ? "private" : "workgroup") +
                                     " variable is larger than " + (d->space == Space::Private ? "8192" : "16384") +
                                     " bytes");
                break;
            case Space::Uniform:
            case Space::Storage:
                if (!is_host_shareable(t)) fail(d->pos, "type " + type_name(t) + " is not host-shareable");
                if (d->init) fail(d->init->pos, "buffer variables cannot have an initializer");
                if (d->space == Space::Uniform) {
                    if ((t->kind == TK::Array && t->n == 0) || (t->kind == TK::Struct && t->st->has_runtime_array))
                        fail(d->pos, "runtime-sized arrays are not allowed in uniform buffers");
                    if (has_atomic(t)) fail(d->pos, "atomics are not allowed in uniform buffers");
                    check_uniform_layout(t, d->pos);
                }
                break;
            default: break;
        }
        // Access is settled here for all spaces: storage defaults to read, uniform and handle are
        // always read, private and workgroup are read_write. ident copies it into the reference
        // type, which is what makes assignments to a read-only buffer fail.
        if (d->space == Space::Storage) {
            d->access = d->access_name.empty() ? Access::Read : access_from(d->access_name, d->space_pos);
            if (d->access == Access::Write) fail(d->space_pos, "storage buffers cannot be write-only");
            if (has_atomic(t) && d->access != Access::ReadWrite)
                fail(d->pos, "atomics need a read_write storage buffer");
        } else {
            if (!d->access_name.empty()) fail(d->space_pos, "only storage buffers take an access mode");
            d->access = d->space == Space::Uniform || d->space == Space::Handle ? Access::Read : Access::ReadWrite;
        }
        // Exactly the uniform, storage and handle variables carry both @group and @binding. The
        // driver's duplicate binding check relies on this when it picks resources by group >= 0.
        bool resource = d->space == Space::Uniform || d->space == Space::Storage || d->space == Space::Handle;
        if (resource && (d->group < 0 || d->binding < 0)) fail(d->pos, "resource variables need @group and @binding");
        if (!resource && (d->group >= 0 || d->binding >= 0)) fail(d->pos, "@group and @binding are only for resources");
    }

    // Applies the stricter uniform buffer rules recursively. An array<f32, 4> has a stride of 4
    // and fails, while an array of vec4<f32> has 16 and passes.
    void check_uniform_layout(const Type* t, Pos pos) {
        if (t->kind == TK::Array) {
            if (stride_of(t) % 16)
                fail(pos, "arrays in uniform buffers need an element stride that is a multiple of 16 (found " +
                              std::to_string(stride_of(t)) + ")");
            check_uniform_layout(t->elem, pos);
        } else if (t->kind == TK::Struct) {
            const auto& ms = t->st->members;
            for (size_t k = 0; k < ms.size(); ++k) {
                const StructMember& mm = ms[k];
                if (mm.type->kind == TK::Struct || mm.type->kind == TK::Array) {
                    if (mm.offset % 16)
                        fail(mm.pos.line ? mm.pos : pos,
                             "member '" + mm.name +
                                 "' must be at a multiple of 16 in a uniform buffer (use @align(16))");
                }
                if (mm.type->kind == TK::Struct && k + 1 < ms.size()) {
                    // A nested structure takes up a whole number of 16-byte units: one of size 20
                    // needs 32 bytes before the next member may start. The last member has no
                    // successor and is not tested.
                    uint32_t need = (mm.type->st->size + 15) / 16 * 16;
                    if (ms[k + 1].offset - mm.offset < need)
                        fail(ms[k + 1].pos.line ? ms[k + 1].pos : pos,
                             "member '" + ms[k + 1].name + "' must start at least " + std::to_string(need) +
                                 " bytes after '" + mm.name + "' in a uniform buffer");
                }
                check_uniform_layout(mm.type, pos);
            }
        }
    }

    void fn_signature(Decl* d) {
        read_attrs(d->attrs, kFn, nullptr, d);
        if (d->entry && d->stage == Stage::Compute) {
            // The first slot doubles as the sign that @workgroup_size was given, since the
            // attribute needs at least one argument. The other two slots may be null and count as
            // 1.
            if (!d->workgroup[0]) fail(d->pos, "compute entry point needs @workgroup_size");
            uint64_t total = 1;
            for (Expr* w : d->workgroup) {
                if (!w) continue;
                expr(w);
                if (!is_int_scalar(rv(w))) fail(w->pos, "workgroup size must be a constant or override integer");
                // An override without a default leaves no number to check, so this dimension is
                // left out of the product. One that has a value is checked like a constant.
                if (!w->cval && is_override_dep(w)) continue;  // value given at pipeline creation
                if (!w->cval) fail(w->pos, "workgroup size must be a constant or override integer");
                if (w->cval->i < 1 || w->cval->i > 1024) fail(w->pos, "workgroup size must be between 1 and 1024");
                // Each factor is at most 1024, so the product of three stays at or below
                // 1073741824 and fits. Sizes 16, 16 and 8 multiply to 2048 and fail the total
                // check although each is valid alone.
                total *= static_cast<uint64_t>(w->cval->i);
            }
            if (total > 1024) fail(d->workgroup[0]->pos, "workgroup has more than 1024 invocations");
        } else if (d->workgroup[0]) {
            fail(d->pos, "@workgroup_size is only for compute entry points");
        }
        for (Param& p : d->params) {
            // The parameter's local is made with the signature so that call can read its type
            // before the body is checked. fn_body later makes it visible by name.
            p.local = new_local(p.name, p.pos);
            p.local->is_param = true;
            p.local->type = type(p.type_expr);
            const Type* t = p.local->type;
            if (t->kind == TK::Ptr) {
                if (t->space != Space::Function && t->space != Space::Private)
                    fail(p.pos, "pointer parameters must point into the function or private address space");
            } else if (!is_constructible(t) && t->kind != TK::Texture && t->kind != TK::Sampler &&
                       t->kind != TK::SamplerCmp && t->kind != TK::AccelStruct) {
                fail(p.pos, "invalid parameter type " + type_name(t));
            } else if (t->kind == TK::Texture && t->tex == TexKind::Storage) {
                // GLSL parameters cannot carry the image's format, and arguments must match it.
                fail(p.pos, "storage textures cannot be function parameters on this platform");
            }
            if (!d->entry && !p.attrs.empty()) fail(p.attrs[0].pos, "parameter attributes are only for entry points");
            read_attrs(p.attrs, kParam, &p.io, nullptr);
        }
        if (d->ret_type) {
            d->type = type(d->ret_type);
            if (!is_constructible(d->type)) fail(d->ret_type->pos, "invalid return type " + type_name(d->type));
        } else {
            d->type = ty.t_void;
            if (!d->ret_attrs.empty()) fail(d->ret_attrs[0].pos, "return attributes need a return type");
        }
        read_attrs(d->ret_attrs, kReturn, &d->ret_io, nullptr);
        // Comes last because it needs the resolved parameter types, the return type and the
        // attributes of both.
        if (d->entry) entry_interface(d);
    }

    void entry_interface(Decl* d) {
        // Inputs.
        std::vector<int> locations;
        std::vector<std::string> builtins;
        // Checks one input or output value. The two lists it searches for duplicates are shared by
        // all parameters, so two parameters with @location(0) clash, as do a parameter and a
        // structure member.
        auto check_io = [&](const StructMember& mm, const Type* t, Pos pos, bool input) {
            if (mm.location < 0 && mm.builtin.empty())
                fail(pos, "entry-point input/output needs @location or @builtin");
            if (!mm.builtin.empty()) {
                // A null result stands for clip_distances, whose array length is free and so has
                // no single expected type. An unknown name has already failed inside builtin_type.
                const Type* want = builtin_type(mm.builtin, d->stage, input, pos);
                if (!want) {
                    // clip_distances: array<f32, N> with N from 1 to 8.
                    if (t->kind != TK::Array || t->elem != ty.t_f32 || t->n < 1 || t->n > 8)
                        fail(pos, "@builtin(clip_distances) must be an array of 1 to 8 f32 values");
                    bool enabled = false;
                    for (const std::string& en : m.enables) enabled = enabled || en == "clip_distances";
                    if (!enabled) fail(pos, "@builtin(clip_distances) needs 'enable clip_distances;'");
                } else if (t != want) {
                    fail(pos, "@builtin(" + mm.builtin + ") must have type " + type_name(want));
                }
                for (auto& b : builtins)
                    if (b == mm.builtin) fail(pos, "duplicate @builtin(" + mm.builtin + ")");
                builtins.push_back(mm.builtin);
                if (mm.invariant && mm.builtin != "position") fail(pos, "@invariant is only for the position");
            } else {
                if (d->stage == Stage::Compute) fail(pos, "compute entry points have no @location inputs");
                if (!is_numeric_sv(t) || t->kind == TK::Mat)
                    fail(pos, "@location values must be numeric scalars or vectors");
                // Flat is demanded only where integers pass between the stages: vertex outputs and
                // fragment inputs. Vertex inputs and fragment outputs are not interpolated.
                if (is_int_sv(t) && mm.interp_type != "flat" &&
                    ((d->stage == Stage::Fragment && input) || (d->stage == Stage::Vertex && !input)))
                    fail(pos, "integer stage values need @interpolate(flat)");
                if (d->stage == Stage::Fragment && !input && mm.location > 31)
                    fail(pos, "fragment output @location must be at most 31");
                for (int l : locations)
                    if (l == mm.location) fail(pos, "duplicate @location(" + std::to_string(l) + ")");
                locations.push_back(mm.location);
            }
        };
        for (Param& p : d->params) {
            const Type* t = p.local->type;
            if (t->kind == TK::Struct) {
                if (!p.attrs.empty()) fail(p.attrs[0].pos, "structure parameters take no attributes");
                for (const StructMember& mm : t->st->members) {
                    if (mm.type->kind == TK::Struct)
                        fail(mm.pos, "nested structures are not allowed in the entry-point interface");
                    check_io(mm, mm.type, mm.pos, true);
                }
            } else {
                check_io(p.io, t, p.pos, true);
            }
        }
        // Inputs and outputs are numbered separately, so @location(0) may appear once on each
        // side.
        locations.clear();
        builtins.clear();
        bool has_position = false;
        if (d->type->kind == TK::Struct) {
            if (!d->ret_attrs.empty()) fail(d->ret_attrs[0].pos, "structure return types take no attributes");
            for (const StructMember& mm : d->type->st->members) {
                if (mm.type->kind == TK::Struct)
                    fail(mm.pos, "nested structures are not allowed in the entry-point interface");
                check_io(mm, mm.type, mm.pos, false);
                has_position = has_position || mm.builtin == "position";
            }
        } else if (d->type->kind != TK::Void) {
            check_io(d->ret_io, d->type, d->ret_type->pos, false);
            has_position = d->ret_io.builtin == "position";
        }
        if (d->stage == Stage::Vertex && !has_position)
            fail(d->pos, "vertex entry point must return @builtin(position)");
        if (d->stage == Stage::Compute && d->type->kind != TK::Void)
            fail(d->ret_type->pos, "compute entry points return nothing");
    }

    // Returns the one type allowed for a built-in value, after checking that the stage and
    // direction fit. Null is reserved for clip_distances, and a new name whose type is not fixed
    // would need its own handling in check_io.
    const Type* builtin_type(const std::string& b, Stage st, bool input, Pos pos) {
        const Type* u3 = ty.vec(3, ty.t_u32);
        auto need = [&](bool ok) {
            if (!ok) fail(pos, "@builtin(" + b + ") is not available here");
        };
        if (b == "position") {
            // The position is an output of the vertex stage and an input of the fragment stage,
            // and is not available anywhere else.
            need(st == Stage::Vertex ? !input : st == Stage::Fragment && input);
            return ty.vec(4, ty.t_f32);
        }
        if (b == "vertex_index" || b == "instance_index") {
            need(st == Stage::Vertex && input);
            return ty.t_u32;
        }
        if (b == "front_facing") {
            need(st == Stage::Fragment && input);
            return ty.t_bool;
        }
        if (b == "frag_depth") {
            need(st == Stage::Fragment && !input);
            return ty.t_f32;
        }
        if (b == "sample_index") {
            need(st == Stage::Fragment && input);
            return ty.t_u32;
        }
        if (b == "sample_mask") {
            need(st == Stage::Fragment);
            return ty.t_u32;
        }
        if (b == "primitive_index") {
            need(st == Stage::Fragment && input);
            return ty.t_u32;
        }
        if (b == "local_invocation_id" || b == "global_invocation_id" || b == "workgroup_id" || b == "num_workgroups") {
            need(st == Stage::Compute && input);
            return u3;
        }
        if (b == "local_invocation_index") {
            need(st == Stage::Compute && input);
            return ty.t_u32;
        }
        if (b == "subgroup_size" || b == "subgroup_invocation_id") {
            need(input && st != Stage::Vertex);
            return ty.t_u32;
        }
        if (b == "clip_distances") {
            need(st == Stage::Vertex && !input);
            return nullptr;
        }
        fail(pos, "unknown built-in value '" + b + "'");
    }

    void const_assert(Expr* e, Pos pos) {
        expr(e);
        // The constant is tested before the type and the type before the value, so a runtime
        // condition and a false one give different messages. A false condition is reported at the
        // statement, not at the expression.
        if (!e->cval || rv(e) != ty.t_bool) fail(e->pos, "const_assert needs a constant bool expression");
        if (!e->cval->b) fail(pos, "const_assert failed");
    }

    // ------------------------------------------------------------ functions
    void fn_body(Decl* d) {
        // The context lives on this stack frame, so fc is reset at the end. The first scope holds
        // the parameters and the second the statements of the body.
        FnCtx ctx;
        ctx.fn = d;
        fc = &ctx;
        cur_global = d;
        ctx.scopes.emplace_back();
        for (Param& p : d->params) declare_local(p.local);
        ctx.scopes.emplace_back();
        for (Stmt* s : d->body->stmts) stmt(s);
        // Only functions with a result need this check. It runs after the statements were checked,
        // and reports at the body, since no single statement is to blame.
        if (d->type->kind != TK::Void && falls_through(d->body))
            fail(d->body->pos, "function '" + d->name + "' must return a value on every path");
        fc = nullptr;
    }

    // Whether control can reach the end of `s` normally (conservative behaviour analysis).
    bool falls_through(Stmt* s) {
        if (!s) return true;
        switch (s->kind) {
            case SK::Return: return false;
            case SK::Block:
                // One statement that never completes is enough, whatever follows it.
                for (Stmt* c : s->stmts)
                    if (!falls_through(c)) return false;
                return true;
            // Without an else, the condition may be false and control goes on. With one, both
            // branches must end early for the whole to do so.
            case SK::If: return !s->else_ || falls_through(s->body) || falls_through(s->else_);
            case SK::Switch:
                // A switch ends normally if any case runs to its end or breaks out of the switch.
                // Since switch_stmt insists on a default, some case is always taken.
                for (auto& c : s->cases)
                    if (falls_through(c.body) || has_break(c.body, false)) return true;
                return false;
            // A loop is left normally only by a break. One that holds a return and no break does
            // not fall through, so it may be the last statement of a function with a result. For
            // and while go to the default, because their condition may fail.
            case SK::Loop: return has_break(s->body, true) || (s->continuing && has_break(s->continuing, true));
            default: return true;
        }
    }
    // Looks for a break that belongs to the statement being analysed. Nested loops fall to the
    // default and are not entered, because a break inside them leaves only the inner loop.
    bool has_break(Stmt* s, bool loop_level) {
        if (!s) return false;
        switch (s->kind) {
            case SK::Break:
            case SK::BreakIf: return true;
            case SK::Block:
                for (Stmt* c : s->stmts)
                    if (has_break(c, loop_level)) return true;
                return false;
            case SK::If: return has_break(s->body, loop_level) || has_break(s->else_, loop_level);
            case SK::Switch:
                if (!loop_level) return false;
                return false;  // a break inside a nested switch leaves the switch, not the loop
            default: return false;
        }
    }

    // Runs a block in a scope of its own. The caller adjusts the loop and break counters, because
    // the same helper serves plain blocks, branches, cases and loop bodies.
    void scoped(Stmt* block) {
        fc->scopes.emplace_back();
        for (Stmt* s : block->stmts) stmt(s);
        fc->scopes.pop_back();
    }

    void local_decl(Stmt* s) {
        Local* l = new_local(s->name, s->pos);
        l->kind = s->kind;
        s->local = l;
        // The type and the initializer are resolved before declare_local at the end of this
        // method. In "let x = x + 1;" the right-hand x therefore still means the outer one.
        const Type* declared = s->type_expr ? type(s->type_expr) : nullptr;
        if (s->init) {
            expr(s->init);
            if (s->kind == SK::Const) {
                if (!s->init->cval || s->init->type->kind == TK::Ref || is_override_dep(s->init))
                    fail(s->init->pos, "'const' initializer must be a constant expression");
            }
            const Type* t = rv(s->init);
            if (declared)
                convert(s->init, declared, "cannot initialize");
            else if (s->kind != SK::Const) {
                concretize_expr(s->init);
            }
            // rv is applied again because the initializer can still be a reference. The local gets
            // the type of the loaded value.
            l->type = declared ? declared : rv(s->init);
            if (s->kind == SK::Const) l->cval = s->init->cval;
            (void)t;
        } else {
            if (!declared) fail(s->pos, "'var' needs a type or an initializer");
            l->type = declared;
        }
        const Type* t = l->type;
        if (s->kind == SK::Var) {
            if (!is_storable(t) || t->kind == TK::Texture || t->kind == TK::Sampler || t->kind == TK::SamplerCmp ||
                t->kind == TK::BindingArray || t->kind == TK::AccelStruct || has_atomic(t) ||
                (t->kind == TK::Array && t->n == 0) || (t->kind == TK::Struct && t->st->has_runtime_array) ||
                !t->override_count.empty())
                fail(s->pos, "invalid type for a function variable: " + type_name(t));
            if (size_of(t) > 8192u) fail(s->pos, "function variable is larger than 8192 bytes");
        } else if (s->kind == SK::Let) {
            // A pointer is allowed here although it is not constructible, which lets a let name
            // the address of a variable.
            if (!is_constructible(t) && t->kind != TK::Ptr) fail(s->pos, "invalid type for 'let': " + type_name(t));
        }
        l->init = s->init;
        declare_local(l);
    }

    // Goes to the leftmost operand of a chain, so for "a.b[i] = 1" the error points at a and not
    // at the bracket.
    static Pos start_pos(Expr* e) {
        while ((e->kind == EK::Index || e->kind == EK::Member) && e->a) e = e->a;
        return e->pos;
    }

    void check_assignable(Expr* lhs) {
        const Type* t = lhs->type;
        // The order of the tests gives the most useful message: not a reference at all, then
        // read-only, then a type that cannot be stored as a whole, such as an atomic.
        Pos p = start_pos(lhs);
        if (t->kind != TK::Ref) fail(p, "cannot assign to this expression");
        if (t->access == Access::Read) fail(p, "cannot assign to a read-only reference");
        if (!is_constructible(t->elem)) fail(p, "cannot assign a value of type " + type_name(t->elem));
    }

    // A switch: the selector and the case values share one integer type; one default, no value twice.
    void switch_stmt(Stmt* s) {
        expr(s->expr);
        const Type* st = rv(s->expr);
        if (st != ty.t_i32 && st != ty.t_u32 && st != ty.t_ai) fail(s->expr->pos, "switch selector must be i32 or u32");
        // Selector type: unify with all case values.
        const Type* t = st;
        int defaults = 0;
        for (auto& c : s->cases)
            for (Expr* e : c.selectors) {
                // A null selector stands for default, which may share a case with ordinary values.
                if (!e) {
                    ++defaults;
                    continue;
                }
                expr(e);
                if (!e->cval) fail(e->pos, "case selector must be a constant expression");
                const Type* u = unify(t, rv(e));
                if (!u || (u != ty.t_i32 && u != ty.t_u32 && u != ty.t_ai))
                    fail(e->pos, "case selector type does not match the switch");
                t = u;
            }
        if (defaults != 1) fail(s->pos, defaults ? "switch has more than one default" : "switch needs a default case");
        if (t == ty.t_ai) t = ty.t_i32;
        convert(s->expr, t);
        std::vector<int64_t> seen;
        for (auto& c : s->cases)
            for (Expr* e : c.selectors) {
                if (!e) continue;
                // Duplicates are searched after conversion, when all values have the same type and
                // their integers can be compared directly.
                convert(e, t);
                for (int64_t v : seen)
                    if (v == e->cval->i) fail(e->pos, "duplicate case selector");
                seen.push_back(e->cval->i);
            }
        // Only breakables is raised. A break inside a case is legal, while continue still depends
        // on an enclosing loop.
        ++fc->breakables;
        for (auto& c : s->cases) scoped(c.body);
        --fc->breakables;
    }

    void stmt(Stmt* s) {
        switch (s->kind) {
            case SK::Block: scoped(s); break;
            case SK::Let:
            case SK::Var:
            case SK::Const: local_decl(s); break;
            case SK::Assign: {
                expr(s->lhs);
                check_assignable(s->lhs);
                expr(s->rhs);
                // The type on the left is read from the reference and not through rv, as storing
                // does not count as a read.
                const Type* lt = s->lhs->type->elem;
                if (s->op == Tok::Eq) {
                    convert(s->rhs, lt, "cannot assign");
                } else {
                    Tok op = compound_op(s->op);
                    // A compound assignment is typed as the matching binary operation and must
                    // give back the type on the left. An f32 scaled by a vec3<f32> would become a
                    // vector and is refused.
                    const Type* res = binary_type(op, lt, rv(s->rhs), s->pos, s->lhs, s->rhs);
                    if (res != lt) fail(s->pos, "compound assignment changes the type to " + type_name(res));
                }
                break;
            }
            case SK::Incr:
            case SK::Decr: {
                expr(s->lhs);
                check_assignable(s->lhs);
                const Type* t = s->lhs->type->elem;
                if (t != ty.t_i32 && t != ty.t_u32) fail(s->pos, "'++' and '--' need an i32 or u32 reference");
                break;
            }
            case SK::Phony: {
                expr(s->rhs);
                const Type* t = s->rhs->type;
                if (t->kind == TK::Ref) t = t->elem;
                if (t->kind == TK::Void) fail(s->rhs->pos, "function call has no value");
                // The value is discarded but still has to be computed by generated code, so an
                // abstract constant takes a concrete type here.
                if (is_abstract(t)) concretize_expr(s->rhs);
                break;
            }
            case SK::CallStmt: {
                expr(s->expr);
                if (s->expr->is_type) fail(s->pos, "value constructor result is unused");
                // Calls to built-ins that return something may stand alone only if their table row
                // carries kDiscardable.
                if (s->expr->builtin >= 0 && s->expr->type->kind != TK::Void &&
                    !(builtin_at(s->expr->builtin).flags & kDiscardable))
                    fail(s->pos, "result of '" + s->expr->name + "' must be used");
                break;
            }
            case SK::If: {
                cond(s->cond, "if");
                scoped(s->body);
                // The else part goes through stmt, since it can be another if as well as a block.
                if (s->else_) stmt(s->else_);
                break;
            }
            case SK::Switch: switch_stmt(s); break;
            case SK::Loop: {
                ++fc->loops;
                ++fc->breakables;
                // The body's scope stays open while the continuing block is checked, so that block
                // can see the body's locals. For this reason scoped is not used here.
                fc->scopes.emplace_back();
                for (Stmt* b : s->body->stmts) stmt(b);
                if (s->continuing) {
                    // While this is nonzero, stmt refuses break, continue and return. Only break
                    // if remains as a way out of the block.
                    ++fc->continuing;
                    int saved_loops = fc->loops;
                    fc->scopes.emplace_back();
                    for (Stmt* b : s->continuing->stmts) stmt(b);
                    fc->scopes.pop_back();
                    fc->loops = saved_loops;
                    --fc->continuing;
                }
                fc->scopes.pop_back();
                --fc->loops;
                --fc->breakables;
                break;
            }
            case SK::For: {
                // A separate scope for the header: a variable from the initializer is visible to
                // the condition, the update and the body, and is gone after the loop. The counters
                // rise only for the body.
                fc->scopes.emplace_back();
                if (s->for_init) stmt(s->for_init);
                if (s->cond) cond(s->cond, "for");
                if (s->for_update) stmt(s->for_update);
                ++fc->loops;
                ++fc->breakables;
                scoped(s->body);
                --fc->loops;
                --fc->breakables;
                fc->scopes.pop_back();
                break;
            }
            case SK::While: {
                cond(s->cond, "while");
                ++fc->loops;
                ++fc->breakables;
                scoped(s->body);
                --fc->loops;
                --fc->breakables;
                break;
            }
            case SK::Break:
                if (fc->breakables == 0) fail(s->pos, "'break' outside a loop or switch");
                if (fc->continuing) fail(s->pos, "'break' is not allowed in 'continuing' (use 'break if')");
                break;
            case SK::BreakIf: cond(s->cond, "break if"); break;
            case SK::Continue:
                if (fc->loops == 0) fail(s->pos, "'continue' outside a loop");
                if (fc->continuing) fail(s->pos, "'continue' is not allowed in 'continuing'");
                break;
            case SK::Return: {
                if (fc->continuing) fail(s->pos, "'return' is not allowed in 'continuing'");
                // The return type was settled by fn_signature in the first pass, so it is known
                // before any body is checked.
                const Type* rt = fc->fn->type;
                if (s->expr) {
                    if (rt->kind == TK::Void) fail(s->expr->pos, "function '" + fc->fn->name + "' returns nothing");
                    expr(s->expr);
                    convert(s->expr, rt, "cannot return");
                } else if (rt->kind != TK::Void) {
                    fail(s->pos, "missing return value");
                }
                break;
            }
            case SK::Discard:
                note_fragment_only(s->pos);
                // Keeps the position of the first discard only, so the flag must be tested before
                // it is set.
                if (!fc->fn->uses_discard) fc->fn->first_discard = s->pos;
                fc->fn->uses_discard = true;
                break;
            case SK::ConstAssert: const_assert(s->expr, s->pos); break;
        }
    }

    // Gives the operator behind a compound assignment. Any other token comes back unchanged.
    static Tok compound_op(Tok t) {
        switch (t) {
            case Tok::PlusEq: return Tok::Plus;
            case Tok::MinusEq: return Tok::Minus;
            case Tok::StarEq: return Tok::Star;
            case Tok::SlashEq: return Tok::Slash;
            case Tok::PercentEq: return Tok::Percent;
            case Tok::AmpEq: return Tok::Amp;
            case Tok::PipeEq: return Tok::Pipe;
            case Tok::CaretEq: return Tok::Caret;
            case Tok::ShrEq: return Tok::Shr;
            case Tok::ShlEq: return Tok::Shl;
            default: return t;
        }
    }

    void cond(Expr* e, const char* what) {
        expr(e);
        if (rv(e) != ty.t_bool) fail(e->pos, std::string(what) + " condition must be bool, found " + type_name(rv(e)));
    }

    void note_fragment_only(Pos p) {
        if (fc && fc->fn && !fc->fn->first_fragment_only.line) fc->fn->first_fragment_only = p;
    }
    void note_compute_only(Pos p) {
        if (fc && fc->fn && !fc->fn->first_compute_only.line) fc->fn->first_compute_only = p;
    }

    // ------------------------------------------------------------ expressions
    void expr(Expr* e);
    void ident(Expr* e);
    void call(Expr* e);
    void construct(Expr* e, const Type* t);
    void construct_inferred(Expr* e);
    void unary(Expr* e);
    void binary(Expr* e);
    const Type* binary_type(Tok op, const Type* a, const Type* b, Pos pos, Expr* ea, Expr* eb);
    void index(Expr* e);
    void member(Expr* e);

    // Flags a result computed from an override. The value stays usable, but const declarations
    // refuse it.
    void mark_override(Expr* e) { e->ovr = true; }
    bool any_override(std::initializer_list<Expr*> es) {
        for (Expr* x : es)
            if (x && is_override_dep(x)) return true;
        return false;
    }

    friend struct BuiltinCtx;
};

// ---------------------------------------------------------------- expressions

void Resolver::expr(Expr* e) {
    // Arguments may come through here twice, as construct_inferred resolves them and then calls
    // construct, which does so again. The early return also keeps a conversion made in between
    // from being undone.
    if (e->type) return;  // already resolved (shared attribute expressions)
    switch (e->kind) {
        case EK::Lit: {
            Value v;
            const Token& t = e->lit;
            // The lexer delivers true and false as identifier tokens inside a literal node. All
            // other literals are integers or floats.
            if (t.kind == Tok::Ident) {
                v.type = ty.t_bool;
                v.b = t.text == "true";
            } else if (t.kind == Tok::Int) {
                switch (t.suffix) {
                    case 'i':
                        // The sign is a separate operator, so 2147483648i fails on its own even
                        // behind a minus. Without the suffix the literal is abstract, is negated
                        // first, and then fits i32.
                        if (t.ival < INT32_MIN || t.ival > INT32_MAX)
                            fail(e->pos, "integer literal does not fit in i32");
                        v.type = ty.t_i32;
                        break;
                    case 'u':
                        if (t.ival < 0 || t.ival > UINT32_MAX) fail(e->pos, "integer literal does not fit in u32");
                        v.type = ty.t_u32;
                        break;
                    default: v.type = ty.t_ai; break;
                }
                v.i = t.ival;
            } else {
                v.f = t.fval;
                if (t.suffix == 'f') {
                    // The value begins as an abstract float so that convert_value does the
                    // rounding and range check for the target type, as it does for other
                    // constants.
                    v.type = ty.t_af;
                    v = convert_value(ty, v, ty.t_f32, e->pos);
                } else if (t.suffix == 'h') {
                    if (!r.enable_f16) fail(e->pos, "f16 needs 'enable f16;'");
                    v.type = ty.t_af;
                    v = convert_value(ty, v, ty.t_f16, e->pos);
                } else {
                    v.type = ty.t_af;
                }
            }
            e->type = v.type;
            e->cval = share(v);
            break;
        }
        case EK::Ident: ident(e); break;
        case EK::Call: call(e); break;
        case EK::Unary: unary(e); break;
        case EK::Binary: binary(e); break;
        case EK::Index: index(e); break;
        case EK::Member: member(e); break;
    }
}

void Resolver::ident(Expr* e) {
    if (e->has_targs) {
        if (try_type(e)) fail(e->pos, "type '" + e->name + "' used as a value");
        fail(e->pos, "unexpected template list after '" + e->name + "'");
    }
    if (Local* l = lookup_local(e->name)) {
        e->local = l;
        if (l->kind == SK::Var) {
            // A var yields a reference, which can be assigned to or loaded. let, const and
            // parameters yield plain values, and that is why assigning to them fails in
            // check_assignable.
            e->type = ty.ref(Space::Function, l->type, Access::ReadWrite);
        } else {
            e->type = l->type;
            if (l->kind == SK::Const) e->cval = l->cval;
        }
        return;
    }
    Decl* d = lookup_global(e->name);
    if (!d) {
        if (try_type(e)) fail(e->pos, "type '" + e->name + "' used as a value");
        fail(e->pos, "unresolved identifier '" + e->name + "'");
    }
    e->ref = d;
    switch (d->kind) {
        case DK::Const:
            // Makes sure the declaration is resolved before its type is read, whatever the order
            // in the source.
            global(d);
            e->type = d->type;
            e->cval = d->cval;
            break;
        case DK::Override:
            global(d);
            e->type = d->type;
            e->cval = d->cval;
            // Recorded per function so that later stages know what it uses. The list may hold
            // repeats, and the resource check in resolve drops them itself.
            if (fc) fc->fn->globals_used.push_back(d);
            break;
        case DK::Var:
            global(d);
            if (!fc) fail(e->pos, "module-scope variable '" + d->name + "' cannot be used here");
            fc->fn->globals_used.push_back(d);
            // Textures, samplers and other handles are values, not references, so passing one to a
            // function needs no load.
            if (d->space == Space::Handle)
                e->type = d->type;
            else
                e->type = ty.ref(d->space, d->type, d->access);
            if (d->space == Space::Workgroup) note_compute_only(e->pos);
            break;
        case DK::Fn: fail(e->pos, "function '" + d->name + "' used as a value");
        default: fail(e->pos, "type '" + d->name + "' used as a value");
    }
}

void Resolver::call(Expr* e) {
    if (lookup_local(e->name)) fail(e->pos, "'" + e->name + "' is not a function");
    Decl* d = lookup_global(e->name);
    if (d && d->kind == DK::Fn) {
        if (e->has_targs) fail(e->pos, "functions do not take template arguments");
        // Calls can only be typed inside a body. This keeps user functions out of constants,
        // overrides and module-scope initializers.
        if (fc == nullptr) fail(e->pos, "user functions cannot be called here");
        if (d == fc->fn) fail(e->pos, "recursion is not allowed");
        global(d);
        if (d->entry) fail(e->pos, "entry point '" + d->name + "' cannot be called");
        if (e->args.size() != d->params.size())
            fail(e->pos, "'" + d->name + "' takes " + std::to_string(d->params.size()) + " argument(s), found " +
                             std::to_string(e->args.size()));
        for (size_t k = 0; k < e->args.size(); ++k) {
            expr(e->args[k]);
            const Type* pt = d->params[k].local->type;
            if (pt->kind == TK::Ptr) {
                const Type* at = e->args[k]->type;
                // Pointer arguments must match exactly, including address space and access, as no
                // conversion exists between pointer types. Equal types share one object, so
                // comparing addresses is enough.
                if (at != pt)
                    fail(e->args[k]->pos, "argument " + std::to_string(k + 1) + ": expected " + type_name(pt) +
                                              ", found " + type_name(at));
                // Pointer arguments must name a whole variable, an access chain into one, or a pointer parameter.
            } else {
                convert(e->args[k], pt, ("argument " + std::to_string(k + 1)).c_str());
            }
        }
        e->ref = d;
        e->type = d->type;
        // Records the edge of the call graph that resolve follows for the stage and binding
        // checks.
        fc->fn->callees.push_back(d);
        return;
    }
    if (d && d->kind != DK::Struct && d->kind != DK::Alias) fail(e->pos, "'" + e->name + "' is not a function");
    // A struct, an alias or a complete predeclared type is a value constructor. Null leaves the
    // names that need inference and the built-in functions.
    if (const Type* t = try_type(e)) {
        construct(e, t);
        return;
    }
    if (!d && !e->has_targs &&
        (e->name == "vec2" || e->name == "vec3" || e->name == "vec4" || e->name == "array" ||
         (e->name.size() == 6 && e->name.compare(0, 3, "mat") == 0))) {
        uint32_t c, rr;
        char sc;
        if (e->name.compare(0, 3, "mat") != 0 || parse_mat_name(e->name, c, rr, sc)) {
            construct_inferred(e);
            return;
        }
    }
    // All arguments are resolved before the table row's rule runs, so the rule can read their
    // types and constant values.
    for (Expr* a : e->args) expr(a);
    int id = -1;
    const Builtin* b = find_builtin(e->name, &id);
    if (!b) fail(e->pos, "unresolved function '" + e->name + "'");
    e->builtin = id;
    BuiltinCall bc{*this, e, *b, e->args};
    b->check(bc);
    if (b->where == Where::Fragment)
        note_fragment_only(e->pos);
    else if (b->where == Where::Compute)
        note_compute_only(e->pos);
}

// Constant components of a value constructor, flattened to scalars.
static void flatten(const Value& v, std::vector<Value>& out) {
    // An empty el marks a scalar. Nested values are opened depth first, so vec2(1, 2) adds two
    // entries in component order.
    if (v.el.empty())
        out.push_back(v);
    else
        for (const Value& x : v.el) flatten(x, out);
}

void Resolver::construct(Expr* e, const Type* t) {
    e->is_type = true;
    e->ctor = t;
    for (Expr* a : e->args) expr(a);
    bool all_const = true;
    // The result is folded only if every argument has a value and none is a reference. Override
    // dependence is gathered separately, since it does not stop the folding.
    for (Expr* a : e->args) all_const = all_const && a->cval && a->type->kind != TK::Ref;
    bool ovr = false;
    for (Expr* a : e->args) ovr = ovr || is_override_dep(a);
    size_t n = e->args.size();
    if (!is_constructible(t)) fail(e->pos, "type " + type_name(t) + " cannot be constructed");
    e->type = t;
    // No arguments gives the zero value, which is a constant. The constructible check above must
    // come first, because it keeps types without a zero value away from here.
    if (n == 0) {
        e->cval = share(zero_value(ty, t, e->pos));
        return;
    }
    // Stores the folded value and carries the override mark over. At runtime it does nothing, and
    // the converted arguments remain for code generation.
    auto finish = [&](Value v) {
        if (all_const) {
            e->cval = share(std::move(v));
            if (ovr) mark_override(e);
        }
    };
    if (is_scalar(t)) {
        if (n != 1) fail(e->pos, "scalar conversion takes one argument");
        const Type* at = rv(e->args[0]);
        if (!is_scalar(at)) fail(e->args[0]->pos, "cannot convert " + type_name(at) + " to " + type_name(t));
        if (is_abstract(at) && !e->args[0]->cval) concretize_expr(e->args[0]);
        if (all_const) {
            Value src = *e->args[0]->cval;
            // Explicit conversion: abstract -> concrete must be representable; float -> int saturates? No:
            // for constants WGSL requires the value to be representable.
            if (is_float_scalar(src.type) && is_int_scalar(t)) {
                // The range is tested after the fraction is dropped. For u32, -0.5 truncates to
                // zero and passes, while -1.0 fails. For i32, 2147483647.5 passes and 2147483648.0
                // does not.
                double f = std::trunc(src.f);
                double lo = t->kind == TK::I32 ? -2147483648.0 : 0.0;
                double hi = t->kind == TK::I32 ? 2147483647.0 : 4294967295.0;
                if (t->kind != TK::AbsInt && (f < lo || f > hi)) fail(e->pos, "value does not fit in " + type_name(t));
            }
            finish(convert_value(ty, src, t, e->pos));
        }
        return;
    }
    if (t->kind == TK::Vec) {
        // One scalar fills all components. It is converted once and then copied, so vec3<f32>(1)
        // stores three times 1.0.
        if (n == 1 && is_scalar(rv(e->args[0]))) {
            const Type* at = rv(e->args[0]);
            if (!converts(at, t->elem))
                fail(e->args[0]->pos, "cannot splat " + type_name(at) + " into " + type_name(t));
            convert(e->args[0], t->elem);
            if (all_const) {
                Value v;
                v.type = t;
                for (uint32_t k = 0; k < t->n; ++k) v.el.push_back(*e->args[0]->cval);
                finish(v);
            }
            return;
        }
        // One vector of equal width is an explicit conversion, so it may change the component
        // type, for instance from f32 to i32. The general path below allows automatic conversions
        // only.
        if (n == 1 && rv(e->args[0])->kind == TK::Vec && rv(e->args[0])->n == t->n) {
            // Conversion between vector types.
            const Type* at = rv(e->args[0]);
            if (!is_scalar(at->elem)) fail(e->args[0]->pos, "cannot convert");
            if (all_const) {
                Value v;
                v.type = t;
                for (const Value& c : e->args[0]->cval->el) v.el.push_back(convert_value(ty, c, t->elem, e->pos));
                finish(v);
            } else {
                concretize_expr(e->args[0]);
            }
            return;
        }
        // Counts components over mixed scalars and vectors: vec4<f32>(v.xy, 0, 1) gives 2 + 1 + 1
        // = 4. Too many and too few are both errors.
        uint32_t count = 0;
        for (Expr* a : e->args) {
            const Type* at = rv(a);
            if (is_scalar(at)) {
                convert(a, t->elem);
                count += 1;
            } else if (at->kind == TK::Vec) {
                convert(a, ty.vec(at->n, t->elem));
                count += at->n;
            } else
                fail(a->pos, "invalid vector constructor argument " + type_name(at));
        }
        if (count != t->n)
            fail(e->pos,
                 "vector constructor needs " + std::to_string(t->n) + " components, found " + std::to_string(count));
        if (all_const) {
            Value v;
            v.type = t;
            for (Expr* a : e->args) flatten(*a->cval, v.el);
            finish(v);
        }
        return;
    }
    if (t->kind == TK::Mat) {
        const Type* col = ty.vec(t->rows, t->elem);
        if (n == 1 && rv(e->args[0])->kind == TK::Mat) {
            const Type* at = rv(e->args[0]);
            if (at->n != t->n || at->rows != t->rows) fail(e->args[0]->pos, "matrix conversion needs the same shape");
            if (all_const)
                finish(convert_value(ty, *e->args[0]->cval, t, e->pos));
            else
                concretize_expr(e->args[0]);
            return;
        }
        // Column and scalar forms cannot be confused, as each matrix has at least two rows: a
        // mat2x3 takes either 2 columns or 6 scalars.
        if (n == t->n) {
            for (Expr* a : e->args) convert(a, col, "matrix column");
            if (all_const) {
                Value v;
                v.type = t;
                for (Expr* a : e->args) v.el.push_back(*a->cval);
                finish(v);
            }
            return;
        }
        if (n == t->n * t->rows) {
            for (Expr* a : e->args) convert(a, t->elem, "matrix element");
            if (all_const) {
                Value v;
                v.type = t;
                for (uint32_t c = 0; c < t->n; ++c) {
                    Value cv;
                    cv.type = col;
                    // Scalars come column by column. In a mat2x3, argument 4 belongs to c = 1 and
                    // rr = 1, since 1 * 3 + 1 = 4.
                    for (uint32_t rr = 0; rr < t->rows; ++rr) cv.el.push_back(*e->args[c * t->rows + rr]->cval);
                    v.el.push_back(cv);
                }
                finish(v);
            }
            return;
        }
        fail(e->pos, "matrix constructor needs " + std::to_string(t->n) + " columns or " +
                         std::to_string(t->n * t->rows) + " scalars");
    }
    if (t->kind == TK::Array) {
        if (n != t->n)
            fail(e->pos, "array constructor needs " + std::to_string(t->n) + " elements, found " + std::to_string(n));
        for (Expr* a : e->args) convert(a, t->elem, "array element");
        if (all_const) {
            Value v;
            v.type = t;
            for (Expr* a : e->args) v.el.push_back(*a->cval);
            finish(v);
        }
        return;
    }
    if (t->kind == TK::Struct) {
        if (n != t->st->members.size())
            fail(e->pos, "structure constructor needs " + std::to_string(t->st->members.size()) + " members, found " +
                             std::to_string(n));
        for (size_t k = 0; k < n; ++k) convert(e->args[k], t->st->members[k].type, "structure member");
        if (all_const) {
            Value v;
            v.type = t;
            for (Expr* a : e->args) v.el.push_back(*a->cval);
            finish(v);
        }
        return;
    }
    fail(e->pos, "type " + type_name(t) + " cannot be constructed");
}

void Resolver::construct_inferred(Expr* e) {
    for (Expr* a : e->args) expr(a);
    if (e->args.empty()) fail(e->pos, "'" + e->name + "' needs template arguments or constructor arguments");
    const std::string& n = e->name;
    if (n == "array") {
        // Each step unifies the type so far with the next argument, so array(1, 2.5) becomes an
        // array of abstract floats. construct then converts every element to that type.
        const Type* el = rv(e->args[0]);
        for (Expr* a : e->args) {
            const Type* u = unify(el, rv(a));
            if (!u) fail(a->pos, "array elements have different types");
            el = u;
        }
        if (!is_constructible(el)) fail(e->pos, "invalid array element type " + type_name(el));
        construct(e, ty.array(el, static_cast<uint32_t>(e->args.size())));
        return;
    }
    // Vector or matrix: element type from the arguments.
    const Type* el = nullptr;
    // Only the component type is collected here. vec3(1, 2u, 3) gives u32, and whether the number
    // of components is right is left to construct.
    for (Expr* a : e->args) {
        const Type* s = scalar_of(rv(a));
        if (!s) fail(a->pos, "invalid constructor argument " + type_name(rv(a)));
        const Type* u = el ? unify(el, s) : s;
        if (!u) fail(a->pos, "constructor arguments have different types");
        el = u;
    }
    if (n[0] == 'v') {
        construct(e, ty.vec(static_cast<uint32_t>(n[3] - '0'), el));
        return;
    }
    // Matrices have no integer elements, so whole-number literals are taken as floats. A concrete
    // integer is still refused by the next test.
    if (el == ty.t_ai) el = ty.t_af;
    if (!is_float_scalar(el)) fail(e->pos, "matrix elements must be floating point");
    construct(e, ty.mat(static_cast<uint32_t>(n[3] - '0'), static_cast<uint32_t>(n[5] - '0'), el));
}

void Resolver::unary(Expr* e) {
    expr(e->a);
    switch (e->op) {
        case Tok::Amp: {
            // & and * work on the reference or pointer itself, so they read the raw type and
            // return before the load rule is applied.
            const Type* t = e->a->type;
            if (t->kind != TK::Ref) fail(e->pos, "'&' needs a reference");
            // A single component of a vector has an ordinary reference type, so the type cannot
            // tell it apart. The shape of the operand is examined instead.
            if (e->a->kind == EK::Member && !e->a->swizzle.empty())
                fail(e->pos, "cannot take the address of a vector component");
            if (e->a->kind == EK::Index && value_type(e->a->a->type)->kind == TK::Vec)
                fail(e->pos, "cannot take the address of a vector component");
            if (t->space == Space::Handle) fail(e->pos, "cannot take the address of a handle");
            e->type = ty.ptr(t->space, t->elem, t->access);
            return;
        }
        case Tok::Star: {
            const Type* t = e->a->type;
            if (t->kind != TK::Ptr) fail(e->pos, "'*' needs a pointer");
            e->type = ty.ref(t->space, t->elem, t->access);
            return;
        }
        default: break;
    }
    const Type* t = rv(e->a);
    bool ok = false;
    // Negation is refused for u32 but allowed for signed, abstract and floating types.
    if (e->op == Tok::Minus) ok = is_numeric_sv(t) && scalar_of(t)->kind != TK::U32;
    if (e->op == Tok::Bang) ok = is_bool_sv(t);
    if (e->op == Tok::Tilde) ok = is_int_sv(t);
    if (!ok) fail(e->pos, std::string("operator ") + tok_name(e->op) + " cannot be applied to " + type_name(t));
    e->type = t;
    if (e->a->cval) {
        // Works on a copy, because the operand's value may be shared with a const declaration. The
        // components are reached through pointers into that copy, so scalars and vectors take the
        // same loop.
        Value v = *e->a->cval;
        std::vector<Value*> comps;
        if (v.el.empty())
            comps.push_back(&v);
        else
            for (Value& c : v.el) comps.push_back(&c);
        for (Value* c : comps) {
            if (e->op == Tok::Bang)
                c->b = !c->b;
            else if (e->op == Tok::Tilde) {
                if (c->type->kind == TK::U32)
                    c->i = static_cast<int64_t>(~static_cast<uint32_t>(c->i));
                else
                    c->i = ~c->i;
            } else if (is_float_scalar(c->type)) {
                c->f = -c->f;
            } else {
                // The smallest integer has no positive counterpart. Without these tests the
                // abstract case would overflow in C++, and the i32 case would give 2147483648,
                // outside its type.
                if (c->type->kind == TK::AbsInt && c->i == INT64_MIN)
                    fail(e->pos, "integer overflow in constant expression");
                if (c->type->kind == TK::I32 && c->i == INT32_MIN)
                    fail(e->pos, "integer overflow in constant expression");
                c->i = -c->i;
            }
        }
        e->cval = share(v);
        if (is_override_dep(e->a)) mark_override(e);
    } else if (is_override_dep(e->a)) {
        mark_override(e);
    } else if (is_abstract(t)) {
        concretize_expr(e->a);
        e->type = rv(e->a);
    }
}

// Scalar constant arithmetic; `t` is the scalar result type.
static Value scalar_op(Types& ty, Tok op, const Value& a, const Value& b, const Type* t, Pos pos) {
    Value v;
    v.type = t;
    auto ovf = [&]() { fail(pos, "overflow in constant expression"); };
    // The branch is chosen by the operand type, not by t, because t is bool for comparisons. Both
    // operands must already have the same type, which binary_type sees to.
    if (is_float_scalar(a.type)) {
        double x = a.f, y = b.f, r = 0;
        switch (op) {
            case Tok::Plus: r = x + y; break;
            case Tok::Minus: r = x - y; break;
            case Tok::Star: r = x * y; break;
            case Tok::Slash:
                if (y == 0) fail(pos, "division by zero in constant expression");
                r = x / y;
                break;
            case Tok::Percent:
                if (y == 0) fail(pos, "division by zero in constant expression");
                // The remainder is built from truncated division and takes the sign of x: for -7
                // and 3 the quotient truncates to -2, and -7 + 6 gives -1.
                r = x - y * std::trunc(x / y);
                break;
            case Tok::EqEq: v.b = x == y; return v;
            case Tok::NotEq: v.b = x != y; return v;
            case Tok::Lt: v.b = x < y; return v;
            case Tok::LtEq: v.b = x <= y; return v;
            case Tok::Gt: v.b = x > y; return v;
            case Tok::GtEq: v.b = x >= y; return v;
            default: fail(pos, "invalid operator");
        }
        Value tmp;
        tmp.type = ty.t_af;
        tmp.f = r;
        if (!std::isfinite(r)) ovf();
        // The arithmetic is done in double and then brought to the result type, so an f32 result
        // is rounded once per operation.
        return convert_value(ty, tmp, t, pos);
    }
    if (a.type->kind == TK::Bool) {
        switch (op) {
            case Tok::EqEq: v.b = a.b == b.b; break;
            case Tok::NotEq: v.b = a.b != b.b; break;
            case Tok::AmpAmp:
            case Tok::Amp: v.b = a.b && b.b; break;
            case Tok::PipePipe:
            case Tok::Pipe: v.b = a.b || b.b; break;
            default: fail(pos, "invalid operator");
        }
        return v;
    }
    TK k = a.type->kind;
    int64_t x = a.i, y = b.i;
    int bits = k == TK::AbsInt ? 64 : 32;
    // The result is computed in 128 bits, so that it exists before it is tested, even for 64-bit
    // abstract integers. For u32, 3 - 5 gives -2 and fails. For i32, -2147483648 / -1 gives
    // 2147483648 and fails too.
    auto fit = [&](__int128 r) -> int64_t {
        if (k == TK::AbsInt && (r < INT64_MIN || r > INT64_MAX)) ovf();
        if (k == TK::I32 && (r < INT32_MIN || r > INT32_MAX)) ovf();
        if (k == TK::U32 && (r < 0 || r > UINT32_MAX)) ovf();
        return static_cast<int64_t>(r);
    };
    switch (op) {
        case Tok::Plus: v.i = fit(static_cast<__int128>(x) + y); break;
        case Tok::Minus: v.i = fit(static_cast<__int128>(x) - y); break;
        case Tok::Star: v.i = fit(static_cast<__int128>(x) * y); break;
        case Tok::Slash:
            if (y == 0) fail(pos, "division by zero in constant expression");
            v.i = fit(static_cast<__int128>(x) / y);
            break;
        case Tok::Percent:
            if (y == 0) fail(pos, "division by zero in constant expression");
            v.i = fit(static_cast<__int128>(x) % y);
            break;
        case Tok::Amp: v.i = x & y; break;
        case Tok::Pipe: v.i = x | y; break;
        case Tok::Caret: v.i = x ^ y; break;
        case Tok::Shl:
        case Tok::Shr: {
            // Shifting by the full width or more is undefined in C++ as well, so this test must
            // stay ahead of the shifts below.
            if (y < 0 || y >= bits) fail(pos, "shift amount out of range in constant expression");
            if (op == Tok::Shr) {
                // u32 values are never negative here, so zeros come in from the left. Negative
                // signed values keep their sign.
                v.i = x >> y;
            } else {
                if (k == TK::U32) {
                    // Set bits shifted out are an overflow, as for the signed types.
                    if (y > 0 && (static_cast<uint64_t>(x) >> (32 - y)) != 0) ovf();
                    v.i = static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint64_t>(x) << y));
                } else if (k == TK::I32) {
                    int64_t r = static_cast<int64_t>(
                        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x) << y)));
                    // Shifting back has to restore x. For 1 << 31 the result is -2147483648, which
                    // shifts back to -1, so it is an overflow. For -1 << 31 it shifts back to -1
                    // and is accepted.
                    if ((r >> y) != x) ovf();
                    v.i = r;
                } else {
                    // Compares against the shifted limits before shifting, because a lost bit
                    // could not be seen afterwards. For y = 63 the limits are 0 and -1, so 1 fails
                    // and -1 passes.
                    if (y > 0 && (x > (INT64_MAX >> y) || x < (INT64_MIN >> y))) ovf();
                    v.i = static_cast<int64_t>(static_cast<uint64_t>(x) << y);
                }
            }
            break;
        }
        case Tok::EqEq: v.b = x == y; break;
        case Tok::NotEq: v.b = x != y; break;
        case Tok::Lt: v.b = x < y; break;
        case Tok::LtEq: v.b = x <= y; break;
        case Tok::Gt: v.b = x > y; break;
        case Tok::GtEq: v.b = x >= y; break;
        default: fail(pos, "invalid operator");
    }
    return v;
}

static bool is_cmp(Tok op) {
    return op == Tok::EqEq || op == Tok::NotEq || op == Tok::Lt || op == Tok::LtEq || op == Tok::Gt || op == Tok::GtEq;
}

// Finds the result type and converts the operands to the common type in place when ea and eb are
// given. binary relies on this, since it folds the constants only after this call. The bad helper
// does not return.
const Type* Resolver::binary_type(Tok op, const Type* a, const Type* b, Pos pos, Expr* ea, Expr* eb) {
    auto bad = [&]() -> const Type* {
        fail(pos, std::string("operator ") + tok_name(op) + " cannot be applied to " + type_name(a) + " and " +
                      type_name(b));
    };
    if (op == Tok::AmpAmp || op == Tok::PipePipe) {
        if (a != ty.t_bool || b != ty.t_bool) bad();
        return ty.t_bool;
    }
    if (op == Tok::Shl || op == Tok::Shr) {
        // The shift amount is separate from the usual unification: the left side keeps its type,
        // and the right side must be u32 or abstract, with the same shape.
        if (!is_int_sv(a) || width_of(a) != width_of(b) || (a->kind == TK::Vec) != (b->kind == TK::Vec)) bad();
        const Type* bs = scalar_of(b);
        if (bs->kind != TK::U32 && bs->kind != TK::AbsInt) bad();
        if (eb) convert(eb, with_scalar(ty, b, ty.t_u32));
        return a;
    }
    // Matrix arithmetic.
    if (a->kind == TK::Mat || b->kind == TK::Mat) {
        const Type* sa = scalar_of(a);
        const Type* sb = scalar_of(b);
        if (!sa || !sb || sa->kind == TK::Bool || sb->kind == TK::Bool) bad();
        // Matrix and operand must agree on a floating element type. Abstract integers can take
        // part, because they unify with the floating side.
        const Type* s = unify(sa, sb);
        if (!s || !is_float_scalar(s)) bad();
        if (s->kind == TK::AbsFloat && (a->kind == TK::Mat ? !is_abstract(a) : false)) {}
        auto conv = [&](Expr* x, const Type* t) {
            if (x) convert(x, with_scalar(ty, t, s));
        };
        if ((op == Tok::Plus || op == Tok::Minus) && a->kind == TK::Mat && b->kind == TK::Mat && a->n == b->n &&
            a->rows == b->rows) {
            conv(ea, a);
            conv(eb, b);
            return with_scalar(ty, a, s);
        }
        if (op == Tok::Star) {
            conv(ea, a);
            conv(eb, b);
            if (a->kind == TK::Mat && is_scalar(b)) return with_scalar(ty, a, s);
            if (is_scalar(a) && b->kind == TK::Mat) return with_scalar(ty, b, s);
            // n is the column count: a mat4x3 times a vec4 gives a vec3, and a vec3 times a mat4x3
            // gives a vec4. A mat2x3 times a mat4x2 gives a mat4x3.
            if (a->kind == TK::Mat && b->kind == TK::Vec && b->n == a->n) return ty.vec(a->rows, s);
            if (a->kind == TK::Vec && b->kind == TK::Mat && a->n == b->rows) return ty.vec(b->n, s);
            if (a->kind == TK::Mat && b->kind == TK::Mat && a->n == b->rows) return ty.mat(b->n, a->rows, s);
        }
        bad();
    }
    const Type* sa = scalar_of(a);
    const Type* sb = scalar_of(b);
    if (!sa || !sb) bad();
    if (a->kind == TK::Vec && b->kind == TK::Vec && a->n != b->n) bad();
    const Type* s = unify(sa, sb);
    if (!s) bad();
    uint32_t w = std::max(width_of(a), width_of(b));
    bool vec = a->kind == TK::Vec || b->kind == TK::Vec;
    // The operand type for the vector side. Arithmetic may mix a scalar with a vector, and the
    // scalar then takes only the common scalar type s and is not widened.
    const Type* opnd = vec ? ty.vec(w, s) : s;
    bool is_bool = s->kind == TK::Bool;
    if (is_cmp(op)) {
        // Comparisons need matching shapes (no scalar-vector mixing).
        if ((a->kind == TK::Vec) != (b->kind == TK::Vec)) bad();
        if (is_bool && op != Tok::EqEq && op != Tok::NotEq) bad();
        if (ea) convert(ea, opnd);
        if (eb) convert(eb, opnd);
        // A comparison yields bool per component, and not the operand type.
        return vec ? ty.vec(w, ty.t_bool) : ty.t_bool;
    }
    if (op == Tok::Amp || op == Tok::Pipe || op == Tok::Caret) {
        if (!(is_int_scalar(s) || (is_bool && op != Tok::Caret))) bad();
        if ((a->kind == TK::Vec) != (b->kind == TK::Vec)) bad();
    } else {
        if (is_bool) bad();
    }
    if (ea) convert(ea, (a->kind == TK::Vec) ? opnd : s);
    if (eb) convert(eb, (b->kind == TK::Vec) ? opnd : s);
    return opnd;
}

void Resolver::binary(Expr* e) {
    expr(e->a);
    expr(e->b);
    const Type* a = rv(e->a);
    const Type* b = rv(e->b);
    // Must run before the values are read below, because it replaces the cval of each converted
    // operand.
    e->type = binary_type(e->op, a, b, e->pos, e->a, e->b);
    bool ca = e->a->cval != nullptr, cb = e->b->cval != nullptr;
    if (ca && cb && e->a->type->kind != TK::Ref && e->b->type->kind != TK::Ref) {
        const Value& va = *e->a->cval;
        const Value& vb = *e->b->cval;
        Tok op = e->op;
        const Type* rt = e->type;
        if (rt->kind == TK::Mat || va.type->kind == TK::Mat || vb.type->kind == TK::Mat) {
            // Matrix constants are folded at run time by the GLSL compiler; keep them symbolic.
            if (any_override({e->a, e->b})) mark_override(e);
            return;
        }
        Value out;
        out.type = rt;
        const Type* rs = scalar_of(rt);
        if (rt->kind == TK::Vec) {
            for (uint32_t k = 0; k < rt->n; ++k) {
                // A scalar next to a vector has an empty el and is used again for each component.
                const Value& x = va.el.empty() ? va : va.el[k];
                const Value& y = vb.el.empty() ? vb : vb.el[k];
                out.el.push_back(scalar_op(ty, op, x, y, rs, e->pos));
            }
        } else {
            out = scalar_op(ty, op, va, vb, rt, e->pos);
        }
        e->cval = share(out);
        if (any_override({e->a, e->b})) mark_override(e);
    } else {
        if (any_override({e->a, e->b})) mark_override(e);
        // Runtime: constant operands take concrete types.
        if (ca && !cb) concretize_expr(e->a);
        if (cb && !ca) concretize_expr(e->b);
        if (is_abstract(e->type)) e->type = concretize(ty, e->type);
        // Shift amounts known at shader-creation time must be below the bit width.
        if ((e->op == Tok::Shl || e->op == Tok::Shr) && cb) {
            std::vector<Value> cs;
            // The amount may be a scalar or a vector, so it is flattened and each component
            // tested. binary_type has already made it u32, so negative amounts have failed in the
            // conversion.
            flatten(*e->b->cval, cs);
            for (const Value& c : cs)
                if (c.i >= 32) fail(e->b->pos, "shift amount must be less than 32");
        }
        if ((e->op == Tok::Slash || e->op == Tok::Percent) && cb && is_int_sv(e->type)) {
            // Division by a constant zero is still defined at run time (WGSL gives e1); nothing to check.
        }
    }
}

void Resolver::index(Expr* e) {
    expr(e->a);
    expr(e->b);
    const Type* it = rv(e->b);
    if (it != ty.t_i32 && it != ty.t_u32 && it != ty.t_ai)
        fail(e->b->pos, "index must be i32 or u32, found " + type_name(it));
    const Type* bt = e->a->type;
    // A pointer can be indexed without an explicit *. Both cases give a reference with the space
    // and access of the base.
    bool through_ptr = bt->kind == TK::Ptr;
    bool is_ref = bt->kind == TK::Ref || through_ptr;
    const Type* st = is_ref ? bt->elem : bt;
    if (st->kind == TK::Void) fail(e->a->pos, "function call has no value");
    const Type* el = nullptr;
    uint32_t n = 0;
    switch (st->kind) {
        case TK::Vec:
            el = st->elem;
            n = st->n;
            break;
        case TK::Mat:
            el = ty.vec(st->rows, st->elem);
            n = st->n;
            break;
        case TK::Array:
            el = st->elem;
            n = st->override_count.empty() ? st->n : 0;
            break;
        case TK::BindingArray:
            el = st->elem;
            n = st->n;
            break;
        default: fail(e->pos, "cannot index a value of type " + type_name(st));
    }
    if (st->kind == TK::Array && st->n == 0 && !is_ref)
        fail(e->pos, "runtime-sized arrays can only be indexed through a reference");
    if (e->b->cval) {
        int64_t v = e->b->cval->i;
        // Negative constants always fail. The upper bound is tested only where the size is known:
        // index 3 into a vec3 is refused, while index 3 into a runtime-sized array passes.
        if (v < 0 || (n && v >= n)) fail(e->b->pos, "index " + std::to_string(v) + " is out of bounds");
    }
    // An abstract index becomes i32, except for a constant above 2147483647, which only fits u32.
    if (it == ty.t_ai) convert(e->b, e->b->cval && e->b->cval->i > INT32_MAX ? ty.t_u32 : ty.t_i32);
    if (is_ref) {
        // Elements of a binding array are handles, which ident also treats as plain values.
        e->type = st->kind == TK::BindingArray ? el : ty.ref(bt->space, el, bt->access);
    } else {
        e->type = el;
        if (e->a->cval && e->b->cval && e->a->type->kind != TK::Ref) {
            e->cval = share(e->a->cval->el[static_cast<size_t>(e->b->cval->i)]);
            if (any_override({e->a, e->b})) mark_override(e);
        } else if (e->a->cval) {
            // A constant base with a runtime index must exist at run time. For array(1, 2, 3)[i]
            // the whole base turns into an array of i32, and the result type is then taken from
            // the converted base so that the two agree.
            concretize_expr(e->a);
            e->type = concretize(ty, el);
            if (is_abstract(el) && st->kind == TK::Array)
                e->type = rv(e->a)->elem;
            else if (st->kind == TK::Vec)
                e->type = rv(e->a)->elem;
            else if (st->kind == TK::Mat)
                e->type = ty.vec(rv(e->a)->rows, rv(e->a)->elem);
        }
    }
}

void Resolver::member(Expr* e) {
    expr(e->a);
    const Type* bt = e->a->type;
    // A pointer is accepted like a reference, so p.x works without an explicit *.
    bool is_ref = bt->kind == TK::Ref || bt->kind == TK::Ptr;
    const Type* st = is_ref ? bt->elem : bt;
    if (st->kind == TK::Struct) {
        const auto& ms = st->st->members;
        for (size_t k = 0; k < ms.size(); ++k) {
            if (ms[k].name == e->name) {
                e->member_index = static_cast<int>(k);
                // A member of a reference is again a reference with the same space and access, so
                // it can be assigned to or passed to &.
                e->type = is_ref ? ty.ref(bt->space, ms[k].type, bt->access) : ms[k].type;
                if (!is_ref && e->a->cval) {
                    e->cval = share(e->a->cval->el[k]);
                    if (is_override_dep(e->a)) mark_override(e);
                }
                return;
            }
        }
        fail(e->pos, "structure " + st->st->name + " has no member '" + e->name + "'");
    }
    if (st->kind == TK::Vec) {
        const std::string& s = e->name;
        if (s.empty() || s.size() > 4) fail(e->pos, "invalid vector swizzle '" + s + "'");
        const char* sets[] = {"xyzw", "rgba"};
        int set = -1;
        for (char c : s) {
            int found = -1;
            for (int k = 0; k < 2; ++k) {
                const char* p = std::strchr(sets[k], c);
                // strchr also finds the terminating zero, so the test on c keeps an embedded zero
                // character from counting as a fifth component.
                if (p && c) {
                    found = k;
                    e->swizzle.push_back(static_cast<int>(p - sets[k]));
                    break;
                }
            }
            // All letters must come from one set: "xy" and "rg" pass, "xg" fails.
            if (found < 0 || (set >= 0 && set != found)) fail(e->pos, "invalid vector swizzle '" + s + "'");
            set = found;
            if (static_cast<uint32_t>(e->swizzle.back()) >= st->n)
                fail(e->pos, "swizzle '" + s + "' is out of range for " + type_name(st));
        }
        // One component of a reference stays a reference and can be assigned to. Several are
        // loaded at once as a value, so "v.xy = ..." fails in check_assignable, and a write-only
        // base is refused here.
        if (e->swizzle.size() == 1) {
            e->type = is_ref ? ty.ref(bt->space, st->elem, bt->access) : st->elem;
        } else {
            e->type = ty.vec(static_cast<uint32_t>(e->swizzle.size()), st->elem);
            if (is_ref && bt->access == Access::Write) fail(e->pos, "cannot read from a write-only reference");
        }
        if (!is_ref && e->a->cval) {
            Value v;
            if (e->swizzle.size() == 1)
                v = e->a->cval->el[static_cast<size_t>(e->swizzle[0])];
            else {
                v.type = e->type;
                // Components may repeat or change order: .zx on vec3(1, 2, 3) gives 3 and 1.
                for (int c : e->swizzle) v.el.push_back(e->a->cval->el[static_cast<size_t>(c)]);
            }
            e->cval = share(v);
            if (is_override_dep(e->a)) mark_override(e);
        }
        return;
    }
    fail(e->pos, "cannot access member '" + e->name + "' of " + type_name(st));
}

// ---------------------------------------------------------------- driver

void resolve(Resolved& r, const Options& opts) {
    // Supplied override values and the enables must be in place before the first declaration is
    // resolved, as override_decl and the type lookup read them.
    for (auto& [k, v] : opts.overrides) r.override_values[k] = v;
    for (const std::string& en : r.mod.enables)
        if (en == "f16")
            r.enable_f16 = true;
        else if (en == "wgpu_ray_query")
            r.enable_ray_query = true;
    Resolver rs(r);
    // First pass: types, constants, variables and function signatures. Bodies follow in the
    // second, when every name they can mention has a known type.
    for (Decl* d : r.mod.decls) rs.global(d);
    for (Decl* d : r.mod.decls)
        if (d->kind == DK::Fn) rs.fn_body(d);
    // Reachability-based stage checks.
    for (Decl* d : r.mod.decls) {
        if (d->kind != DK::Fn || !d->entry) continue;
        r.entry_points.push_back(d);
        // A depth-first walk over the call graph from one entry point. callees and globals_used
        // are filled while the bodies are checked, so this has to come after both passes.
        std::vector<Decl*> stack{d}, seen, resources;
        while (!stack.empty()) {
            Decl* f = stack.back();
            stack.pop_back();
            // A function reached along several paths is checked once, and the walk also ends if
            // calls form a cycle.
            if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            // The entry point sets the stage, but the error is placed where the restricted feature
            // is used, perhaps in a helper several calls deep.
            if (d->stage != Stage::Fragment && f->first_fragment_only.line)
                fail(f->first_fragment_only, "this is only allowed in fragment shaders");
            if (d->stage != Stage::Compute && f->first_compute_only.line)
                fail(f->first_compute_only, "this is only allowed in compute shaders");
            for (Decl* c : f->callees) stack.push_back(c);
            // Variables without a group, such as private ones, take no binding and are left out.
            // Overrides share the list and are filtered by kind.
            for (Decl* g : f->globals_used)
                if (g->kind == DK::Var && g->group >= 0 &&
                    std::find(resources.begin(), resources.end(), g) == resources.end())
                    resources.push_back(g);
        }
        // One entry point may not use two resources at the same binding.
        std::sort(resources.begin(), resources.end(), [](Decl* a, Decl* b) {
            // Source order makes the report independent of the order of the walk, and the error
            // always lands on the later of the two declarations.
            return a->pos.line != b->pos.line ? a->pos.line < b->pos.line : a->pos.col < b->pos.col;
        });
        // Compares each resource with those before it. Two variables may share a binding as long
        // as no single entry point reaches both.
        for (size_t i = 0; i < resources.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (resources[i]->group == resources[j]->group && resources[i]->binding == resources[j]->binding)
                    fail(resources[i]->pos, "binding @group(" + std::to_string(resources[i]->group) + ") @binding(" +
                                                std::to_string(resources[i]->binding) +
                                                ") is used twice by entry point '" + d->name + "'");
    }
}

}  // namespace wgsl::detail

#include "platform/gpu/wgsl/builtin_types.inc"
