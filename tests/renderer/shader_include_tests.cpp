// "#include" resolution and the shader build error values.
#include <gtest/gtest.h>

#include "engine/renderer/materials/shader_include.hpp"

namespace alder {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Checks how shader text is joined from named files and how failures are reported. Sources are
// given as pairs of name and text; the helper turns them into a lookup and resolves one root, and
// the result carries the joined text, an origin for each output line and an optional error. Later
// cases print the errors in their debug form and then run the whole build, where the joined WGSL
// is checked too and a fault in it is traced back to the file and line it came from.
IncludeResult resolve(const Files& files, std::string_view root) {
    return resolve_includes(include_lookup_from_pairs(files), root);
}

TEST(ShaderIncludes, ExpandsNestedFilesBetweenMarkerComments) {
    Files files = {
        {"root.wgsl", "a\n#include \"lib/b.wgsl\"\nz"}, {"lib/b.wgsl", "b1\n  #include <c>\nb2\n"}, {"c", "c"}};
    IncludeResult r = resolve(files, "root.wgsl");
    ASSERT_TRUE(r.ok());
    // Neither the root nor "c" ends in a newline, yet both last lines get one in the output, so a
    // marker comment starts on a line of its own.
    EXPECT_EQ(r.text,
              "a\n// --- begin include: lib/b.wgsl ---\nb1\n// --- begin include: c ---\nc\n"
              "// --- end include: c ---\nb2\n// --- end include: lib/b.wgsl ---\nz\n");
    // Lines map back to their files (0 for the marker comments).
    ASSERT_EQ(r.origins.size(), 9u);
    EXPECT_EQ(r.origins[2].file, "lib/b.wgsl");
    EXPECT_EQ(r.origins[2].line, 1u);
    EXPECT_EQ(r.origins[8].file, "root.wgsl");
    EXPECT_EQ(r.origins[8].line, 3u);
}

TEST(ShaderIncludes, EdgeCases) {
    struct Case {
        const char* name;
        Files files;
        std::optional<std::string> text;
        std::optional<IncludeError> error;
    };
    // A case sets either the text or the error. An unknown root is reported as its own referrer.
    // For a cycle the path is the file that would be entered a second time, so r -> a -> b -> a
    // gives "a". A malformed directive quotes its line with the number counted from 1 and the
    // indentation kept, but without the carriage return.
    const Case cases[] = {
        {"unknown root", {}, std::nullopt, IncludeMissing{"r", "r"}},
        {"missing file names the referrer",
         {{"r", "x\n#include \"gone\"\n"}},
         std::nullopt,
         IncludeMissing{"r", "gone"}},
        {"file included twice is expanded once",
         {{"r", "#include \"a\"\n#include \"a\"\n"}, {"a", "A"}},
         "// --- begin include: a ---\nA\n// --- end include: a ---\n"
         "// --- begin include: a ---\n// --- end include: a ---\n",
         std::nullopt},
        {"a -> b -> a",
         {{"r", "#include \"a\""}, {"a", "#include \"b\""}, {"b", "#include \"a\""}},
         std::nullopt,
         IncludeCircular{"a"}},
        {"root including itself", {{"r", "#include \"r\""}}, std::nullopt, IncludeCircular{"r"}},
        {"no delimiter",
         {{"r", "one\ntwo\n#include name\n"}},
         std::nullopt,
         IncludeMalformedDirective{"r", "line 3: #include name"}},
        {"unclosed quote",
         {{"r", "x\n\n  #include \"half\r\n"}},
         std::nullopt,
         IncludeMalformedDirective{"r", "line 3:   #include \"half"}},
        {"a word that only begins with the directive",
         {{"r", "#includes \"a\""}, {"a", ""}},
         std::nullopt,
         IncludeMalformedDirective{"r", "line 1: #includes \"a\""}},
        {"Windows line ends",
         {{"r", "a\r\nb\r\n#include <x>\r\nc"}, {"x", "x1\r\n"}},
         "a\nb\n// --- begin include: x ---\nx1\n// --- end include: x ---\nc\n",
         std::nullopt},
        {"indented directive, text after the closing delimiter ignored",
         {{"r", "\t #include \"x\" trailing"}, {"x", "X"}},
         "// --- begin include: x ---\nX\n// --- end include: x ---\n",
         std::nullopt},
        {"empty file has no lines",
         {{"r", "#include \"e\""}, {"e", ""}},
         "// --- begin include: e ---\n// --- end include: e ---\n",
         std::nullopt},
        {"empty name",
         {{"r", "#include \"\""}, {"", "E"}},
         "// --- begin include:  ---\nE\n// --- end include:  ---\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IncludeResult r = resolve(c.files, "r");
        EXPECT_EQ(r.error, c.error);
        // The error comparison above covers both outcomes, since an empty optional equals an empty
        // optional. Text gathered before a failure, such as the "x" ahead of a missing file, must
        // not reach the caller.
        if (c.text)
            EXPECT_EQ(r.text, *c.text);
        else
            EXPECT_EQ(r.text, "") << "partial output is dropped";
    }
}

TEST(ShaderIncludes, ErrorsOutliveTheLookupAndPrintTheirDebugForm) {
    std::optional<IncludeError> error;
    {
        // The pairs and the lookup made from them are gone when this block ends, so the error must
        // own its strings; views into the sources would dangle by the time they are printed below.
        Files files = {{"main", "#include \"m\""}};
        error = resolve(files, "main").error;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(include_error_debug(*error), "Missing { referrer: \"main\", included: \"m\" }");
    EXPECT_EQ(include_error_debug(IncludeMalformedDirective{"a", "line 2: #include x"}),
              "MalformedDirective { referrer: \"a\", line: \"line 2: #include x\" }");
    EXPECT_EQ(include_error_debug(IncludeCircular{"a"}), "CircularInclude { path: \"a\" }");
    // The kind decides which member is printed: the nested include error here, the quoted message
    // for the Gpu kind below.
    ShaderBuildError include{.kind = ShaderBuildError::Kind::Include, .include = IncludeCircular{"q"}, .message = {}};
    EXPECT_EQ(shader_build_error_debug(include), "Include(CircularInclude { path: \"q\" })");
    EXPECT_EQ(shader_build_error_debug({.kind = ShaderBuildError::Kind::Gpu, .include = {}, .message = "lost"}),
              "Gpu(\"lost\")");
}

TEST(ShaderIncludes, ABuildOfMalformedWgslNamesTheIncludedFileAndItsLine) {
    Files files = {
        {"mat.wgsl", "#include \"lib.wgsl\"\n@fragment fn fs() -> @location(0) vec4<f32> { return helper(); }\n"},
        {"lib.wgsl", "fn helper() -> vec4<f32> {\n    return vec4<f32>(1.0)\n}\n"}};
    ShaderSourceResult r = shader_source_build(include_lookup_from_pairs(files), "mat.wgsl");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind, ShaderBuildError::Kind::Shader);
    EXPECT_EQ(r.error->message.rfind("lib.wgsl:3:", 0), 0u) << r.error->message;

    // Only the semicolon is added, so the failure above can have had no other cause.
    files[1].second = "fn helper() -> vec4<f32> {\n    return vec4<f32>(1.0);\n}\n";
    ShaderSourceResult ok = shader_source_build(include_lookup_from_pairs(files), "mat.wgsl");
    EXPECT_TRUE(ok.ok()) << (ok.error ? ok.error->message : "");

    Files missing = {{"mat.wgsl", "#include \"nowhere.wgsl\"\n"}};
    ShaderSourceResult m = shader_source_build(include_lookup_from_pairs(missing), "mat.wgsl");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(shader_build_error_debug(*m.error),
              "Include(Missing { referrer: \"mat.wgsl\", included: \"nowhere.wgsl\" })");
}

}  // namespace
}  // namespace alder
