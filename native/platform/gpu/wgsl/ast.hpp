// Tokens, syntax tree and types shared by the translator's stages.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gpu/wgsl/wgsl.hpp"

namespace wgsl::detail {

struct Pos {
    uint32_t line = 0;
    uint32_t col = 0;
};

// Internal failure; caught at the API boundary and turned into a Diagnostic.
struct Error {
    Pos pos;
    std::string message;
};
[[noreturn]] void fail(Pos pos, std::string message);

// ---------------------------------------------------------------- tokens
enum class Tok : uint8_t {
    End,
    Ident,
    Int,
    Float,
    Amp,
    AmpAmp,
    Arrow,
    At,
    Slash,
    Bang,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    Colon,
    Comma,
    Eq,
    EqEq,
    NotEq,
    Gt,
    GtEq,
    Shr,
    Lt,
    LtEq,
    Shl,
    Percent,
    Minus,
    MinusMinus,
    Dot,
    Plus,
    PlusPlus,
    Pipe,
    PipePipe,
    LParen,
    RParen,
    Semi,
    Star,
    Tilde,
    Underscore,
    Caret,
    PlusEq,
    MinusEq,
    StarEq,
    SlashEq,
    PercentEq,
    AmpEq,
    PipeEq,
    CaretEq,
    ShrEq,
    ShlEq,
    TemplateOpen,
    TemplateClose,
};

struct Token {
    Tok kind = Tok::End;
    Pos pos;
    std::string_view text;
    // Literals: the suffix ('\0', 'i', 'u', 'f', 'h') and the value.
    char suffix = 0;
    int64_t ival = 0;
    double fval = 0;
};

std::vector<Token> lex(std::string_view source);
const char* tok_name(Tok t);

// ---------------------------------------------------------------- types
enum class TK : uint8_t {
    Void,
    Bool,
    AbsInt,
    AbsFloat,
    I32,
    U32,
    F32,
    F16,
    Vec,
    Mat,
    Array,
    Struct,
    Atomic,
    Ptr,
    Ref,
    Sampler,
    SamplerCmp,
    Texture,
    BindingArray,
    AccelStruct,
    RayQuery,
};

enum class Space : uint8_t { None, Function, Private, Workgroup, Uniform, Storage, Handle };
enum class Access : uint8_t { None, Read, Write, ReadWrite };
enum class TexKind : uint8_t { Sampled, Multisampled, Depth, DepthMultisampled, Storage, External };

struct StructMember {
    std::string name;
    Pos pos;
    const struct Type* type = nullptr;
    uint32_t offset = 0, align = 0, size = 0;
    // Interface attributes.
    int location = -1;
    std::string builtin;
    std::string interp_type, interp_sampling;
    bool invariant = false;
    // @align and @size values (0: none) and the position of @size's argument.
    uint32_t align_attr = 0, size_attr = 0;
    Pos size_pos;
};

struct StructInfo {
    std::string name;
    Pos pos;
    std::vector<StructMember> members;
    uint32_t align = 1, size = 0;
    bool builtin = false;  // frexp/modf/atomic results, ray-query records
    bool has_runtime_array = false;
};

struct Type {
    TK kind = TK::Void;
    const Type* elem = nullptr;  // vec/mat scalar, array/atomic/ptr/ref/binding-array element, texture sample type
    uint32_t n = 0;              // vec width, mat columns, array count (0 = runtime), binding-array count
    uint32_t rows = 0;           // mat rows
    StructInfo* st = nullptr;
    Space space = Space::None;
    Access access = Access::None;
    TexKind tex = TexKind::Sampled;
    ViewDimension dim = ViewDimension::None;
    TexelFormat fmt = TexelFormat::None;
    std::string override_count;  // array sized by an override: its name (the writer resolves it)
};

// ---------------------------------------------------------------- syntax tree
struct Expr;
struct Stmt;
struct Decl;

struct Attr {
    std::string name;
    Pos pos;
    std::vector<Expr*> args;
};

enum class EK : uint8_t { Lit, Ident, Call, Unary, Binary, Index, Member };

struct Value;

struct Expr {
    EK kind = EK::Lit;
    Pos pos;
    // Lit
    Token lit;
    // Ident / Call: name and template arguments; Member: field name
    std::string name;
    std::vector<Expr*> targs;
    std::vector<Expr*> args;  // Call arguments
    bool has_targs = false;
    // Unary / Binary: operator token
    Tok op = Tok::End;
    Expr* a = nullptr;  // operand, lhs, base
    Expr* b = nullptr;  // rhs, index

    // ---- filled by the resolver
    const Type* type = nullptr;     // value type, or Ref/Ptr
    std::shared_ptr<Value> cval;    // constant value when the expression is a const-expression
    Decl* ref = nullptr;            // Ident: declaration it names
    struct Local* local = nullptr;  // Ident: local it names
    int builtin = -1;               // Call: built-in function id
    const Type* ctor = nullptr;     // Call: constructed type (value constructors and conversions)
    std::vector<int> swizzle;       // Member on a vector: component indices
    int member_index = -1;          // Member on a struct
    bool is_type = false;           // Ident naming a type (as a call target)
    bool ovr = false;               // value depends on an override
};

enum class SK : uint8_t {
    Block,
    Let,
    Var,
    Const,
    Assign,
    Incr,
    Decr,
    CallStmt,
    If,
    Switch,
    Loop,
    For,
    While,
    Break,
    BreakIf,
    Continue,
    Return,
    Discard,
    ConstAssert,
    Phony,
};

struct Local {
    std::string name;
    Pos pos;
    const Type* type = nullptr;  // store type (var), value type (let/const/param)
    SK kind = SK::Let;           // Let, Var, Const; params use Let
    bool is_param = false;
    std::shared_ptr<Value> cval;  // const
    Expr* init = nullptr;
    std::string glsl;  // emitted name
};

struct SwitchCase {
    std::vector<Expr*> selectors;  // nullptr entry = default
    Stmt* body = nullptr;
};

struct Stmt {
    SK kind = SK::Block;
    Pos pos;
    std::vector<Stmt*> stmts;  // Block
    // Let / Var / Const
    std::string name;
    Expr* type_expr = nullptr;
    Expr* init = nullptr;
    Local* local = nullptr;
    // Assign: lhs (nullptr for phony), op (Eq or compound), rhs; Incr/Decr: lhs
    Expr* lhs = nullptr;
    Expr* rhs = nullptr;
    Tok op = Tok::Eq;
    // If: cond, then body, else (Block or If); While: cond, body; BreakIf: cond; Return: value
    Expr* cond = nullptr;
    Stmt* body = nullptr;
    Stmt* else_ = nullptr;
    // Loop: body, continuing (Block or null); For: init, cond, update, body
    Stmt* continuing = nullptr;
    Stmt* for_init = nullptr;
    Stmt* for_update = nullptr;
    std::vector<SwitchCase> cases;
    Expr* expr = nullptr;  // CallStmt / Switch selector / Return value / ConstAssert
};

enum class DK : uint8_t { Struct, Alias, Const, Override, Var, Fn, ConstAssert };

struct Param {
    std::string name;
    Pos pos;
    Expr* type_expr = nullptr;
    std::vector<Attr> attrs;
    Local* local = nullptr;
    StructMember io;  // interface attributes, filled by the resolver
};

struct Decl {
    DK kind = DK::Const;
    Pos pos;
    std::string name;
    std::vector<Attr> attrs;
    Expr* type_expr = nullptr;  // alias target, var/const/override type
    Expr* init = nullptr;
    // var
    std::string space_name, access_name;
    Pos space_pos;
    // struct
    struct MemberSyntax {
        std::string name;
        Pos pos;
        Expr* type_expr = nullptr;
        std::vector<Attr> attrs;
    };
    std::vector<MemberSyntax> members;
    // fn
    std::vector<Param> params;
    Expr* ret_type = nullptr;
    std::vector<Attr> ret_attrs;
    StructMember ret_io;  // interface attributes of the return value, filled by the resolver
    Stmt* body = nullptr;

    // ---- filled by the resolver
    int state = 0;                // 0 untouched, 1 resolving, 2 done
    const Type* type = nullptr;   // alias target, var store type, const/override type, struct type
    std::shared_ptr<Value> cval;  // const value; override default/value
    Space space = Space::None;
    Access access = Access::None;
    int group = -1, binding = -1;
    int override_id = -1;
    Stage stage = Stage::Compute;
    bool entry = false;
    Expr* workgroup[3] = {nullptr, nullptr, nullptr};
    std::vector<Decl*> callees;       // functions called directly
    std::vector<Decl*> globals_used;  // module-scope vars, overrides used directly
    std::vector<int> builtins_used;
    bool uses_discard = false, uses_derivatives = false, uses_barrier = false;
    Pos first_fragment_only;  // position of the first fragment-only use
    Pos first_compute_only;
    Pos first_discard;
};

// Stable-address node storage allocated in large blocks.
template <typename T>
class Pool {
public:
    T& emplace_back() {
        if (used_ == kBlock || blocks_.empty()) {
            blocks_.push_back(std::make_unique<T[]>(kBlock));
            used_ = 0;
        }
        return blocks_.back()[used_++];
    }

private:
    static constexpr size_t kBlock = 256;
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t used_ = 0;
};

struct Module {
    Pool<Expr> exprs;
    Pool<Stmt> stmts;
    Pool<Decl> decl_store;
    Pool<Local> locals;
    std::vector<Decl*> decls;  // in source order
    std::vector<std::string> enables;
    std::unordered_map<std::string, Decl*> by_name;

    Expr* new_expr(EK k, Pos p) {
        Expr& e = exprs.emplace_back();
        e.kind = k;
        e.pos = p;
        return &e;
    }
    Stmt* new_stmt(SK k, Pos p) {
        Stmt& s = stmts.emplace_back();
        s.kind = k;
        s.pos = p;
        return &s;
    }
    Decl* new_decl(DK k, Pos p) {
        Decl& d = decl_store.emplace_back();
        d.kind = k;
        d.pos = p;
        return &d;
    }
};

void parse(std::string_view source, Module& m);

}  // namespace wgsl::detail
