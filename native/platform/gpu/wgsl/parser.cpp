// Recursive-descent WGSL parser producing the syntax tree of ast.hpp.
#include <iterator>
#include <unordered_set>

#include "platform/gpu/wgsl/ast.hpp"

namespace wgsl::detail {

namespace {

// Builds the syntax tree by recursive descent over the tokens from lex(), creating nodes through
// the Module. parse() sets up a Parser, whose run() takes leading directives and then declarations
// until End; function bodies go down through block() and statement() to expression(). The methods
// share the cursor p, which only moves forward, and the nesting counter depth, which Guard objects
// raise and lower. Names are not resolved here, and a type is stored as an identifier expression.
// The first error throws out of the whole parse.
constexpr int kMaxDepth = 200;

using WordSet = std::unordered_set<std::string_view>;

// Word tables are never destroyed: a pipeline may still be compiling on a warm-up thread while the
// process exits and runs its static destructors.
const WordSet& word_set(const char* const* words, size_t n) { return *new WordSet(words, words + n); }

// Keywords arrive as plain Ident tokens, so ident(), type_spec() and primary() ask here before
// they take one as a name.
bool is_keyword(std::string_view s) {
    static const char* kw[] = {
        "alias",    "break",    "case",   "const",  "const_assert", "continue", "continuing", "default", "diagnostic",
        "discard",  "else",     "enable", "false",  "fn",           "for",      "if",         "let",     "loop",
        "override", "requires", "return", "struct", "switch",       "true",     "var",        "while",
    };
    static const WordSet& set = word_set(kw, std::size(kw));
    return set.count(s) != 0;
}

// Kept apart from the keywords so that ident() and primary() can say that the word is reserved
// instead of giving the general 'expected' message.
bool is_reserved(std::string_view s) {
    static const char* rw[] = {
        "NULL",
        "Self",
        "abstract",
        "active",
        "alignas",
        "alignof",
        "as",
        "asm",
        "asm_fragment",
        "async",
        "attribute",
        "auto",
        "await",
        "become",
        "cast",
        "catch",
        "class",
        "co_await",
        "co_return",
        "co_yield",
        "coherent",
        "column_major",
        "common",
        "compile",
        "compile_fragment",
        "concept",
        "const_cast",
        "consteval",
        "constexpr",
        "constinit",
        "crate",
        "debugger",
        "decltype",
        "delete",
        "demote",
        "demote_to_helper",
        "do",
        "dynamic_cast",
        "enum",
        "explicit",
        "export",
        "extends",
        "extern",
        "external",
        "fallthrough",
        "filter",
        "final",
        "finally",
        "friend",
        "from",
        "fxgroup",
        "get",
        "goto",
        "groupshared",
        "highp",
        "impl",
        "implements",
        "import",
        "inline",
        "instanceof",
        "interface",
        "layout",
        "lowp",
        "macro",
        "macro_rules",
        "match",
        "mediump",
        "meta",
        "mod",
        "module",
        "move",
        "mut",
        "mutable",
        "namespace",
        "new",
        "nil",
        "noexcept",
        "noinline",
        "nointerpolation",
        "non_coherent",
        "noncoherent",
        "noperspective",
        "null",
        "nullptr",
        "of",
        "operator",
        "package",
        "packoffset",
        "partition",
        "pass",
        "patch",
        "pixelfragment",
        "precise",
        "precision",
        "premerge",
        "priv",
        "protected",
        "pub",
        "public",
        "readonly",
        "ref",
        "regardless",
        "register",
        "reinterpret_cast",
        "require",
        "resource",
        "restrict",
        "self",
        "set",
        "shared",
        "sizeof",
        "smooth",
        "snorm",
        "static",
        "static_assert",
        "static_cast",
        "std",
        "subroutine",
        "super",
        "target",
        "template",
        "this",
        "thread_local",
        "throw",
        "trait",
        "try",
        "type",
        "typedef",
        "typeid",
        "typename",
        "typeof",
        "union",
        "unless",
        "unorm",
        "unsafe",
        "unsized",
        "use",
        "using",
        "varying",
        "virtual",
        "volatile",
        "wgsl",
        "where",
        "with",
        "writeonly",
        "yield",
    };
    static const WordSet& set = word_set(rw, std::size(rw));
    return set.count(s) != 0;
}

std::string describe(const Token& t) {
    switch (t.kind) {
        case Tok::End: return "end of input";
        case Tok::Ident: return "'" + std::string(t.text) + "'";
        case Tok::Int:
        case Tok::Float: return "'" + std::string(t.text) + "'";
        default: return tok_name(t.kind);
    }
}

struct Parser {
    Module& m;
    // Must not change while parsing: many methods keep a const Token& from peek() or next() and
    // read it after moving on, and inserting or erasing would invalidate it.
    std::vector<Token> toks;
    size_t p = 0;
    int depth = 0;

    // Counts one level of recursion for as long as the object lives, so deep nesting ends in an
    // error instead of using up the stack. A pair of parentheses costs three levels, through
    // expression(), unary() and primary(), so a limit of 200 is reached after about 65 nested
    // pairs.
    struct Guard {
        Parser& ps;
        Guard(Parser& s, Pos at) : ps(s) {
            if (++ps.depth > kMaxDepth) fail(at, "program nesting is too deep");
        }
        ~Guard() { --ps.depth; }
    };

    // An index past the end yields the last token, which is the End from lex(), so look-ahead
    // needs no bounds test.
    const Token& peek(size_t k = 0) const { return toks[std::min(p + k, toks.size() - 1)]; }
    bool at(Tok k) const { return peek().kind == k; }
    bool at_word(std::string_view w) const { return peek().kind == Tok::Ident && peek().text == w; }
    // The cursor stays on End, so a loop that waits for a closing token must test for End or call
    // something that fails there.
    const Token& next() {
        const Token& t = toks[p];
        if (p + 1 < toks.size()) ++p;
        return t;
    }
    bool eat(Tok k) {
        if (!at(k)) return false;
        next();
        return true;
    }
    bool eat_word(std::string_view w) {
        if (!at_word(w)) return false;
        next();
        return true;
    }
    [[noreturn]] void unexpected(const std::string& what) {
        fail(peek().pos, "expected " + what + ", found " + describe(peek()));
    }
    const Token& expect(Tok k, const char* what = nullptr) {
        if (!at(k)) {
            // A template-closing '>' and a plain '>' are the same to the reader.
            if (k == Tok::Gt && at(Tok::TemplateClose)) return next();
            unexpected(what ? what : tok_name(k));
        }
        return next();
    }
    void expect_word(std::string_view w) {
        if (!at_word(w)) unexpected("'" + std::string(w) + "'");
        next();
    }
    // Nothing is consumed on failure, so the error points at the offending word. Places where a
    // keyword may serve as a name, such as attribute and member names, read the token directly
    // instead.
    std::string ident(const char* what = "an identifier") {
        if (!at(Tok::Ident)) unexpected(what);
        const Token& t = peek();
        if (is_keyword(t.text)) unexpected(what);
        if (is_reserved(t.text)) fail(t.pos, "'" + std::string(t.text) + "' is a reserved word");
        next();
        return std::string(t.text);
    }

    // ------------------------------------------------------------ attributes
    std::vector<Attr> attributes() {
        // Arguments are full expressions, and a comma before ')' is accepted: @size(16,) gives one
        // argument. Callers in statement position drop the result, so attributes there are parsed
        // but not stored.
        std::vector<Attr> out;
        while (at(Tok::At)) {
            next();
            Attr a;
            a.pos = peek().pos;
            if (!at(Tok::Ident)) unexpected("an attribute name");
            a.name = std::string(next().text);
            if (eat(Tok::LParen)) {
                while (!at(Tok::RParen)) {
                    a.args.push_back(expression());
                    if (!eat(Tok::Comma)) break;
                }
                expect(Tok::RParen, "')'");
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    // ------------------------------------------------------------ expressions
    Expr* template_ident(const Token& name) {
        Expr* e = m.new_expr(EK::Ident, name.pos);
        e->name = std::string(name.text);
        // mark_templates() has already decided which '<' opens a list; a plain Lt is left for
        // relational_rest().
        if (at(Tok::TemplateOpen)) {
            next();
            e->has_targs = true;
            while (!at(Tok::TemplateClose)) {
                e->targs.push_back(expression());
                if (!eat(Tok::Comma)) break;
            }
            expect(Tok::TemplateClose, "'>' closing the template list");
        }
        return e;
    }

    // array<vec2<f32>, 4> comes back as an Ident expression whose targs are expressions again.
    // Whether the name really is a type is not known here.
    Expr* type_spec() {
        Guard g(*this, peek().pos);
        if (!at(Tok::Ident) || is_keyword(peek().text)) unexpected("a type");
        const Token& t = next();
        return template_ident(t);
    }

    Expr* primary() {
        Guard g(*this, peek().pos);
        const Token& t = peek();
        if (t.kind == Tok::Int || t.kind == Tok::Float) {
            next();
            // The lexer stores 2^63 as INT64_MIN. unary() folds a minus and its literal before
            // they get here, so what arrives is the positive value, one above the int64_t maximum.
            if (t.kind == Tok::Int && t.ival == INT64_MIN && t.suffix == 0) fail(t.pos, "integer literal out of range");
            Expr* e = m.new_expr(EK::Lit, t.pos);
            e->lit = t;
            return e;
        }
        // Parentheses leave no node; the grouping lives on in the shape of the tree. Parsing
        // restarts at expression(), which is why parentheses settle the operator mixes that
        // mixing() refuses.
        if (t.kind == Tok::LParen) {
            next();
            Expr* e = expression();
            expect(Tok::RParen, "')'");
            return e;
        }
        if (t.kind == Tok::Ident) {
            // Both words are keywords, so they must be picked out before the is_keyword() test
            // below turns them away.
            if (t.text == "true" || t.text == "false") {
                next();
                Expr* e = m.new_expr(EK::Lit, t.pos);
                e->lit = t;
                return e;
            }
            if (is_keyword(t.text)) unexpected("an expression");
            if (is_reserved(t.text)) fail(t.pos, "'" + std::string(t.text) + "' is a reserved word");
            next();
            Expr* id = template_ident(t);
            if (at(Tok::LParen)) {
                next();
                // The Call takes over the name and template arguments of the Ident node:
                // vec2<f32>(1, 2) is one Call with one targ and two args. Type constructors and
                // function calls look the same at this stage.
                Expr* c = m.new_expr(EK::Call, t.pos);
                c->name = id->name;
                c->targs = id->targs;
                c->has_targs = id->has_targs;
                while (!at(Tok::RParen)) {
                    c->args.push_back(expression());
                    if (!eat(Tok::Comma)) break;
                }
                expect(Tok::RParen, "')'");
                return c;
            }
            return id;
        }
        unexpected("an expression");
    }

    // Each pass wraps e in a new node, so a.b[1] becomes an Index around a Member, with the last
    // operator outermost. A Guard lives for one pass and so counts nesting inside the brackets,
    // not the length of the chain.
    Expr* postfix(Expr* e) {
        for (;;) {
            if (at(Tok::LBracket)) {
                Pos ps = next().pos;
                Guard g(*this, ps);
                Expr* ix = m.new_expr(EK::Index, ps);
                ix->a = e;
                ix->b = expression();
                expect(Tok::RBracket, "']'");
                e = ix;
            } else if (at(Tok::Dot)) {
                Pos ps = next().pos;
                Guard g(*this, ps);
                if (!at(Tok::Ident)) unexpected("a member name");
                const Token& n = next();
                Expr* me = m.new_expr(EK::Member, n.pos);
                (void)ps;
                me->a = e;
                me->name = std::string(n.text);
                e = me;
            } else {
                return e;
            }
        }
    }

    // Prefix operators recurse, so in -!x the minus is the outer node. Postfix operators bind
    // tighter because postfix() has consumed them before the enclosing Unary is complete.
    Expr* unary() {
        Guard g(*this, peek().pos);
        const Token& t = peek();
        if (t.kind == Tok::Minus || t.kind == Tok::Bang || t.kind == Tok::Tilde || t.kind == Tok::Star ||
            t.kind == Tok::Amp) {
            next();
            // Negative literals: fold so that the most negative abstract integer is expressible.
            if (t.kind == Tok::Minus && at(Tok::Int) && !(peek(1).kind == Tok::LBracket || peek(1).kind == Tok::Dot)) {
                // A copy, because its value and position change below. A literal followed by '['
                // or '.' is not folded, since those bind to it before the minus does.
                Token lit = next();
                Expr* e = m.new_expr(EK::Lit, t.pos);
                // INT64_MIN is the lexer's mark for 2^63, and the negated value is INT64_MIN
                // itself. Negating it would overflow int64_t.
                lit.ival = lit.ival == INT64_MIN ? INT64_MIN : -lit.ival;
                lit.pos = t.pos;
                e->lit = lit;
                e->lit.text = std::string_view();  // negated: text no longer describes it
                return e;
            }
            Expr* e = m.new_expr(EK::Unary, t.pos);
            e->op = t.kind;
            e->a = unary();
            return e;
        }
        if (t.kind == Tok::AmpAmp) {
            // '&&x' is '&(&x)'.
            next();
            Expr* inner = m.new_expr(EK::Unary, t.pos);
            inner->op = Tok::Amp;
            inner->a = unary();
            Expr* e = m.new_expr(EK::Unary, t.pos);
            e->op = Tok::Amp;
            e->a = inner;
            return e;
        }
        return postfix(primary());
    }

    static bool is_mul(Tok k) { return k == Tok::Star || k == Tok::Slash || k == Tok::Percent; }
    static bool is_add(Tok k) { return k == Tok::Plus || k == Tok::Minus; }
    static bool is_shift(Tok k) { return k == Tok::Shl || k == Tok::Shr; }
    static bool is_rel(Tok k) {
        return k == Tok::Lt || k == Tok::Gt || k == Tok::LtEq || k == Tok::GtEq || k == Tok::EqEq || k == Tok::NotEq;
    }
    static bool is_bit(Tok k) { return k == Tok::Amp || k == Tok::Pipe || k == Tok::Caret; }

    Expr* bin(Tok op, Pos ps, Expr* a, Expr* b) {
        Expr* e = m.new_expr(EK::Binary, ps);
        e->op = op;
        e->a = a;
        e->b = b;
        return e;
    }

    [[noreturn]] void mixing() { fail(peek().pos, "mixing these operators needs parentheses"); }

    // The _rest methods continue an expression whose first unary operand is already parsed,
    // because expression() must read that operand before it can see whether a bitwise operator
    // follows. lhs is wrapped on each turn, so a / b * c groups as (a / b) * c.
    Expr* multiplicative_rest(Expr* lhs) {
        while (is_mul(peek().kind)) {
            const Token& op = next();
            lhs = bin(op.kind, op.pos, lhs, unary());
        }
        return lhs;
    }
    Expr* additive_rest(Expr* lhs) {
        lhs = multiplicative_rest(lhs);
        while (is_add(peek().kind)) {
            const Token& op = next();
            // The right operand collects its own products first, so a - b * c - d becomes (a - (b
            // * c)) - d.
            lhs = bin(op.kind, op.pos, lhs, multiplicative_rest(unary()));
        }
        return lhs;
    }
    // A shift takes a unary operand on both sides. a << b + c fails on the '+' after the shift,
    // and a + b << c fails on the '<<' after the sum.
    Expr* shift_rest(Expr* lhs) {
        if (is_shift(peek().kind)) {
            const Token& op = next();
            Expr* e = bin(op.kind, op.pos, lhs, unary());
            Tok k = peek().kind;
            if (is_shift(k) || is_mul(k) || is_add(k) || is_bit(k)) mixing();
            return e;
        }
        Expr* e = additive_rest(lhs);
        if (is_shift(peek().kind) || is_bit(peek().kind)) mixing();
        return e;
    }
    // Takes at most one comparison, equality included: a < b < c stops at the second '<'.
    Expr* relational_rest(Expr* lhs) {
        Expr* e = shift_rest(lhs);
        if (is_rel(peek().kind)) {
            const Token& op = next();
            e = bin(op.kind, op.pos, e, shift_rest(unary()));
            if (is_rel(peek().kind)) mixing();
        }
        return e;
    }

    // Reads one operand and lets the next operator choose the route: a bitwise chain, or the
    // relational levels and from there perhaps && or ||. The cursor ends on the first token that
    // is not part of the expression, and the caller decides whether it may stand there.
    Expr* expression() {
        Guard g(*this, peek().pos);
        Expr* lhs = unary();
        Tok k = peek().kind;
        if (is_bit(k)) {
            // The chain repeats one operator over unary operands: a | b | c groups from the left,
            // while a | b & c, a | b + c and a | b == c all end in mixing().
            while (peek().kind == k) {
                const Token& op = next();
                lhs = bin(op.kind, op.pos, lhs, unary());
            }
            Tok n = peek().kind;
            if (is_bit(n) || is_rel(n) || is_shift(n) || is_add(n) || is_mul(n) || n == Tok::AmpAmp ||
                n == Tok::PipePipe)
                mixing();
            return lhs;
        }
        Expr* e = relational_rest(lhs);
        k = peek().kind;
        if (k == Tok::AmpAmp || k == Tok::PipePipe) {
            // Operands here are whole comparisons, and the chain keeps to one operator: a < b && c
            // < d is accepted, a && b || c is not.
            while (peek().kind == k) {
                const Token& op = next();
                e = bin(op.kind, op.pos, e, relational_rest(unary()));
            }
            Tok n = peek().kind;
            if (n == Tok::AmpAmp || n == Tok::PipePipe || is_bit(n)) mixing();
        }
        return e;
    }

    // ------------------------------------------------------------ statements
    Stmt* block() {
        Guard g(*this, peek().pos);
        Stmt* s = m.new_stmt(SK::Block, peek().pos);
        expect(Tok::LBrace, "'{'");
        while (!at(Tok::RBrace)) {
            // Without this test, statement() would run at End and complain about a missing
            // expression instead of the missing brace.
            if (at(Tok::End)) unexpected("'}'");
            if (Stmt* st = statement()) s->stmts.push_back(st);
        }
        next();
        return s;
    }

    // Stops before the ';' because a for header uses this as well and reads the ';' itself. pos
    // ends up on the declared name, not on the keyword.
    Stmt* decl_stmt() {
        const Token& kw = next();
        SK kind = kw.text == "let" ? SK::Let : kw.text == "var" ? SK::Var : SK::Const;
        Stmt* s = m.new_stmt(kind, kw.pos);
        // Inside a function, the one address space accepted is function, and writing it out
        // changes nothing in the node.
        if (kind == SK::Var && at(Tok::TemplateOpen)) {
            next();
            Pos sp = peek().pos;
            std::string space = ident("an address space");
            if (space != "function") fail(sp, "function-scope variables must be in the 'function' address space");
            expect(Tok::TemplateClose, "'>'");
        }
        s->pos = peek().pos;
        s->name = ident();
        if (eat(Tok::Colon)) s->type_expr = type_spec();
        if (eat(Tok::Eq))
            s->init = expression();
        else if (kind != SK::Var)
            fail(peek().pos, std::string("'") + std::string(kw.text) + "' declaration needs an initializer");
        return s;
    }

    static bool is_compound(Tok k) {
        return k == Tok::PlusEq || k == Tok::MinusEq || k == Tok::StarEq || k == Tok::SlashEq || k == Tok::PercentEq ||
               k == Tok::AmpEq || k == Tok::PipeEq || k == Tok::CaretEq || k == Tok::ShrEq || k == Tok::ShlEq;
    }

    // Assignment, increment, decrement or call; no trailing ';'.
    Stmt* simple_stmt() {
        // The ';' is left to the caller, since the update part of a for header has none.
        // Assignments and increments take the position of their operator, phony assignments and
        // calls that of their first token.
        Pos ps = peek().pos;
        if (at(Tok::Underscore)) {
            next();
            expect(Tok::Eq, "'='");
            Stmt* s = m.new_stmt(SK::Phony, ps);
            s->rhs = expression();
            return s;
        }
        // Read with unary(), not expression(): *p, a.b and a[i] can be targets, while a + b = c
        // stops at the '+' with the error below.
        Expr* lhs = unary();
        Tok k = peek().kind;
        if (k == Tok::Eq || is_compound(k)) {
            Pos op = next().pos;
            Stmt* s = m.new_stmt(SK::Assign, op);
            s->op = k;
            s->lhs = lhs;
            s->rhs = expression();
            return s;
        }
        if (k == Tok::PlusPlus || k == Tok::MinusMinus) {
            Pos op = next().pos;
            Stmt* s = m.new_stmt(k == Tok::PlusPlus ? SK::Incr : SK::Decr, op);
            s->lhs = lhs;
            return s;
        }
        if (lhs->kind == EK::Call) {
            Stmt* s = m.new_stmt(SK::CallStmt, ps);
            s->expr = lhs;
            return s;
        }
        unexpected("'=' or a call");
    }

    Stmt* if_stmt() {
        Stmt* s = m.new_stmt(SK::If, next().pos);
        s->cond = expression();
        s->body = block();
        if (eat_word("else")) {
            attributes();
            if (at_word("if")) {
                // An else-if chain recurses straight into if_stmt() without passing through
                // statement(), so it needs its own Guard to be counted.
                Guard g(*this, peek().pos);
                s->else_ = if_stmt();
            } else {
                s->else_ = block();
            }
        }
        return s;
    }

    Stmt* switch_stmt() {
        Stmt* s = m.new_stmt(SK::Switch, next().pos);
        s->expr = expression();
        attributes();
        expect(Tok::LBrace, "'{'");
        while (!at(Tok::RBrace)) {
            SwitchCase c;
            if (eat_word("case")) {
                // The list may end in a comma, so the loop also stops at the tokens that can
                // follow it, '@' being the start of an attribute on the body. case 1, 2, { } gives
                // two selectors.
                while (!at(Tok::Colon) && !at(Tok::LBrace) && !at(Tok::At)) {
                    if (at_word("default")) {
                        next();
                        // A null selector stands for default, as it does for a plain default
                        // clause below, so code that reads selectors must test for null.
                        c.selectors.push_back(nullptr);
                    } else
                        c.selectors.push_back(expression());
                    if (!eat(Tok::Comma)) break;
                }
                if (c.selectors.empty()) unexpected("a case selector");
            } else if (eat_word("default")) {
                c.selectors.push_back(nullptr);
            } else {
                unexpected("'case', 'default' or '}'");
            }
            eat(Tok::Colon);
            attributes();
            c.body = block();
            s->cases.push_back(std::move(c));
        }
        next();
        return s;
    }

    // The braces are read here and not by block(), because continuing is recognised only directly
    // in a loop body. Its statements are stored apart from the body.
    Stmt* loop_stmt() {
        Stmt* s = m.new_stmt(SK::Loop, next().pos);
        attributes();
        Stmt* body = m.new_stmt(SK::Block, peek().pos);
        expect(Tok::LBrace, "'{'");
        while (!at(Tok::RBrace)) {
            if (at(Tok::End)) unexpected("'}'");
            if (at_word("continuing")) {
                Pos cp = next().pos;
                attributes();
                Stmt* c = m.new_stmt(SK::Block, cp);
                expect(Tok::LBrace, "'{'");
                while (!at(Tok::RBrace)) {
                    if (at(Tok::End)) unexpected("'}'");
                    // This has to be tested before statement() is called, which refuses break
                    // followed by if. It makes the end of continuing the one place that accepts
                    // the pair.
                    if (at_word("break") && peek(1).kind == Tok::Ident && peek(1).text == "if") {
                        Stmt* b = m.new_stmt(SK::BreakIf, next().pos);
                        next();
                        b->cond = expression();
                        expect(Tok::Semi, "';'");
                        c->stmts.push_back(b);
                        if (!at(Tok::RBrace)) fail(peek().pos, "'break if' must be the last statement of 'continuing'");
                        break;
                    }
                    if (Stmt* st = statement()) c->stmts.push_back(st);
                }
                expect(Tok::RBrace, "'}'");
                s->continuing = c;
                if (!at(Tok::RBrace)) fail(peek().pos, "'continuing' must be the last statement of a loop");
                break;
            }
            if (Stmt* st = statement()) body->stmts.push_back(st);
        }
        expect(Tok::RBrace, "'}'");
        s->body = body;
        return s;
    }

    // Each header part may be left out, so for (;;) is accepted. Both ';' are required here, as
    // neither decl_stmt() nor simple_stmt() consumes one.
    Stmt* for_stmt() {
        Stmt* s = m.new_stmt(SK::For, next().pos);
        expect(Tok::LParen, "'('");
        if (!at(Tok::Semi)) {
            if (at_word("let") || at_word("var") || at_word("const"))
                s->for_init = decl_stmt();
            else
                s->for_init = simple_stmt();
        }
        expect(Tok::Semi, "';'");
        if (!at(Tok::Semi)) s->cond = expression();
        expect(Tok::Semi, "';'");
        if (!at(Tok::RParen)) {
            s->for_update = simple_stmt();
            // simple_stmt() also takes _ = x, which may stand in the init part but not here, so it
            // is filtered out after parsing.
            if (s->for_update->kind == SK::Phony) fail(s->for_update->pos, "phony assignment is not allowed here");
        }
        expect(Tok::RParen, "')'");
        s->body = block();
        return s;
    }

    // Returns null for a lone ';', so callers must test the result before they store it. Keywords
    // are told apart by their text, and attributes in front are parsed and dropped.
    Stmt* statement() {
        Guard g(*this, peek().pos);
        attributes();
        const Token& t = peek();
        if (t.kind == Tok::Semi) {
            next();
            return nullptr;
        }
        if (t.kind == Tok::LBrace) return block();
        if (t.kind == Tok::Ident) {
            std::string_view w = t.text;
            if (w == "return") {
                Stmt* s = m.new_stmt(SK::Return, next().pos);
                if (!at(Tok::Semi)) s->expr = expression();
                expect(Tok::Semi, "';'");
                return s;
            }
            if (w == "if") return if_stmt();
            if (w == "switch") return switch_stmt();
            if (w == "loop") return loop_stmt();
            if (w == "for") return for_stmt();
            if (w == "while") {
                Stmt* s = m.new_stmt(SK::While, next().pos);
                s->cond = expression();
                s->body = block();
                return s;
            }
            if (w == "break") {
                Stmt* s = m.new_stmt(SK::Break, next().pos);
                if (at_word("if")) fail(t.pos, "'break if' is only allowed at the end of 'continuing'");
                expect(Tok::Semi, "';'");
                return s;
            }
            if (w == "continue") {
                Stmt* s = m.new_stmt(SK::Continue, next().pos);
                expect(Tok::Semi, "';'");
                return s;
            }
            if (w == "discard") {
                Stmt* s = m.new_stmt(SK::Discard, next().pos);
                expect(Tok::Semi, "';'");
                return s;
            }
            if (w == "let" || w == "var" || w == "const") {
                Stmt* s = decl_stmt();
                expect(Tok::Semi, "';'");
                return s;
            }
            if (w == "const_assert") {
                Stmt* s = m.new_stmt(SK::ConstAssert, next().pos);
                s->expr = expression();
                expect(Tok::Semi, "';'");
                return s;
            }
        }
        // Whatever matched no keyword above is tried as an assignment, increment or call. A
        // misplaced word such as else fails in primary() with 'expected an expression'.
        Stmt* s = simple_stmt();
        expect(Tok::Semi, "';'");
        return s;
    }

    // ------------------------------------------------------------ module scope
    void directive() {
        // The arguments of diagnostic are parsed and thrown away. enable and requires share the
        // name loop, but only enable checks its names and records them in m.enables.
        const Token& kw = next();
        if (kw.text == "diagnostic") {
            expect(Tok::LParen, "'('");
            while (!at(Tok::RParen)) {
                expression();
                if (!eat(Tok::Comma)) break;
            }
            expect(Tok::RParen, "')'");
        } else {
            bool en = kw.text == "enable";
            do {
                Pos np = peek().pos;
                if (!at(Tok::Ident)) unexpected("an extension name");
                std::string name(next().text);
                if (en) {
                    static const char* known[] = {"f16",       "clip_distances",  "dual_source_blending",
                                                  "subgroups", "primitive_index", "wgpu_ray_query"};
                    bool ok = false;
                    for (const char* k : known) ok = ok || name == k;
                    if (!ok) fail(np, "unknown extension '" + name + "'");
                    m.enables.push_back(name);
                }
            } while (eat(Tok::Comma) && at(Tok::Ident));
        }
        expect(Tok::Semi, "';'");
    }

    // decls keeps source order and by_name finds a declaration by name. All named kinds share one
    // name space, so fn a and struct a clash, and the error points at the later one.
    void add(Decl* d) {
        m.decls.push_back(d);
        // A const_assert has no name, so entering it in by_name would make the second one in a
        // module look like a redeclaration.
        if (d->kind == DK::ConstAssert) return;
        auto [it, fresh] = m.by_name.emplace(d->name, d);
        if (!fresh) fail(d->pos, "redeclaration of '" + d->name + "'");
    }

    // Attributes come before the word that tells the kind, so they are read first and then moved
    // into the node or refused. Each Decl is complete before add() enters it.
    void global_decl() {
        std::vector<Attr> attrs = attributes();
        const Token& t = peek();
        if (t.kind == Tok::Semi) {
            next();
            return;
        }
        if (t.kind != Tok::Ident) unexpected("a declaration");
        std::string_view w = t.text;
        if (w == "fn") {
            next();
            Decl* d = m.new_decl(DK::Fn, peek().pos);
            d->attrs = std::move(attrs);
            d->name = ident("a function name");
            expect(Tok::LParen, "'('");
            while (!at(Tok::RParen)) {
                Param prm;
                prm.attrs = attributes();
                prm.pos = peek().pos;
                prm.name = ident("a parameter name");
                expect(Tok::Colon, "':'");
                prm.type_expr = type_spec();
                d->params.push_back(std::move(prm));
                if (!eat(Tok::Comma)) break;
            }
            expect(Tok::RParen, "')'");
            if (eat(Tok::Arrow)) {
                d->ret_attrs = attributes();
                d->ret_type = type_spec();
            }
            d->body = block();
            add(d);
            return;
        }
        if (w == "var") {
            next();
            Decl* d = m.new_decl(DK::Var, t.pos);
            d->attrs = std::move(attrs);
            if (eat(Tok::TemplateOpen)) {
                d->space_pos = peek().pos;
                d->space_name = ident("an address space");
                // The access mode is optional, and so is a last comma: var<storage,> gives no
                // access name, and var<storage, read,> leaves its last comma to the eat() below.
                if (eat(Tok::Comma) && !at(Tok::TemplateClose)) d->access_name = ident("an access mode");
                eat(Tok::Comma);
                expect(Tok::TemplateClose, "'>'");
            }
            d->pos = peek().pos;
            d->name = ident();
            if (eat(Tok::Colon)) d->type_expr = type_spec();
            if (eat(Tok::Eq)) d->init = expression();
            expect(Tok::Semi, "';'");
            add(d);
            return;
        }
        if (w == "override" || w == "const") {
            next();
            Decl* d = m.new_decl(w == "const" ? DK::Const : DK::Override, peek().pos);
            if (w == "const" && !attrs.empty()) fail(attrs[0].pos, "attributes are not allowed on 'const'");
            d->attrs = std::move(attrs);
            d->name = ident();
            if (eat(Tok::Colon)) d->type_expr = type_spec();
            if (eat(Tok::Eq))
                d->init = expression();
            else if (d->kind == DK::Const)
                fail(peek().pos, "'const' declaration needs an initializer");
            // An override can get its value at pipeline creation, so the initializer may be
            // missing, but then the type must be written: override x: f32; passes and override x;
            // fails.
            if (d->kind == DK::Override && !d->type_expr && !d->init)
                fail(d->pos, "'override' declaration needs a type or an initializer");
            expect(Tok::Semi, "';'");
            add(d);
            return;
        }
        // fn, var and override have taken their attributes by now and const has refused them. The
        // kinds below accept none, so one test covers them.
        if (!attrs.empty()) fail(attrs[0].pos, "attribute is not allowed here");
        if (w == "alias") {
            next();
            Decl* d = m.new_decl(DK::Alias, peek().pos);
            d->name = ident("an alias name");
            expect(Tok::Eq, "'='");
            d->type_expr = type_spec();
            expect(Tok::Semi, "';'");
            add(d);
            return;
        }
        if (w == "struct") {
            next();
            Decl* d = m.new_decl(DK::Struct, peek().pos);
            d->name = ident("a structure name");
            expect(Tok::LBrace, "'{'");
            while (!at(Tok::RBrace)) {
                Decl::MemberSyntax ms;
                ms.attrs = attributes();
                ms.pos = peek().pos;
                ms.name = ident("a member name");
                for (const auto& other : d->members)
                    if (other.name == ms.name) fail(ms.pos, "duplicate member '" + ms.name + "'");
                expect(Tok::Colon, "':'");
                ms.type_expr = type_spec();
                d->members.push_back(std::move(ms));
                // A member without a comma ends the list, so a missing comma between two members
                // is reported as a missing '}'.
                if (!eat(Tok::Comma)) break;
            }
            expect(Tok::RBrace, "'}'");
            if (d->members.empty()) fail(d->pos, "structure '" + d->name + "' has no members");
            eat(Tok::Semi);
            add(d);
            return;
        }
        if (w == "const_assert") {
            Decl* d = m.new_decl(DK::ConstAssert, next().pos);
            d->init = expression();
            expect(Tok::Semi, "';'");
            add(d);
            return;
        }
        // run() reads directives only ahead of the first declaration. Without this test, a late
        // one would get the general 'expected a declaration' message.
        if (w == "enable" || w == "requires" || w == "diagnostic")
            fail(t.pos, "directives must come before any declaration");
        unexpected("a declaration");
    }

    // The second loop ends because global_decl() either moves the cursor or throws.
    void run() {
        while (at_word("enable") || at_word("requires") || at_word("diagnostic")) directive();
        while (!at(Tok::End)) global_decl();
    }
};

}  // namespace

// Adds to the Module it is given, so names already in m.by_name count as redeclarations, and after
// a thrown Error m keeps what was added up to then. lex() finishes before parsing starts, so a bad
// character late in the source is reported ahead of an earlier syntax error.
void parse(std::string_view source, Module& m) {
    Parser ps{m, lex(source)};
    ps.run();
}

}  // namespace wgsl::detail
