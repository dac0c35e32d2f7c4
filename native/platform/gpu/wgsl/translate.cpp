// Public entry points of the translator.
#include "platform/gpu/wgsl/sema.hpp"

namespace wgsl {

// Runs the WGSL pipeline over a source string and reports the outcome as a Result. Parsing fills
// the module, resolving checks it and collects the entry points; translate then writes GLSL for
// the entry point with the requested name, while check only lists names and stages. Both catch
// detail::Error and turn it into a labelled diagnostic.
std::string Diagnostic::text() const {
    return label + ":" + std::to_string(line) + ":" + std::to_string(column) + ": error: " + message;
}

namespace {

Diagnostic diag(std::string_view label, const detail::Error& e) {
    return Diagnostic{std::string(label), e.pos.line, e.pos.col, e.message};
}

}  // namespace

Result<Translation> translate(std::string_view source, std::string_view label, std::string_view entry_point,
                              const Options& options) {
    Result<Translation> out;
    try {
        auto r = std::make_unique<detail::Resolved>();
        detail::parse(source, r->mod);
        detail::resolve(*r, options);
        detail::Decl* entry = nullptr;
        for (detail::Decl* d : r->entry_points)
            if (d->name == entry_point) entry = d;
        if (!entry) {
            out.error = {std::string(label), 0, 0, "no entry point named '" + std::string(entry_point) + "'"};
            return out;
        }
        Translation t;
        // Fills t.info through the reference as well. The result is assigned only after this
        // returns, so an Error thrown while writing leaves a diagnostic and no half-built
        // translation.
        t.glsl = detail::write_glsl(*r, entry, t.info);
        out.value = std::move(t);
    } catch (const detail::Error& e) {
        out.error = diag(label, e);
    }
    return out;
}

Result<ModuleInfo> check(std::string_view source, std::string_view label) {
    Result<ModuleInfo> out;
    try {
        auto r = std::make_unique<detail::Resolved>();
        detail::parse(source, r->mod);
        detail::resolve(*r, {});
        ModuleInfo mi;
        mi.enables = r->mod.enables;
        for (detail::Decl* d : r->entry_points) mi.entry_points.push_back({d->name, d->stage});
        out.value = std::move(mi);
    } catch (const detail::Error& e) {
        out.error = diag(label, e);
    }
    return out;
}

}  // namespace wgsl
