/*
 * Turns a declared graph of passes and resource accesses into a fixed execution plan, or into the
 * first error found. `validate` checks the model and collects for each pass the set of passes that
 * must run before it. `graph_compile` sorts those sets into one schedule, measures resource
 * lifetimes in schedule positions, packs transient resources into shared allocations and lists the
 * usage and queue changes between accesses. Errors can arise only in validation and sorting,
 * before names are moved out of the model. `graph_plan_id` hashes the finished passes and
 * resources, so it runs last.
 */
#include "engine/renderer/graph/compiler.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "base/stop.hpp"

namespace alder {

// Each kind reads only some of the error's fields: an unknown id has no name to print, while
// divergent writers and cycles use the `names` list.
std::string graph_compile_error_message(const GraphCompileError& e) {
    auto joined = [&](std::string_view sep) {
        std::string s;
        for (size_t i = 0; i < e.names.size(); ++i) {
            if (i) s += sep;
            s += e.names[i];
        }
        return s;
    };
    using K = GraphCompileErrorKind;
    const std::string v = std::to_string(e.version);
    switch (e.kind) {
        case K::DuplicatePassName: return "duplicate pass name '" + e.pass + "'";
        case K::DuplicateResourceName: return "duplicate resource name '" + e.resource + "'";
        case K::UnknownPassId: return "unknown pass " + std::to_string(e.id);
        case K::UnknownResourceId: return "unknown resource " + std::to_string(e.id);
        case K::MissingVersion: return "resource '" + e.resource + "' has no version " + v;
        case K::HandleKindMismatch: return "typed handle does not match resource '" + e.resource + "'";
        case K::ReadBeforeProducer:
            return "pass '" + e.pass + "' reads '" + e.resource + "' v" + v + " before any producer";
        case K::DivergentWriters: return "'" + e.resource + "' v" + v + " has divergent writers: " + joined(", ");
        case K::UsageNotPermitted:
            return "pass '" + e.pass + "' uses '" + e.resource + "' as '" + std::string(usage_name(e.usage)) +
                   "' without descriptor permission";
        case K::ReadsOwnProduct: return "pass '" + e.pass + "' reads its own produced '" + e.resource + "' v" + v;
        case K::Cycle: return "render graph cycle: " + joined(" -> ");
    }
    // Reached only by a kind value that no case above handles.
    return "render graph error";
}

namespace {

using K = GraphCompileErrorKind;

GraphCompileError err(K kind) {
    GraphCompileError e;
    e.kind = kind;
    return e;
}

// Running 64-bit FNV-1a hash: each byte is xored in before the multiply, so the result depends on
// the order in which bytes are fed.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void byte(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    void bytes(std::string_view s) {
        for (const char c : s) byte(uint8_t(c));
    }
    void u32(uint32_t v) {
        // Low byte first, by shifting instead of copying memory, so the hash doesn't depend on the
        // host's byte order: 0x01020304 feeds 04, 03, 02, 01.
        for (int i = 0; i < 4; ++i) byte(uint8_t(v >> (8 * i)));
    }
};

// Whether two textures can occupy the same allocation: everything must be equal, allowed usage
// included. Extents are compared as declared, not as resolved sizes, so the ratios 1/2 and 2/4
// don't match, nor does a fixed size match a relative one.
bool same_texture_shape(const TextureDesc& a, const TextureDesc& b) {
    if (a.format != b.format || a.dimension != b.dimension || a.mip_count != b.mip_count ||
        a.sample_count != b.sample_count || a.allowed_usage != b.allowed_usage)
        return false;
    const GraphExtent& x = a.extent;
    const GraphExtent& y = b.extent;
    if (x.tag != y.tag || x.layers != y.layers) return false;
    if (x.tag == ExtentTag::Fixed) return x.width == y.width && x.height == y.height;
    return x.numerator == y.numerator && x.denominator == y.denominator;
}

// Whether `c` can move into allocation `a` after its present occupants. `c.first_use` must be set.
// `a.descriptor` is that of the first occupant, and since later ones had to match it, it stands
// for them all.
bool can_share(const PhysicalAllocation& a, const ResourcePlan& c) {
    // Strictly less, because a pass that uses both resources needs both at once: an allocation
    // last used at position 3 is free from position 4.
    if (!(a.last_use < *c.first_use)) return false;
    const ResourceDesc& x = a.descriptor;
    const ResourceDesc& y = c.descriptor;
    if (x.kind != y.kind) return false;
    const AliasClass ac = x.alias_class();
    if (ac.tag == AliasTag::Never || !alias_class_equal(ac, y.alias_class())) return false;
    if (x.kind == ResourceKind::Buffer) {
        return x.buffer.size == y.buffer.size && x.buffer.allowed_usage == y.buffer.allowed_usage;
    }
    return same_texture_shape(x.texture, y.texture);
}

// Validation and ordering edges (steps 1 to 6); fills the predecessor sets.
std::optional<GraphCompileError> validate(const GraphModel& m, std::vector<std::unordered_set<uint32_t>>& preds) {
    // Checks run in a fixed order and stop at the first failure, so a model with several mistakes
    // reports one at a time. The later steps index passes and versions relying on the earlier
    // ones.
    const auto pass_count = uint32_t(m.passes.size());
    const auto resource_count = uint32_t(m.resources.size());
    {
        std::unordered_set<std::string_view> seen;
        for (const GraphPassDecl& p : m.passes) {
            if (!seen.insert(p.name).second) {
                GraphCompileError e = err(K::DuplicatePassName);
                e.pass = p.name;
                return e;
            }
        }
    }
    {
        std::unordered_set<std::string_view> seen;
        for (const GraphResourceDecl& r : m.resources) {
            if (!seen.insert(r.name).second) {
                GraphCompileError e = err(K::DuplicateResourceName);
                e.resource = r.name;
                return e;
            }
        }
    }
    auto unknown_pass = [](uint32_t id) {
        GraphCompileError e = err(K::UnknownPassId);
        e.id = id;
        return e;
    };
    // `preds[p]` holds the passes that must run before `p`. As sets they absorb an edge that is
    // both declared by hand and implied by an access.
    preds.assign(pass_count, {});
    for (uint32_t p = 0; p < pass_count; ++p) {
        const GraphPassDecl& pass = m.passes[p];
        if (pass.id >= pass_count) return unknown_pass(pass.id);
        for (const uint32_t a : pass.after) {
            if (a >= pass_count) return unknown_pass(a);
            // A pass naming itself is ignored here and in `before`; an edge to itself would
            // otherwise be a cycle.
            if (a != p) preds[p].insert(a);
        }
        for (const uint32_t b : pass.before) {
            if (b >= pass_count) return unknown_pass(b);
            // "p before b" is stored from the other side, as p being a predecessor of b.
            if (b != p) preds[b].insert(p);
        }
    }
    // A producer outside the pass list can only come from a hand-built model.
    for (const GraphResourceDecl& r : m.resources) {
        // Once this has passed, the code below can index `m.passes` with a producer without
        // checking it again.
        for (const ResourceVersion& v : r.versions) {
            if (v.producer && *v.producer >= pass_count) return unknown_pass(*v.producer);
        }
    }
    // readers[resource][version]: passes whose reads were accepted.
    std::vector<std::vector<std::vector<uint32_t>>> readers(resource_count);
    for (uint32_t r = 0; r < resource_count; ++r) readers[r].resize(m.resources[r].versions.size());
    for (uint32_t p = 0; p < pass_count; ++p) {
        const GraphPassDecl& pass = m.passes[p];
        // Versions this pass has written so far, in the order of its access list; it decides
        // whether a read of the pass's own product is legal.
        std::set<std::pair<uint32_t, uint32_t>> written;
        for (const ResourceAccess& a : pass.accesses) {
            const uint32_t ri = a.resource.index;
            if (ri >= resource_count) {
                GraphCompileError e = err(K::UnknownResourceId);
                e.id = ri;
                return e;
            }
            const GraphResourceDecl& res = m.resources[ri];
            GraphCompileError e;
            e.pass = pass.name;
            e.resource = res.name;
            e.version = a.version;
            if (a.resource.kind != res.descriptor.kind) {
                e.kind = K::HandleKindMismatch;
                return e;
            }
            if (a.version >= res.versions.size()) {
                e.kind = K::MissingVersion;
                return e;
            }
            const bool kind_ok = (a.usage.kind == UsageKind::Texture && res.descriptor.kind == ResourceKind::Texture) ||
                                 (a.usage.kind == UsageKind::Buffer && res.descriptor.kind == ResourceKind::Buffer);
            // No usage bit may lie outside the allowed ones: with 0b0011 allowed, a usage of
            // 0b0101 leaves 0b0100 and is refused.
            if (!kind_ok || (a.usage.bits & ~res.descriptor.allowed_usage()) != 0) {
                e.kind = K::UsageNotPermitted;
                e.usage = a.usage;
                return e;
            }
            const ResourceVersion& ver = res.versions[a.version];
            if (a.kind == GraphAccess::Write) {
                // An empty producer also compares unequal to `p`, so writing a version nobody is
                // recorded as producing fails too, with this pass as the only name listed.
                if (ver.producer != p) {
                    e.kind = K::DivergentWriters;
                    if (ver.producer) e.names.push_back(m.passes[*ver.producer].name);
                    e.names.push_back(pass.name);
                    return e;
                }
                written.insert({ri, a.version});
                continue;
            }
            // Three cases for a read: another pass produced the version, which orders this pass
            // after it; this pass produced it, which needs the write earlier in its access list;
            // or nobody did, which is accepted only if the version is marked defined.
            if (ver.producer && *ver.producer != p) {
                preds[p].insert(*ver.producer);
            } else if (ver.producer) {
                if (!written.count({ri, a.version})) {
                    e.kind = K::ReadsOwnProduct;
                    return e;
                }
            } else if (!ver.defined) {
                e.kind = K::ReadBeforeProducer;
                return e;
            }
            readers[ri][a.version].push_back(p);
        }
    }
    for (const GraphResourceDecl& res : m.resources) {
        // Versions grouped by the one they were derived from. Each version may have one successor
        // at most: if v1 and v2 both follow v0, the history forks and there is no single order for
        // the writes. The ordered map makes the lowest forked version the one reported.
        std::map<uint32_t, std::vector<uint32_t>> by_previous;
        for (size_t v = 1; v < res.versions.size(); ++v) {
            if (res.versions[v].previous) by_previous[*res.versions[v].previous].push_back(uint32_t(v));
        }
        for (const auto& [previous, members] : by_previous) {
            if (members.size() < 2) continue;
            GraphCompileError e = err(K::DivergentWriters);
            e.resource = res.name;
            e.version = previous;
            for (const uint32_t v : members) {
                if (res.versions[v].producer) e.names.push_back(m.passes[*res.versions[v].producer].name);
            }
            std::sort(e.names.begin(), e.names.end());
            // A pass that wrote several of the forked versions is named once; sorting first brings
            // its repeats together for `unique`.
            e.names.erase(std::unique(e.names.begin(), e.names.end()), e.names.end());
            return e;
        }
    }
    for (uint32_t r = 0; r < resource_count; ++r) {
        const GraphResourceDecl& res = m.resources[r];
        for (size_t v = 1; v < res.versions.size(); ++v) {
            const ResourceVersion& ver = res.versions[v];
            // Without a producer there is no pass to order, and without a previous version nothing
            // is being replaced.
            if (!ver.producer || !ver.previous) continue;
            const uint32_t d = *ver.producer;
            const uint32_t prev = *ver.previous;
            if (prev >= res.versions.size()) {
                GraphCompileError e = err(K::MissingVersion);
                e.resource = res.name;
                e.version = prev;
                return e;
            }
            const auto& c = res.versions[prev].producer;
            // The pass replacing a version runs after the one that produced it.
            if (c && *c != d) preds[d].insert(*c);
            // It also runs after every other pass that read the old version, or those readers
            // could find the new contents. With v0 read by passes 1 and 2 and v1 written by pass
            // 3, pass 3 gets both as predecessors. A pass that reads v0 and writes v1 itself needs
            // no edge.
            for (const uint32_t reader : readers[r][prev]) {
                if (reader != d) preds[d].insert(reader);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Hashes what the plan is built from: label, aliasing switch, passes in schedule order and
// resources. Allocations and transitions are left out, since `graph_compile` derives them from
// these. Passes and resources must be filled in before the call.
uint64_t graph_plan_id(const CompiledGraph& g) {
    Fnv f;
    f.bytes(g.label);
    f.byte(g.aliasing_enabled ? 1 : 0);
    std::string text;
    for (const CompiledPass& p : g.passes) {
        f.bytes(p.name);
        // One string serves as scratch for all the text forms; it is cleared before each use so
        // that nothing is hashed twice.
        text.clear();
        text += queue_text(p.queue);
        append_side_effects_text(text, p.side_effects);
        f.bytes(text);
        for (const uint32_t d : p.dependencies) f.u32(d);
        for (const CompiledAccess& a : p.accesses) {
            f.u32(a.resource);
            f.u32(a.version);
            text.clear();
            text += access_text(a.kind);
            append_usage_text(text, a.usage);
            f.bytes(text);
        }
    }
    for (const ResourcePlan& r : g.resources) {
        f.bytes(r.name);
        text.clear();
        append_desc_text(text, r.descriptor);
        append_ownership_text(text, r.ownership);
        f.bytes(text);
    }
    return f.h;
}

// Takes the model by value because names are moved out of it while the plan is built. Passes are
// identified by their index in the model throughout; schedule positions are a separate numbering,
// linked by `position_of_pass`.
GraphCompileResult graph_compile(GraphModel model, bool aliasing_enabled) {
    std::vector<std::unordered_set<uint32_t>> preds;
    if (auto e = validate(model, preds)) return std::move(*e);
    const auto pass_count = uint32_t(model.passes.size());

    // Kahn's algorithm, smallest ready index first.
    std::vector<std::vector<uint32_t>> successors(pass_count);
    std::vector<size_t> in_degree(pass_count);
    for (uint32_t p = 0; p < pass_count; ++p) {
        // Predecessors are unique, so this count matches the one decrement each of them causes
        // below.
        in_degree[p] = preds[p].size();
        for (const uint32_t q : preds[p]) successors[q].push_back(p);
    }
    for (auto& s : successors) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    // An ordered set, so that among passes free to run the one declared first goes first and equal
    // models get equal schedules. With three passes where 0 needs 2, `ready` starts as {1, 2} and
    // the schedule becomes 1, 2, 0.
    std::set<uint32_t> ready;
    for (uint32_t p = 0; p < pass_count; ++p) {
        if (in_degree[p] == 0) ready.insert(p);
    }
    std::vector<uint32_t> schedule;
    schedule.reserve(pass_count);
    while (!ready.empty()) {
        const uint32_t p = *ready.begin();
        ready.erase(ready.begin());
        schedule.push_back(p);
        for (const uint32_t s : successors[p]) {
            if (--in_degree[s] == 0) ready.insert(s);
        }
    }
    // Passes left over never reached in-degree 0: they lie on a cycle or depend on one. Their
    // names are listed in alphabetical order.
    if (schedule.size() < pass_count) {
        GraphCompileError e = err(K::Cycle);
        for (uint32_t p = 0; p < pass_count; ++p) {
            if (in_degree[p] > 0) e.names.push_back(model.passes[p].name);
        }
        std::sort(e.names.begin(), e.names.end());
        return e;
    }

    auto g = std::make_shared<CompiledGraph>();
    g->label = std::move(model.label);
    g->aliasing_enabled = aliasing_enabled;
    // The inverse of `schedule`: for the schedule 1, 2, 0, pass 0 has position 2.
    for (size_t i = 0; i < schedule.size(); ++i) g->position_of_pass[schedule[i]] = i;

    g->resources.reserve(model.resources.size());
    for (GraphResourceDecl& r : model.resources) {
        ResourcePlan plan;
        plan.name = std::move(r.name);
        plan.descriptor = r.descriptor;
        plan.ownership = r.ownership;
        plan.id = r.id;
        g->resources.push_back(std::move(plan));
    }
    for (uint32_t p = 0; p < pass_count; ++p) {
        const uint64_t pos = g->position_of_pass.at(p);
        for (const ResourceAccess& a : model.passes[p].accesses) {
            ResourcePlan& plan = g->resources[a.resource.index];
            // Lifetimes are inclusive ranges of schedule positions, not pass indices. A resource
            // no pass accesses keeps both ends empty.
            plan.first_use = plan.first_use ? std::min(*plan.first_use, pos) : pos;
            plan.last_use = plan.last_use ? std::max(*plan.last_use, pos) : pos;
        }
    }

    // First fit over transients in order of first use.
    std::vector<uint32_t> candidates;
    for (const ResourcePlan& r : g->resources) {
        // Only transients get an allocation here, and unused ones get none. The id is used below
        // as an index into `g->resources`, so it has to equal the resource's place in the model.
        if (r.ownership.tag == OwnershipTag::Transient && r.first_use) candidates.push_back(r.id);
    }
    // First fit relies on this order: since no later candidate starts earlier, comparing with an
    // allocation's `last_use` is enough to rule out overlap. Ties keep declaration order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](uint32_t a, uint32_t b) { return *g->resources[a].first_use < *g->resources[b].first_use; });
    for (const uint32_t c : candidates) {
        ResourcePlan& plan = g->resources[c];
        PhysicalAllocation* chosen = nullptr;
        // With equal descriptors that permit aliasing and lifetimes A 0 to 1, B 1 to 2 and C 2 to
        // 3, A opens allocation 0, B overlaps it at 1 and opens allocation 1, and C reuses
        // allocation 0. With aliasing off, each candidate opens its own.
        if (aliasing_enabled) {
            for (PhysicalAllocation& a : g->allocations) {
                if (can_share(a, plan)) {
                    chosen = &a;
                    break;
                }
            }
        }
        if (chosen) {
            chosen->resources.push_back(c);
            // This can only move the end forward, as the new occupant starts after the old end.
            // `first_use` stays that of the first occupant.
            chosen->last_use = *plan.last_use;
        } else {
            const auto id = uint32_t(g->allocations.size());
            g->allocations.push_back({{c}, plan.descriptor, *plan.first_use, *plan.last_use, id});
            chosen = &g->allocations.back();
        }
        plan.physical = chosen->id;
    }

    // Usage and queue transitions.
    std::vector<GraphUsage> current(g->resources.size());
    std::vector<uint8_t> queue(g->resources.size(), kNoQueue);
    for (size_t r = 0; r < g->resources.size(); ++r) {
        const GraphResourceOwnership& o = g->resources[r].ownership;
        // A transient has no contents or usage before the graph runs; other resources arrive in
        // the usage their owner declared.
        current[r] = o.tag == OwnershipTag::Transient ? GraphUsage{UsageKind::None, 0} : o.initial_usage;
    }
    for (const uint32_t p : schedule) {
        const GraphPassDecl& pass = model.passes[p];
        const auto q = uint8_t(pass.queue);
        for (const ResourceAccess& a : pass.accesses) {
            const uint32_t r = a.resource.index;
            // The first access to a resource always records a transition, since its queue is still
            // `kNoQueue`. After that only a change of usage or queue does.
            if (a.usage != current[r] || queue[r] == kNoQueue || queue[r] != q) {
                g->transitions.push_back({p, a.usage, current[r], r, q, queue[r]});
            }
            current[r] = a.usage;
            queue[r] = q;
        }
    }
    for (size_t r = 0; r < g->resources.size(); ++r) {
        const GraphResourceOwnership& o = g->resources[r].ownership;
        if (o.tag == OwnershipTag::Transient) continue;
        if (current[r].kind == UsageKind::None || current[r] != o.final_usage) {
            // Resources that outlive the graph are handed back in their declared final usage. No
            // pass is set, as this follows the whole schedule. A resource that was never accessed
            // has no queue yet, so queue 0 is given as the destination.
            g->transitions.push_back({std::nullopt, o.final_usage, current[r], uint32_t(r),
                                      queue[r] == kNoQueue ? uint8_t(0) : queue[r], queue[r]});
        }
    }

    g->passes.reserve(pass_count);
    for (const uint32_t p : schedule) {
        GraphPassDecl& pass = model.passes[p];
        CompiledPass cp;
        cp.name = std::move(pass.name);
        cp.dependencies.assign(preds[p].begin(), preds[p].end());
        // The set's iteration order is unspecified; sorting by schedule position keeps the list,
        // and the plan id hashed from it, stable between runs.
        std::sort(cp.dependencies.begin(), cp.dependencies.end(),
                  [&](uint32_t a, uint32_t b) { return g->position_of_pass[a] < g->position_of_pass[b]; });
        for (const ResourceAccess& a : pass.accesses) {
            cp.accesses.push_back({a.usage, a.resource.index, a.version, a.kind});
        }
        cp.id = p;
        cp.side_effects = pass.side_effects;
        cp.queue = pass.queue;
        g->passes.push_back(std::move(cp));
    }
    // These maps lead to model indices, not to positions in `g->passes`. Validation has ruled out
    // duplicate names, so `emplace` drops no entry.
    for (const CompiledPass& p : g->passes) g->pass_by_name.emplace(p.name, p.id);
    for (const ResourcePlan& r : g->resources) g->resource_by_name.emplace(r.name, r.id);
    // Must follow the filling of `passes` and `resources`, which it reads.
    g->plan_id = graph_plan_id(*g);
    return std::shared_ptr<const CompiledGraph>(std::move(g));
}

}  // namespace alder
