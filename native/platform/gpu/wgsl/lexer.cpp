// WGSL tokens: UTF-8 text, nested comments, numeric literals, template-list marking.
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/gpu/wgsl/ast.hpp"

namespace wgsl::detail {

// Turns WGSL text into a flat token vector in two passes. lex() first runs a Lexer, whose run()
// skips blanks and comments and passes each token start to number(), its own name loop or punct(),
// all appending to out. The byte cursor moves together with line and column, which gives tokens
// and errors their positions. mark_templates() then walks the finished vector and relabels the '<'
// and '>' that enclose template arguments, as that needs tokens further ahead. Bad input leaves
// through fail() as a thrown Error, so no partial list is returned.
void fail(Pos pos, std::string message) { throw Error{pos, std::move(message)}; }

// The enum value is the array index, so the strings must stay in the order of the Tok enumerators.
// A kind added without its string shifts later names or reads past the end.
const char* tok_name(Tok t) {
    static const char* names[] = {
        "end of input",  "identifier", "integer literal",
        "float literal", "'&'",        "'&&'",
        "'->'",          "'@'",        "'/'",
        "'!'",           "'['",        "']'",
        "'{'",           "'}'",        "':'",
        "','",           "'='",        "'=='",
        "'!='",          "'>'",        "'>='",
        "'>>'",          "'<'",        "'<='",
        "'<<'",          "'%'",        "'-'",
        "'--'",          "'.'",        "'+'",
        "'++'",          "'|'",        "'||'",
        "'('",           "')'",        "';'",
        "'*'",           "'~'",        "'_'",
        "'^'",           "'+='",       "'-='",
        "'*='",          "'/='",       "'%='",
        "'&='",          "'|='",       "'^='",
        "'>>='",         "'<<='",      "'<'",
        "'>'",
    };
    return names[static_cast<int>(t)];
}

namespace {

// i is a byte offset, while col counts code points from 1. Code that moves i must keep line and
// col in step.
struct Lexer {
    std::string_view src;
    size_t i = 0;
    uint32_t line = 1, col = 1;
    std::vector<Token> out;

    Pos pos() const { return {line, col}; }

    // Decodes one code point at i; returns its byte length (0 on invalid UTF-8).
    size_t decode(size_t at, uint32_t& cp) const {
        // at must be below src.size(), as the lead byte is read before any length check. The lead
        // byte gives the length and the top bits, and each further byte adds six: C3 A9 becomes
        // 0x03 << 6 | 0x29 = 0xE9.
        auto b = [&](size_t k) { return static_cast<unsigned char>(src[at + k]); };
        size_t left = src.size() - at;
        unsigned c0 = b(0);
        if (c0 < 0x80) {
            cp = c0;
            return 1;
        }
        size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
        if (len == 0 || len > left || c0 > 0xF4) return 0;
        cp = c0 & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((b(k) & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        // A value must need the length it was written in: C0 80 decodes to 0 with len 2, which is
        // below 0x80 and is refused. Surrogates and values above 0x10FFFF are refused too.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return len;
    }

    // Advances over one code point, tracking line and column.
    void step() {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c < 0x80 && c != '\r' && c != 0x0B && c != 0x0C) {
            ++i;
            if (c == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
            return;
        }
        uint32_t cp = 0;
        size_t n = decode(i, cp);
        if (n == 0) fail(pos(), "invalid UTF-8 in source");
        // A CR directly before LF does not end the line but the LF does, so CRLF raises line once,
        // as does a lone CR.
        bool nl = cp == '\n' || cp == 0x0B || cp == 0x0C || cp == 0x85 || cp == 0x2028 || cp == 0x2029 ||
                  (cp == '\r' && !(i + 1 < src.size() && src[i + 1] == '\n'));
        i += n;
        if (nl) {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }

    static bool is_space(uint32_t cp) {
        return cp == ' ' || cp == '\t' || cp == '\n' || cp == 0x0B || cp == 0x0C || cp == '\r' || cp == 0x85 ||
               cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029;
    }
    // Takes everything from 0x80 up, Unicode blanks included, so callers must skip blanks first or
    // test is_space() as well.
    static bool ident_start(uint32_t cp) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || cp >= 0x80;
    }
    static bool ident_cont(uint32_t cp) { return ident_start(cp) || (cp >= '0' && cp <= '9'); }

    char peek(size_t k = 0) const { return i + k < src.size() ? src[i + k] : '\0'; }

    // Leaves i at the end of src or on a code point that decoded without error; run() relies on
    // this when it ignores the result of decode().
    void skip_space_and_comments() {
        while (i < src.size()) {
            char a = src[i];
            if (a == ' ' || a == '\n' || a == '\t') {
                step();
                continue;
            }
            uint32_t cp = 0;
            size_t n = decode(i, cp);
            if (n == 0) fail(pos(), "invalid UTF-8 in source");
            if (is_space(cp)) {
                step();
                continue;
            }
            if (cp == '/' && peek(1) == '/') {
                while (i < src.size() && src[i] != '\n' && src[i] != '\r') step();
                continue;
            }
            if (cp == '/' && peek(1) == '*') {
                // Block comments nest, so depth counts the open ones: two openings followed by two
                // closings take it through 1, 2, 1, 0. The start is kept so that an unterminated
                // comment is reported where it opened.
                Pos start = pos();
                step();
                step();
                int depth = 1;
                while (depth > 0) {
                    if (i >= src.size()) fail(start, "unterminated block comment");
                    if (peek() == '/' && peek(1) == '*') {
                        step();
                        step();
                        ++depth;
                    } else if (peek() == '*' && peek(1) == '/') {
                        step();
                        step();
                        --depth;
                    } else
                        step();
                }
                continue;
            }
            if (cp >= 0x80 && !ident_start(cp)) fail(pos(), "invalid character");
            break;
        }
    }

    // Scans ahead with j while i stays on the first character, then checks the form, converts the
    // text and moves i last. The caller makes sure that i is on a digit, or on a '.' with a digit
    // behind it.
    void number() {
        Token t;
        t.pos = pos();
        size_t s = i;
        auto isdig = [](char c) { return c >= '0' && c <= '9'; };
        auto ishex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
        bool hex = peek() == '0' && (peek(1) == 'x' || peek(1) == 'X');
        bool is_float = false;
        size_t j = i;
        if (hex) {
            j += 2;
            size_t mant_start = j;
            while (j < src.size() && ishex(src[j])) ++j;
            if (j < src.size() && src[j] == '.') {
                is_float = true;
                ++j;
                while (j < src.size() && ishex(src[j])) ++j;
            }
            if (j == mant_start || (is_float && j == mant_start + 1)) fail(t.pos, "malformed hexadecimal literal");
            if (j < src.size() && (src[j] == 'p' || src[j] == 'P')) {
                size_t k = j + 1;
                if (k < src.size() && (src[k] == '+' || src[k] == '-')) ++k;
                // An exponent makes a float even without a point, so 0x1p4 is 16.0. For 0x1p, j
                // stays on the p and the check for trailing characters below rejects it.
                if (k < src.size() && isdig(src[k])) {
                    is_float = true;
                    j = k;
                    while (j < src.size() && isdig(src[j])) ++j;
                } else if (is_float)
                    fail(t.pos, "malformed hexadecimal float exponent");
            }
        } else {
            while (j < src.size() && isdig(src[j])) ++j;
            if (j < src.size() && src[j] == '.') {
                // "1." is a float; ".5" handled by the caller.
                is_float = true;
                ++j;
                while (j < src.size() && isdig(src[j])) ++j;
            }
            if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
                size_t k = j + 1;
                if (k < src.size() && (src[k] == '+' || src[k] == '-')) ++k;
                if (k < src.size() && isdig(src[k])) {
                    is_float = true;
                    j = k;
                    while (j < src.size() && isdig(src[j])) ++j;
                } else {
                    fail(t.pos, "malformed float exponent");
                }
            }
        }
        std::string body(src.substr(s, j - s));
        char suffix = 0;
        if (j < src.size()) {
            char c = src[j];
            if (c == 'i' || c == 'u') {
                if (is_float) fail(t.pos, "integer suffix on a float literal");
                suffix = c;
                ++j;
            } else if (c == 'f' || c == 'h') {
                if (hex && !is_float) {
                    // 'f' is a hex digit: already consumed; 'h' is a suffix error.
                    fail(t.pos, "hexadecimal integer with a float suffix");
                }
                suffix = c;
                is_float = true;
                ++j;
            }
        }
        // 12ab is an error here, not the two tokens 12 and ab. The cast makes bytes from 0x80 up
        // count as name characters.
        if (j < src.size() && ident_cont(static_cast<unsigned char>(src[j])))
            fail(t.pos, "invalid character after numeric literal");
        if (!hex && !is_float && body.size() > 1 && body[0] == '0')
            fail(t.pos, "leading zeros are not allowed in decimal integer literals");
        // 01f fails and 0f passes; 01.5f passes too, because of its point.
        if (!hex && is_float && suffix && body.size() > 1 && body[0] == '0' &&
            body.find_first_of(".eE") == std::string::npos)
            fail(t.pos, "leading zeros are not allowed in decimal float literals");
        t.suffix = suffix;
        if (is_float) {
            t.kind = Tok::Float;
            double v = 0;
            if (hex) {
                // The hex format of from_chars takes no 0x prefix. The added p0 means times 2^0,
                // so 0x1.8 is read as 1.8p0 = 1.5.
                std::string h = body.substr(2);
                if (h.find_first_of("pP") == std::string::npos) h += "p0";
                auto r = std::from_chars(h.data(), h.data() + h.size(), v, std::chars_format::hex);
                if (r.ec == std::errc::result_out_of_range) fail(t.pos, "float literal out of range");
                if (r.ec != std::errc() || r.ptr != h.data() + h.size())
                    fail(t.pos, "malformed hexadecimal float literal");
            } else {
                auto r = std::from_chars(body.data(), body.data() + body.size(), v);
                if (r.ec == std::errc::result_out_of_range) {
                    // Underflow to zero is fine; overflow is an error.
                    bool big = false;
                    size_t e = body.find_first_of("eE");
                    // from_chars uses one code for overflow and underflow, so the exponent sign
                    // decides: 1e400 fails, 1e-400 becomes 0. body[e + 1] exists because the scan
                    // accepts an exponent only with digits.
                    if (e == std::string::npos || body[e + 1] != '-') big = true;
                    if (big) fail(t.pos, "float literal out of range");
                    v = 0;
                } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
                    fail(t.pos, "malformed float literal");
                }
            }
            if (!std::isfinite(v)) fail(t.pos, "float literal out of range");
            t.fval = v;
        } else {
            t.kind = Tok::Int;
            uint64_t v = 0;
            const char* b = body.data() + (hex ? 2 : 0);
            auto r = std::from_chars(b, body.data() + body.size(), v, hex ? 16 : 10);
            if (r.ec != std::errc() || v > 0xFFFFFFFFFFFFFFFFull / 2 + 1) fail(t.pos, "integer literal out of range");
            // 2^63 is allowed only as the operand of unary minus; the parser checks.
            t.ival = static_cast<int64_t>(v);
            // 2^63 has no positive int64_t form, so INT64_MIN stands for it; Parser::unary() and
            // Parser::primary() test for this value.
            if (v == 0x8000000000000000ull) t.ival = INT64_MIN;
        }
        t.text = src.substr(s, j - s);
        while (i < j) step();
        out.push_back(t);
    }

    void punct() {
        struct P {
            const char* s;
            Tok t;
        };
        // The first match wins, so longer operators must come before their own prefixes. With ">"
        // ahead of ">>=", that operator would come out as three tokens.
        static const P table[] = {
            {">>=", Tok::ShrEq},   {"<<=", Tok::ShlEq},    {"&&", Tok::AmpAmp},     {"->", Tok::Arrow},
            {"==", Tok::EqEq},     {"!=", Tok::NotEq},     {">=", Tok::GtEq},       {">>", Tok::Shr},
            {"<=", Tok::LtEq},     {"<<", Tok::Shl},       {"--", Tok::MinusMinus}, {"++", Tok::PlusPlus},
            {"||", Tok::PipePipe}, {"+=", Tok::PlusEq},    {"-=", Tok::MinusEq},    {"*=", Tok::StarEq},
            {"/=", Tok::SlashEq},  {"%=", Tok::PercentEq}, {"&=", Tok::AmpEq},      {"|=", Tok::PipeEq},
            {"^=", Tok::CaretEq},  {"&", Tok::Amp},        {"@", Tok::At},          {"/", Tok::Slash},
            {"!", Tok::Bang},      {"[", Tok::LBracket},   {"]", Tok::RBracket},    {"{", Tok::LBrace},
            {"}", Tok::RBrace},    {":", Tok::Colon},      {",", Tok::Comma},       {"=", Tok::Eq},
            {">", Tok::Gt},        {"<", Tok::Lt},         {"%", Tok::Percent},     {"-", Tok::Minus},
            {".", Tok::Dot},       {"+", Tok::Plus},       {"|", Tok::Pipe},        {"(", Tok::LParen},
            {")", Tok::RParen},    {";", Tok::Semi},       {"*", Tok::Star},        {"~", Tok::Tilde},
            {"^", Tok::Caret},
        };
        char c0 = src[i];
        for (const P& p : table) {
            if (p.s[0] != c0) continue;
            size_t n = p.s[1] == 0 ? 1 : p.s[2] == 0 ? 2 : 3;
            if (i + n <= src.size() && (n < 2 || src[i + 1] == p.s[1]) && (n < 3 || src[i + 2] == p.s[2])) {
                Token t;
                t.kind = p.t;
                t.pos = pos();
                t.text = src.substr(i, n);
                for (size_t k = 0; k < n; ++k) step();
                out.push_back(t);
                return;
            }
        }
        fail(pos(), "invalid character");
    }

    void run() {
        for (;;) {
            skip_space_and_comments();
            if (i >= src.size()) break;
            char c = src[i];
            uint32_t cp = 0;
            decode(i, cp);
            if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) {
                number();
            } else if (ident_start(cp)) {
                Token t;
                t.pos = pos();
                size_t s = i;
                for (;;) {
                    if (i >= src.size()) break;
                    unsigned char a = static_cast<unsigned char>(src[i]);
                    if (a < 0x80) {
                        if (!ident_cont(a)) break;
                        ++i;
                        ++col;
                        continue;
                    }
                    uint32_t q = 0;
                    size_t n = decode(i, q);
                    if (n == 0) fail(pos(), "invalid UTF-8 in source");
                    // ident_cont() accepts all of 0x80 and up, so it is is_space() that ends a
                    // name at a blank such as U+2028.
                    if (!ident_cont(q) || is_space(q)) break;
                    if (q >= 0x80 && (q == 0x85 || q == 0x200E || q == 0x200F || q == 0x2028 || q == 0x2029)) break;
                    step();
                }
                t.text = src.substr(s, i - s);
                if (t.text == "_")
                    t.kind = Tok::Underscore;
                else {
                    if (t.text.size() >= 2 && t.text[0] == '_' && t.text[1] == '_')
                        fail(t.pos, "identifiers must not start with two underscores");
                    t.kind = Tok::Ident;
                }
                out.push_back(t);
            } else {
                punct();
            }
        }
        // Added even for empty source, so the vector is never empty; the parser's clamped
        // look-ahead depends on that.
        Token e;
        e.kind = Tok::End;
        e.pos = pos();
        out.push_back(e);
    }
};

// Marks '<' ... '>' pairs that delimit template lists, splitting '>>', '>=' and '>>=' as needed.
void mark_templates(std::vector<Token>& toks) {
    // A '<' that may open a template list, with the bracket depth where it was seen. The newest is
    // at the back, so nested lists close from the inside out.
    struct Pending {
        size_t index;
        int depth;
    };
    std::vector<Pending> pending;
    int depth = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
        Token& t = toks[i];
        switch (t.kind) {
            case Tok::Ident:
                // Words such as var are Ident tokens too, so var<storage> is covered.
                if (i + 1 < toks.size() && toks[i + 1].kind == Tok::Lt) {
                    pending.push_back({i + 1, depth});
                    ++i;
                }
                break;
            case Tok::Gt:
            case Tok::GtEq:
            case Tok::Shr:
            case Tok::ShrEq:
                // The depths must match: in a < (b > c) the '<' is at 0 and the '>' at 1, so both
                // stay comparisons.
                if (!pending.empty() && pending.back().depth == depth) {
                    toks[pending.back().index].kind = Tok::TemplateOpen;
                    pending.pop_back();
                    // Only the first character closes the list; the rest becomes a token of its
                    // own and is visited next. In array<vec2<f32>> the >> closes vec2 and the
                    // inserted '>' closes array.
                    if (t.kind != Tok::Gt) {
                        Token rest = t;
                        rest.pos.col += 1;
                        rest.text = t.text.substr(1);
                        rest.kind = t.kind == Tok::GtEq ? Tok::Eq : t.kind == Tok::Shr ? Tok::Gt : Tok::GtEq;
                        t.kind = Tok::TemplateClose;
                        t.text = t.text.substr(0, 1);
                        // insert() can move the elements and leave t dangling, so t is changed
                        // before this and not used after it.
                        toks.insert(toks.begin() + static_cast<long>(i) + 1, rest);
                    } else {
                        t.kind = Tok::TemplateClose;
                    }
                }
                break;
            case Tok::LParen:
            case Tok::LBracket: ++depth; break;
            // Candidates opened inside this bracket can no longer be completed and are dropped.
            // Depth stops at 0 when there are surplus closing brackets.
            case Tok::RParen:
            case Tok::RBracket:
                while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
                depth = depth > 0 ? depth - 1 : 0;
                break;
            // None of these tokens can stand inside a template list, so open candidates are given
            // up and the count restarts.
            case Tok::Eq:
            case Tok::Semi:
            case Tok::LBrace:
            case Tok::Colon:
                depth = 0;
                pending.clear();
                break;
            // In a < b && c > d the && drops the candidate, so the '>' finds none and both signs
            // stay comparisons.
            case Tok::AmpAmp:
            case Tok::PipePipe:
                while (!pending.empty() && pending.back().depth == depth) pending.pop_back();
                break;
            default: break;
        }
    }
}

}  // namespace

std::vector<Token> lex(std::string_view source) {
    Lexer lx;
    lx.src = source;
    lx.out.reserve(source.size() / 2 + 16);
    lx.run();
    mark_templates(lx.out);
    // out is a member, not a local variable, so without std::move the return would copy it.
    return std::move(lx.out);
}

}  // namespace wgsl::detail
