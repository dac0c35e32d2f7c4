// GLSL 4.60 (Vulkan) output for one entry point.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "platform/gpu/wgsl/builtins.hpp"
#include "platform/gpu/wgsl/sema.hpp"

namespace wgsl::detail {

namespace {

// Accepts names that can take a prefix or suffix joined by an underscore without making two
// underscores in a row, which GLSL reserves. Letters, digits and single inner underscores pass:
// "a_b" is accepted, while "_a", "a_", "a__b" and the empty string are refused. Both ends matter
// because sanitize() writes prefix + "_" + name and members140() later appends "_c0" to the
// result.
bool plain_ascii(const std::string& n) {
    for (size_t k = 0; k < n.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(n[k]);
        if (!(std::isalnum(c) || c == '_')) return false;
        if (c == '_' && k + 1 < n.size() && n[k + 1] == '_') return false;
    }
    return !n.empty() && n.front() != '_' && n.back() != '_';
}

// Layout rules used for GLSL's natural placement.
enum class Lay { Std430, Std140 };

// Rounds n up to a multiple of a; the alignment comes first in the argument list. rup(16, 20) is
// 35 / 16 * 16 = 32, and a value that is already a multiple stays as it is. The alignment must not
// be zero, since it is the divisor.
uint32_t rup(uint32_t a, uint32_t n) { return (n + a - 1) / a * a; }

// One entry of the member list that padded() builds: either a real member or a 4-byte uint of
// padding. Code that constructs a plain structure value walks the same list and passes 0u for a
// padding entry; if one of those places skipped the padding, the later constructor arguments would
// land in the wrong members.
struct PadMember {
    int member = -1;  // index into StructInfo::members, or -1 for padding
    // Byte offset of the padding word. It also serves as its name, so padding at offset 12 is
    // declared as pad_12 and stays distinct from the other padding of the same structure.
    uint32_t pad_offset = 0;
};

}  // namespace

// Turns one resolved entry point into GLSL text on demand. Writing a function body pulls in
// whatever it names: need_fn(), need_global(), need_struct(), need_override() and helper() each
// append a definition the first time it is needed, so unused declarations are neither written nor
// reported in info. Expressions come back as text, and work that does not fit in one expression
// goes to pre as statements that must be written before the current line. The text sections and
// extensions are joined at the end by write_glsl(), so a definition may be discovered at any
// moment.
struct Writer {
    Resolved& r;
    Types& ty;
    Decl* entry;
    EntryPointInfo& info;

    // Remembers the numbered spellings made by sanitize(), so a later use of the same name gets
    // the same GLSL identifier. Names that pass plain_ascii() do not need an entry, because their
    // spelling follows from the name alone.
    std::map<std::string, std::string> names;  // global naming memo
    int name_counter = 0;
    // Separate sections of the output. GLSL needs a definition before its use, and write_glsl()
    // joins these as structs, globals, helpers, funcs. Code in one section may therefore refer
    // freely to the sections before it, but within a section the order of appending decides.
    std::string structs, helpers, globals, funcs;
    std::set<std::string> helper_done;
    std::set<const StructInfo*> struct_done;
    std::set<std::pair<const StructInfo*, int>> struct140_done;
    std::set<std::string> exts;
    // Points at the pending statement list of the function being written. Emitters push to it
    // while they build expression text, and emit() writes the list out ahead of the statement.
    // Code that swaps this pointer, such as short_circuit() and need_fn(), has to put the old one
    // back.
    std::vector<std::string>* pre = nullptr;  // statements hoisted before the current one
    std::string* out = nullptr;
    int depth = 1;
    // Counter for t_1, t_2 and so on. need_fn() restarts it for a function and restores it
    // afterwards, so temporaries are numbered per function.
    int tmp = 0;
    // How many times a source name has been declared in the current function, over all its scopes
    // and not just the innermost one.
    std::map<std::string, int> local_names;
    Decl* cur_fn = nullptr;

    Writer(Resolved& res, Decl* e, EntryPointInfo& i) : r(res), ty(res.types), entry(e), info(i) {}

    // ------------------------------------------------------------ names
    std::string sanitize(const std::string& prefix, const std::string& n) {
        // The usual case: "size" with prefix "w" becomes "w_size". The prefix letter keeps apart
        // globals, functions, members, structures and locals that share a name, and also keeps
        // source names clear of GLSL keywords and built-in functions.
        if (n.size() <= 64 && plain_ascii(n)) return prefix + "_" + n;  // deterministic, no memo needed
        // The separator byte keeps prefix and name apart in the key, so the same source name used
        // as a global and as a member gets two entries.
        std::string key = prefix + "\x01" + n;
        auto it = names.find(key);
        if (it != names.end()) return it->second;
        std::string g;
        if (plain_ascii(n) && n.size() <= 64) {
            g = prefix + "_" + n;
        } else {
            // Non-ASCII or very long names (GLSL limits identifier length): numbered, readable prefix kept.
            std::string ascii;
            for (unsigned char c : n)
                if (std::isalnum(c) && ascii.size() < 32) ascii += static_cast<char>(c);
            // The counter directly after the prefix is what makes these names unique, since two
            // different source names may leave the same ASCII remainder. The result cannot meet a
            // plain name either: "w1_ab" has a digit where "w_ab" has its underscore.
            g = prefix + std::to_string(++name_counter) + "_" + ascii;
        }
        names[key] = g;
        return g;
    }
    std::string gname(const std::string& n) { return sanitize("w", n); }
    std::string fname(const std::string& n) { return sanitize("f", n); }
    std::string mname(const std::string& n) { return sanitize("m", n); }
    std::string sname(const StructInfo* s) {
        if (s->builtin) {
            // Built-in result structures take their own "B_" prefix, and leading underscores are
            // dropped first so that no double underscore appears: "__abc" becomes "B_abc".
            std::string n = s->name;
            while (!n.empty() && n[0] == '_') n.erase(0, 1);
            return "B_" + n;
        }
        return sanitize("S", s->name);
    }
    std::string new_tmp() { return "t_" + std::to_string(++tmp); }
    // Names a new declaration of n in the current function. The first "i" is l_i, the second d2_i,
    // the third d3_i, even when the declarations are in separate scopes. Distinct spellings matter
    // because a pointer is kept as text (see capture()): if `let p = &i` is followed by an inner
    // `i`, the text l_i must still mean the outer variable.
    std::string local_name(const std::string& n) {
        int& k = local_names[n];
        ++k;
        if (k == 1) return sanitize("l", n);
        return "d" + std::to_string(k) + "_" + (plain_ascii(n) && n.size() <= 64 ? n : std::string("x"));
    }

    // Writes straight to the output without looking at pre. That is right for braces and labels,
    // where nothing is pending; a statement built from expression text should go through emit(),
    // or its hoisted parts would come out too late.
    void line(const std::string& s) {
        out->append(static_cast<size_t>(depth) * 4, ' ');
        out->append(s);
        out->push_back('\n');
    }
    // Writes pending statements in the order they were pushed, then empties the list so that they
    // do not appear again before the next statement.
    void flush_pre(std::vector<std::string>& p) {
        for (auto& s : p) line(s);
        p.clear();
    }

    // ------------------------------------------------------------ types
    std::string scalar_glsl(const Type* t) {
        switch (t->kind) {
            case TK::Bool: return "bool";
            case TK::I32:
            case TK::AbsInt: return "int";
            case TK::U32: return "uint";
            case TK::F32:
            case TK::AbsFloat: return "float";
            // Spelling a type has a side effect: the 16-bit types register the extension that
            // declares them. A type name should therefore come from these functions and not be
            // typed out by hand.
            case TK::F16: exts.insert("GL_EXT_shader_explicit_arithmetic_types_float16"); return "float16_t";
            // An atomic is declared with its underlying integer type, because GLSL has no atomic
            // type for buffer or shared memory; the atomic functions act on plain int and uint
            // variables.
            case TK::Atomic: return scalar_glsl(t->elem);
            default: return "?";
        }
    }
    std::string vec_prefix(const Type* s) {
        switch (s->kind) {
            case TK::Bool: return "bvec";
            case TK::I32:
            case TK::AbsInt: return "ivec";
            case TK::U32: return "uvec";
            case TK::F16: exts.insert("GL_EXT_shader_explicit_arithmetic_types_float16"); return "f16vec";
            default: return "vec";
        }
    }
    // Base type and array suffix.
    std::pair<std::string, std::string> split(const Type* t) {
        if (t->kind == TK::Array) {
            // Sizes are collected from the outermost array inwards, which is also GLSL's order: an
            // array of 2 arrays of 3 floats gives "float" and "[2][3]". A count of 0 stands for a
            // runtime-sized array and leaves the brackets empty.
            auto [b, d] = split(t->elem);
            return {b, "[" + (t->n ? std::to_string(t->n) : std::string()) + "]" + d};
        }
        return {tname(t), ""};
    }
    std::string tname(const Type* t) {
        switch (t->kind) {
            case TK::Void: return "void";
            case TK::Vec: return vec_prefix(t->elem) + std::to_string(t->n);
            case TK::Mat: {
                std::string p = t->elem->kind == TK::F16
                                    ? (exts.insert("GL_EXT_shader_explicit_arithmetic_types_float16"), "f16mat")
                                    : "mat";
                // GLSL also puts the column count first, so n columns of rows components become
                // matNxR. Square matrices are written in the long form too, as in mat3x3.
                return p + std::to_string(t->n) + "x" + std::to_string(t->rows);
            }
            case TK::Array: {
                auto [b, d] = split(t);
                return b + d;
            }
            // Naming a structure makes sure it is defined. Since structs is the first section of
            // the output, the definition stands before whatever text the caller is building.
            case TK::Struct: need_struct(t->st); return sname(t->st);
            case TK::Sampler: return "sampler";
            case TK::SamplerCmp: return "samplerShadow";
            case TK::Texture: return tex_type(t);
            case TK::AccelStruct: exts.insert("GL_EXT_ray_query"); return "accelerationStructureEXT";
            case TK::RayQuery: exts.insert("GL_EXT_ray_query"); return "rayQueryEXT";
            default: return scalar_glsl(t);
        }
    }
    static const char* dim_suffix(ViewDimension d) {
        switch (d) {
            case ViewDimension::D1: return "1D";
            case ViewDimension::D2: return "2D";
            case ViewDimension::D2Array: return "2DArray";
            case ViewDimension::Cube: return "Cube";
            case ViewDimension::CubeArray: return "CubeArray";
            case ViewDimension::D3: return "3D";
            default: return "2D";
        }
    }
    std::string tex_prefix(const Type* t) {
        if (t->elem && t->elem->kind == TK::I32) return "i";
        if (t->elem && t->elem->kind == TK::U32) return "u";
        return "";
    }
    std::string tex_type(const Type* t) {
        if (t->tex == TexKind::Storage) return tex_prefix(t) + "image" + dim_suffix(t->dim);
        bool ms = t->tex == TexKind::Multisampled || t->tex == TexKind::DepthMultisampled;
        return tex_prefix(t) + "texture" + dim_suffix(t->dim) + (ms ? "MS" : "");
    }
    // Whether a texture or sampler expression may differ between invocations: elements of binding
    // arrays, and handle parameters of a shader that has binding arrays (a caller may pass one).
    bool nonuniform_handles = false;
    // A handle named directly through its module-scope declaration is the same for all
    // invocations. Anything else, such as an element of a binding array or a function parameter,
    // counts as non-uniform once nonuniform_handles is set. write_glsl() sets that flag before the
    // first function is written, because it changes parameter qualifiers and helper names.
    bool nonuniform(Expr* a) const { return nonuniform_handles && !(a->kind == EK::Ident && a->ref); }

    std::string combined(const Type* t, bool shadow) {
        return tex_prefix(t) + "sampler" + dim_suffix(t->dim) + (shadow ? "Shadow" : "");
    }

    std::string decl(const Type* t, const std::string& name) {
        // GLSL accepts the array sizes after the declared name, so the two halves from split() go
        // on either side of it: "float" and "[2][3]" around x give "float x[2][3]".
        auto [b, d] = split(t);
        return b + " " + name + d;
    }

    // ------------------------------------------------------------ structs
    // Natural GLSL placement of a type under a layout.
    uint32_t nat_align(const Type* t, Lay l) {
        switch (t->kind) {
            case TK::Array: {
                uint32_t a = nat_align(t->elem, l);
                // std140 raises the alignment of an array to at least 16; std430 keeps that of its
                // element.
                return l == Lay::Std140 ? std::max(a, 16u) : a;
            }
            case TK::Struct: {
                uint32_t a = 1;
                // Calls padded(), which itself asks for the alignment and size of member types.
                // The mutual recursion ends because a structure cannot contain itself, and
                // pad_cache keeps repeated questions cheap. Padding entries are uints and so count
                // with an alignment of 4.
                for (auto& pm : padded(t->st, l))
                    a = std::max(
                        a, pm.member < 0 ? 4u : nat_align(t->st->members[static_cast<size_t>(pm.member)].type, l));
                return l == Lay::Std140 ? rup(16, a) : a;
            }
            case TK::Mat: {
                uint32_t a = align_of(ty.vec(t->rows, t->elem));
                if (t->rows == 2) return a;  // columns are emitted as separate vec2 members under std140
                return l == Lay::Std140 ? std::max(a, 16u) : a;
            }
            default: return align_of(t);
        }
    }
    uint32_t nat_size(const Type* t, Lay l) {
        switch (t->kind) {
            // A runtime-sized array has a count of 0 and is measured as if it held one element.
            case TK::Array: return (t->n ? t->n : 1) * nat_stride(t, l);
            case TK::Struct: {
                uint32_t off = 0;
                for (auto& pm : padded(t->st, l)) {
                    if (pm.member < 0) {
                        // Padding was placed at a known offset, so the running end is set from it
                        // directly. Real members are instead placed as GLSL would do it: aligned
                        // first, then advanced by their size.
                        off = pm.pad_offset + 4;
                        continue;
                    }
                    const Type* mt = t->st->members[static_cast<size_t>(pm.member)].type;
                    off = rup(nat_align(mt, l), off) + nat_size(mt, l);
                }
                // A structure's size is rounded up to its alignment, so that a following member or
                // array element starts where GLSL puts it.
                return rup(nat_align(t, l), off);
            }
            case TK::Mat: {
                // Each column takes its vector size rounded up to the matrix alignment. For a
                // mat3x3 of f32 a column is 12 bytes with alignment 16, so the matrix takes 3 * 16
                // = 48 bytes; a mat3x2 has 8-byte columns and takes 24.
                uint32_t col = rup(nat_align(t, l), size_of(ty.vec(t->rows, t->elem)));
                return t->n * col;
            }
            default: return size_of(t);
        }
    }
    uint32_t nat_stride(const Type* a, Lay l) {
        uint32_t s = rup(nat_align(a->elem, l), nat_size(a->elem, l));
        // The distance between elements is the element size rounded up to its alignment, and under
        // std140 also to 16: a float array has stride 4 in std430 but 16 in std140.
        return l == Lay::Std140 ? rup(16, s) : s;
    }

    // Caches padded() per structure and layout. Callers hold references to these vectors while
    // further calls add entries, for instance needs140() comparing two of them, so the container
    // must not move its values on insertion. std::map guarantees that; a vector or flat map would
    // not.
    std::map<std::pair<const StructInfo*, int>, std::vector<PadMember>> pad_cache;
    // Members with explicit padding so that GLSL's placement equals WGSL's offsets.
    const std::vector<PadMember>& padded(const StructInfo* s, Lay l) {
        auto key = std::make_pair(s, static_cast<int>(l));
        auto it = pad_cache.find(key);
        if (it != pad_cache.end()) return it->second;
        std::vector<PadMember> v;
        uint32_t off = 0;
        for (size_t k = 0; k < s->members.size(); ++k) {
            const StructMember& mm = s->members[k];
            uint32_t want = mm.offset;
            uint32_t at = rup(nat_align(mm.type, l), off);
            // Adds 4-byte words until GLSL's own placement reaches the offset wanted. Say an f32
            // at 0 is followed by an f32 with offset 16: off is 4 and at is 4, so words go in at
            // 4, 8 and 12, and then at is 16. If alignment alone already brings the member to its
            // place, the loop does not run.
            while (at < want && off + 4 <= want) {
                PadMember p;
                p.pad_offset = off;
                v.push_back(p);
                off += 4;
                at = rup(nat_align(mm.type, l), off);
            }
            PadMember p;
            p.member = static_cast<int>(k);
            v.push_back(p);
            off = at + nat_size(mm.type, l);
        }
        // Trailing words fill the structure to its WGSL size. A structure holding one vec3 of f32
        // ends at 12 but has size 16, so a word is added at offset 12. Without it, a member placed
        // after the structure could move into that gap.
        while (off + 4 <= s->size) {
            PadMember p;
            p.pad_offset = off;
            v.push_back(p);
            off += 4;
        }
        return pad_cache[key] = v;
    }

    // ---- uniform (std140) representation: matCx2 flattened or wrapped, structs re-padded
    std::map<const StructInfo*, bool> n140;
    // Matrices with two rows need special treatment in uniform blocks: std140 spaces matrix
    // columns 16 bytes apart, while WGSL keeps two-component f32 columns 8 bytes apart.
    static bool mat_x2(const Type* t) { return t->kind == TK::Mat && t->rows == 2; }
    bool differs140(const Type* t, bool as_elem) {
        if (mat_x2(t)) return true;
        if (t->kind == TK::Array) return differs140(t->elem, true);
        if (t->kind == TK::Struct) return needs140(t->st);
        (void)as_elem;
        return false;
    }
    bool needs140(const StructInfo* s) {
        auto it = n140.find(s);
        if (it != n140.end()) return it->second;
        // The entry is made before the members are examined, so a nested question about the same
        // structure finds an answer instead of recursing. The real result replaces it at the end.
        n140[s] = false;
        bool d = false;
        const auto& a = padded(s, Lay::Std430);
        const auto& b = padded(s, Lay::Std140);
        // One structure can need different padding under the two layouts. Take an inner structure
        // with a single f32, followed by an f32 at offset 16. In std430 the inner one takes 4
        // bytes, so words are added at 4, 8 and 12. In std140 it is rounded up to 16 bytes and no
        // words are needed. The two lists differ, so a second "_140" definition is required.
        if (a.size() != b.size()) d = true;
        for (size_t k = 0; !d && k < a.size(); ++k)
            d = a[k].member != b[k].member || a[k].pad_offset != b[k].pad_offset;
        for (const auto& mm : s->members) d = d || differs140(mm.type, false);
        return n140[s] = d;
    }
    std::string name140(const StructInfo* s) { return sname(s) + "_140"; }
    // Makes a structure with one vec2 member per column, used where a two-row matrix is an array
    // element. As separate members the f32 columns of M140_2x2 sit at 0 and 8, which a real matrix
    // in std140 would not give. Plain structure or block members do not need the wrapper, since
    // members140() writes their columns side by side.
    std::string wrap140(const Type* m) {
        std::string n = "M140_" + std::to_string(m->n) + "x2";
        std::string col = tname(ty.vec(2, m->elem));
        std::string body = "struct " + n + " {\n";
        for (uint32_t c = 0; c < m->n; ++c) body += "    " + col + " c" + std::to_string(c) + ";\n";
        helper_struct(n, body + "};\n");
        return n;
    }
    std::set<std::string> extra_structs;
    // Appends a structure definition once per key. It is separate from helper() because the text
    // belongs in the structs section, before the globals that use it.
    void helper_struct(const std::string& key, const std::string& code) {
        if (extra_structs.insert(key).second) structs += code;
    }
    std::pair<std::string, std::string> split140(const Type* t) {
        // Counterpart of split() for the uniform representation. It falls back to the ordinary
        // name for types whose layout is the same in both, so they need no second definition and
        // no conversion.
        if (t->kind == TK::Array) {
            auto [b, d] = split140(t->elem);
            return {b, "[" + (t->n ? std::to_string(t->n) : std::string()) + "]" + d};
        }
        if (mat_x2(t)) return {wrap140(t), ""};
        if (t->kind == TK::Struct && needs140(t->st)) {
            need_struct140(t->st);
            return {name140(t->st), ""};
        }
        return {tname(t), ""};
    }
    std::string decl140(const Type* t, const std::string& name) {
        auto [b, d] = split140(t);
        return b + " " + name + d;
    }
    // Member declarations of a uniform representation; matCx2 members become their columns.
    std::string members140(const Type* t, const std::string& name, const std::string& prefix, int offset) {
        if (mat_x2(t)) {
            std::string col = tname(ty.vec(2, t->elem));
            std::string out;
            // Columns become consecutive members: a mat3x2 of f32 at offset 16 yields _c0 at 16,
            // _c1 at 24 and _c2 at 32. Readers have to rebuild the matrix from these names, which
            // member140_value() does with the same "_c" suffix.
            for (uint32_t c = 0; c < t->n; ++c) {
                std::string lay =
                    offset >= 0 ? "layout(offset = " +
                                      std::to_string(offset + static_cast<int>(c * size_of(ty.vec(2, t->elem)))) + ") "
                                : "";
                out += prefix + lay + col + " " + name + "_c" + std::to_string(c) + ";\n";
            }
            return out;
        }
        // A negative offset means that the member belongs to a structure and not to a block. GLSL
        // allows the offset qualifier on block members alone, so inside structures the placement
        // relies on the padding words.
        std::string lay = offset >= 0 ? "layout(offset = " + std::to_string(offset) + ") " : "";
        return prefix + lay + decl140(t, name) + ";\n";
    }
    std::set<const StructInfo*> s140_done;
    void need_struct140(const StructInfo* s) {
        if (!s140_done.insert(s).second) return;
        std::string body = "struct " + name140(s) + " {\n";
        // Uses the std140 padding list, while conv140() fills the plain structure from the std430
        // list. The two may contain different padding words, which is why the conversion goes
        // member by member and by name.
        for (const PadMember& pm : padded(s, Lay::Std140)) {
            if (pm.member < 0)
                body += "    uint pad_" + std::to_string(pm.pad_offset) + ";\n";
            else {
                const StructMember& mm = s->members[static_cast<size_t>(pm.member)];
                // Nested types have to be defined first. This works because their text is appended
                // to structs here, during the loop, while the text of this structure is appended
                // after it.
                need_types140(mm.type);
                body += members140(mm.type, mname(mm.name), "    ", -1);
            }
        }
        structs += body + "};\n";
    }
    void need_types140(const Type* t) {
        while (t->kind == TK::Array) t = t->elem;
        if (t->kind == TK::Struct) {
            if (needs140(t->st))
                need_struct140(t->st);
            else
                need_struct(t->st);
        }
    }
    // A uniform-representation value of type t converted to the plain representation.
    std::string conv140(const Type* t, const std::string& v) {
        // Types that look the same in both representations are passed through untouched, so common
        // uniform members cost no conversion call.
        if (!differs140(t, true)) return v;
        if (mat_x2(t)) {
            std::string w = wrap140(t), tn = tname(t);
            std::string code = tn + " h_c140(" + w + " v) {\n    return " + tn + "(";
            for (uint32_t c = 0; c < t->n; ++c) code += (c ? ", v.c" : "v.c") + std::to_string(c);
            helper("h_c140" + w, code + ");\n}\n");
            return "h_c140(" + v + ")";
        }
        if (t->kind == TK::Array) {
            // Converts an array element by element in a loop. The text for the element is built
            // before helper() is called for the array, so the element's conversion is already in
            // helpers and stands before its use. The functions share the name h_c140 and are told
            // apart by parameter type, hence the parameter type in the key.
            auto [b, d] = split140(t);
            std::string tn = tname(t);
            std::string code = tn + " h_c140(" + b + " v" + d + ") {\n    " + decl(t, "r") +
                               ";\n    for (int i = 0; i < " + std::to_string(t->n) +
                               "; ++i) r[i] = " + conv140(t->elem, "v[i]") + ";\n    return r;\n}\n";
            helper("h_c140" + b + d, code);
            return "h_c140(" + v + ")";
        }
        // Structure.
        const StructInfo* st = t->st;
        std::string tn = tname(t);
        std::string code = tn + " h_c140(" + name140(st) + " v) {\n    return " + tn + "(";
        bool first = true;
        // The constructor called here is that of the plain structure, so the arguments follow the
        // std430 list, including a 0u for each of its padding words. Nested conversions are again
        // registered before this function's own text.
        for (const PadMember& pm : padded(st, Lay::Std430)) {
            code += first ? "" : ", ";
            first = false;
            if (pm.member < 0) {
                code += "0u";
                continue;
            }
            const StructMember& mm = st->members[static_cast<size_t>(pm.member)];
            code += member140_value(mm.type, "v." + mname(mm.name));
        }
        helper("h_c140" + name140(st), code + ");\n}\n");
        return "h_c140(" + v + ")";
    }
    // Value of a member of a uniform representation (`path` names it without column suffixes).
    std::string member140_value(const Type* t, const std::string& path) {
        // The matrix is put together from its column members: path "v.m_a" with two columns gives
        // mat2x2(v.m_a_c0, v.m_a_c1). The path text is repeated once per column, so it must not
        // contain a call; member() captures the base first for that reason.
        if (mat_x2(t)) {
            std::string s = tname(t) + "(";
            for (uint32_t c = 0; c < t->n; ++c) s += (c ? ", " : "") + path + "_c" + std::to_string(c);
            return s + ")";
        }
        return conv140(t, path);
    }
    bool in_uniform(Expr* e) {
        // Walks through index, member and unary nodes to the name at the root. A uniform variable
        // there means that the text refers to the std140 representation and a load has to be
        // converted; other roots, a call for example, give false.
        while (e) {
            if (e->kind == EK::Index || e->kind == EK::Member || e->kind == EK::Unary) {
                e = e->a;
                continue;
            }
            return e->kind == EK::Ident && e->ref && e->ref->kind == DK::Var && e->ref->space == Space::Uniform;
        }
        return false;
    }

    void need_struct(const StructInfo* s) {
        if (struct_done.count(s)) return;
        struct_done.insert(s);
        // Nested structures are defined first, looking through arrays, because a GLSL structure
        // can use only types declared above it. The set is marked before this loop, so the lookups
        // made later by decl() return at once.
        for (const auto& mm : s->members) {
            const Type* t = mm.type;
            while (t->kind == TK::Array) t = t->elem;
            if (t->kind == TK::Struct) need_struct(t->st);
        }
        std::string body = "struct " + sname(s) + " {\n";
        for (const PadMember& pm : padded(s, Lay::Std430)) {
            if (pm.member < 0)
                body += "    uint pad_" + std::to_string(pm.pad_offset) + ";\n";
            else {
                const StructMember& mm = s->members[static_cast<size_t>(pm.member)];
                body += "    " + decl(mm.type, mname(mm.name)) + ";\n";
            }
        }
        body += "};\n";
        structs += body;
    }

    // ------------------------------------------------------------ constants
    std::string float_lit(double f, const Type* s) {
        // Shortest text that reads back as the same f32 value (f16 values are exact in f32).
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f));
        std::string t(buf, r.ptr);
        // A number printed without a point or exponent would be an integer literal in GLSL, so 1
        // becomes 1.0. The "n" in the search set leaves "inf" and "nan" without a suffix.
        if (t.find_first_of(".en") == std::string::npos) t += ".0";
        if (s->kind == TK::F16) return "float16_t(" + t + ")";
        return t;
    }
    std::string value(const Value& v, const Type* t) {
        switch (t->kind) {
            case TK::Bool: return v.b ? "true" : "false";
            case TK::I32:
            case TK::AbsInt:
                // GLSL has no negative literals: -2147483648 is a minus applied to 2147483648,
                // which does not fit in an int. The lowest value is therefore written as a
                // subtraction. Other negative numbers get parentheses, which keep the sign with
                // its number inside a larger expression.
                if (v.i == INT32_MIN) return "(-2147483647 - 1)";
                return v.i < 0 ? "(" + std::to_string(v.i) + ")" : std::to_string(v.i);
            case TK::U32: return std::to_string(static_cast<uint32_t>(v.i)) + "u";
            case TK::F32:
            case TK::F16:
            case TK::AbsFloat: return float_lit(v.f, t->kind == TK::AbsFloat ? ty.t_f32 : t);
            case TK::Vec:
            case TK::Mat:
            case TK::Array: {
                // A matrix value is stored as its columns, so its elements are written as vectors,
                // and the constructor takes them in the same order.
                const Type* et = t->kind == TK::Mat ? ty.vec(t->rows, t->elem) : t->elem;
                std::string s = tname(t) + "(";
                for (size_t k = 0; k < v.el.size(); ++k) s += (k ? ", " : "") + value(v.el[k], et);
                return s + ")";
            }
            case TK::Struct: {
                std::string s = tname(t) + "(";
                bool first = true;
                for (const PadMember& pm : padded(t->st, Lay::Std430)) {
                    s += first ? "" : ", ";
                    first = false;
                    if (pm.member < 0)
                        s += "0u";
                    else
                        s += value(v.el[static_cast<size_t>(pm.member)],
                                   t->st->members[static_cast<size_t>(pm.member)].type);
                }
                return s + ")";
            }
            default: return "0";
        }
    }
    std::string zero(const Type* t) {
        // An atomic is zeroed as a plain integer, matching the type under which scalar_glsl()
        // declares it. The suffix matters for unsigned ones, where the literal should be a uint.
        if (t->kind == TK::Atomic) return scalar_glsl(t->elem) == "uint" ? "0u" : "0";
        Value v = zero_value(ty, t, {});
        return value(v, t);
    }

    // ------------------------------------------------------------ helpers
    void helper(const std::string& key, const std::string& code) {
        // Adds a function once per key. Keys carry the type spelling where one name has several
        // overloads, so a missing type in a key would drop the second overload. A helper that
        // calls another has to register that one first, since the order here is the order in the
        // output.
        if (helper_done.insert(key).second) helpers += code;
    }
    // f32 <-> binary16 bits, rounding to nearest even; out-of-range values become infinities.
    void half_helpers() {
        // 112 is the difference of the exponent biases, 127 - 15. For 1.0 the exponent field is
        // 127, so he is 15 and the result 0x3C00. Results below the normal range get the implicit
        // bit and a longer shift: 2^-24 has he = -9, a shift of 23 and result 1. Rounding up adds
        // 1 to the assembled bits, so a carry runs into the exponent: 65520 gives 0x7BFF with an
        // exact tie on an odd value and becomes 0x7C00, infinity. The way back scales subnormals
        // by their highest set bit.
        helper("h_f32_to_f16",
               "uint h_f32_to_f16(float f) {\n"
               "    uint x = floatBitsToUint(f);\n"
               "    uint s = (x >> 16u) & 0x8000u;\n"
               "    uint e = (x >> 23u) & 0xFFu;\n"
               "    uint m = x & 0x7FFFFFu;\n"
               "    if (e == 255u) return s | 0x7C00u | (m != 0u ? 0x200u : 0u);\n"
               "    int he = int(e) - 112;\n"
               "    if (he >= 31) return s | 0x7C00u;\n"
               "    if (he < -10) return s;\n"
               "    uint sh = 13u;\n"
               "    if (he <= 0) {\n"
               "        m |= 0x800000u;\n"
               "        sh = uint(14 - he);\n"
               "        he = 0;\n"
               "    }\n"
               "    uint hm = m >> sh;\n"
               "    uint rem = m & ((1u << sh) - 1u);\n"
               "    uint half_ulp = 1u << (sh - 1u);\n"
               "    uint r = s | (uint(he) << 10u) | hm;\n"
               "    if (rem > half_ulp || (rem == half_ulp && (hm & 1u) != 0u)) r += 1u;\n"
               "    return r;\n"
               "}\n"
               "float h_f16_to_f32(uint h) {\n"
               "    uint s = (h & 0x8000u) << 16u;\n"
               "    uint e = (h >> 10u) & 0x1Fu;\n"
               "    uint m = h & 0x3FFu;\n"
               "    if (e == 31u) return uintBitsToFloat(s | 0x7F800000u | (m << 13u));\n"
               "    if (e != 0u) return uintBitsToFloat(s | ((e + 112u) << 23u) | (m << 13u));\n"
               "    if (m == 0u) return uintBitsToFloat(s);\n"
               "    uint k = uint(findMSB(m));\n"
               "    return uintBitsToFloat(s | ((k + 103u) << 23u) | (((m << (23u - k)) & 0x7FFFFFu)));\n"
               "}\n"
               "uint h_pack_half(vec2 v) {\n"
               "    return h_f32_to_f16(v.x) | (h_f32_to_f16(v.y) << 16u);\n"
               "}\n"
               "vec2 h_unpack_half(uint x) {\n"
               "    return vec2(h_f16_to_f32(x & 0xFFFFu), h_f16_to_f32(x >> 16u));\n"
               "}\n");
    }
    // f32 -> f16 conversion of `from` (f32 or a vector of f32) in integer operations, for the same
    // reason as the built-ins above: a float conversion straight back to f32 is dropped.
    std::string to_f16(const Type* from) {
        half_helpers();
        uint32_t n = width_of(from);
        // The bits computed in integers are reinterpreted as 16-bit floats by unpackFloat2x16,
        // which yields two at a time. Scalars drop the second, and three or four components need
        // two calls.
        std::string in = tname(from), out = tname(with_scalar(ty, from, ty.t_f16));
        std::string body = n == 1   ? "unpackFloat2x16(h_f32_to_f16(x)).x"
                           : n == 2 ? "unpackFloat2x16(h_pack_half(x))"
                           : n == 3
                               ? "f16vec3(unpackFloat2x16(h_pack_half(x.xy)), unpackFloat2x16(h_f32_to_f16(x.z)).x)"
                               : "f16vec4(unpackFloat2x16(h_pack_half(x.xy)), unpackFloat2x16(h_pack_half(x.zw)))";
        helper("h_to_f16" + in, out + " h_to_f16(" + in + " x) {\n    return " + body + ";\n}\n");
        return "h_to_f16";
    }

    // Emits overloads of a helper for each integer scalar/vector type spelled by `tn` / `sn`.
    std::string int_div_helper(const Type* t, bool mod) {
        std::string tn = tname(t);
        const Type* s = scalar_of(t);
        bool sgn = s->kind == TK::I32;
        std::string name = mod ? "h_mod" : "h_div";
        std::string sn = scalar_glsl(s);
        // The replacement divisor. Dividing by 1 returns the dividend, which is what WGSL defines
        // for x / 0 and for the lowest int divided by -1, both undefined in GLSL.
        std::string one = t->kind == TK::Vec ? tn + "(" + (sgn ? "1" : "1u") + ")" : (sgn ? "1" : "1u");
        std::string zer = t->kind == TK::Vec ? tn + "(" + (sgn ? "0" : "0u") + ")" : (sgn ? "0" : "0u");
        std::string code = tn + " " + name + "(" + tn + " a, " + tn + " b) {\n";
        if (t->kind == TK::Vec) {
            std::string bad = "equal(b, " + zer + ")";
            // GLSL has no component-wise && or || for boolean vectors, so the conditions are
            // combined as 0 or 1 in unsigned vectors and turned back. A component is replaced when
            // b is 0, or when a is the lowest int and b is -1.
            if (sgn)
                bad = "bvec" + std::to_string(t->n) + "(uvec" + std::to_string(t->n) + "(" + bad + ") | (uvec" +
                      std::to_string(t->n) + "(equal(a, " + tn + "(-2147483647 - 1))) & uvec" + std::to_string(t->n) +
                      "(equal(b, " + tn + "(-1)))))";
            code += "    " + tn + " d = mix(b, " + one + ", " + bad + ");\n";
        } else {
            std::string bad = "b == 0" + std::string(sgn ? "" : "u");
            if (sgn) bad += " || (a == (-2147483647 - 1) && b == -1)";
            code += "    " + tn + " d = (" + bad + ") ? " + one + " : b;\n";
        }
        // The remainder is computed from the quotient, because GLSL leaves % undefined for
        // negative operands. -7 % 2 gives -7 - 2 * (-3) = -1, keeping the sign of the dividend.
        // With a replaced divisor the result is a - 1 * a = 0.
        code += mod ? "    return a - d * (a / d);\n}\n" : "    return a / d;\n}\n";
        helper(name + tn, code);
        return name;
    }
    // Float to integer conversion that clamps first, since GLSL leaves out-of-range conversions
    // undefined. The clamping is done in f32 even for 16-bit input, and NaN is sent to 0 by a
    // separate test because clamp() gives no defined result for it.
    std::string f2i_helper(const Type* from, const Type* to) {
        std::string fn = tname(from), tn = tname(to);
        bool u = scalar_of(to)->kind == TK::U32;
        bool h = scalar_of(from)->kind == TK::F16;
        std::string name = u ? "h_f2u" : "h_f2i";
        std::string lo = u ? "0.0" : "-2147483648.0";
        // These are the largest f32 values below 2^32 and 2^31: neighbouring floats are 256 and
        // 128 apart there, giving 4294967296 - 256 and 2147483648 - 128. Using 4294967295.0 would
        // round up to 2^32 and be out of range again.
        std::string hi = u ? "4294967040.0" : "2147483520.0";
        if (h) {
            // 65504 is the largest finite 16-bit float, so the bounds for such a source can be
            // tighter and still fit in either integer type.
            lo = u ? "0.0" : "-65504.0";
            hi = "65504.0";
        }
        std::string ft = tname(with_scalar(ty, from, ty.t_f32));
        std::string code = tn + " " + name + "(" + fn + " x) {\n";
        code += "    " + ft + " c = clamp(" + ft + "(x), " + lo + ", " + hi + ");\n";
        if (from->kind == TK::Vec)
            code += "    return mix(" + tn + "(c), " + tn + "(0), isnan(" + ft + "(x)));\n}\n";
        else
            code += "    return isnan(float(x)) ? " + tn + "(0) : " + tn + "(c);\n}\n";
        helper(name + fn, code);
        return name;
    }

    // ------------------------------------------------------------ expressions
    bool is_override_ident(Expr* e) { return e->kind == EK::Ident && e->ref && e->ref->kind == DK::Override; }

    // Composite constants are declared once and referred to by name.
    std::map<std::string, std::string> named_consts;
    std::string named_const(Expr* e) {
        const std::string& n = e->local ? e->local->name : e->ref->name;
        // The address of the declaration is part of the key because a local constant may share its
        // name with another one elsewhere. The type is included as well, so the same constant used
        // under two types gets two definitions.
        std::string key =
            n + "\x01" +
            std::to_string(reinterpret_cast<uintptr_t>(e->local ? static_cast<const void*>(e->local) : e->ref)) +
            "\x01" + type_name(e->type);
        auto it = named_consts.find(key);
        if (it != named_consts.end()) return it->second;
        std::string g =
            "k" + std::to_string(named_consts.size()) + "_" + (plain_ascii(n) && n.size() <= 64 ? n : std::string("c"));
        // The value is rendered before globals is touched: naming its type can add a structure.
        // After that the declaration is appended as a whole, and later uses refer to it by name
        // instead of repeating a long constructor.
        std::string v = value(*e->cval, e->type);
        globals += "const " + decl(e->type, g) + " = " + v + ";\n";
        return named_consts[key] = g;
    }

    std::string ex(Expr* e) {
        // A spilled operand has already been evaluated into a temporary or a fixed path. Its
        // stored text has to win over a new rendering, which would evaluate it a second time and
        // in the wrong place.
        if (!spilled.empty()) {
            auto it = spilled.find(e);
            if (it != spilled.end()) return it->second;
        }
        if (e->kind == EK::Ident && e->cval && (e->type->kind == TK::Array || e->type->kind == TK::Struct) &&
            ((e->ref && e->ref->kind == DK::Const) || (e->local && e->local->kind == SK::Const)))
            return named_const(e);
        // Anything with a known value is written as that value, so the emitters below deal mostly
        // with runtime operands. References and pointers are left out because they must remain
        // names that can be assigned or passed on. An override is left out too, so that ident()
        // declares it and uses its name.
        if (e->cval && e->type->kind != TK::Ref && e->type->kind != TK::Ptr && !is_override_ident(e))
            return value(*e->cval, e->type);
        switch (e->kind) {
            case EK::Lit: return value(*e->cval, e->type);
            case EK::Ident: return ident(e);
            case EK::Call: return call(e);
            case EK::Unary: return unary(e);
            case EK::Binary: return binary(e);
            case EK::Index: return index(e);
            case EK::Member: return member(e);
        }
        return "";
    }

    std::string ident(Expr* e) {
        // For a pointer declared with let this text is not a variable but the whole path fixed by
        // capture(), such as l_a[t_1]. Using the pointer simply repeats the path.
        if (e->local) return e->local->glsl;
        Decl* d = e->ref;
        if (d->kind == DK::Override) {
            need_override(d);
            return gname(d->name);
        }
        if (d->kind == DK::Var) {
            need_global(d);
            // Buffers are reached through the block's instance name, "b" before the global name. A
            // structure has its members spread directly over the block, while another type sits in
            // a single member v. A storage array x is thus bw_x.v, and a structure x with member a
            // is read as bw_x.m_a.
            if ((d->space == Space::Uniform || d->space == Space::Storage)) {
                std::string b = "b" + gname(d->name);
                if (d->type->kind == TK::Struct) {
                    // Whole-structure load from a block.
                    return b;
                }
                // A uniform matrix with two rows has no member v at all: members140() declared
                // v_c0, v_c1 and so on. It is therefore rebuilt here and comes back as a value.
                if (d->space == Space::Uniform && mat_x2(d->type)) return member140_value(d->type, b + ".v");
                return b + ".v";
            }
            return gname(d->name);
        }
        return gname(d->name);
    }

    // Text of a whole-struct value held by a block (members flattened into the block).
    bool is_block_struct(Expr* e) {
        Expr* x = e;
        while (x->kind == EK::Unary && (x->op == Tok::Amp || x->op == Tok::Star)) x = x->a;
        return x->kind == EK::Ident && x->ref && x->ref->kind == DK::Var &&
               (x->ref->space == Space::Uniform || x->ref->space == Space::Storage) && x->ref->type->kind == TK::Struct;
    }

    // Rvalue text: loads a block structure by member.
    std::string rv(Expr* e) {
        // Same precedence as in ex(). rv() tests it on its own because the block structure path
        // below builds its text without first asking ex() about a finished operand.
        if (!spilled.empty()) {
            auto it = spilled.find(e);
            if (it != spilled.end()) return it->second;
        }
        // Set for loads out of a uniform buffer, whose text is in the std140 representation.
        // Folded values are excluded, since they are written as plain constants.
        bool uni = !e->cval && e->type->kind == TK::Ref && in_uniform(e);
        // A GLSL block cannot be read as one value, so a plain structure is constructed from its
        // members, with 0u for padding. For a uniform block each member is converted on the way.
        if (is_block_struct(e) && !e->cval) {
            std::string b = ex(e);
            const Type* t = e->type->kind == TK::Ref || e->type->kind == TK::Ptr ? e->type->elem : e->type;
            std::string s = tname(t) + "(";
            bool first = true;
            for (const PadMember& pm : padded(t->st, Lay::Std430)) {
                s += first ? "" : ", ";
                first = false;
                if (pm.member < 0) {
                    s += "0u";
                    continue;
                }
                const StructMember& mm = t->st->members[static_cast<size_t>(pm.member)];
                std::string path = b + "." + mname(mm.name);
                s += uni ? member140_value(mm.type, path) : path;
            }
            return s + ")";
        }
        if (uni) {
            const Type* t = e->type->elem;
            // Direct matCx2 members are already rebuilt by member(); everything else converts.
            if (mat_x2(t) && (e->kind == EK::Member || (e->kind == EK::Ident))) return ex(e);
            return conv140(t, ex(e));
        }
        return ex(e);
    }

    std::string unary(Expr* e) {
        switch (e->op) {
            case Tok::Amp:
            // Taking an address and dereferencing leave the text unchanged, because a pointer is
            // represented by the path of what it points to. *(&a[2]) is therefore just a[2].
            case Tok::Star: return ex(e->a);
            case Tok::Minus: return "(-" + rv(e->a) + ")";
            case Tok::Tilde: return "(~" + rv(e->a) + ")";
            case Tok::Bang:
                if (e->type->kind == TK::Vec) return "not(" + rv(e->a) + ")";
                return "(!" + rv(e->a) + ")";
            default: return "";
        }
    }

    // `text` (the value of x) widened to the vector type `to` when x is a scalar.
    std::string splat(const std::string& text, Expr* x, const Type* to) {
        // Helpers take both operands in the result type, but WGSL allows a vector with a scalar.
        // The scalar is widened with the constructor, for example 2 to ivec3(2).
        const Type* t = x->type->kind == TK::Ref ? x->type->elem : x->type;
        if (to->kind == TK::Vec && t->kind != TK::Vec) return tname(to) + "(" + text + ")";
        return text;
    }

    // Statement form of `a && b` / `a || b` whose right operand hoists statements: those run only
    // when the left operand does not already decide the result.
    std::string short_circuit(Expr* e) {
        bool is_and = e->op == Tok::AmpAmp;
        std::string a = rv(e->a);
        std::string t = new_tmp();
        pre->push_back("bool " + t + " = " + a + ";");
        std::vector<std::string> inner;
        std::vector<std::string>* sp = pre;
        // Statements pushed by the right operand are collected in a separate list, so they can be
        // placed inside the if block. For `a && b` the result is: bool t_1 = a; if (t_1) { hoisted
        // statements; t_1 = b; }. For `||` the test is negated. The previous list must be back in
        // place before the if itself is pushed.
        pre = &inner;
        std::string b = rv(e->b);
        pre = sp;
        pre->push_back(std::string(is_and ? "if (" : "if (!") + t + ") {");
        for (const std::string& x : inner) pre->push_back("    " + x);
        pre->push_back("    " + t + " = " + b + ";");
        pre->push_back("}");
        return t;
    }

    std::string binary(Expr* e) {
        const Type* at = e->a->type->kind == TK::Ref ? e->a->type->elem : e->a->type;
        const Type* rt = e->type;
        Tok op = e->op;
        if ((op == Tok::AmpAmp || op == Tok::PipePipe) && hoists(e->b)) return short_circuit(e);
        // If the right operand pushes statements, they run before the text of this expression. A
        // left operand left in place would then be read after them, so it is copied into a
        // temporary first. When nothing is hoisted, both operands stay in the expression.
        if (hoists(e->b)) spill(e->a);
        std::string a = rv(e->a);
        std::string b = rv(e->b);
        switch (op) {
            case Tok::Plus: return "(" + a + " + " + b + ")";
            case Tok::Minus: return "(" + a + " - " + b + ")";
            case Tok::Star: return "(" + a + " * " + b + ")";
            case Tok::Slash:
            case Tok::Percent:
                // Integer division and remainder go through the guarded helpers. The operands are
                // widened first because the helpers take two values of the result type.
                if (is_int_sv(rt)) {
                    std::string h = int_div_helper(rt, op == Tok::Percent);
                    return h + "(" + splat(a, e->a, rt) + ", " + splat(b, e->b, rt) + ")";
                }
                if (op == Tok::Slash) return "(" + a + " / " + b + ")";
                {
                    // The float remainder truncates the quotient, so it follows the sign of the
                    // dividend: -7 % 3 is -7 - 3 * (-2) = -1. GLSL's mod() rounds down and would
                    // give 2.
                    std::string tn = tname(rt);
                    helper("h_fmod" + tn,
                           tn + " h_fmod(" + tn + " a, " + tn + " b) {\n    return a - b * trunc(a / b);\n}\n");
                    return "h_fmod(" + splat(a, e->a, rt) + ", " + splat(b, e->b, rt) + ")";
                }
            case Tok::Shl:
            case Tok::Shr: {
                // Shifting by the bit width or more is undefined in GLSL, so the count is reduced
                // to its low five bits: a shift by 33 acts as a shift by 1.
                std::string mask = rt->kind == TK::Vec ? "uvec" + std::to_string(rt->n) + "(31u)" : "31u";
                return "(" + a + (op == Tok::Shl ? " << " : " >> ") + "(" + b + " & " + mask + "))";
            }
            case Tok::AmpAmp: return "(" + a + " && " + b + ")";
            case Tok::PipePipe: return "(" + a + " || " + b + ")";
            case Tok::Amp:
            case Tok::Pipe:
            case Tok::Caret: {
                const char* o = op == Tok::Amp ? " & " : op == Tok::Pipe ? " | " : " ^ ";
                // GLSL's bitwise operators do not accept booleans. They are applied to 0 and 1 as
                // unsigned numbers and the result is converted back, which also evaluates both
                // sides, unlike && and ||.
                if (is_bool_sv(rt)) {
                    if (rt->kind == TK::Vec) {
                        std::string u = "uvec" + std::to_string(rt->n);
                        return "bvec" + std::to_string(rt->n) + "(" + u + "(" + a + ")" + o + u + "(" + b + "))";
                    }
                    return "bool(uint(" + a + ")" + o + "uint(" + b + "))";
                }
                return "(" + a + o + b + ")";
            }
            default: break;
        }
        // Comparisons.
        if (at->kind == TK::Vec) {
            // The relational operators are scalar in GLSL, and == on vectors yields a single bool.
            // These functions give the component-wise boolean vector that WGSL expects.
            const char* f = op == Tok::EqEq    ? "equal"
                            : op == Tok::NotEq ? "notEqual"
                            : op == Tok::Lt    ? "lessThan"
                            : op == Tok::LtEq  ? "lessThanEqual"
                            : op == Tok::Gt    ? "greaterThan"
                                               : "greaterThanEqual";
            return std::string(f) + "(" + a + ", " + b + ")";
        }
        const char* o = op == Tok::EqEq    ? " == "
                        : op == Tok::NotEq ? " != "
                        : op == Tok::Lt    ? " < "
                        : op == Tok::LtEq  ? " <= "
                        : op == Tok::Gt    ? " > "
                                           : " >= ";
        return "(" + a + o + b + ")";
    }

    // Index text clamped into range.
    std::string clamp_index(Expr* ix, uint32_t n, const std::string& len_expr) {
        // Constant indices are written as they are, without a bound.
        if (ix->cval) return std::to_string(ix->cval->i);
        std::string i = rv(ix);
        const Type* it = ix->type->kind == TK::Ref ? ix->type->elem : ix->type;
        // The conversion to unsigned lets one min() cover both ends: index -1 into 4 elements
        // becomes 4294967295 and then 3. With no known count the bound comes from the length text,
        // and if that is empty too the index is just converted.
        std::string u = it->kind == TK::U32 ? i : "uint(" + i + ")";
        if (n) return "min(" + u + ", " + std::to_string(n - 1) + "u)";
        if (!len_expr.empty()) return "min(" + u + ", uint(" + len_expr + ") - 1u)";
        return u;
    }

    bool has_call(Expr* e) {
        if (!e) return false;
        // A call that has not been folded ends the search at once, which is why args need not be
        // visited here. Callers use the answer to decide whether a text may be repeated: repeating
        // a call would run it again.
        if (e->kind == EK::Call && !e->cval) return true;
        return has_call(e->a) || has_call(e->b);
    }

    bool has_fn_call(Expr* e) {
        if (!e || (e->cval && e->type->kind != TK::Ref && e->type->kind != TK::Ptr)) return false;
        // Looks for calls of user functions alone, since those can change variables that the
        // surrounding statement also reads. It does go into args, because a built-in call may have
        // a user call among its arguments.
        if (e->kind == EK::Call && e->ref && e->ref->kind == DK::Fn) return true;
        if (has_fn_call(e->a) || has_fn_call(e->b)) return true;
        for (Expr* x : e->args)
            if (has_fn_call(x)) return true;
        return false;
    }

    // True when writing `e` pushes statements to `pre` (built-ins with no single GLSL expression).
    std::unordered_map<const Expr*, bool> hoist_memo;
    bool hoists(Expr* e) {
        if (!e) return false;
        // A folded value is written as a constant, so whatever its expression contains is not
        // emitted and cannot push anything.
        if (e->cval && e->type->kind != TK::Ref && e->type->kind != TK::Ptr) return false;
        // binary(), index(), sequence() and assign() ask this question again at successive levels
        // of one tree. The memo keeps that from growing with the square of the depth.
        auto it = hoist_memo.find(e);
        if (it != hoist_memo.end()) return it->second;
        bool h = false;
        if (e->kind == EK::Call && e->builtin >= 0) {
            const Builtin& b = builtin_at(e->builtin);
            // The flag in the built-in table has to agree with what the emitter does. An emitter
            // that pushes to pre without the flag would not cause earlier operands to be spilled,
            // and they would then be read after its statements.
            h = b.flags & kHoists;
            // A storage image named twice by textureLoad has its binding-array index computed first;
            // so has a depth texture, and its level.
            if (b.emit == emit_tex_load) {
                const Type* t = argt(e, 0);
                h = h || (t->tex == TexKind::Storage && has_call(e->args[0])) ||
                    (t->tex == TexKind::Depth && (has_call(e->args[0]) || has_call(e->args.back())));
            }
        }
        // member() captures the base of such a matrix when it contains a call, and capturing
        // pushes statements.
        h = h || (uniform_split_member(e) && has_call(e->a));
        h = h || hoists(e->a) || hoists(e->b);
        for (size_t k = 0; k < e->args.size() && !h; ++k) h = hoists(e->args[k]);
        return hoist_memo[e] = h;
    }

    // Operands evaluated ahead of a later operand's hoisted statements, so evaluation stays left to right.
    std::unordered_map<const Expr*, std::string> spilled;
    static bool is_handle(const Type* t) {
        switch (t->kind) {
            case TK::Sampler:
            case TK::SamplerCmp:
            case TK::Texture:
            case TK::BindingArray:
            case TK::AccelStruct:
            case TK::RayQuery: return true;
            default: return false;
        }
    }
    void spill(Expr* e) {
        const Type* t = e->type;
        // Constants cannot be affected by later statements and an operand is spilled at most once,
        // so both return without a new temporary.
        if (spilled.count(e) || (e->cval && t->kind != TK::Ref && t->kind != TK::Ptr)) return;
        // What has to be fixed for a pointer is the place it names, not the value there. capture()
        // stores its indices in temporaries and gives back a path that can still be written
        // through.
        if (t->kind == TK::Ptr) {
            std::string c = capture(e);
            spilled[e] = c;
            return;
        }
        const Type* vt = t->kind == TK::Ref ? t->elem : t;
        if (is_handle(vt) && e->kind == EK::Index && e->a->type->kind == TK::BindingArray && has_call(e->b)) {
            // Handles cannot be copied; their index can.
            std::string base = ex(e->a);
            std::string n = new_tmp();
            pre->push_back("uint " + n + " = " + clamp_index(e->b, e->a->type->n, "") + ";");
            exts.insert("GL_EXT_nonuniform_qualifier");
            spilled[e] = base + "[nonuniformEXT(" + n + ")]";
            return;
        }
        if (is_handle(vt) || vt->kind == TK::Atomic || vt->kind == TK::Void) return;
        // A let cannot change after its declaration, so reading it later gives the same value and
        // a copy would gain nothing.
        if (e->kind == EK::Ident && e->local && e->local->kind == SK::Let) return;  // immutable
        std::string v = rv(e);
        std::string n = new_tmp();
        // The general case: the value is loaded now into a temporary, and the expression's text is
        // that temporary from here on. ex() and rv() both look it up.
        pre->push_back(decl(vt, n) + " = " + v + ";");
        spilled[e] = n;
    }
    // Every operand before the last one that hoists is evaluated first.
    void sequence(const std::vector<Expr*>& ops) {
        // For f(a, b, c) where only b hoists, last is 1 and a alone is spilled. b is rendered in
        // its turn, and c follows after b's statements, so the order is kept without further
        // copies. If no operand hoists, last stays at ops.size() and nothing is spilled.
        size_t last = ops.size();
        for (size_t k = ops.size(); k-- > 0;)
            if (hoists(ops[k])) {
                last = k;
                break;
            }
        for (size_t k = 0; k < last && last < ops.size(); ++k) spill(ops[k]);
    }

    std::string index(Expr* e) {
        const Type* bt = e->a->type;
        const Type* st = bt->kind == TK::Ref || bt->kind == TK::Ptr ? bt->elem : bt;
        // The base comes before the index in WGSL. A base that is a value is copied before the
        // index's statements run. A base that is a reference has its own indices fixed when it
        // contains a call, so that the path can still be assigned to.
        if (hoists(e->b) && !spilled.count(e->a)) {
            if (bt->kind != TK::Ref && bt->kind != TK::Ptr)
                spill(e->a);
            else if (has_call(e->a) && st->kind != TK::BindingArray)
                spilled[e->a] = capture(e->a);
        }
        // ex() is used for arrays, vectors and matrices because the result may have to be
        // assignable; a path and not a loaded copy is wanted.
        std::string base = st->kind == TK::Struct ? rv(e->a) : ex(e->a);
        if (bt->kind != TK::Ref && bt->kind != TK::Ptr && e->a->cval && e->a->kind != EK::Ident)
            base = "(" + base + ")";
        if (st->kind == TK::BindingArray) {
            // The index into a binding array may differ between invocations of one draw or
            // dispatch. Vulkan GLSL requires such an index to be marked with nonuniformEXT.
            exts.insert("GL_EXT_nonuniform_qualifier");
            return base + "[nonuniformEXT(" + clamp_index(e->b, st->n, "") + ")]";
        }
        uint32_t n = st->n;
        std::string len;
        if (st->kind == TK::Array && n == 0 && !has_call(e->a)) len = base + ".length()";
        return base + "[" + clamp_index(e->b, n, len) + "]";
    }

    // A matCx2 member of a uniform structure: rebuilt from its columns, so its base is named once per column.
    bool uniform_split_member(Expr* e) {
        if (e->kind != EK::Member || e->a->type->kind != TK::Ref || e->a->type->elem->kind != TK::Struct) return false;
        const StructMember& mm = e->a->type->elem->st->members[static_cast<size_t>(e->member_index)];
        return mat_x2(mm.type) && in_uniform(e->a);
    }

    std::string member(Expr* e) {
        const Type* bt = e->a->type;
        const Type* st = bt->kind == TK::Ref || bt->kind == TK::Ptr ? bt->elem : bt;
        // The base text will appear once per column, so a call in it is moved into temporaries
        // first. hoists() predicts exactly this case, so the operands before it have been dealt
        // with.
        if (uniform_split_member(e) && has_call(e->a) && !spilled.count(e->a)) spilled[e->a] = capture(e->a);
        std::string base = ex(e->a);
        if (bt->kind != TK::Ref && bt->kind != TK::Ptr && e->a->kind != EK::Ident && e->a->kind != EK::Member &&
            e->a->kind != EK::Index)
            base = "(" + base + ")";
        if (st->kind == TK::Struct) {
            const StructMember& mm = st->st->members[static_cast<size_t>(e->member_index)];
            // The matrix does not exist as a member of the uniform block or structure; only its
            // columns do. This result is a value, which is enough because uniform memory cannot be
            // written.
            if (bt->kind == TK::Ref && mat_x2(mm.type) && in_uniform(e->a))
                return member140_value(mm.type, base + "." + mname(mm.name));
            return base + "." + mname(mm.name);
        }
        std::string sw;
        for (int c : e->swizzle) sw += "xyzw"[c];
        return base + "." + sw;
    }

    std::string args_text(Expr* e, size_t from = 0) {
        std::string s;
        for (size_t k = from; k < e->args.size(); ++k) s += (k > from ? ", " : "") + rv(e->args[k]);
        return s;
    }

    std::string call(Expr* e) {
        // Operands are fixed before the argument texts are rendered, for user functions,
        // constructors and built-ins alike. An emitter can therefore render its arguments in
        // sequence without caring about what a later one hoists.
        sequence(e->args);
        if (e->ref && e->ref->kind == DK::Fn) {
            // Makes the callee's definition land in funcs now. The caller's own text is still
            // being built and is appended later, so the callee stands above it, as GLSL requires.
            need_fn(e->ref);
            std::string s = fname(e->ref->name) + "(";
            for (size_t k = 0; k < e->args.size(); ++k) {
                s += k ? ", " : "";
                // A pointer parameter is declared inout and needs an assignable path, which ex()
                // gives. For the other parameters rv() loads a value, converting from a uniform
                // buffer if necessary.
                s += e->ref->params[k].local->type->kind == TK::Ptr ? ex(e->args[k]) : rv(e->args[k]);
            }
            return s + ")";
        }
        if (e->ctor && e->is_type) return construct(e);
        return builtin(e);
    }

    std::string construct(Expr* e) {
        const Type* t = e->ctor;
        // A constructor without arguments is WGSL's zero value; GLSL constructors need their
        // arguments spelled out.
        if (e->args.empty()) return zero(t);
        if (is_scalar(t)) {
            Expr* a = e->args[0];
            const Type* at = a->type->kind == TK::Ref ? a->type->elem : a->type;
            // Conversions from float to integer take the clamping helper instead of the GLSL
            // constructor, which is undefined out of range. The vector case below does the same
            // per component.
            if (is_float_scalar(at) && (t->kind == TK::I32 || t->kind == TK::U32))
                return f2i_helper(at, t) + "(" + rv(a) + ")";
            if (at == t) return rv(a);
            // Narrowing to 16 bits is routed through integer operations; see to_f16(). Other
            // scalar conversions can use the constructor directly.
            if (t->kind == TK::F16 && at->kind == TK::F32) return to_f16(at) + "(" + rv(a) + ")";
            return tname(t) + "(" + rv(a) + ")";
        }
        if (t->kind == TK::Vec && e->args.size() == 1) {
            Expr* a = e->args[0];
            const Type* at = a->type->kind == TK::Ref ? a->type->elem : a->type;
            if (at->kind == TK::Vec && is_float_scalar(at->elem) && is_int_scalar(t->elem))
                return f2i_helper(at, t) + "(" + rv(a) + ")";
            if (at == t) return rv(a);
            if (at->kind == TK::Vec && at->elem->kind == TK::F32 && t->elem->kind == TK::F16)
                return to_f16(at) + "(" + rv(a) + ")";
        }
        if (t->kind == TK::Struct) {
            std::string s = tname(t) + "(";
            bool first = true;
            // The arguments of the source follow the declared members, while the GLSL structure
            // also has padding. pm.member picks the matching argument and padding is filled with
            // 0u.
            for (const PadMember& pm : padded(t->st, Lay::Std430)) {
                s += first ? "" : ", ";
                first = false;
                s += pm.member < 0 ? "0u" : rv(e->args[static_cast<size_t>(pm.member)]);
            }
            return s + ")";
        }
        return tname(t) + "(" + args_text(e) + ")";
    }

    const Type* argt(Expr* e, size_t k) {
        const Type* t = e->args[k]->type;
        return t->kind == TK::Ref ? t->elem : t;
    }

    std::string atomic_scope(Expr* p) {
        // Explicit scope and storage arguments come from this extension, so asking for them
        // registers it. The variant depends on the address space of the pointer: workgroup memory
        // is shared by one workgroup, storage buffers by the device.
        exts.insert("GL_KHR_memory_scope_semantics");
        bool wg = p->type->space == Space::Workgroup;
        return wg ? "gl_ScopeWorkgroup, gl_StorageSemanticsShared, gl_SemanticsRelaxed"
                  : "gl_ScopeDevice, gl_StorageSemanticsBuffer, gl_SemanticsRelaxed";
    }
    std::string barrier(const char* storage) {
        exts.insert("GL_KHR_memory_scope_semantics");
        return std::string("controlBarrier(gl_ScopeWorkgroup, gl_ScopeWorkgroup, ") + storage +
               ", gl_SemanticsAcquireRelease)";
    }

    std::string builtin(Expr* e);

    // ------------------------------------------------------------ declarations
    std::set<Decl*> globals_done, fns_done, overrides_done;

    void need_override(Decl* d) {
        // Overrides are declared the first time they are named. By now they must have a value, as
        // they are written as ordinary constants; one without a value ends in an error at its
        // position.
        if (!overrides_done.insert(d).second) return;
        if (!d->cval) fail(d->pos, "override '" + d->name + "' has no value");
        globals += "const " + tname(d->type) + " " + gname(d->name) + " = " + value(*d->cval, d->type) + ";\n";
    }

    void add_binding(Decl* d) {
        Binding b;
        b.group = static_cast<uint32_t>(d->group);
        b.binding = static_cast<uint32_t>(d->binding);
        b.name = d->name;
        const Type* t = d->type;
        // For a binding array the count is recorded and the element type describes the resource. A
        // count of 0 is passed on for an array without a declared size.
        if (t->kind == TK::BindingArray) {
            b.is_binding_array = true;
            b.array_count = t->n;
            t = t->elem;
        }
        if (d->space == Space::Uniform) {
            b.kind = ResourceKind::UniformBuffer;
            b.min_binding_size = size_of(t);
        } else if (d->space == Space::Storage) {
            b.kind = d->access == Access::ReadWrite ? ResourceKind::StorageBuffer : ResourceKind::ReadOnlyStorageBuffer;
            b.min_binding_size = size_of(t);
        } else if (t->kind == TK::Sampler)
            b.kind = ResourceKind::Sampler;
        else if (t->kind == TK::SamplerCmp)
            b.kind = ResourceKind::ComparisonSampler;
        else if (t->kind == TK::AccelStruct)
            b.kind = ResourceKind::AccelerationStructure;
        else if (t->kind == TK::Texture) {
            b.view_dimension = t->dim;
            if (t->tex == TexKind::Storage) {
                b.kind = ResourceKind::StorageTexture;
                b.format = t->fmt;
                b.access = t->access == Access::Read    ? StorageAccess::Read
                           : t->access == Access::Write ? StorageAccess::Write
                                                        : StorageAccess::ReadWrite;
            } else {
                bool depth = t->tex == TexKind::Depth || t->tex == TexKind::DepthMultisampled;
                b.kind = depth ? ResourceKind::DepthTexture : ResourceKind::SampledTexture;
                b.multisampled = t->tex == TexKind::Multisampled || t->tex == TexKind::DepthMultisampled;
                b.sample_type = depth                      ? SampleType::Depth
                                : t->elem->kind == TK::I32 ? SampleType::Sint
                                : t->elem->kind == TK::U32 ? SampleType::Uint
                                                           : SampleType::Float;
            }
        }
        // need_global() comes here once per variable, so a match means that two different
        // variables used by this entry point share a slot. Variables that the entry point does not
        // reach are not compared.
        for (const Binding& o : info.bindings)
            if (o.group == b.group && o.binding == b.binding)
                fail(d->pos, "binding @group(" + std::to_string(b.group) + ") @binding(" + std::to_string(b.binding) +
                                 ") is used twice");
        info.bindings.push_back(b);
    }

    void need_global(Decl* d) {
        // Called on every mention of a global, but it declares it once. This is how info.bindings
        // ends up listing the resources that the entry point and its callees really use.
        if (!globals_done.insert(d).second) return;
        const Type* t = d->type;
        std::string n = gname(d->name);
        switch (d->space) {
            // GLSL leaves uninitialised globals undefined, whereas WGSL defines them as zero, so
            // an initial value is written either way. Workgroup variables cannot have an
            // initialiser here; main_fn() clears them.
            case Space::Private: globals += decl(t, n) + " = " + (d->init ? ex(d->init) : zero(t)) + ";\n"; break;
            case Space::Workgroup: globals += "shared " + decl(t, n) + ";\n"; break;
            case Space::Uniform:
            case Space::Storage: {
                add_binding(d);
                bool uni = d->space == Space::Uniform;
                std::string q = "layout(" + std::string(uni ? "std140" : "std430") +
                                ", set = " + std::to_string(d->group) + ", binding = " + std::to_string(d->binding) +
                                ") ";
                if (!uni && d->access == Access::Read) q += "readonly ";
                q += uni ? "uniform " : "buffer ";
                std::string body;
                if (t->kind == TK::Struct) {
                    for (const StructMember& mm : t->st->members) {
                        if (uni) {
                            need_types140(mm.type);
                            // Block members carry the WGSL offset explicitly, so padding words are
                            // not needed at this level. Structures nested below it still depend on
                            // theirs, because GLSL has no offset qualifier inside a structure.
                            body += members140(mm.type, mname(mm.name), "    ", static_cast<int>(mm.offset));
                        } else {
                            body += "    layout(offset = " + std::to_string(mm.offset) + ") " +
                                    decl(mm.type, mname(mm.name)) + ";\n";
                        }
                    }
                } else if (uni) {
                    need_types140(t);
                    body = members140(t, "v", "    ", 0);
                } else {
                    body = "    " + decl(t, "v") + ";\n";
                }
                // The block name starts with "U" and the instance with "b"; ident() builds the
                // same instance name. Members are then reached through the instance, so that equal
                // member names in two blocks do not collide.
                globals += q + "U" + n + " {\n" + body + "} b" + n + ";\n";
                break;
            }
            case Space::Handle: {
                add_binding(d);
                std::string q =
                    "layout(set = " + std::to_string(d->group) + ", binding = " + std::to_string(d->binding);
                const Type* et = t->kind == TK::BindingArray ? t->elem : t;
                std::string mem = image_memory(et);
                // A storage image needs its texel format in the layout. Sampled textures and
                // samplers have none.
                if (et->kind == TK::Texture && et->tex == TexKind::Storage) q += ", " + glsl_format(et->fmt);
                q += ") ";
                if (t->kind == TK::BindingArray) {
                    exts.insert("GL_EXT_nonuniform_qualifier");
                    globals +=
                        q + "uniform " + mem + tname(et) + " " + n + "[" + (t->n ? std::to_string(t->n) : "") + "];\n";
                } else {
                    globals += q + "uniform " + mem + tname(t) + " " + n + ";\n";
                }
                break;
            }
            default: break;
        }
    }

    static std::string image_memory(const Type* t) {
        // GLSL spells read-write access by leaving out both qualifiers.
        if (t->kind != TK::Texture || t->tex != TexKind::Storage) return "";
        return t->access == Access::Read ? "readonly " : t->access == Access::Write ? "writeonly " : "";
    }

    static std::string glsl_format(TexelFormat f) {
        switch (f) {
            case TexelFormat::Rgba8Unorm: return "rgba8";
            case TexelFormat::Rgba8Snorm: return "rgba8_snorm";
            case TexelFormat::Rgba8Uint: return "rgba8ui";
            case TexelFormat::Rgba8Sint: return "rgba8i";
            case TexelFormat::Rgba16Uint: return "rgba16ui";
            case TexelFormat::Rgba16Sint: return "rgba16i";
            case TexelFormat::Rgba16Float: return "rgba16f";
            case TexelFormat::R32Uint: return "r32ui";
            case TexelFormat::R32Sint: return "r32i";
            case TexelFormat::R32Float: return "r32f";
            case TexelFormat::Rg32Uint: return "rg32ui";
            case TexelFormat::Rg32Sint: return "rg32i";
            case TexelFormat::Rg32Float: return "rg32f";
            case TexelFormat::Rgba32Uint: return "rgba32ui";
            case TexelFormat::Rgba32Sint: return "rgba32i";
            case TexelFormat::Rgba32Float: return "rgba32f";
            // GLSL has no format qualifier with blue first, so this format shares the one for the
            // red-first order.
            case TexelFormat::Bgra8Unorm: return "rgba8";
            case TexelFormat::R8Unorm: return "r8";
            case TexelFormat::Rg8Unorm: return "rg8";
            case TexelFormat::R16Uint: return "r16ui";
            case TexelFormat::R16Float: return "r16f";
            case TexelFormat::Rg16Float: return "rg16f";
            case TexelFormat::Rgb10a2Unorm: return "rgb10_a2";
            case TexelFormat::Rg11b10Ufloat: return "r11f_g11f_b10f";
            default: return "rgba8";
        }
    }

    void need_fn(Decl* d) {
        // Marking the function before its body is written stops a second mention from starting it
        // again.
        if (fns_done.count(d)) return;
        fns_done.insert(d);
        // Callees first (no recursion in WGSL).
        std::string saved_out;
        std::string body;
        // A function is usually requested in the middle of writing its caller, so output target,
        // indentation, counters, local names and pending statements are set aside and restored at
        // the end. A new field that describes the function being written has to join this list, or
        // the callee would disturb its caller.
        std::string* so = out;
        int sd = depth;
        int st = tmp;
        auto saved_locals = local_names;
        Decl* sf = cur_fn;
        std::vector<std::string>* sp = pre;
        cur_fn = d;
        local_names.clear();
        tmp = 0;
        out = &body;
        depth = 1;
        std::string sig = tname(d->type) + " " + fname(d->name) + "(";
        for (size_t k = 0; k < d->params.size(); ++k) {
            Local* l = d->params[k].local;
            // Parameters get their GLSL names before the body is written, since ident() reads the
            // text from the local itself.
            l->glsl = local_name(l->name);
            const Type* t = l->type;
            sig += k ? ", " : "";
            // Ray queries are opaque: a plain parameter already names the caller's query.
            if (t->kind == TK::Ptr)
                sig += (t->elem->kind == TK::RayQuery ? "" : "inout ") + decl(t->elem, l->glsl);
            else if (nonuniform_handles &&
                     (t->kind == TK::Texture || t->kind == TK::Sampler || t->kind == TK::SamplerCmp))
                sig += "nonuniformEXT " + decl(t, l->glsl);
            else
                sig += decl(t, l->glsl);
        }
        sig += ")";
        std::vector<std::string> p;
        // A fresh list keeps the caller's pending statements out of this body. They stay pending
        // and are written when the caller's own statement is finished.
        pre = &p;
        for (Stmt* s : d->body->stmts) stmt(s);
        // Appended only when the body is complete. Callees met on the way have finished earlier
        // and are already in funcs, so definitions come out before their uses.
        funcs += sig + " {\n" + body + "}\n";
        out = so;
        depth = sd;
        tmp = st;
        local_names = saved_locals;
        cur_fn = sf;
        pre = sp;
    }

    // ------------------------------------------------------------ statements
    void block(Stmt* b) {
        for (Stmt* s : b->stmts) stmt(s);
    }

    std::string hoisted_value(Expr* e) {
        std::string v = rv(e);
        return v;
    }

    void emit(const std::string& s) {
        // The argument s was built before this call, and building it is what filled pre. Flushing
        // first therefore puts the hoisted statements directly ahead of the statement that needs
        // them.
        flush_pre(*pre);
        line(s);
    }

    // Pointer alias with its dynamic indices evaluated once, now.
    std::string capture(Expr* e) {
        switch (e->kind) {
            case EK::Unary: return capture(e->a);
            case EK::Index: {
                // The base is captured first, so index temporaries appear from left to right:
                // a[i][j] gives t_1 for i and t_2 for j.
                std::string base = capture(e->a);
                const Type* bt = e->a->type;
                const Type* st = bt->kind == TK::Ref || bt->kind == TK::Ptr ? bt->elem : bt;
                // A constant index cannot change later, so it goes into the path directly and
                // needs no temporary.
                if (e->b->cval) return base + "[" + std::to_string(e->b->cval->i) + "]";
                std::string t = new_tmp();
                // The length may be asked of the base text here, since its dynamic indices have
                // already been replaced by temporaries.
                std::string len = st->kind == TK::Array && st->n == 0 ? base + ".length()" : "";
                // The index is clamped and stored now. After `let p = &a[i]`, a later change of i
                // must not move p, and the path a[t_1] keeps the old position. Nothing is loaded
                // from the element itself.
                pre->push_back("uint " + t + " = " + clamp_index(e->b, st->n, len) + ";");
                return base + "[" + t + "]";
            }
            case EK::Member: {
                std::string base = capture(e->a);
                const Type* bt = e->a->type;
                const Type* st = bt->kind == TK::Ref || bt->kind == TK::Ptr ? bt->elem : bt;
                if (st->kind == TK::Struct)
                    return base + "." + mname(st->st->members[static_cast<size_t>(e->member_index)].name);
                std::string sw;
                for (int c : e->swizzle) sw += "xyzw"[c];
                return base + "." + sw;
            }
            default: return ex(e);
        }
    }

    void local_stmt(Stmt* s, bool hoisted_decl) {
        Local* l = s->local;
        // Constants leave no statement: uses are written as folded values, or through
        // named_const() for arrays and structures.
        if (s->kind == SK::Const) return;
        // GLSL has no pointers, so none is declared. The local's text becomes the captured path,
        // and the index temporaries are written here because their values must be those at the
        // declaration.
        if (l->type->kind == TK::Ptr) {
            l->glsl = capture(s->init);
            flush_pre(*pre);
            return;
        }
        if (!hoisted_decl) l->glsl = local_name(l->name);
        // Ray queries are opaque in GLSL and cannot be assigned or initialised, so the declaration
        // stands alone.
        if (l->type->kind == TK::RayQuery) {
            emit(tname(l->type) + " " + l->glsl + ";");
            return;
        }
        // A var without an initialiser is zero in WGSL. The zero is written explicitly, and for a
        // variable hoisted out of a loop it is assigned again in each iteration.
        std::string init = s->init ? rv(s->init) : zero(l->type);
        if (hoisted_decl)
            emit(l->glsl + " = " + init + ";");
        else
            emit(decl(l->type, l->glsl) + " = " + init + ";");
    }

    void assign(Stmt* s) {
        if (s->kind == SK::Phony) {
            // `_ = expr` matters only for what the expression does. With a call it is evaluated
            // into an unused temporary; without one it has no effect and leaves no code.
            if (has_call(s->rhs)) {
                const Type* t = s->rhs->type->kind == TK::Ref ? s->rhs->type->elem : s->rhs->type;
                emit(decl(t, new_tmp()) + " = " + rv(s->rhs) + ";");
            }
            return;
        }
        // The left side is evaluated first; its indices are fixed before the right side's hoisted statements,
        // and a compound assignment whose right side calls functions combines with the value loaded before them.
        bool hoisting = hoists(s->rhs);
        bool reload = hoisting && s->op != Tok::Eq && has_fn_call(s->rhs);
        // capture() is chosen when the path has to survive the right side's statements or is
        // written more than once. Otherwise ex() gives a shorter text with the indices in place.
        std::string lhs = hoisting && (reload || has_call(s->lhs)) ? capture(s->lhs) : ex(s->lhs);
        const Type* lt = s->lhs->type->elem;
        std::string before;
        if (reload) {
            before = new_tmp();
            pre->push_back(decl(lt, before) + " = " + lhs + ";");
        }
        if (s->op == Tok::Eq && is_block_struct(s->lhs)) {
            // A buffer's structure is spread over the block's members.
            std::string t = new_tmp();
            // The right side is read completely into a temporary before the first member is
            // written. With `buf = other(buf)` the source could otherwise change halfway through.
            // Padding words are not copied, since the block has no such members.
            emit(tname(lt) + " " + t + " = " + rv(s->rhs) + ";");
            for (const StructMember& mm : lt->st->members)
                emit(lhs + "." + mname(mm.name) + " = " + t + "." + mname(mm.name) + ";");
            return;
        }
        if (s->op == Tok::Eq) {
            emit(lhs + " = " + rv(s->rhs) + ";");
            return;
        }
        std::string rhs = rv(s->rhs);
        // Stores the earlier value back before the operator is applied. For `x += g(...)` with
        // hoisted statements the output is: t_1 = x; the statements; x = t_1; x += the right side.
        if (reload) emit(lhs + " = " + before + ";");
        const Type* rt = s->rhs->type->kind == TK::Ref ? s->rhs->type->elem : s->rhs->type;
        switch (s->op) {
            case Tok::SlashEq:
            case Tok::PercentEq: {
                bool mod = s->op == Tok::PercentEq;
                std::string tn = tname(lt);
                std::string r2 = lt->kind == TK::Vec && rt->kind != TK::Vec ? tn + "(" + rhs + ")" : rhs;
                if (is_int_sv(lt)) {
                    // The plain helper is registered first because the assigning one calls it.
                    // Passing the target as an inout argument means its text appears once, which
                    // matters if it contains an index expression with a call.
                    std::string h = int_div_helper(lt, mod);
                    helper(h + "_assign" + tn,
                           "void " + h + "_assign(inout " + tn + " a, " + tn + " b) {\n    a = " + h + "(a, b);\n}\n");
                    emit(h + "_assign(" + lhs + ", " + r2 + ");");
                } else if (mod) {
                    helper("h_fmod" + tn,
                           tn + " h_fmod(" + tn + " a, " + tn + " b) {\n    return a - b * trunc(a / b);\n}\n");
                    helper("h_fmod_assign" + tn,
                           "void h_fmod_assign(inout " + tn + " a, " + tn + " b) {\n    a = h_fmod(a, b);\n}\n");
                    emit("h_fmod_assign(" + lhs + ", " + r2 + ");");
                } else {
                    emit(lhs + " /= " + rhs + ";");
                }
                return;
            }
            case Tok::ShlEq:
            case Tok::ShrEq: {
                std::string mask = lt->kind == TK::Vec ? "uvec" + std::to_string(lt->n) + "(31u)" : "31u";
                // The count is masked as in binary(), since GLSL leaves larger shifts undefined.
                emit(lhs + (s->op == Tok::ShlEq ? " <<= (" : " >>= (") + rhs + " & " + mask + ");");
                return;
            }
            case Tok::AmpEq:
            case Tok::PipeEq:
            case Tok::CaretEq:
                if (is_bool_sv(lt)) {
                    const char* o = s->op == Tok::AmpEq ? " & " : " | ";
                    std::string u = lt->kind == TK::Vec ? "uvec" + std::to_string(lt->n) : "uint";
                    std::string b = lt->kind == TK::Vec ? "bvec" + std::to_string(lt->n) : "bool";
                    std::string t = new_tmp();
                    // Evaluate the reference once through an inout helper.
                    helper("h_bitassign" + b + o, "void h_bitassign" + std::string(s->op == Tok::AmpEq ? "and" : "or") +
                                                      "(inout " + b + " a, " + b + " v) {\n    a = " + b + "(" + u +
                                                      "(a)" + o + u + "(v));\n}\n");
                    emit(std::string("h_bitassign") + (s->op == Tok::AmpEq ? "and" : "or") + "(" + lhs + ", " + rhs +
                         ");");
                    return;
                }
                [[fallthrough]];
            default: {
                const char* o = s->op == Tok::PlusEq    ? " += "
                                : s->op == Tok::MinusEq ? " -= "
                                : s->op == Tok::StarEq  ? " *= "
                                : s->op == Tok::AmpEq   ? " &= "
                                : s->op == Tok::PipeEq  ? " |= "
                                                        : " ^= ";
                emit(lhs + o + rhs + ";");
            }
        }
    }

    // Declarations at the top level of a loop body that `continuing` may see.
    void hoist_body_decls(Stmt* body, std::set<Stmt*>& hoisted) {
        for (Stmt* s : body->stmts) {
            // Pointers are skipped because they have no GLSL variable, and constants because they
            // are folded.
            if ((s->kind == SK::Let || s->kind == SK::Var) && s->local->type->kind != TK::Ptr) {
                // The name is chosen here, ahead of the body, because the continuing part is
                // written first and already refers to it. local_stmt() recognises these statements
                // in hoisted_decls and writes an assignment instead of a second declaration.
                s->local->glsl = local_name(s->local->name);
                emit(decl(s->local->type, s->local->glsl) + ";");
                hoisted.insert(s);
            }
        }
    }

    std::set<Stmt*> hoisted_decls;

    void body_stmts(Stmt* b) {
        for (Stmt* s : b->stmts) stmt(s);
    }

    void stmt(Stmt* s) {
        switch (s->kind) {
            case SK::Block:
                emit("{");
                ++depth;
                body_stmts(s);
                --depth;
                line("}");
                break;
            case SK::Let:
            case SK::Var:
            case SK::Const: local_stmt(s, hoisted_decls.count(s) != 0); break;
            case SK::Assign:
            case SK::Phony: assign(s); break;
            case SK::Incr: emit(ex(s->lhs) + "++;"); break;
            case SK::Decr: emit(ex(s->lhs) + "--;"); break;
            case SK::CallStmt: call_stmt(s->expr); break;
            case SK::If: {
                // The condition is rendered before emit(), so statements it hoists come out above
                // the if.
                std::string c = rv(s->cond);
                emit("if (" + c + ") {");
                ++depth;
                body_stmts(s->body);
                --depth;
                if (s->else_) {
                    line("} else {");
                    ++depth;
                    // An else-if becomes an if nested in the else block. Its condition may hoist
                    // statements, and these must run only when the first condition was false; a
                    // flat "else if" would leave no place for them.
                    if (s->else_->kind == SK::If)
                        stmt(s->else_);
                    else
                        body_stmts(s->else_);
                    --depth;
                }
                line("}");
                break;
            }
            case SK::Switch: {
                std::string sel = rv(s->expr);
                emit("switch (" + sel + ") {");
                for (auto& c : s->cases) {
                    // A null selector stands for default. One WGSL clause may list several
                    // selectors, which become consecutive labels on the same block.
                    for (Expr* e : c.selectors) line(e ? "case " + ex(e) + ":" : "default:");
                    line("{");
                    ++depth;
                    body_stmts(c.body);
                    --depth;
                    line("}");
                    // WGSL clauses do not fall through, so each one ends with a break. The braces
                    // around the clause keep its declarations local to it.
                    line("break;");
                }
                line("}");
                break;
            }
            case SK::Loop: loop(s->body, s->continuing, nullptr, true); break;
            case SK::For: {
                // The extra block limits the loop variable's scope to the loop, as in WGSL.
                emit("{");
                ++depth;
                if (s->for_init) stmt(s->for_init);
                loop(s->body, s->for_update ? s->for_update : nullptr, s->cond, false);
                --depth;
                line("}");
                break;
            }
            case SK::While: loop(s->body, nullptr, s->cond, false); break;
            case SK::Break: emit("break;"); break;
            case SK::BreakIf: emit("if (" + rv(s->cond) + ") break;"); break;
            case SK::Continue: emit("continue;"); break;
            case SK::Return:
                if (s->expr) {
                    std::string v = rv(s->expr);
                    emit("return " + v + ";");
                } else {
                    emit("return;");
                }
                break;
            case SK::Discard:
                // WGSL's discard lets the invocation go on as a helper so that derivatives stay
                // usable. demote does that, while GLSL's own discard may end the invocation.
                exts.insert("GL_EXT_demote_to_helper_invocation");
                emit("demote;");
                break;
            case SK::ConstAssert: break;
        }
    }

    // loop { body; continuing { cont } }; `cond` (for / while) breaks out first.
    void loop(Stmt* body, Stmt* cont, Expr* cond, bool wgsl_loop) {
        std::string first;
        // GLSL has no continuing block, so it is placed at the top of the loop and skipped the
        // first time by a flag. A `continue` jumps to the top and so still runs it.
        if (cont) {
            first = new_tmp();
            emit("bool " + first + " = true;");
            // Body declarations have to live outside the loop when continuing uses them, because
            // it runs at the start of the next iteration. A for loop's update cannot see names of
            // the body, so nothing is moved there.
            if (wgsl_loop) hoist_body_decls(body, hoisted_decls);
        }
        // The condition is tested inside an endless loop, not in the loop header, because it may
        // need hoisted statements that have to run again before each test.
        emit("while (true) {");
        ++depth;
        if (cont) {
            line("if (!" + first + ") {");
            ++depth;
            if (cont->kind == SK::Block)
                body_stmts(cont);
            else
                stmt(cont);
            --depth;
            line("}");
            // For `for (i = 0; i < 2; i++)` the first pass skips the update, tests 0 < 2 and runs
            // the body. The second pass updates i to 1 and tests again, and the third sets it to 2
            // and leaves. Update, test, body is thus the order from the second pass on.
            line(first + " = false;");
        }
        if (cond) {
            std::string c = rv(cond);
            emit("if (!" + c + ") break;");
        }
        body_stmts(body);
        --depth;
        line("}");
    }

    void call_stmt(Expr* e) {
        std::string c = ex(e);
        const Type* t = e->type;
        bool effects = e->builtin >= 0 && (builtin_at(e->builtin).flags & kEffects);
        // A built-in without effects or a constructor used as a statement leaves nothing behind,
        // since its value is unused. Statements it has already hoisted are still written.
        if (t->kind != TK::Void && e->ref == nullptr && !effects) {
            flush_pre(*pre);  // hoisted effects (workgroupUniformLoad's barriers) stay in place
            return;
        }
        if (c.empty())
            flush_pre(*pre);  // written wholly as hoisted statements
        else
            emit(c + ";");
    }

    // ------------------------------------------------------------ entry point
    std::string main_fn();
};

// ---------------------------------------------------------------- built-ins

std::string Writer::builtin(Expr* e) {
    const Builtin& b = builtin_at(e->builtin);
    // Built-ins that match a GLSL function need just the name from the table. The others have an
    // emitter, which gets the writer and the call and returns the expression text, or an empty
    // string if it has written everything as statements.
    if (b.glsl) return std::string(b.glsl) + "(" + args_text(e) + ")";
    return b.emit(*this, e);
}

namespace {

// Argument k as a value, and the call's result type spelled in GLSL.
std::string arg(Writer& w, Expr* e, size_t k) { return w.rv(e->args[k]); }
std::string result(Writer& w, Expr* e) { return w.tname(e->type); }

// Emits `h_<name>` from `code` once and calls it with the call's arguments.
std::string call_helper(Writer& w, Expr* e, const std::string& fn, const std::string& key, const std::string& code) {
    w.helper(key, code);
    return fn + "(" + w.args_text(e) + ")";
}

// Each byte is moved to the low end, then shifted up by 24 and back. The right shift on signed
// integers repeats the top bit, so 0xFF becomes -1 and 0x7F stays 127.
const char* kUnpackI8 =
    "ivec4 h_unpack4xI8(uint x) {\n    ivec4 v = ivec4(int(x), int(x >> 8u), int(x >> 16u), int(x >> 24u));\n"
    "    return (v << 24) >> 24;\n}\n";
// The same extraction without sign: shifting and masking with 255 is enough.
const char* kUnpackU8 =
    "uvec4 h_unpack4xU8(uint x) {\n    return uvec4(x, x >> 8u, x >> 16u, x >> 24u) & uvec4(255u);\n}\n";

}  // namespace

// GLSL has no abs() for unsigned types, and an unsigned value is its own absolute value.
std::string emit_abs(Writer& w, Expr* e) {
    return scalar_of(e->type)->kind == TK::U32 ? arg(w, e, 0) : "abs(" + arg(w, e, 0) + ")";
}

// Written as min(max()) because GLSL's clamp() is undefined when the lower bound exceeds the
// upper. Clamping 5 with bounds 8 and 3 gives max = 8 and then min = 3.
std::string emit_clamp(Writer& w, Expr* e) {
    return "min(max(" + arg(w, e, 0) + ", " + arg(w, e, 1) + "), " + arg(w, e, 2) + ")";
}

std::string emit_saturate(Writer& w, Expr* e) {
    std::string s = w.tname(scalar_of(e->type));
    return "clamp(" + arg(w, e, 0) + ", " + s + "(0), " + s + "(1))";
}

// Binary16 conversions in integer operations: the driver's compiler drops a float
// f32 -> f16 -> f32 round trip, which must round.
std::string emit_half(Writer& w, Expr* e) {
    w.half_helpers();
    const std::string& n = e->name;
    if (n == "pack2x16float") return "h_pack_half(" + arg(w, e, 0) + ")";
    if (n == "unpack2x16float") return "h_unpack_half(" + arg(w, e, 0) + ")";
    const Type* rt = e->type;
    // A scalar is rounded by going to 16-bit form and back. Vectors need a loop over their
    // components, since the conversion helpers take one float.
    if (rt->kind != TK::Vec) return "h_f16_to_f32(h_f32_to_f16(" + arg(w, e, 0) + "))";
    std::string tn = result(w, e);
    return call_helper(w, e, "h_q16", "h_q16" + tn,
                       tn + " h_q16(" + tn + " x) {\n    " + tn + " r;\n    for (int i = 0; i < " +
                           std::to_string(rt->n) +
                           "; ++i) r[i] = h_f16_to_f32(h_f32_to_f16(x[i]));\n    return r;\n}\n");
}

// bitCount returns a signed result even for unsigned input, so the conversion restores the type of
// the argument.
std::string emit_count_one_bits(Writer& w, Expr* e) { return result(w, e) + "(bitCount(" + arg(w, e, 0) + "))"; }

std::string emit_first_bit(Writer& w, Expr* e) {
    return result(w, e) + "(" + builtin_at(e->builtin).aux + "(" + arg(w, e, 0) + "))";
}

// For 1 the highest set bit is 0 and the result 31; for 0 GLSL returns -1 and the result is 32, so
// zero needs no special case. The argument is made unsigned because findMSB looks for the highest
// zero bit in negative signed numbers.
std::string emit_count_leading_zeros(Writer& w, Expr* e) {
    std::string ut = w.tname(with_scalar(w.ty, e->type, w.ty.t_u32));
    std::string it = w.tname(with_scalar(w.ty, e->type, w.ty.t_i32));
    return result(w, e) + "(" + it + "(31) - findMSB(" + ut + "(" + arg(w, e, 0) + ")))";
}

// findLSB returns -1 when no bit is set. As an unsigned number that is the largest value, so min()
// turns it into 32, the count WGSL defines for zero.
std::string emit_count_trailing_zeros(Writer& w, Expr* e) {
    std::string ut = w.tname(with_scalar(w.ty, e->type, w.ty.t_u32));
    return result(w, e) + "(min(" + ut + "(findLSB(" + arg(w, e, 0) + ")), " + ut + "(32u)))";
}

// Limits offset and count so that their sum stays within 32, as GLSL leaves larger sums undefined.
// Offset 28 with count 8 becomes count 4, and an offset of 40 becomes 32 with count 0. An empty
// range is returned early: zero for extraction, the unchanged value for insertion.
std::string emit_extract_insert(Writer& w, Expr* e) {
    const std::string& n = e->name;
    std::string tn = result(w, e);
    bool ins = n == "insertBits";
    std::string code = tn + " h_" + n + "(" + tn + " e, " + (ins ? tn + " v, " : "") +
                       "uint o, uint c) {\n"
                       "    uint o1 = min(o, 32u);\n    uint c1 = min(c, 32u - o1);\n";
    if (ins)
        code += "    return c1 == 0u ? e : bitfieldInsert(e, v, int(o1), int(c1));\n}\n";
    else
        code += "    return c1 == 0u ? " + tn + "(0) : bitfieldExtract(e, int(o1), int(c1));\n}\n";
    return call_helper(w, e, "h_" + n, n + tn, code);
}

// GLSL's dot() takes floating-point vectors only, so integer vectors get a helper that sums the
// products. The key holds the vector type, giving one overload per type.
std::string emit_dot(Writer& w, Expr* e) {
    const Type* at = w.argt(e, 0);
    if (is_float_sv(at)) return "dot(" + w.args_text(e) + ")";
    std::string tn = result(w, e), vt = w.tname(at);
    return call_helper(w, e, "h_dot", "h_dot" + vt,
                       tn + " h_dot(" + vt + " a, " + vt + " b) {\n    " + tn + " s = " + tn +
                           "(0);\n    for (int i = 0; i < " + std::to_string(at->n) +
                           "; ++i) s += a[i] * b[i];\n    return s;\n}\n");
}

// all() and any() need a vector in GLSL. A single bool is already its own answer.
std::string emit_all_any(Writer& w, Expr* e) {
    if (w.argt(e, 0)->kind != TK::Vec) return arg(w, e, 0);
    return e->name + "(" + arg(w, e, 0) + ")";
}

std::string emit_select(Writer& w, Expr* e) {
    const Type* rt = e->type;
    // mix() with a boolean selector picks its second argument where the selector is true, the same
    // argument order as select(). For vectors the selector must be a vector too, so a scalar
    // condition is spread out.
    if (rt->kind == TK::Vec && w.argt(e, 2)->kind != TK::Vec)
        return "mix(" + arg(w, e, 0) + ", " + arg(w, e, 1) + ", bvec" + std::to_string(rt->n) + "(" + arg(w, e, 2) +
               "))";
    return "mix(" + w.args_text(e) + ")";
}

// Result members are assigned one by one: the result structure may hold padding members.
std::string emit_frexp_modf(Writer& w, Expr* e) {
    const Type* at = w.argt(e, 0);
    std::string an = w.tname(at), sn = result(w, e);
    bool fr = e->name == "frexp";
    std::string fn = fr ? "h_frexp" : "h_modf";
    // frexp delivers its exponent through an integer output, modf its whole part in the type of
    // the argument, so the type of the local differs.
    std::string other = fr ? w.tname(with_scalar(w.ty, at, w.ty.t_i32)) : an;
    std::string second = w.mname(fr ? "exp" : "whole");
    return call_helper(w, e, fn, fn + an,
                       sn + " " + fn + "(" + an + " x) {\n    " + sn + " r = " + w.zero(e->type) + ";\n    " + other +
                           " o;\n    r." + w.mname("fract") + " = " + (fr ? "frexp" : "modf") + "(x, o);\n    r." +
                           second + " = o;\n    return r;\n}\n");
}

std::string emit_pack_8(Writer& w, Expr* e) {
    const std::string& n = e->name;
    bool s = builtin_at(e->builtin).scalar == TK::I32;
    // The names without clamping are exactly 8 characters long, such as pack4xI8; the Clamp forms
    // are longer.
    bool cl = n.size() > 8;
    std::string v = cl ? (s ? "clamp(x, ivec4(-128), ivec4(127))" : "min(x, uvec4(255u))") : "x";
    // After conversion to unsigned, the mask keeps the low byte of each component: -1 becomes
    // 0xFF. In the clamping form -200 is first raised to -128 and ends up as 0x80. The first
    // component lands in the lowest byte.
    return call_helper(w, e, "h_" + n, "h_" + n,
                       "uint h_" + n + "(" + (s ? "ivec4" : "uvec4") + " x) {\n    uvec4 b = uvec4(" + v +
                           ") & uvec4(255u);\n"
                           "    return b.x | (b.y << 8u) | (b.z << 16u) | (b.w << 24u);\n}\n");
}

std::string emit_unpack_8(Writer& w, Expr* e) {
    bool s = builtin_at(e->builtin).scalar == TK::I32;
    std::string fn = s ? "h_unpack4xI8" : "h_unpack4xU8";
    return call_helper(w, e, fn, fn, s ? kUnpackI8 : kUnpackU8);
}

std::string emit_dot4_packed(Writer& w, Expr* e) {
    bool s = e->name == "dot4I8Packed";
    std::string u = s ? "h_unpack4xI8" : "h_unpack4xU8";
    // The unpack function is registered before the function that calls it. Its key is the same one
    // emit_unpack_8() uses, so a shader with both gets a single definition.
    w.helper(u, s ? kUnpackI8 : kUnpackU8);
    std::string fn = s ? "h_dot4I8" : "h_dot4U8";
    return call_helper(w, e, fn, fn,
                       std::string(s ? "int " : "uint ") + fn + "(uint a, uint b) {\n    " + (s ? "ivec4" : "uvec4") +
                           " x = " + u + "(a), y = " + u +
                           "(b);\n    return x.x * y.x + x.y * y.y + x.z * y.z + x.w * y.w;\n}\n");
}

std::string emit_bitcast(Writer& w, Expr* e) {
    const Type* from = w.argt(e, 0);
    const Type* to = e->type;
    std::string a = arg(w, e, 0);
    TK fs = scalar_of(from)->kind, ts = scalar_of(to)->kind;
    if (from == to) return a;
    if (ts == TK::F16 || fs == TK::F16) {
        if (ts == TK::F16) return "unpackFloat2x16(" + std::string(fs == TK::U32 ? "" : "uint") + "(" + a + "))";
        return result(w, e) + "(packFloat2x16(" + a + "))";
    }
    if (fs == TK::F32) return ts == TK::I32 ? "floatBitsToInt(" + a + ")" : "floatBitsToUint(" + a + ")";
    if (ts == TK::F32) return fs == TK::I32 ? "intBitsToFloat(" + a + ")" : "uintBitsToFloat(" + a + ")";
    // Between int and uint the GLSL constructor keeps the bit pattern, so it serves as the cast.
    return result(w, e) + "(" + a + ")";
}

// length() is a signed int in GLSL, while arrayLength gives u32. The argument is a pointer, so its
// text is the path of the array itself.
std::string emit_array_length(Writer& w, Expr* e) { return "uint(" + w.ex(e->args[0]) + ".length())"; }

std::string emit_atomic_load(Writer& w, Expr* e) {
    return "atomicLoad(" + w.ex(e->args[0]) + ", " + w.atomic_scope(e->args[0]) + ")";
}

std::string emit_atomic_store(Writer& w, Expr* e) {
    return "atomicStore(" + w.ex(e->args[0]) + ", " + arg(w, e, 1) + ", " + w.atomic_scope(e->args[0]) + ")";
}

std::string emit_atomic_rmw(Writer& w, Expr* e) {
    return std::string(builtin_at(e->builtin).aux) + "(" + w.ex(e->args[0]) + ", " + arg(w, e, 1) + ")";
}

// GLSL has no atomic subtraction. Adding the negated operand gives the same result because integer
// arithmetic wraps: for unsigned 5 the added value is 4294967291. The value returned is the old
// one in both cases.
std::string emit_atomic_sub(Writer& w, Expr* e) {
    return "atomicAdd(" + w.ex(e->args[0]) + ", -(" + arg(w, e, 1) + "))";
}

std::string emit_atomic_compare_exchange(Writer& w, Expr* e) {
    std::string et = w.tname(w.argt(e, 1));
    // The pointer's indices are evaluated before the compared value.
    if (w.has_call(e->args[0])) w.spill(e->args[0]);
    std::string cmp = w.new_tmp(), old = w.new_tmp();
    // The compared value is used twice, in the exchange and in the equality test after it, so it
    // is stored in a temporary.
    w.pre->push_back(et + " " + cmp + " = " + arg(w, e, 1) + ";");
    std::string p = w.ex(e->args[0]);
    std::string v = arg(w, e, 2);
    // The exchange is a statement of its own because its result fills both result members: the old
    // value and whether it equalled the compared one. In place, the exchange would have to run
    // twice.
    w.pre->push_back(et + " " + old + " = atomicCompSwap(" + p + ", " + cmp + ", " + v + ");");
    return result(w, e) + "(" + old + ", " + old + " == " + cmp + ")";
}

std::string emit_barrier(Writer& w, Expr* e) { return w.barrier(builtin_at(e->builtin).aux); }

std::string emit_workgroup_uniform_load(Writer& w, Expr* e) {
    std::string t = w.new_tmp();
    // The load stands between two workgroup barriers: writes made before are visible to it, and no
    // invocation goes on to change the variable until all have read it. These are statements, so
    // the caller just gets the temporary's name.
    w.pre->push_back(w.barrier("gl_StorageSemanticsShared") + ";");
    w.pre->push_back(w.decl(e->type, t) + " = " + w.ex(e->args[0]) + ";");
    w.pre->push_back(w.barrier("gl_StorageSemanticsShared") + ";");
    return t;
}

// ---------------------------------------------------------------- ray queries
// The driver's rules make several uses undefined (rays with NaN or infinite parts, negative or
// crossed t ranges, conflicting flags, reading triangle data of a missing or procedural
// intersection): such rays trace nothing, and such reads give zeros.

std::string emit_rq_initialize(Writer& w, Expr* e) {
    w.exts.insert("GL_EXT_ray_query");
    std::string q = w.ex(e->args[0]);
    std::string dn = w.tname(w.argt(e, 2));
    auto f = [&](const char* x) { return "d." + w.mname(x); };
    // Comparisons with NaN are false, so t_min >= 0.0 and t_max >= t_min also refuse NaN limits,
    // while an infinite t_max passes. A refused ray gets harmless values and a cull mask of 0,
    // which matches no instance, so the trace still runs but finds nothing.
    w.helper("h_rq_ray", dn + " h_rq_ray(" + dn +
                             " d) {\n"
                             "    uint fl = " +
                             f("flags") +
                             ";\n"
                             "    bool ok = !any(isnan(" +
                             f("origin") + ")) && !any(isinf(" + f("origin") + ")) && !any(isnan(" + f("dir") +
                             ")) &&\n"
                             "        !any(isinf(" +
                             f("dir") + ")) && " + f("t_min") + " >= 0.0 && " + f("t_max") + " >= " + f("t_min") +
                             " &&\n"
                             "        bitCount(fl & 0xC3u) <= 1 && (fl & 0x30u) != 0x30u && (fl & 0x300u) != 0x300u;\n"
                             "    if (!ok) {\n"
                             "        " +
                             f("flags") + " = 0u;\n        " + f("cull_mask") +
                             " = 0u;\n"
                             "        " +
                             f("t_min") + " = 0.0;\n        " + f("t_max") +
                             " = 0.0;\n"
                             "        " +
                             f("origin") + " = vec3(0.0);\n        " + f("dir") +
                             " = vec3(0.0, 0.0, 1.0);\n"
                             "    }\n    " +
                             f("cull_mask") + " &= 0xFFu;\n    return d;\n}\n");
    std::string d = w.new_tmp();
    std::string as = arg(w, e, 1);
    // The checked ray is stored once because six of its members go into the call. The query and
    // the acceleration structure have been rendered above, in argument order.
    w.pre->push_back(dn + " " + d + " = h_rq_ray(" + arg(w, e, 2) + ");");
    auto m = [&](const char* x) { return d + "." + w.mname(x); };
    return "rayQueryInitializeEXT(" + q + ", " + as + ", " + m("flags") + ", " + m("cull_mask") + ", " + m("origin") +
           ", " + m("t_min") + ", " + m("dir") + ", " + m("t_max") + ")";
}

std::string emit_rq_call(Writer& w, Expr* e) {
    w.exts.insert("GL_EXT_ray_query");
    return std::string(builtin_at(e->builtin).aux) + "(" + w.ex(e->args[0]) + ")";
}

// Confirming needs a triangle candidate, generating a procedural one: written as one guarded statement.
std::string emit_rq_on_candidate(Writer& w, Expr* e) {
    w.exts.insert("GL_EXT_ray_query");
    std::string q = w.ex(e->args[0]);
    bool gen = e->args.size() == 2;
    std::string call = gen ? "rayQueryGenerateIntersectionEXT(" + q + ", " + arg(w, e, 1) + ")"
                           : "rayQueryConfirmIntersectionEXT(" + q + ")";
    w.pre->push_back("if (rayQueryGetIntersectionTypeEXT(" + q + ", false) == " + builtin_at(e->builtin).aux + ") " +
                     call + ";");
    // The guarded call is already in pre. The empty text tells call_stmt() to write the pending
    // statements and nothing else.
    return "";
}

std::string emit_rq_intersection(Writer& w, Expr* e) {
    w.exts.insert("GL_EXT_ray_query");
    // The GLSL functions require this argument to be a constant expression, so it is written into
    // the helper as a literal. That is why there are two helpers instead of one with a parameter.
    std::string c = builtin_at(e->builtin).aux;
    bool com = c == "true";
    std::string sn = result(w, e);
    std::string fnn = com ? "h_rq_committed" : "h_rq_candidate";
    auto m = [&](const char* x) { return "r." + w.mname(x); };
    auto get = [&](const char* member, const char* fn, bool to_uint) {
        std::string v = std::string("rayQueryGetIntersection") + fn + "EXT(q, " + c + ")";
        return "        " + m(member) + " = " + (to_uint ? "uint(" + v + ")" : v) + ";\n";
    };
    // Committed: 0 none, 1 triangle, 2 generated. Candidate: triangle or procedural (WGSL kinds 1 and 3).
    std::string kind =
        com ? "uint(rayQueryGetIntersectionTypeEXT(q, true))"
            : "(rayQueryGetIntersectionTypeEXT(q, false) == gl_RayQueryCandidateIntersectionTriangleEXT ? 1u : 3u)";
    std::string t = get("t", "T", false);
    std::string inst = get("instance_custom_data", "InstanceCustomIndex", true) +
                       get("instance_index", "InstanceId", true) +
                       get("sbt_record_offset", "InstanceShaderBindingTableRecordOffset", true) +
                       get("geometry_index", "GeometryIndex", true) + get("primitive_index", "PrimitiveIndex", true) +
                       get("object_to_world", "ObjectToWorld", false) + get("world_to_object", "WorldToObject", false);
    std::string tri = get("barycentrics", "Barycentrics", false) + get("front_face", "FrontFace", false);
    std::string k = m("kind");
    // A committed hit has distance and instance data whenever there is one, triangle data only for
    // kind 1. A candidate always has instance data, but its distance is read for triangles alone,
    // since a procedural candidate has none yet. Members that are not read keep the zeros given to
    // r.
    std::string body =
        com ? "    if (" + k + " != 0u) {\n" + t + inst + "    }\n    if (" + k + " == 1u) {\n" + tri + "    }\n"
            : "    {\n" + inst + "    }\n    if (" + k + " == 1u) {\n" + t + tri + "    }\n";
    w.helper(fnn, sn + " " + fnn + "(rayQueryEXT q) {\n    " + sn + " r = " + w.zero(e->type) + ";\n    " + k + " = " +
                      kind + ";\n" + body + "    return r;\n}\n");
    return fnn + "(" + w.ex(e->args[0]) + ")";
}

// ---------------------------------------------------------------- textures

namespace {

// The parts of a texture call every texture emitter uses.
struct TexCall {
    Writer& w;
    Expr* e;
    size_t o;  // index of the texture (textureGather of colour takes a component first)
    const Type* t;
    std::string tex;
    bool arr, depth, nu_tex;
    size_t ci, next;  // coordinates; first argument after coordinates and array index
    std::string nu, nu_q, sfx;

    TexCall(Writer& wr, Expr* ex) : w(wr), e(ex) {
        w.exts.insert("GL_EXT_samplerless_texture_functions");
        // The first argument that is a texture is either number 0 or, after a component, number 1.
        // The later positions are all counted from it.
        o = w.argt(e, 0)->kind != TK::Texture ? 1 : 0;
        t = w.argt(e, o);
        // Storage images and loaded depth textures are named more than once.
        bool load = builtin_at(e->builtin).emit == emit_tex_load;
        if ((t->tex == TexKind::Storage || (load && t->tex == TexKind::Depth)) && w.has_call(e->args[o]))
            w.spill(e->args[o]);
        tex = w.ex(e->args[o]);
        arr = t->dim == ViewDimension::D2Array || t->dim == ViewDimension::CubeArray;
        depth = t->tex == TexKind::Depth || t->tex == TexKind::DepthMultisampled;
        // These positions assume a sampler between texture and coordinates. Loads, stores and size
        // queries have no sampler and address their arguments by number.
        ci = o + 2;
        next = ci + 1 + (arr ? 1 : 0);
        nu_tex = w.nonuniform(e->args[o]);
        // Helpers taking a texture have a variant whose parameter is non-uniform.
        nu = nu_tex ? "_nu" : "";
        nu_q = nu_tex ? "nonuniformEXT " : "";
        // A depth texture read through an ordinary sampler gives a vec4 in GLSL, whereas WGSL
        // returns a single f32, so the first component is selected.
        sfx = depth ? ".x" : "";
    }
    std::string A(size_t k) { return w.rv(e->args[k]); }
    bool has(size_t k) const { return e->args.size() > k; }
    // Coordinates with the array index and one extra component appended.
    std::string coords(const std::string& extra = "") {
        std::string c = A(ci);
        std::string parts = c;
        uint32_t d = t->dim == ViewDimension::D1                                         ? 1
                     : (t->dim == ViewDimension::D2 || t->dim == ViewDimension::D2Array) ? 2
                                                                                         : 3;
        if (arr) parts += ", float(" + A(ci + 1) + ")";
        if (!extra.empty()) parts += ", " + extra;
        // Counts the components to choose the constructor. A 2D array with a depth reference has 2
        // + 1 + 1, giving vec4(c, float(layer), ref). If nothing was appended, the coordinates are
        // returned without a constructor.
        uint32_t total = d + (arr ? 1 : 0) + (extra.empty() ? 0 : 1);
        if (total == d) return c;
        return "vec" + std::to_string(total) + "(" + parts + ")";
    }
    // A combined sampler made from a non-uniform texture or sampler is itself non-uniform.
    std::string samp(bool shadow) {
        std::string c = w.combined(t, shadow) + "(" + tex + ", " + w.ex(e->args[o + 1]) + ")";
        return nu_tex || w.nonuniform(e->args[o + 1]) ? "nonuniformEXT(" + c + ")" : c;
    }
    // fn(sampler, coords, args...) or its Offset form when the optional offset at `at` is present.
    std::string sampled(const std::string& fn, const std::string& c, const std::string& mid, size_t at,
                        bool shadow = false) {
        // mid holds the arguments between coordinates and offset and brings its own leading comma,
        // so that it can be empty.
        if (has(at)) return fn + "Offset(" + samp(shadow) + ", " + c + mid + ", " + A(at) + ")";
        return fn + "(" + samp(shadow) + ", " + c + mid + ")";
    }
};

}  // namespace

std::string emit_tex_sample(Writer& w, Expr* e) {
    TexCall c(w, e);
    return (c.has(c.next) ? "textureOffset(" + c.samp(false) + ", " + c.coords() + ", " + c.A(c.next) + ")"
                          : "texture(" + c.samp(false) + ", " + c.coords() + ")") +
           c.sfx;
}

std::string emit_tex_sample_bias(Writer& w, Expr* e) {
    TexCall c(w, e);
    // GLSL puts the bias last, after the offset.
    if (c.has(c.next + 1))
        return "textureOffset(" + c.samp(false) + ", " + c.coords() + ", " + c.A(c.next + 1) + ", " + c.A(c.next) + ")";
    return "texture(" + c.samp(false) + ", " + c.coords() + ", " + c.A(c.next) + ")";
}

std::string emit_tex_sample_level(Writer& w, Expr* e) {
    TexCall c(w, e);
    // WGSL gives the level of a depth texture as an integer, while textureLod expects a float.
    std::string lvl = c.depth ? "float(" + c.A(c.next) + ")" : c.A(c.next);
    return c.sampled("textureLod", c.coords(), ", " + lvl, c.next + 1) + c.sfx;
}

std::string emit_tex_sample_grad(Writer& w, Expr* e) {
    TexCall c(w, e);
    return c.sampled("textureGrad", c.coords(), ", " + c.A(c.next) + ", " + c.A(c.next + 1), c.next + 2);
}

// Depth comparisons; at level 0 on arrays and cubes through zero gradients, which GLSL offers for them.
std::string emit_tex_sample_compare(Writer& w, Expr* e) {
    TexCall c(w, e);
    bool level = e->name == "textureSampleCompareLevel";
    std::string ref = c.A(c.next);
    // The coordinates of a cube array already fill a vec4, three for the direction and one for the
    // layer. The reference therefore cannot be appended as it is for the other shapes and goes in
    // as a separate argument.
    if (c.t->dim == ViewDimension::CubeArray) {
        std::string k = c.coords();
        if (level) {
            w.exts.insert("GL_EXT_texture_shadow_lod");
            return "textureLod(" + c.samp(true) + ", " + k + ", " + ref + ", 0.0)";
        }
        return "texture(" + c.samp(true) + ", " + k + ", " + ref + ")";
    }
    std::string k = c.coords(ref);
    if (!level) return c.sampled("texture", k, "", c.next + 1, true);
    // GLSL has textureLod with comparison for plain 2D textures, so the level can be given
    // directly there.
    if (c.t->dim == ViewDimension::D2) return c.sampled("textureLod", k, ", 0.0", c.next + 1, true);
    std::string zg = c.t->dim == ViewDimension::Cube ? "vec3(0.0)" : "vec2(0.0)";
    return c.sampled("textureGrad", k, ", " + zg + ", " + zg, c.next + 1, true);
}

std::string emit_tex_sample_clamp(Writer& w, Expr* e) {
    TexCall c(w, e);
    std::string nu_s = w.nonuniform(e->args[1]) ? "nonuniformEXT " : "";
    std::string fnn = "h_sample_clamp" + (c.nu_tex || !nu_s.empty() ? std::string("_nu") : std::string());
    // Keeps the sample point half a texel away from the edges, so filtering does not reach past
    // them. For a texture 4 texels wide the margin is 0.5 / 4 = 0.125, and coordinates are held
    // between 0.125 and 0.875.
    w.helper(fnn, "vec4 " + fnn + "(" + c.nu_q + "texture2D t, " + nu_s +
                      "sampler s, vec2 c) {\n"
                      "    vec2 h = vec2(0.5) / vec2(textureSize(t, 0));\n"
                      "    return textureLod(sampler2D(t, s), clamp(c, h, vec2(1.0) - h), 0.0);\n}\n");
    return fnn + "(" + c.tex + ", " + w.ex(e->args[1]) + ", " + c.A(2) + ")";
}

std::string emit_tex_gather(Writer& w, Expr* e) {
    TexCall c(w, e);
    // The component must be a literal in GLSL, so its folded value is written out. Depth textures
    // have no such argument, and o is 0 for them.
    std::string comp = c.o ? ", " + std::to_string(e->args[0]->cval->i) : "";
    // GLSL takes the offset before the component.
    if (c.has(c.next))
        return "textureGatherOffset(" + c.samp(false) + ", " + c.coords() + ", " + c.A(c.next) + comp + ")";
    return "textureGather(" + c.samp(false) + ", " + c.coords() + comp + ")";
}

std::string emit_tex_gather_compare(Writer& w, Expr* e) {
    TexCall c(w, e);
    return c.sampled("textureGather", c.coords(), ", " + c.A(c.next), c.next + 1, true);
}

namespace {

// Integer coordinates of a load or store, with the array index as the last component.
std::string int_coords(TexCall& c, std::string& it) {
    uint32_t d = c.t->dim == ViewDimension::D1 ? 1 : c.t->dim == ViewDimension::D3 ? 3 : 2;
    uint32_t cd = d + (c.arr ? 1 : 0);
    it = cd == 1 ? "int" : "ivec" + std::to_string(cd);
    // Coordinates come right after the texture and the layer after them, since loads have no
    // sampler.
    return c.arr ? "ivec3(" + c.A(1) + ", " + c.A(2) + ")" : it + "(" + c.A(1) + ")";
}

// A level that is the constant 0, which needs no clamping.
bool level_is_zero(const Expr* level) { return level->cval && level->cval->el.empty() && level->cval->i == 0; }

}  // namespace

// Loads clamp coordinates, level and sample index into range.
std::string emit_tex_load(Writer& w, Expr* e) {
    TexCall c(w, e);
    const Type* t = c.t;
    std::string it;
    // The layer is part of these coordinates, and the size functions return the layer count in the
    // same component, so one clamp covers both.
    std::string k = int_coords(c, it);
    std::string zero_i = it == "int" ? "0" : it + "(0)";
    if (t->tex == TexKind::Storage)
        return "imageLoad(" + c.tex + ", clamp(" + k + ", " + zero_i + ", imageSize(" + c.tex + ") - 1))";
    size_t li = c.arr ? 3 : 2;
    if (t->tex == TexKind::Depth) {
        // Written in place: a helper's texture parameter would not match a depth texture that is
        // also sampled with comparison, whose SPIR-V type is marked depth.
        if (w.has_call(e->args[li])) {
            // The level appears twice in the text below, so a call in it must not stay in place.
            // The arguments before it are fixed as well to keep their order, and the texture and
            // coordinate texts are then rendered again to pick up the temporaries.
            for (size_t j = 0; j <= li; ++j) w.spill(e->args[j]);
            c.tex = w.ex(e->args[0]);
            k = int_coords(c, it);
        }
        std::string lv = level_is_zero(e->args[li]) ? std::string("0")
                                                    : "clamp(int(" + c.A(li) + "), 0, textureQueryLevels(" + c.tex +
                                                          ") - 1)";
        return "texelFetch(" + c.tex + ", clamp(" + k + ", " + zero_i + ", textureSize(" + c.tex + ", " + lv +
               ") - 1), " + lv + ").x";
    }
    std::string tt = w.tex_type(t);
    std::string rtn = c.depth ? "vec4" : w.tname(w.ty.vec(4, t->elem));
    std::string fn = "h_load" + c.nu;
    if (t->tex == TexKind::Multisampled || t->tex == TexKind::DepthMultisampled) {
        // The last argument is the sample index here, not a level: a multisampled texture has one
        // level, and its textureSize takes no level argument.
        w.helper(fn + tt, rtn + " " + fn + "(" + c.nu_q + tt + " t, " + it +
                              " c, int s) {\n"
                              "    return texelFetch(t, clamp(c, " +
                              zero_i + ", textureSize(t) - 1), clamp(s, 0, textureSamples(t) - 1));\n}\n");
    } else if (level_is_zero(e->args[li])) {
        // Level 0 always exists: a constant level lets the driver fetch without a level computation.
        fn += "0";
        w.helper(fn + tt, rtn + " " + fn + "(" + c.nu_q + tt + " t, " + it +
                              " c) {\n"
                              "    return texelFetch(t, clamp(c, " +
                              zero_i + ", textureSize(t, 0) - 1), 0);\n}\n");
        return fn + "(" + c.tex + ", " + k + ")" + c.sfx;
    } else {
        // The level is clamped first because the coordinate bound depends on it: each level has
        // its own size. Going through a function also means that the texture, coordinates and
        // level are written once in the call, even if they contain calls.
        w.helper(fn + tt, rtn + " " + fn + "(" + c.nu_q + tt + " t, " + it +
                              " c, int l) {\n"
                              "    int lv = clamp(l, 0, textureQueryLevels(t) - 1);\n"
                              "    return texelFetch(t, clamp(c, " +
                              zero_i + ", textureSize(t, lv) - 1), lv);\n}\n");
    }
    return fn + "(" + c.tex + ", " + k + ", int(" + c.A(li) + "))" + c.sfx;
}

// Stores outside the image are dropped; the value is evaluated either way. Written as statements.
std::string emit_tex_store(Writer& w, Expr* e) {
    if (w.has_call(e->args[0])) w.spill(e->args[0]);  // the image is named twice
    const Type* t = w.argt(e, 0);
    std::string img = w.ex(e->args[0]);
    bool arr = t->dim == ViewDimension::D2Array;
    uint32_t d = t->dim == ViewDimension::D1 ? 1 : t->dim == ViewDimension::D3 || arr ? 3 : 2;
    std::string it = d == 1 ? "int" : "ivec" + std::to_string(d);
    std::string ut = d == 1 ? "uint" : "uvec" + std::to_string(d);
    std::string c = arr ? "ivec3(" + arg(w, e, 1) + ", " + arg(w, e, 2) + ")" : it + "(" + arg(w, e, 1) + ")";
    std::string tc = w.new_tmp();
    // Writes directly to the output instead of returning an expression, which is possible because
    // a store is a statement and not a value. The coordinates are stored before the value is
    // rendered, in the order of the arguments.
    w.emit(it + " " + tc + " = " + c + ";");
    // A value containing a call is moved ahead of the bounds test; inside the if it would be
    // skipped for a store outside the image.
    if (w.has_call(e->args.back())) w.spill(e->args.back());
    std::string v = w.rv(e->args.back());
    // A negative coordinate becomes a very large unsigned number and fails the comparison, so one
    // test covers both ends. For array images the layer is checked in the third component.
    std::string inb = d == 1 ? "uint(" + tc + ") < uint(imageSize(" + img + "))"
                             : "all(lessThan(" + ut + "(" + tc + "), " + ut + "(imageSize(" + img + "))))";
    w.emit("if (" + inb + ") imageStore(" + img + ", " + tc + ", " + v + ");");
    return "";
}

std::string emit_tex_query(Writer& w, Expr* e) {
    TexCall c(w, e);
    const Type* t = c.t;
    std::string what = builtin_at(e->builtin).aux;
    if (what == "levels") return "uint(textureQueryLevels(" + c.tex + "))";
    if (what == "samples") return "uint(textureSamples(" + c.tex + "))";
    bool ms = t->tex == TexKind::Multisampled || t->tex == TexKind::DepthMultisampled;
    std::string size;
    if (t->tex == TexKind::Storage)
        size = "imageSize(" + c.tex + ")";
    else if (ms)
        size = "textureSize(" + c.tex + ")";
    else
        size = "textureSize(" + c.tex + ", " + (e->args.size() > 1 ? "int(" + c.A(1) + ")" : std::string("0")) + ")";
    // For layered textures the size has the layer count in its third component.
    if (what == "layers") return "uint(" + size + ".z)";
    uint32_t rd = t->dim == ViewDimension::D1 ? 1 : t->dim == ViewDimension::D3 ? 3 : 2;
    if (rd == 1) return "uint(" + size + ")";
    // The GLSL sizes are signed and, for arrays, include the layer count. The result is cut to the
    // real dimensions and made unsigned.
    return "uvec" + std::to_string(rd) + "(" + size + (c.arr ? ".xy" : "") + ")";
}

// ---------------------------------------------------------------- entry point

std::string Writer::main_fn() {
    // Writes main() around the entry point, which is itself an ordinary function by now. main()
    // collects the inputs as arguments, calls it and distributes the result. need_fn() has to run
    // first: the set of workgroup variables to clear is known only after the bodies have been
    // written.
    Decl* d = entry;
    std::string body;
    out = &body;
    depth = 1;
    std::vector<std::string> p;
    pre = &p;
    std::string io;
    auto interp = [&](const StructMember& mm) {
        std::string q;
        if (mm.interp_type == "flat")
            q = "flat ";
        else if (mm.interp_type == "linear")
            q = "noperspective ";
        if (mm.interp_sampling == "centroid")
            q += "centroid ";
        else if (mm.interp_sampling == "sample")
            q += "sample ";
        return q;
    };
    auto scalar_kind = [](const Type* t) {
        switch (scalar_of(t)->kind) {
            case TK::I32: return ScalarKind::I32;
            case TK::U32: return ScalarKind::U32;
            case TK::F16: return ScalarKind::F16;
            case TK::Bool: return ScalarKind::Bool;
            default: return ScalarKind::F32;
        }
    };
    auto interface_var = [&](const StructMember& mm, const Type* t) {
        InterfaceVar iv;
        iv.location = static_cast<uint32_t>(mm.location);
        iv.scalar = scalar_kind(t);
        iv.components = width_of(t);
        iv.name = mm.name;
        return iv;
    };
    bool frag = d->stage == Stage::Fragment, vert = d->stage == Stage::Vertex;
    // Returns the text of one input. For a built-in that is the GLSL variable, converted where
    // GLSL has a signed one. For a located input it also adds the declaration to io and the
    // description to info, so it must be called once per input.
    auto input_value = [&](const StructMember& mm, const Type* t) -> std::string {
        if (!mm.builtin.empty()) {
            const std::string& b = mm.builtin;
            if (b == "position") return "gl_FragCoord";
            if (b == "vertex_index") return "uint(gl_VertexIndex)";
            if (b == "instance_index") return "uint(gl_InstanceIndex)";
            if (b == "front_facing") return "gl_FrontFacing";
            if (b == "sample_index") return "uint(gl_SampleID)";
            if (b == "sample_mask") return "uint(gl_SampleMaskIn[0])";
            if (b == "primitive_index") return "uint(gl_PrimitiveID)";
            if (b == "local_invocation_id") return "gl_LocalInvocationID";
            if (b == "local_invocation_index") return "gl_LocalInvocationIndex";
            if (b == "global_invocation_id") return "gl_GlobalInvocationID";
            if (b == "workgroup_id") return "gl_WorkGroupID";
            if (b == "num_workgroups") return "gl_NumWorkGroups";
            if (b == "subgroup_size") {
                exts.insert("GL_KHR_shader_subgroup_basic");
                return "gl_SubgroupSize";
            }
            if (b == "subgroup_invocation_id") {
                exts.insert("GL_KHR_shader_subgroup_basic");
                return "gl_SubgroupInvocationID";
            }
            return "0";
        }
        // Input and output names are built from stage and location, as in vi_0, and so cannot
        // clash with the prefixed source names.
        std::string nm = (vert ? "vi_" : "fi_") + std::to_string(mm.location);
        // Interpolation qualifiers are written on fragment inputs here and on vertex outputs
        // below, not on vertex inputs or fragment outputs, where GLSL does not accept them.
        std::string q = frag ? interp(mm) : "";
        io += "layout(location = " + std::to_string(mm.location) + ") " + q + "in " + tname(t) + " " + nm + ";\n";
        (vert ? info.vertex_inputs : info.fragment_inputs).push_back(interface_var(mm, t));
        return nm;
    };
    std::vector<std::string> args;
    for (Param& prm : d->params) {
        const Type* t = prm.local->type;
        if (t->kind == TK::Struct) {
            std::string s = tname(t) + "(";
            bool first = true;
            // A structure parameter is assembled in place from its inputs. The padding list
            // applies because the entry point's structure is the plain one.
            for (const PadMember& pm : padded(t->st, Lay::Std430)) {
                s += first ? "" : ", ";
                first = false;
                if (pm.member < 0)
                    s += "0u";
                else {
                    const StructMember& mm = t->st->members[static_cast<size_t>(pm.member)];
                    s += input_value(mm, mm.type);
                }
            }
            args.push_back(s + ")");
        } else {
            args.push_back(input_value(prm.io, t));
        }
    }
    // Workgroup memory starts zeroed.
    if (d->stage == Stage::Compute) {
        std::vector<Decl*> wg;
        for (Decl* g : globals_done)
            if (g->space == Space::Workgroup) wg.push_back(g);
        // The set is ordered by address, which changes from run to run. Sorting by name keeps the
        // output text the same for the same shader.
        std::sort(wg.begin(), wg.end(), [](Decl* a, Decl* b) { return a->name < b->name; });
        // Each variable is counted in steps of 16 bytes, so one of 4 bytes adds 16 and one of 20
        // bytes adds 32.
        for (Decl* g : wg) info.workgroup_storage_size += (uint64_t(size_of(g->type)) + 15) / 16 * 16;
        if (!wg.empty()) {
            // One invocation clears the memory for the whole workgroup. The barrier after it holds
            // the others back until the zeros are visible, so the entry point cannot see old
            // contents.
            line("if (gl_LocalInvocationIndex == 0u) {");
            for (Decl* g : wg) line("    " + gname(g->name) + " = " + zero(g->type) + ";");
            line("}");
            line(barrier("gl_StorageSemanticsShared") + ";");
        }
    }
    std::string callexpr = fname(d->name) + "(";
    for (size_t k = 0; k < args.size(); ++k) callexpr += (k ? ", " : "") + args[k];
    callexpr += ")";
    auto output = [&](const StructMember& mm, const Type* t, const std::string& v) {
        if (!mm.builtin.empty()) {
            const std::string& b = mm.builtin;
            if (b == "position") {
                line("gl_Position = " + v + ";");
                if (mm.invariant) io += "invariant gl_Position;\n";
            } else if (b == "frag_depth") {
                line("gl_FragDepth = " + v + ";");
                info.writes_frag_depth = true;
            } else if (b == "sample_mask") {
                // GLSL's sample mask is an array of signed ints, so the u32 goes into the first
                // element.
                line("gl_SampleMask[0] = int(" + v + ");");
                info.uses_sample_mask = true;
            } else if (b == "clip_distances") {
                // The built-in array has to be redeclared with a size before it is used, and
                // elements are then copied one at a time.
                io += "out float gl_ClipDistance[" + std::to_string(t->n) + "];\n";
                for (uint32_t k = 0; k < t->n; ++k)
                    line("gl_ClipDistance[" + std::to_string(k) + "] = " + v + "[" + std::to_string(k) + "];");
            }
            return;
        }
        std::string nm = (vert ? "vo_" : "fo_") + std::to_string(mm.location);
        std::string q = vert ? interp(mm) : "";
        io += "layout(location = " + std::to_string(mm.location) + ") " + q + "out " + tname(t) + " " + nm + ";\n";
        line(nm + " = " + v + ";");
        (vert ? info.vertex_outputs : info.fragment_outputs).push_back(interface_var(mm, t));
    };
    const Type* rt = d->type;
    if (rt->kind == TK::Void) {
        line(callexpr + ";");
    } else if (rt->kind == TK::Struct) {
        line(tname(rt) + " r = " + callexpr + ";");
        // The result is kept in r and its members are taken by name, so padding in the structure
        // plays no part here.
        for (const StructMember& mm : rt->st->members) output(mm, mm.type, "r." + mname(mm.name));
    } else {
        line(tname(rt) + " r = " + callexpr + ";");
        output(d->ret_io, rt, "r");
    }
    std::string head;
    if (d->stage == Stage::Compute) {
        // Missing dimensions count as 1, which is WGSL's default. A given one must have been
        // folded by now, because the size is written as a number and also reported in info.
        uint32_t w[3] = {1, 1, 1};
        for (int k = 0; k < 3; ++k)
            if (d->workgroup[k]) {
                if (!d->workgroup[k]->cval)
                    fail(d->workgroup[k]->pos, "workgroup size depends on an override that has no value");
                w[k] = static_cast<uint32_t>(d->workgroup[k]->cval->i);
            }
        for (int k = 0; k < 3; ++k) info.workgroup_size[k] = w[k];
        head = "layout(local_size_x = " + std::to_string(w[0]) + ", local_size_y = " + std::to_string(w[1]) +
               ", local_size_z = " + std::to_string(w[2]) + ") in;\n";
    }
    return head + io + "void main() {\n" + body + "}\n";
}

std::string write_glsl(Resolved& r, Decl* entry, EntryPointInfo& info) {
    Writer w(r, entry, info);
    info.name = entry->name;
    info.stage = entry->stage;
    info.enables = r.mod.enables;
    {
        // Searches the functions reachable from the entry point for a use of a binding array and
        // stops at the first. It has to come before any text is written, since the result changes
        // how handle parameters and combined samplers are spelled.
        std::vector<Decl*> stack{entry}, seen;
        while (!stack.empty() && !w.nonuniform_handles) {
            Decl* f = stack.back();
            stack.pop_back();
            if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            for (Decl* g : f->globals_used)
                w.nonuniform_handles = w.nonuniform_handles || g->type->kind == TK::BindingArray;
            for (Decl* c : f->callees) stack.push_back(c);
        }
        if (w.nonuniform_handles) w.exts.insert("GL_EXT_nonuniform_qualifier");
    }
    // Writing the entry function pulls in the callees, globals, types and helpers it needs,
    // directly or through them.
    w.need_fn(entry);
    std::string m = w.main_fn();
    // Bindings were added in the order of first use. Sorting them by group and binding, and the
    // interface variables by location, gives callers a fixed order.
    std::sort(info.bindings.begin(), info.bindings.end(), [](const Binding& a, const Binding& b) {
        return a.group != b.group ? a.group < b.group : a.binding < b.binding;
    });
    auto by_loc = [](const InterfaceVar& a, const InterfaceVar& b) { return a.location < b.location; };
    for (auto* v : {&info.vertex_inputs, &info.vertex_outputs, &info.fragment_inputs, &info.fragment_outputs})
        std::sort(v->begin(), v->end(), by_loc);
    // Assembled last because extensions and definitions are collected while the bodies are
    // written. GLSL wants #version first and the extension lines before other code. Structures
    // precede the globals declared with them, and helpers and functions follow in the order in
    // which they were finished.
    std::string s = "#version 460\n";
    for (const std::string& x : w.exts) s += "#extension " + x + " : require\n";
    s += w.structs + w.globals + w.helpers + w.funcs + m;
    return s;
}

}  // namespace wgsl::detail
