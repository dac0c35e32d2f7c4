// Rejected programs: one diagnostic with the right line, column and message.
#include <gtest/gtest.h>

#include <random>

#include "support.hpp"

namespace {

// A program that must be refused, with the exact diagnostic expected for it.
struct Case {
    // Becomes part of the googletest name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* source;
    // Both count from 1. In "const x = 2147483648i;" ten characters precede the literal, so its
    // column is 11.
    uint32_t line, column;
    // The bare message, without the file name, position or "error:" prefix.
    const char* message;
};

// Positions point at the offending token. A missing semicolon is reported at the token found
// instead, which may be on a later line; a bad binary operation at its operator, as in 1 / 0 at
// column 13; and a missing return at the function's opening brace. Block comments nest, so the
// only closing mark in unterminated_comment ends the inner one, and the error points at the outer
// start. Unsigned shifts may not lose bits: 3u << 31u would be 6442450944, above the u32 maximum
// of 4294967295. Sources should contain just one mistake, or another diagnostic could come first.
const Case kCases[] = {
    {"missing_semicolon", "fn f() {\n  let x = 1\n}\n", 3, 1, "expected ';', found '}'"},
    {"unterminated_comment", "/* a /* b */\nfn f() {}\n", 1, 1, "unterminated block comment"},
    {"bad_character", "fn f() { let x = 1 $ 2; }", 1, 20, "invalid character"},
    {"leading_zero", "const x = 012;", 1, 11, "leading zeros are not allowed in decimal integer literals"},
    {"i32_range", "const x = 2147483648i;", 1, 11, "integer literal does not fit in i32"},
    {"u32_negative", "const x: u32 = -1;", 1, 16, "value -1 does not fit in u32"},
    {"mixed_and_or", "fn f(a: bool, b: bool, c: bool) -> bool { return a && b || c; }", 1, 57,
     "mixing these operators needs parentheses"},
    {"mixed_bitwise", "fn f(a: u32, b: u32) -> u32 { return a & b | a; }", 1, 44,
     "mixing these operators needs parentheses"},
    {"chained_compare", "fn f(a: i32) -> bool { return 0 < a < 3; }", 1, 37,
     "mixing these operators needs parentheses"},
    {"unknown_identifier", "fn f() -> i32 {\n    return y;\n}", 2, 12, "unresolved identifier 'y'"},
    {"type_mismatch", "fn f() {\n  var x: f32 = 1u;\n}", 2, 16, "cannot initialize: expected f32, found u32"},
    {"binary_mismatch", "fn f(a: i32, b: u32) -> i32 { return a + b; }", 1, 40,
     "operator '+' cannot be applied to i32 and u32"},
    {"redeclared_local", "fn f() {\n  let a = 1;\n  let a = 2;\n}", 3, 7, "redeclaration of 'a'"},
    {"redeclared_global", "const a = 1;\nconst a = 2;", 2, 7, "redeclaration of 'a'"},
    {"cycle", "const a = b;\nconst b = a;", 1, 7, "'a' is defined in terms of itself"},
    {"missing_return", "fn f(x: i32) -> i32 {\n  if (x > 0) { return 1; }\n}", 1, 21,
     "function 'f' must return a value on every path"},
    {"break_outside", "fn f() { break; }", 1, 10, "'break' outside a loop or switch"},
    {"index_oob", "fn f() -> i32 { let a = array(1, 2, 3); return a[3]; }", 1, 50, "index 3 is out of bounds"},
    {"discard_in_vertex", "@vertex fn v() -> @builtin(position) vec4<f32> {\n  discard;\n  return vec4(1.0);\n}", 2, 3,
     "this is only allowed in fragment shaders"},
    {"derivative_in_compute",
     "fn g(x: f32) -> f32 { return dpdx(x); }\n@compute @workgroup_size(1) fn c() { _ = g(1.0); }", 1, 30,
     "this is only allowed in fragment shaders"},
    {"no_position", "@vertex fn v() -> @location(0) vec4<f32> { return vec4(1.0); }", 1, 12,
     "vertex entry point must return @builtin(position)"},
    {"no_workgroup_size", "@compute fn c() {}", 1, 13, "compute entry point needs @workgroup_size"},
    {"uniform_stride", "struct U { a: array<f32, 4> }\n@group(0) @binding(0) var<uniform> u: U;", 2, 36,
     "arrays in uniform buffers need an element stride that is a multiple of 16 (found 4)"},
    {"missing_binding", "@group(0) var<storage> b: array<u32>;", 1, 24, "resource variables need @group and @binding"},
    {"const_division", "const x = 1 / 0;", 1, 13, "division by zero in constant expression"},
    {"const_overflow", "const x = 2147483647i + 1i;", 1, 23, "overflow in constant expression"},
    {"const_unsigned_shift_overflow", "const x = 3u << 31u;", 1, 14, "overflow in constant expression"},
    {"const_assert", "const_assert 1 > 2;", 1, 1, "const_assert failed"},
    {"bad_swizzle", "fn f(v: vec2<f32>) -> f32 { return v.z; }", 1, 38, "swizzle 'z' is out of range for vec2<f32>"},
    {"assign_let", "fn f() {\n  let a = 1;\n  a = 2;\n}", 3, 3, "cannot assign to this expression"},
    {"read_only_storage", "@group(0) @binding(0) var<storage> b: array<u32>;\nfn f() { b[0] = 1u; }", 2, 10,
     "cannot assign to a read-only reference"},
    {"wrong_arg_count", "fn g(a: i32) {}\nfn f() { g(1, 2); }", 2, 10, "'g' takes 1 argument(s), found 2"},
    {"builtin_bad_arg", "fn f() -> f32 { return sqrt(1u); }", 1, 29,
     "argument 1 of 'sqrt' must be a floating-point scalar or vector, found u32"},
    {"reserved_word", "fn f() { let union = 1; }", 1, 14, "'union' is a reserved word"},
    {"double_underscore", "const __x = 1;", 1, 7, "identifiers must not start with two underscores"},
    {"f16_disabled", "const x = 1.0h;", 1, 11, "f16 needs 'enable f16;'"},
    {"invalid_utf8", "const x = 1; // \xff\n", 1, 17, "invalid UTF-8 in source"},
    {"utf8_column", "// \xc3\xa9\xc3\xa9\nconst \xc3\xa9 = 1;\nconst \xc3\xa9 = 2;", 3, 7,
     "redeclaration of '\xc3\xa9'"},
    {"duplicate_case", "fn f(x: i32) { switch x { case 1, 1: {} default: {} } }", 1, 35, "duplicate case selector"},
    {"no_default", "fn f(x: i32) { switch x { case 1: {} } }", 1, 16, "switch needs a default case"},
    {"recursion", "fn f() { f(); }", 1, 10, "recursion is not allowed"},
    {"workgroup_size_range", "@compute @workgroup_size(2000) fn c() {}", 1, 26,
     "workgroup size must be between 1 and 1024"},
    {"binding_twice",
     "@group(0) @binding(1) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;\n"
     "@fragment fn f() -> @location(0) vec4<f32> { return textureSample(t, s, vec2(0.0)); }",
     2, 27, "binding @group(0) @binding(1) is used twice by entry point 'f'"},
    {"group_too_large", "@group(77) @binding(0) var<storage> b: array<u32>;", 1, 8, "@group must be at most 62"},
    {"fragment_location", "@fragment fn f() -> @location(40) vec4<f32> { return vec4(1.0); }", 1, 35,
     "fragment output @location must be at most 31"},
    {"ray_query_disabled", "@group(0) @binding(0) var a: acceleration_structure;", 1, 30,
     "'acceleration_structure' needs 'enable wgpu_ray_query;'"},
    {"ray_query_by_value", "enable wgpu_ray_query;\nfn f() -> bool { var q: ray_query; return rayQueryProceed(q); }", 2,
     59, "argument 1 of 'rayQueryProceed' must be a pointer to a function-scope ray_query, found ray_query"},
    {"ray_query_private", "enable wgpu_ray_query;\nvar<private> q: ray_query;", 2, 14,
     "invalid type for this address space"},
    {"ray_desc_fields", "enable wgpu_ray_query;\nconst d = RayDesc(0u, 255u, 0.0, 1.0, vec3(0.0));", 2, 11,
     "structure constructor needs 6 members, found 5"},
    {"binding_array_of_buffers", "struct S { a: u32 }\n@group(0) @binding(0) var<storage> b: binding_array<S, 4>;", 2,
     53, "binding arrays hold textures or samplers, not S"},
    {"storage_texture_parameter", "fn f(i: texture_storage_2d<rgba8unorm, write>) {}", 1, 6,
     "storage textures cannot be function parameters on this platform"},
    {"attribute_wrong_place",
     "@fragment fn f(@align(16) @location(0) x: f32) -> @location(0) vec4<f32> { return vec4(x); }", 1, 17,
     "attribute '@align' is not allowed here"},
    {"attribute_on_function", "@group(0) fn f() {}", 1, 2, "attribute '@group' is not allowed on a function"},
    {"attribute_arguments", "@compute(1) @workgroup_size(1) fn c() {}", 1, 2, "@compute takes no arguments"},
    {"attribute_missing_argument", "@group(0) @binding() var<storage> b: array<u32>;", 1, 12,
     "@binding needs one argument"},
    {"template_unclosed", "var<private> x: array<f32, 4;", 1, 22, "expected ';', found '<'"},
    {"template_nested", "var<private> x: array<vec2<f32>, 4>>;", 1, 36, "expected ';', found '>'"},
};

// An empty fixture that only ties the table rows to the parameterised test.
class Errors : public ::testing::TestWithParam<Case> {};

TEST_P(Errors, PositionAndMessage) {
    const Case& c = GetParam();
    // The name passed here is not opened as a file; it only labels the source and returns as the
    // prefix of the error text.
    auto r = wgsl::check(c.source, "err.wgsl");
    // Stops this case if the program was accepted, since there would be no diagnostic to compare.
    ASSERT_FALSE(r) << "accepted: " << c.source;
    EXPECT_EQ(r.error.message, c.message);
    // On a mismatch the full error text is printed, which shows the actual position and message
    // together.
    EXPECT_EQ(r.error.line, c.line) << r.error.text();
    EXPECT_EQ(r.error.column, c.column) << r.error.text();
    // Checks the assembled form as well as its parts; the first row gives "err.wgsl:3:1: error:
    // expected ';', found '}'".
    EXPECT_EQ(r.error.text(),
              "err.wgsl:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": error: " + c.message);
}

// The generator turns the case name into the test's suffix, as in
// Table/Errors.PositionAndMessage/missing_semicolon, so a single row can be selected with a
// filter.
INSTANTIATE_TEST_SUITE_P(Table, Errors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Goes through translate() because the program itself is valid and only the requested entry point
// is absent.
TEST(Errors, MissingEntryPointIsNamed) {
    auto r = wgsl::translate("@compute @workgroup_size(1) fn a() {}", "m", "b");
    ASSERT_FALSE(r);
    // No place in the source is to blame, so line and column are both 0.
    EXPECT_EQ(r.error.text(), "m:0:0: error: no entry point named 'b'");
}

// Deep nesting has to come back as an ordinary error; a recursive parser without a depth limit
// would exhaust the stack and end the process.
TEST(Errors, DeepNestingIsRejectedNotOverflowed) {
    // The parentheses balance around a valid expression, so depth is the only reason to refuse
    // this program.
    std::string src = "fn f() -> i32 { return " + std::string(100000, '(') + "1" + std::string(100000, ')') + "; }";
    auto r = wgsl::check(src, "deep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.message, "program nesting is too deep");
    // Repeats the check for nested blocks, which are statements rather than expressions. Here and
    // for the unary chain below only the refusal is asserted, not the message.
    std::string blocks = "fn f() {" + std::string(50000, '{') + std::string(50000, '}') + "}";
    EXPECT_FALSE(wgsl::check(blocks, "deep"));
    // Prefix operators nest without any closing token, so a limit counted only at brackets would
    // not cover them.
    std::string unary = "fn f() -> i32 { return " + std::string(100000, '-') + "1; }";
    EXPECT_FALSE(wgsl::check(unary, "deep"));
}

// The main check is that all the calls return. Random input may be accepted or refused, and either
// outcome passes.
TEST(Errors, RandomBytesNeverCrash) {
    // The fixed seed makes every run use the same sequence, so a failure can be reproduced.
    std::mt19937 rng(1234);
    for (int k = 0; k < 2000; ++k) {
        // Lengths run from 0 to 199, so empty sources can occur too.
        std::string s(rng() % 200, '\0');
        // Covers the full byte range, including zero bytes and invalid UTF-8 inside the source.
        for (char& c : s) c = static_cast<char>(rng() % 256);
        auto r = wgsl::check(s, "rand");
        // A refusal still has to explain itself, so an empty message counts as a failure.
        if (!r) {
            EXPECT_FALSE(r.error.message.empty());
        }
    }
}

}  // namespace
