// "#include" resolution for material shaders over a caller-supplied file lookup, and the error
// values of shader builds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace alder {

// File name (exact bytes) -> text; none when the name is unknown.
using IncludeLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// Searches the pairs front to back; the first exact match wins. The pairs must outlive it.
IncludeLookup include_lookup_from_pairs(const std::vector<std::pair<std::string, std::string>>& files);

struct IncludeMissing {
    std::string referrer;
    std::string included;
    bool operator==(const IncludeMissing&) const = default;
};
struct IncludeMalformedDirective {
    std::string referrer;
    std::string line;  // "line <n>: <the directive line>"
    bool operator==(const IncludeMalformedDirective&) const = default;
};
struct IncludeCircular {
    std::string path;
    bool operator==(const IncludeCircular&) const = default;
};
using IncludeError = std::variant<IncludeMissing, IncludeMalformedDirective, IncludeCircular>;

// Where a line of the flat text came from.
struct IncludeLineOrigin {
    std::string file;
    uint32_t line = 0;  // from 1; 0 for the begin and end comment lines
};

struct IncludeResult {
    std::string text;                        // valid when error is empty
    std::vector<IncludeLineOrigin> origins;  // one per line of text
    std::optional<IncludeError> error;
    bool ok() const { return !error.has_value(); }
};

// Expands `root` and everything it includes (each file once) into one flat text with LF line
// ends; the first failure ends the resolution and drops the partial text.
IncludeResult resolve_includes(const IncludeLookup& lookup, std::string_view root);

// Debug forms: `Missing { referrer: "a", included: "b" }` and so on.
std::string include_error_debug(const IncludeError& e);

// The error of a material shader build: an include error, a shader (translator or material
// pipeline validation) error, or an error of the GPU interface.
struct ShaderBuildError {
    enum class Kind : uint8_t { Include, Shader, Gpu } kind = Kind::Shader;
    std::optional<IncludeError> include;  // Kind::Include
    std::string message;                  // Kind::Shader and Kind::Gpu
};
// `Include(Missing { ... })`, `Shader("...")`, `Gpu("...")`.
std::string shader_build_error_debug(const ShaderBuildError& e);

// Resolves the includes of `root` and checks the flat text with the shader translator. A
// translator error names the file and line of the text it points into.
struct ShaderSourceResult {
    std::string text;
    std::optional<ShaderBuildError> error;
    bool ok() const { return !error.has_value(); }
};
ShaderSourceResult shader_source_build(const IncludeLookup& lookup, std::string_view root);

}  // namespace alder
