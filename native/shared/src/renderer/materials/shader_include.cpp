/*
 * Flattens a shader's include tree into one text, noting where each output line came from, and
 * uses those notes to turn a checker position in the flat text back into a file and line. One
 * Expansion carries the output, the origins, the names already taken and the stack of open names
 * through the recursion. resolve_includes hands out text and origins when the whole expansion
 * succeeds, and shader_source_build runs the WGSL check on that text. Failures travel as values,
 * which the two debug functions turn into strings.
 */
#include "engine/renderer/materials/shader_include.hpp"

#include <algorithm>
#include <set>

#include "engine/core/switches.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {

// The views handed out point into the strings of `files`, so the vector must not change while a
// resolution is reading them.
IncludeLookup include_lookup_from_pairs(const std::vector<std::pair<std::string, std::string>>& files) {
    return [&files](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, text] : files)
            if (n == name) return std::string_view(text);
        return std::nullopt;
    };
}

namespace {

constexpr std::string_view kDirective = "#include";

struct Expansion {
    const IncludeLookup& lookup;
    std::string out;
    std::vector<IncludeLineOrigin> origins;
    std::set<std::string, std::less<>> included;
    std::vector<std::string> stack;

    // Text and origins grow together here and nowhere else, so origins[k] describes output line k
    // + 1; shader_source_build indexes by that rule.
    void write_line(std::string_view line, std::string_view file, uint32_t number) {
        out.append(line);
        out.push_back('\n');
        origins.push_back({std::string(file), number});
    }

    std::optional<IncludeError> expand(std::string_view name, std::string_view referrer) {
        // An open file is in both the stack and the set, so the stack is tested first; the other
        // order would skip a cycle silently. With a including b including a, the stack is [a, b]
        // and the error names a.
        if (std::find(stack.begin(), stack.end(), name) != stack.end())
            return IncludeCircular{.path = std::string(name)};
        // A repeated include adds no text, though the caller still writes its begin and end lines.
        if (included.find(name) != included.end()) return std::nullopt;
        included.emplace(name);
        stack.emplace_back(name);
        std::optional<std::string_view> text = lookup(name);
        if (!text) return IncludeMissing{.referrer = std::string(referrer), .included = std::string(name)};

        // A final line feed makes no extra line: "a\nb" and "a\nb\n" both give two lines, and an
        // empty text gives none.
        std::string_view rest = *text;
        uint32_t number = 0;
        while (!rest.empty()) {
            size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++number;

            std::string_view body = trim_white_space(line);
            // This is a prefix test: "#includefoo" enters the directive path and ends as
            // malformed, while a directive behind "//" is copied as plain text.
            if (!body.starts_with(kDirective)) {
                write_line(line, name, number);
                continue;
            }
            std::string_view arg = trim_white_space(body.substr(kDirective.size()));
            char close = 0;
            if (!arg.empty() && arg.front() == '"') close = '"';
            if (!arg.empty() && arg.front() == '<') close = '>';
            // The search starts at 1 so that an opening quote does not match itself. For the
            // argument "a.wgsl" in quotes, end is 7 and the target takes the 6 characters between;
            // text after the closing sign is ignored.
            size_t end = close ? arg.find(close, 1) : std::string_view::npos;
            if (end == std::string_view::npos)
                return IncludeMalformedDirective{.referrer = std::string(name),
                                                 .line = "line " + std::to_string(number) + ": " + std::string(line)};
            std::string target(arg.substr(1, end - 1));
            // Marker lines carry number 0 and leave `number` alone, so the file's later lines keep
            // their own numbering.
            write_line("// --- begin include: " + target + " ---", name, 0);
            if (auto e = expand(target, name)) return e;
            write_line("// --- end include: " + target + " ---", name, 0);
        }
        // The name leaves the stack but stays in `included`, so a later include of it by a sibling
        // is a duplicate and not a cycle.
        stack.pop_back();
        return std::nullopt;
    }
};

// Escapes quotes and backslashes; other characters, line feeds included, pass through unchanged.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

IncludeResult resolve_includes(const IncludeLookup& lookup, std::string_view root) {
    Expansion x{.lookup = lookup, .out = {}, .origins = {}, .included = {}, .stack = {}};
    IncludeResult r;
    // The root is its own referrer, so a root that cannot be found is reported with the same name
    // in both fields.
    if (auto e = x.expand(root, root)) {
        r.error = std::move(e);
        return r;
    }
    r.text = std::move(x.out);
    r.origins = std::move(x.origins);
    return r;
}

std::string include_error_debug(const IncludeError& e) {
    if (auto* m = std::get_if<IncludeMissing>(&e))
        return "Missing { referrer: " + quoted(m->referrer) + ", included: " + quoted(m->included) + " }";
    if (auto* m = std::get_if<IncludeMalformedDirective>(&e))
        return "MalformedDirective { referrer: " + quoted(m->referrer) + ", line: " + quoted(m->line) + " }";
    return "CircularInclude { path: " + quoted(std::get<IncludeCircular>(e).path) + " }";
}

std::string shader_build_error_debug(const ShaderBuildError& e) {
    switch (e.kind) {
        case ShaderBuildError::Kind::Include:
            return "Include(" + (e.include ? include_error_debug(*e.include) : std::string()) + ")";
        case ShaderBuildError::Kind::Shader: return "Shader(" + quoted(e.message) + ")";
        case ShaderBuildError::Kind::Gpu: return "Gpu(" + quoted(e.message) + ")";
    }
    return {};
}

ShaderSourceResult shader_source_build(const IncludeLookup& lookup, std::string_view root) {
    ShaderSourceResult out;
    IncludeResult flat = resolve_includes(lookup, root);
    if (!flat.ok()) {
        out.error = ShaderBuildError{.kind = ShaderBuildError::Kind::Include, .include = flat.error, .message = {}};
        return out;
    }
    auto checked = wgsl::check(flat.text, root);
    if (!checked) {
        const wgsl::Diagnostic& d = checked.error;
        std::string where(root);
        uint32_t line = d.line;
        if (d.line >= 1 && d.line <= flat.origins.size()) {
            const IncludeLineOrigin& o = flat.origins[d.line - 1];
            where = o.file;
            line = o.line;
        }
        out.error = ShaderBuildError{
            .kind = ShaderBuildError::Kind::Shader,
            .include = std::nullopt,
            .message = where + ":" + std::to_string(line) + ":" + std::to_string(d.column) + ": " + d.message};
        return out;
    }
    out.text = std::move(flat.text);
    return out;
}

}  // namespace alder
