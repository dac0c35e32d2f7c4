/*
 * Turns a compiled render graph into a JSON document and a Graphviz digraph, and writes both to
 * disk once per plan. The two dump functions append to one local string and walk the graph's
 * vectors in order, so equal graphs give equal bytes. graph_dump_step drives them: it checks the
 * caller's set, reads the target directory from the environment, writes the JSON and then the DOT,
 * and records the plan id only when both files are complete.
 */
#include "engine/renderer/graph/diagnostics.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/stop.hpp"

namespace alder {

// Works on bytes: multi-byte UTF-8 passes through unchanged, except the C1 controls. Reading each
// byte as unsigned matters, since with a signed char anything from 0x80 up would be negative and
// fall under the 0x20 test.
std::string graph_dump_json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto unicode = [&](unsigned code) {
        // Six characters and the terminator fit, as the codes passed in stay at or below 0x9f.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            // The continue goes on with the for loop, skipping the fallback after the switch; with
            // a break the raw character would be appended as well.
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            unicode(c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the C1 controls, in UTF-8.
            unicode(static_cast<unsigned char>(text[++i]));
        } else {
            out += char(c);
        }
    }
    return out;
}

// Doubling the backslash keeps a name from forming a DOT label escape such as \N. Callers add
// their own line breaks after escaping, or those would be doubled too.
std::string graph_dump_dot_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
// code is not looked at.
void num(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void opt_num(std::string& out, const std::optional<uint64_t>& v) {
    if (v) {
        num(out, *v);
    } else {
        out += "null";
    }
}

// Padded to 16 digits, so 0x2a gives 000000000000002a. The JSON plan_id and the file names both
// use it and therefore match.
std::string hex16(uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The resource id serves as an index, so resources must stand in id order. An id equal to the size
// is already out of range.
const ResourcePlan& plan_at(const CompiledGraph& g, uint32_t resource) {
    if (resource >= g.resources.size()) stop("dumped access names a resource plan");
    return g.resources[resource];
}

// An empty list appends nothing, which leaves the caller's brackets as a valid [].
void id_list(std::string& out, const std::vector<uint32_t>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        num(out, ids[i]);
    }
}

}  // namespace

// Each literal closes the quote or bracket the one before it opened, so a new field must be fitted
// on both sides. Names from the graph are escaped; enum texts are fixed words without quotes and
// go in as they are.
std::string graph_dump_json(const CompiledGraph& g) {
    std::string o;
    o.reserve(4096);
    o += "{\"schema_version\":1,\"label\":\"";
    o += graph_dump_json_escape(g.label);
    // The id is written as a string because many JSON readers hold numbers as doubles, which lose
    // exactness above 2^53.
    o += "\",\"plan_id\":\"";
    o += hex16(g.plan_id);
    o += "\",\"aliasing_enabled\":";
    o += g.aliasing_enabled ? "true" : "false";
    o += ",\"passes\":[";
    for (size_t i = 0; i < g.passes.size(); ++i) {
        const CompiledPass& p = g.passes[i];
        if (i) o += ',';
        o += "{\"id\":";
        num(o, p.id);
        o += ",\"name\":\"";
        o += graph_dump_json_escape(p.name);
        o += "\",\"queue\":\"";
        o += queue_text(p.queue);
        o += "\",\"side_effects\":";
        num(o, p.side_effects);
        o += ",\"dependencies\":[";
        id_list(o, p.dependencies);
        o += "],\"accesses\":[";
        for (size_t j = 0; j < p.accesses.size(); ++j) {
            const CompiledAccess& a = p.accesses[j];
            if (j) o += ',';
            o += "{\"resource\":";
            num(o, a.resource);
            o += ",\"resource_name\":\"";
            o += graph_dump_json_escape(plan_at(g, a.resource).name);
            o += "\",\"version\":";
            num(o, a.version);
            o += ",\"kind\":\"";
            o += a.kind == GraphAccess::Write ? "write" : "read";
            o += "\",\"usage\":\"";
            o += usage_name(a.usage);
            o += "\"}";
        }
        o += "]}";
    }
    o += "],\"resources\":[";
    for (size_t i = 0; i < g.resources.size(); ++i) {
        const ResourcePlan& r = g.resources[i];
        if (i) o += ',';
        o += "{\"id\":";
        num(o, r.id);
        o += ",\"name\":\"";
        o += graph_dump_json_escape(r.name);
        o += "\",\"kind\":\"";
        o += r.descriptor.kind == ResourceKind::Buffer ? "buffer" : "texture";
        o += "\",\"origin\":\"";
        append_ownership_text(o, r.ownership);
        o += "\",\"first_use\":";
        opt_num(o, r.first_use);
        o += ",\"last_use\":";
        opt_num(o, r.last_use);
        o += ",\"physical\":";
        opt_num(o, r.physical ? std::optional<uint64_t>(*r.physical) : std::nullopt);
        o += ",\"descriptor\":";
        // The descriptor has a buffer and a texture member, and kind tells which one counts, so
        // the keys in this object differ between the two.
        if (r.descriptor.kind == ResourceKind::Buffer) {
            const BufferDesc& b = r.descriptor.buffer;
            o += "{\"size\":";
            num(o, b.size);
            o += ",\"usage\":";
            num(o, b.allowed_usage);
            o += ",\"alias_class\":\"";
            append_alias_text(o, b.alias_class);
            o += "\"}";
        } else {
            const TextureDesc& t = r.descriptor.texture;
            o += "{\"format\":\"";
            o += graph_format_name(t.format);
            o += "\",\"extent\":\"";
            append_extent_text(o, t.extent);
            o += "\",\"dimension\":\"";
            o += dimension_text(t.dimension);
            o += "\",\"mips\":";
            num(o, t.mip_count);
            o += ",\"samples\":";
            num(o, t.sample_count);
            o += ",\"usage\":";
            num(o, t.allowed_usage);
            o += ",\"load\":\"";
            append_load_text(o, t.load);
            o += "\",\"alias_class\":\"";
            append_alias_text(o, t.alias_class);
            o += "\"}";
        }
        o += '}';
    }
    o += "],\"allocations\":[";
    for (size_t i = 0; i < g.allocations.size(); ++i) {
        const PhysicalAllocation& a = g.allocations[i];
        if (i) o += ',';
        o += "{\"id\":";
        num(o, a.id);
        o += ",\"first_use\":";
        num(o, a.first_use);
        o += ",\"last_use\":";
        num(o, a.last_use);
        o += ",\"resources\":[";
        id_list(o, a.resources);
        o += "]}";
    }
    o += "],\"transitions\":[";
    for (size_t i = 0; i < g.transitions.size(); ++i) {
        const UsageTransition& t = g.transitions[i];
        if (i) o += ',';
        o += "{\"resource\":";
        num(o, t.resource);
        o += ",\"pass\":";
        opt_num(o, t.pass ? std::optional<uint64_t>(*t.pass) : std::nullopt);
        o += ",\"before\":";
        // This has to be tested first: usage_name sends everything that is not a buffer through
        // the texture table, so an empty usage would read "texture-mixed".
        if (t.before.kind == UsageKind::None) {
            o += "null";
        } else {
            o += '"';
            o += usage_name(t.before);
            o += '"';
        }
        o += ",\"after\":\"";
        o += usage_name(t.after);
        o += "\",\"from_queue\":";
        // kNoQueue is a marker and not a queue, so it becomes null before the cast to QueueClass.
        if (t.from_queue == kNoQueue) {
            o += "null";
        } else {
            o += '"';
            o += queue_text(QueueClass(t.from_queue));
            o += '"';
        }
        o += ",\"to_queue\":\"";
        o += queue_text(QueueClass(t.to_queue));
        o += "\"}";
    }
    o += "]}";
    return o;
}

// The p and r prefixes keep pass 3 and resource 3 apart as nodes. Gray edges are pass
// dependencies, labelled edges are accesses.
std::string graph_dump_dot(const CompiledGraph& g) {
    std::string o;
    o.reserve(4096);
    o += "digraph \"";
    o += graph_dump_dot_escape(g.label);
    o += "\" {\n  rankdir=LR;\n";
    for (const CompiledPass& p : g.passes) {
        o += "  p";
        num(o, p.id);
        o += " [shape=box,label=\"";
        o += graph_dump_dot_escape(p.name);
        o += "\\n";
        o += queue_text(p.queue);
        o += "\"];\n";
    }
    for (const ResourcePlan& r : g.resources) {
        o += "  r";
        num(o, r.id);
        o += " [shape=ellipse,label=\"";
        o += graph_dump_dot_escape(r.name);
        o += "\\n";
        // The choice rests on the physical slot alone; the ownership tag is not consulted.
        if (r.physical) {
            o += "physical ";
            num(o, *r.physical);
        } else {
            o += "external";
        }
        o += "\\nlife ";
        if (r.first_use && r.last_use) {
            num(o, *r.first_use);
            o += "..";
            num(o, *r.last_use);
        } else {
            o += "unused";
        }
        o += "\"];\n";
    }
    for (const CompiledPass& p : g.passes) {
        for (const uint32_t d : p.dependencies) {
            o += "  p";
            num(o, d);
            o += " -> p";
            num(o, p.id);
            o += " [color=gray];\n";
        }
        for (const CompiledAccess& a : p.accesses) {
            // Only the range check is wanted here. Graphviz would silently create a bare node for
            // an edge to an undeclared id.
            plan_at(g, a.resource);
            const bool write = a.kind == GraphAccess::Write;
            // Arrows follow the data: pass 2 writing version 1 of resource 5 gives p2 -> r5, and a
            // read of it by pass 4 gives r5 -> p4.
            o += write ? "  p" : "  r";
            num(o, write ? p.id : a.resource);
            o += write ? " -> r" : " -> p";
            num(o, write ? a.resource : p.id);
            o += " [label=\"v";
            num(o, a.version);
            o += ' ';
            o += usage_name(a.usage);
            o += "\"];\n";
        }
    }
    o += "}\n";
    return o;
}

namespace {

// One write call; on failure the system's error text.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::string(std::strerror(errno));
    const size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    // Saved now because fclose may change errno.
    const int write_errno = errno;
    // Closing flushes buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(f) == 0;
    if (written != text.size()) return std::string(std::strerror(write_errno ? write_errno : EIO));
    if (!closed) return std::string(std::strerror(errno));
    return std::nullopt;
}

}  // namespace

// The set lookup comes first, so a plan already written costs one hash lookup per call.
void graph_dump_step(std::unordered_set<uint64_t>& dumped, const CompiledGraph& graph) {
    if (dumped.count(graph.plan_id)) return;
    // Any bytes the system allows; read again until the plan is dumped.
    const char* dir_env = std::getenv("ALDER_GRAPH_DUMP_DIR");
    if (!dir_env) return;
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    const std::string dir_text(dir_env);
    const std::filesystem::path dir(dir_text);
    std::error_code ec;
    // The error_code form reports failure without throwing, and a directory that already exists is
    // no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "alder graph: cannot create dump directory '%s': %s\n", dir_text.c_str(),
                     ec.message().c_str());
        return;
    }
    const std::string stem = "alder-frame-" + hex16(graph.plan_id);
    const std::filesystem::path json_path = dir / (stem + ".json");
    if (auto e = write_file(json_path, graph_dump_json(graph))) {
        std::fprintf(stderr, "alder graph: cannot write '%s': %s\n", json_path.c_str(), e->c_str());
        return;
    }
    const std::filesystem::path dot_path = dir / (stem + ".dot");
    if (auto e = write_file(dot_path, graph_dump_dot(graph))) {
        std::fprintf(stderr, "alder graph: cannot write '%s': %s\n", dot_path.c_str(), e->c_str());
        return;
    }
    // Reached only after both writes. If the DOT file fails, the next call writes the JSON again
    // over the first one.
    dumped.insert(graph.plan_id);
}

}  // namespace alder
