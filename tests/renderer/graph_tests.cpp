// Render graph: the frame's model, the compiler's rules, the cache, binding and execution.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/graph/diagnostics.hpp"
#include "engine/renderer/graph/model.hpp"
#include "platform/gpu/recording.hpp"
#include "engine/renderer/graph/runtime.hpp"

namespace alder {
namespace {

using namespace tex_usage;

// Covers the render graph from declaration to execution. Models come from the frame's builder or
// are put together by hand, then go through graph_compile, which gives either a shared compiled
// graph or an error value. The compiled side is checked for schedule, shared allocations,
// transitions and the plan id, and is then looked up through the cache. For execution a set of
// bindings is made for one graph, closures are bound to its passes by name, and the executor
// consumes the set and runs them in schedule order. Passes and resources are addressed by their
// index in the model, so the order of declaration matters throughout.
std::vector<std::string> pass_names(const GraphModel& m) {
    std::vector<std::string> v;
    for (const auto& p : m.passes) v.push_back(p.name);
    return v;
}
std::vector<std::string> resource_names(const GraphModel& m) {
    std::vector<std::string> v;
    for (const auto& r : m.resources) v.push_back(r.name);
    return v;
}

// Switches on the feature bits and the path tracing mode the full frame is tested with. The lists
// of passes and resources below hold for this exact key.
FrameGraphKey full_key() {
    FrameGraphKey k;
    for (const unsigned b : {1u, 2u, 4u, 5u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u})
        k.features |= uint64_t(1) << b;
    k.path_tracing_mode = 1;
    return k;
}

// Turns a compile error into a test failure and a null pointer, which callers assert before use.
std::shared_ptr<const CompiledGraph> compiled(GraphModel m, bool aliasing = true) {
    GraphCompileResult r = graph_compile(std::move(m), aliasing);
    if (const auto* e = std::get_if<GraphCompileError>(&r)) {
        ADD_FAILURE() << graph_compile_error_message(*e);
        return nullptr;
    }
    return std::get<0>(r);
}

// Success gives "(compiled)" instead of an empty string, so one text comparison covers both
// outcomes and a model that compiles by mistake shows up plainly.
std::string compile_error(GraphModel m) {
    GraphCompileResult r = graph_compile(std::move(m), true);
    const auto* e = std::get_if<GraphCompileError>(&r);
    return e ? graph_compile_error_message(*e) : std::string("(compiled)");
}

TEST(GraphModel, EmptyKeyDeclaresTheElevenAlwaysPasses) {
    const GraphModel m = graph_model_build({}, GraphFormat::Bgra8UnormSrgb);
    EXPECT_EQ(m.label, "alder-frame");
    EXPECT_EQ(pass_names(m),
              (std::vector<std::string>{"froxel_assign", "shadow", "hdr_scene", "pt", "translucent", "ssao_blur",
                                        "compose", "postfx_tail", "auto_exposure", "final_composite", "overlay_2d"}));
    EXPECT_TRUE(m.passes[0].after.empty());
    // Each pass names its direct predecessor, which makes the model one chain. The loop starts at
    // 1 because pass 0 has no predecessor, as checked above.
    for (uint32_t i = 1; i < m.passes.size(); ++i) {
        EXPECT_EQ(m.passes[i].id, i);
        EXPECT_EQ(m.passes[i].after, std::vector<uint32_t>{i - 1});
        EXPECT_TRUE(m.passes[i].before.empty());
    }
    EXPECT_EQ(m.passes[10].side_effects, 5u);
    ASSERT_EQ(m.resources.size(), 19u);
    EXPECT_EQ(m.resources.back().name, "output");
    // The format given to the builder ends up on the output resource.
    EXPECT_EQ(m.resources.back().descriptor.texture.format, GraphFormat::Bgra8UnormSrgb);
    // With the empty key no transients are declared, so each resource already holds content at
    // version 0.
    for (const auto& r : m.resources) EXPECT_TRUE(r.versions[0].defined) << r.name;
}

// The positions in these two lists are the indexes used further down: 26 is "capture_readback", 11
// is "translucent" and 24 is "translucent-scene-color".
TEST(GraphModel, FullKeyDeclaresAllPassesAndResourcesInOrder) {
    const GraphModel m = graph_model_build(full_key(), GraphFormat::Rgba8UnormSrgb);
    EXPECT_EQ(pass_names(m), (std::vector<std::string>{"accel_rebuild",
                                                       "card_capture",
                                                       "sdf_bake",
                                                       "scene_sdf_clipmap",
                                                       "froxel_assign",
                                                       "shadow",
                                                       "card_light",
                                                       "wsrc_bake",
                                                       "hdr_scene",
                                                       "pt",
                                                       "transmitted_shadow_resolve",
                                                       "translucent",
                                                       "hiz_build",
                                                       "virtual_hiz_capture",
                                                       "occlusion_capture",
                                                       "gtao",
                                                       "ssao_blur",
                                                       "ssr_march",
                                                       "ssr_temporal",
                                                       "ssgi",
                                                       "glow",
                                                       "compose",
                                                       "postfx_tail",
                                                       "auto_exposure",
                                                       "final_composite",
                                                       "overlay_2d",
                                                       "capture_readback"}));
    for (uint32_t i = 0; i < m.passes.size(); ++i) EXPECT_EQ(m.passes[i].id, i);
    EXPECT_EQ(resource_names(m), (std::vector<std::string>{"froxel-clusters",
                                                           "shadow-cascade-0",
                                                           "shadow-cascade-1",
                                                           "shadow-cascade-2",
                                                           "transmitted-shadow-color-0",
                                                           "transmitted-shadow-color-1",
                                                           "transmitted-shadow-color-2",
                                                           "transmitted-shadow-depth-0",
                                                           "transmitted-shadow-depth-1",
                                                           "transmitted-shadow-depth-2",
                                                           "hdr-scene",
                                                           "scene-depth",
                                                           "material-properties",
                                                           "motion-vectors",
                                                           "albedo",
                                                           "hiz-pyramid",
                                                           "ssao-raw",
                                                           "ssao-filtered",
                                                           "ssr",
                                                           "ssgi",
                                                           "glow-chain",
                                                           "composed-hdr",
                                                           "postfx-hdr",
                                                           "exposure-history",
                                                           "translucent-scene-color",
                                                           "translucent-scene-depth",
                                                           "transparency-accumulation",
                                                           "transparency-revealage",
                                                           "transparency-reactive",
                                                           "output"}));
    EXPECT_EQ(m.passes[26].queue, QueueClass::CopyCapable);
    EXPECT_EQ(m.passes[26].side_effects, 2u);
    // These are the rebuild, capture, bake and lighting passes that the empty key leaves out.
    for (const uint32_t gi : {0u, 1u, 2u, 3u, 6u, 7u}) EXPECT_EQ(m.passes[gi].side_effects, 8u);
    // Transients keep an undefined version 0.
    EXPECT_FALSE(m.resources[24].versions[0].defined);
    // The translucent pass writes the refraction snapshot and then reads the version it wrote.
    const auto& acc = m.passes[11].accesses;
    // The entries are read by position below, so too short a list has to stop the test here.
    ASSERT_GE(acc.size(), 3u);
    EXPECT_EQ(acc[1].kind, GraphAccess::Write);
    EXPECT_EQ(acc[1].resource.index, 24u);
    EXPECT_EQ(acc[2].kind, GraphAccess::Read);
    // Equal versions show that a write is recorded under the version it produces, not the one it
    // replaces.
    EXPECT_EQ(acc[2].version, acc[1].version);
}

TEST(GraphModel, PathTracingAloneAddsOnlyTheRebuildPasses) {
    FrameGraphKey k;
    k.path_tracing_mode = 2;
    const GraphModel m = graph_model_build(k, GraphFormat::Bgra8Unorm);
    // The eleven passes of the empty key plus the two at the front.
    ASSERT_EQ(m.passes.size(), 13u);
    EXPECT_EQ(m.passes[0].name, "accel_rebuild");
    EXPECT_EQ(m.passes[1].name, "card_capture");
    EXPECT_EQ(m.passes[2].name, "froxel_assign");
}

// A write to an index outside the model ends the process instead of giving an error value, because
// declaring it has to add a version to a resource that does not exist.
TEST(GraphModelDeathTest, DeclarationsStopOnIndexesOutsideTheModel) {
    GraphModel m;
    graph_model_add_pass(m, "p");
    EXPECT_DEATH(graph_model_write_texture(m, 0, 5, 0, kSampled), "unknown graph resource 5");
    // Now resource 0 exists, so the pass index is the one thing left that can stop the next call.
    graph_model_add_resource(m, "r", desc_texture({}), {});
    EXPECT_DEATH(graph_model_write_texture(m, 3, 0, 0, kSampled), "unknown graph pass 3");
}

// The exact spelling matters beyond diagnostics: such texts are part of what the plan id hashes,
// so a changed separator or number format changes the ids.
TEST(GraphText, TypesPrintFieldByField) {
    TextureDesc t;
    t.format = GraphFormat::Rgba16Float;
    t.extent = extent_render(1, 2);
    t.allowed_usage = 0x3f;
    t.alias_class = {AliasTag::Custom, 7};
    t.load.tag = LoadTag::ClearColor;
    // The components are set out of order on purpose; the text lists them by index and prints
    // whole numbers with one decimal.
    t.load.color[3] = 1.0f;
    t.load.color[0] = 0.25f;
    EXPECT_EQ(text_of([&](std::string& s) { append_desc_text(s, desc_texture(t)); }),
              "Texture(TextureDesc { format: Rgba16Float, extent: RenderRelative { numerator: 1, denominator: 2, "
              "layers: 1 }, dimension: D2, mip_count: 1, sample_count: 1, allowed_usage: TextureUsage(0x3f), load: "
              "ClearColor([0.25, 0.0, 0.0, 1.0]), alias_class: Custom(7) })");
    EXPECT_EQ(text_of([&](std::string& s) {
                  // The size comes first, then the usage bits in hex, and the alias class without
                  // a number since Never carries none.
                  append_desc_text(s, desc_buffer({1, 0x18, {AliasTag::Never, 0}}));
              }),
              "Buffer(BufferDesc { size: 1, allowed_usage: BufferUsage(0x18), alias_class: Never })");
    const GraphResourceOwnership ext{OwnershipTag::External, texture_usage(kColorAttachment), texture_usage(kPresent),
                                     GraphResourceOrigin::External};
    EXPECT_EQ(text_of([&](std::string& s) { append_ownership_text(s, ext); }),
              "External { initial_usage: Texture(TextureUsage(0x20)), final_usage: Texture(TextureUsage(0x100)), "
              "ownership: External }");
    EXPECT_EQ(text_of([&](std::string& s) { append_extent_text(s, extent_fixed(2048, 1024)); }),
              "Fixed { width: 2048, height: 1024, layers: 1 }");
    GraphLoadOp depth;
    depth.tag = LoadTag::ClearDepth;
    depth.depth = 1.0f;
    EXPECT_EQ(text_of([&](std::string& s) { append_load_text(s, depth); }), "ClearDepth(1.0)");
}

// A usage has a name of its own when exactly one known bit is set. No bits, several bits or an
// unknown bit give "mixed", and the kind decides between the texture and the buffer wording. So
// 0x3 on a buffer is "buffer-mixed".
TEST(GraphText, UsageNames) {
    struct Case {
        GraphUsage usage;
        const char* name;
    } cases[] = {
        {texture_usage(kSampled), "sampled"},
        {texture_usage(kPresent), "present"},
        {texture_usage(kDepthWrite), "depth-write"},
        {texture_usage(kSampled | kCopySrc), "texture-mixed"},
        {texture_usage(0), "texture-mixed"},
        {texture_usage(0x200), "texture-mixed"},
        {buffer_usage(buf_usage::kUniform), "uniform"},
        {buffer_usage(buf_usage::kIndirect), "indirect"},
        {buffer_usage(0x100), "buffer-mixed"},
        {buffer_usage(0x3), "buffer-mixed"},
    };
    for (const Case& c : cases) EXPECT_EQ(usage_name(c.usage), c.name) << c.usage.bits;
}

// ---- compiler ----

ResourceDesc tex(uint32_t usage, AliasTag alias = AliasTag::Color, GraphFormat f = GraphFormat::Rgba8Unorm) {
    TextureDesc t;
    t.format = f;
    // All textures made here have the full render size, so two of them differ just in what the
    // caller passes. That makes it easy to build equal descriptors for the aliasing tests.
    t.extent = extent_render(1, 1);
    t.allowed_usage = usage;
    t.alias_class = {alias, 0};
    return desc_texture(t);
}
// The default ownership is a transient: version 0 holds nothing and something must write it before
// it is read.
const GraphResourceOwnership kTransient{};
// The usages are the state the texture has when the frame starts and the one it must be left in at
// the end.
GraphResourceOwnership persistent(uint32_t initial = kSampled, uint32_t final_usage = kSampled) {
    return {OwnershipTag::Persistent, texture_usage(initial), texture_usage(final_usage), GraphResourceOrigin::Graph};
}
// A persistent resource: version 0 holds content, as the frame's builder marks it.
void add_persistent(GraphModel& m, const char* name, const ResourceDesc& d, const GraphResourceOwnership& o) {
    // Without the mark, a read of version 0 would be refused as a read before any producer.
    m.resources[graph_model_add_resource(m, name, d, o)].versions[0].defined = true;
}
// Passes get their ids from the order of the names, so named({"b", "a"}) makes "b" pass 0.
GraphModel named(std::initializer_list<const char*> passes) {
    GraphModel m;
    m.label = "t";
    for (const char* p : passes) graph_model_add_pass(m, p);
    return m;
}

TEST(GraphCompiler, EachErrorGivesItsMessage) {
    // The model is built by a function so that each case gets a fresh one when its turn comes.
    struct Case {
        const char* message;
        std::function<GraphModel()> build;
    };
    const Case cases[] = {
        {"duplicate pass name 'a'",
         [] {
             GraphModel m = named({"a", "b", "a"});
             m.passes[1].after = {9};  // a later error is not reached
             return m;
         }},
        {"duplicate resource name 'r'",
         [] {
             GraphModel m = named({"a"});
             graph_model_add_resource(m, "r", tex(kSampled), kTransient);
             graph_model_add_resource(m, "r", tex(kSampled), kTransient);
             return m;
         }},
        {"unknown pass 7",
         [] {
             GraphModel m = named({"a"});
             // Edges are stored as plain ids and are not checked when declared, so an unknown one
             // comes to light in the compiler.
             m.passes[0].before = {7};
             return m;
         }},
        {"unknown resource 4",
         [] {
             GraphModel m = named({"a"});
             // Declaring a read of an unknown resource is accepted here and reported by the
             // compiler, whereas a write to one ends the process at once.
             graph_model_read_texture(m, 0, 4, 0, kSampled);
             return m;
         }},
        {"resource 'r' has no version 2",
         [] {
             GraphModel m = named({"a"});
             add_persistent(m, "r", tex(kSampled), persistent());
             // Nothing has written the resource, so version 0 is the one version it has.
             graph_model_read_texture(m, 0, 0, 2, kSampled);
             return m;
         }},
        {"typed handle does not match resource 'buf'",
         [] {
             GraphModel m = named({"a"});
             graph_model_add_resource(m, "buf", desc_buffer({16, buf_usage::kUniform, {}}), kTransient);
             // The read goes through a texture handle while resource 0 was declared as a buffer.
             graph_model_read_texture(m, 0, 0, 0, kSampled);
             return m;
         }},
        {"pass 'a' reads 't' v0 before any producer",
         [] {
             GraphModel m = named({"a"});
             graph_model_add_resource(m, "t", tex(kSampled), kTransient);
             graph_model_read_texture(m, 0, 0, 0, kSampled);
             return m;
         }},
        {"'r' v0 has divergent writers: a, b",
         [] {
             // The passes are declared as "b", then "a", yet the message names "a" first, so its
             // order does not follow the model.
             GraphModel m = named({"b", "a"});
             add_persistent(m, "r", tex(kColorAttachment), persistent());
             graph_model_write_texture(m, 0, 0, 0, kColorAttachment);
             graph_model_write_texture(m, 1, 0, 0, kColorAttachment);
             return m;
         }},
        {"'r' v1 has divergent writers: a, b",  // b's write names a's version
         [] {
             GraphModel m = named({"a", "b"});
             add_persistent(m, "r", tex(kColorAttachment), persistent());
             graph_model_write_texture(m, 0, 0, 0, kColorAttachment);
             // The access is added by hand, because the declaration call would give pass b a new
             // version of its own and the clash would not arise.
             m.passes[1].accesses.push_back(
                 {{ResourceKind::Texture, 0}, 1, texture_usage(kColorAttachment), GraphAccess::Write});
             return m;
         }},
        {"pass 'a' uses 'r' as 'sampled' without descriptor permission",
         [] {
             GraphModel m = named({"a"});
             add_persistent(m, "r", tex(kColorAttachment), persistent());
             graph_model_read_texture(m, 0, 0, 0, kSampled);
             return m;
         }},
        {"pass 'a' uses 'r' as 'texture-mixed' without descriptor permission",
         [] {
             GraphModel m = named({"a"});
             add_persistent(m, "r", tex(kSampled), persistent());
             // One of the two bits is allowed and one is not. Partial permission is not enough,
             // and the message names the whole usage.
             graph_model_read_texture(m, 0, 0, 0, kSampled | kStorageRead);
             return m;
         }},
        {"pass 'a' uses 'r' as 'uniform' without descriptor permission",  // buffer usage on a texture
         [] {
             GraphModel m = named({"a"});
             // The texture allows all nine bits, so a check of the bits alone would let the buffer
             // usage through. The kind has to match too.
             add_persistent(m, "r", tex(0x1ff), persistent());
             m.passes[0].accesses.push_back(
                 {{ResourceKind::Texture, 0}, 0, buffer_usage(buf_usage::kUniform), GraphAccess::Read});
             return m;
         }},
        {"pass 'a' reads its own produced 't' v1",
         [] {
             GraphModel m = named({"a"});
             graph_model_add_resource(m, "t", tex(kSampled | kCopyDst), kTransient);
             graph_model_write_texture(m, 0, 0, 0, kCopyDst);
             auto& acc = m.passes[0].accesses;
             // The read goes in front of the write that produces version 1. The order of accesses
             // within a pass counts: the other way round is legal, as a later test shows.
             acc.insert(acc.begin(), {{ResourceKind::Texture, 0}, 1, texture_usage(kSampled), GraphAccess::Read});
             return m;
         }},
        {"render graph cycle: a -> b",
         [] {
             GraphModel m = named({"b", "a", "c"});
             // Passes 0 and 1 wait for each other. Pass "c" is on no cycle and so does not appear
             // in the message.
             m.passes[0].after = {1};
             m.passes[1].after = {0};
             return m;
         }},
        {"unknown pass 12",  // a hand-made version naming a pass outside the model
         [] {
             GraphModel m = named({"a"});
             add_persistent(m, "r", tex(kSampled), persistent());
             // The fields are the producing pass, the previous version and whether it holds
             // content; here the producer, 12, is out of range.
             m.resources[0].versions.push_back({12, 0, true});
             return m;
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.build()), c.message);
}

// Models as a future pass table or a careless test might hand over: a model declared through the
// declaration operations, then, for most of them, one field broken at random (ids, versions,
// kinds, usages, names, edges). Each compiles or gives its error; none stops.
GraphModel random_model(std::mt19937& rng) {
    // The generator's sequence is fixed by the C++ standard, and a plain remainder keeps the draws
    // the same across standard libraries, which a library distribution would not. The argument
    // must not be 0.
    auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
    GraphModel m;
    m.label = "random";
    // One to six passes and one to five resources. Neither can be zero, so drawing an index from
    // them is well defined.
    const uint32_t passes = 1 + below(6), resources = 1 + below(5);
    for (uint32_t p = 0; p < passes; ++p) {
        graph_model_add_pass(m, "p" + std::to_string(p));
        // About two thirds of the later passes are chained to their predecessor. The others are
        // ordered by their resource accesses alone.
        if (p > 0 && below(3) != 0) m.passes[p].after.push_back(p - 1);
        m.passes[p].queue = QueueClass(below(3));
    }
    for (uint32_t r = 0; r < resources; ++r) {
        const AliasTag alias = below(4) == 0 ? AliasTag::Never : AliasTag::Color;
        const bool buffer = below(4) == 0;
        // The masks allow each of the eight single bits drawn for accesses below, so permission
        // errors come from the damage done later and not from this stage.
        const ResourceDesc d = buffer ? desc_buffer({256, 0xff, {alias, 0}}) : tex(0x1ff, alias);
        GraphResourceOwnership o;
        if (below(2) == 0)
            o = {OwnershipTag::Persistent,
                 {d.kind == ResourceKind::Buffer ? UsageKind::Buffer : UsageKind::Texture, 4},
                 {d.kind == ResourceKind::Buffer ? UsageKind::Buffer : UsageKind::Texture, 1u << below(8)},
                 GraphResourceOrigin::Graph};
        graph_model_add_resource(m, "r" + std::to_string(r), d, o);
        // A resource that is not transient starts with content, as add_persistent does it.
        if (o.tag != OwnershipTag::Transient) m.resources[r].versions[0].defined = true;
    }
    for (uint32_t p = 0; p < passes; ++p) {
        // A pass gets zero to four accesses, and the damage step below has to allow for a pass
        // with none.
        for (uint32_t a = below(5); a > 0; --a) {
            const uint32_t r = below(resources);
            const bool is_buffer = m.resources[r].descriptor.kind == ResourceKind::Buffer;
            const uint32_t bits = 1u << below(8);
            // Accesses name the newest version, which avoids two writers replacing the same one.
            const auto latest = uint32_t(m.resources[r].versions.size() - 1);
            const bool readable = m.resources[r].versions[latest].defined;
            // A version without content must be written, since reading it would be an error. When
            // it has content, a coin toss decides between reading and writing.
            if (!readable || below(2) == 0) {
                if (is_buffer)
                    graph_model_write_buffer(m, p, r, latest, bits);
                else
                    graph_model_write_texture(m, p, r, latest, bits);
            } else if (is_buffer) {
                graph_model_read_buffer(m, p, r, latest, bits);
            } else {
                graph_model_read_texture(m, p, r, latest, bits);
            }
        }
    }
    if (below(4) == 0) return m;  // left well formed
    GraphPassDecl& pass = m.passes[below(passes)];
    GraphResourceDecl& res = m.resources[below(resources)];
    // Values 0 to 8 damage one field each; 9 and 10 both fall to the default, which damages an
    // access.
    switch (below(11)) {
        // The new id is at or past the number of passes, so it matches no position in the model.
        case 0: pass.id = passes + below(3); break;
        // The range runs two past the last pass. With three passes it draws 0 to 4, where 3 and 4
        // are unknown and the rest can give a harmless edge, a self edge or a cycle.
        case 1: pass.after.push_back(below(passes + 2)); break;
        case 2: pass.before.push_back(below(passes + 2)); break;
        // This changes nothing if pass 0 itself was picked, so the model may still compile. The
        // resource name below works the same way.
        case 3: pass.name = m.passes[0].name; break;
        case 4: res.name = m.resources[0].name; break;
        case 5: res.versions[below(uint32_t(res.versions.size()))].producer = below(passes + 2); break;
        case 6: res.versions[below(uint32_t(res.versions.size()))].previous = below(6); break;
        // Permission shrinks to one of nine bits, for either kind of resource, so accesses that
        // use another bit lose theirs.
        case 7: res.descriptor.texture.allowed_usage = res.descriptor.buffer.allowed_usage = 1u << below(9); break;
        case 8: res.versions[0].defined = false; break;
        default:
            // With no access to damage the model stays as it was.
            if (pass.accesses.empty()) break;
            ResourceAccess& acc = pass.accesses[below(uint32_t(pass.accesses.size()))];
            switch (below(5)) {
                case 0: acc.resource.index = resources + below(2); break;
                case 1: acc.version += 1 + below(2); break;
                // Swaps the two kinds, 0 becoming 1 and 1 becoming 0. The handle then disagrees
                // with the descriptor.
                case 2: acc.resource.kind = ResourceKind(1 - uint32_t(acc.resource.kind)); break;
                // Ten bits are drawn, one more than the texture mask above allows, and the usage
                // kind may fit neither the handle nor the descriptor.
                case 3: acc.usage = {UsageKind(below(3)), below(0x400)}; break;
                default: acc.kind = GraphAccess(1 - uint32_t(acc.kind)); break;
            }
    }
    return m;
}

TEST(GraphCompiler, MalformedModelsGiveAnErrorValue) {
    // The fixed seed makes a failure repeatable. The counts required at the end also depend on it
    // and on the order of draws in random_model.
    std::mt19937 rng(20261217);
    int compiled_count = 0, error_count = 0, aliased = 0;
    std::set<GraphCompileErrorKind> kinds;
    for (int i = 0; i < 3000; ++i) {
        // Odd rounds compile with aliasing on and even rounds with it off.
        GraphCompileResult r = graph_compile(random_model(rng), (i & 1) != 0);
        if (const auto* e = std::get_if<GraphCompileError>(&r)) {
            ++error_count;
            kinds.insert(e->kind);
            // This generic text must not appear, so each kind of error that turns up needs a
            // message of its own.
            EXPECT_NE(graph_compile_error_message(*e), "render graph error");
            continue;
        }
        ++compiled_count;
        const CompiledGraph& g = *std::get<0>(r);
        // Computing the id again from the finished graph must give the stored one, so it depends
        // on nothing that is lost after compilation.
        EXPECT_EQ(g.plan_id, graph_plan_id(g));
        EXPECT_FALSE(graph_dump_json(g).empty());
        EXPECT_FALSE(graph_dump_dot(g).empty());
        // Counts the allocations that hold more than one resource, to show that sharing also takes
        // place among random models.
        for (const PhysicalAllocation& a : g.allocations) aliased += a.resources.size() > 1 ? 1 : 0;
    }
    // Both outcomes are exercised, or the fixture proves nothing.
    EXPECT_GT(compiled_count, 500);
    EXPECT_GT(error_count, 500);
    EXPECT_GT(aliased, 10);
    // A new kind of error needs a way to arise in random_model before this count can be raised.
    EXPECT_EQ(kinds.size(), 11u) << "every error variant is reached";
}

// The counterpart of the "reads its own produced" case: same pass and same version, but the write
// is declared before the read.
TEST(GraphCompiler, WriteThenReadOfOwnVersionCompiles) {
    GraphModel m = named({"a"});
    graph_model_add_resource(m, "t", tex(kSampled | kCopyDst), kTransient);
    graph_model_write_texture(m, 0, 0, 0, kCopyDst);
    graph_model_read_texture(m, 0, 0, 1, kSampled);
    EXPECT_EQ(compile_error(std::move(m)), "(compiled)");
}

// Lists pass ids in the order they will run, so {2, 0, 1} means that pass 2 goes first.
std::vector<uint32_t> schedule(const CompiledGraph& g) {
    std::vector<uint32_t> v;
    for (const auto& p : g.passes) v.push_back(p.id);
    return v;
}

TEST(GraphCompiler, ScheduleFollowsModelOrderAndEdges) {
    {
        // No edges and no accesses: the passes keep the order in which they were declared.
        GraphModel m = named({"x", "y", "z"});
        auto g = compiled(std::move(m));
        ASSERT_TRUE(g);
        EXPECT_EQ(schedule(*g), (std::vector<uint32_t>{0, 1, 2}));
    }
    {
        // z must run before x; y reads what z wrote, so y follows z and keeps its dependency.
        GraphModel m = named({"x", "y", "z"});
        // Once z has run, both x and y are free to go. The lower index wins, which gives 2, 0, 1.
        m.passes[2].before = {0};
        add_persistent(m, "r", tex(kSampled | kColorAttachment), persistent());
        graph_model_write_texture(m, 2, 0, 0, kColorAttachment);
        graph_model_read_texture(m, 1, 0, 1, kSampled);
        auto g = compiled(std::move(m));
        ASSERT_TRUE(g);
        EXPECT_EQ(schedule(*g), (std::vector<uint32_t>{2, 0, 1}));
        // The index into passes is a position in the schedule, whereas the listed dependency is a
        // pass id. Position 2 holds y, and the 2 on the right is z.
        EXPECT_EQ(g->passes[2].dependencies, std::vector<uint32_t>{2});
        EXPECT_EQ(g->position_of_pass.at(1), 2u);
    }
    {
        // A writer follows the readers of the version it replaces.
        GraphModel m = named({"writer", "reader"});
        add_persistent(m, "r", tex(kSampled | kColorAttachment), persistent());
        graph_model_read_texture(m, 1, 0, 0, kSampled);
        // Pass 0 replaces version 0 while pass 1 still needs it, so the reader goes first against
        // the order of declaration.
        graph_model_write_texture(m, 0, 0, 0, kColorAttachment);
        auto g = compiled(std::move(m));
        ASSERT_TRUE(g);
        EXPECT_EQ(schedule(*g), (std::vector<uint32_t>{1, 0}));
    }
    auto full = compiled(graph_model_build(full_key(), GraphFormat::Bgra8UnormSrgb));
    ASSERT_TRUE(full);
    // The builder already declares the frame in an order that meets its dependencies, so
    // scheduling must not move a pass.
    for (uint32_t i = 0; i < full->passes.size(); ++i) EXPECT_EQ(full->passes[i].id, i);
}

// Three passes; t1 is used by passes 0 and 1, t2 from `t2_first` on.
GraphModel aliasing_fixture(uint32_t t2_first, AliasTag t2_class = AliasTag::Color) {
    GraphModel m = named({"p0", "p1", "p2"});
    // The chain pins the passes to positions 0, 1 and 2, so lifetimes can be read straight from
    // the pass numbers.
    m.passes[1].after = {0};
    m.passes[2].after = {1};
    // Both textures get the same mask, so their descriptors are equal unless t2_class makes the
    // difference.
    const uint32_t usage = kSampled | kColorAttachment;
    graph_model_add_resource(m, "t1", tex(usage), kTransient);
    graph_model_add_resource(m, "t2", tex(usage, t2_class), kTransient);
    graph_model_write_texture(m, 0, 0, 0, kColorAttachment);
    graph_model_read_texture(m, 1, 0, 1, kSampled);
    graph_model_write_texture(m, t2_first, 1, 0, kColorAttachment);
    return m;
}

TEST(GraphCompiler, EqualTransientsWithDisjointLifetimesShareOneAllocation) {
    // Texture t1 is in use over positions 0 to 1 and t2 at 2. The shared allocation therefore
    // spans 0 to 2, the union of the two.
    auto shared = compiled(aliasing_fixture(2));
    ASSERT_TRUE(shared);
    ASSERT_EQ(shared->allocations.size(), 1u);
    EXPECT_EQ(shared->allocations[0].resources, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(shared->allocations[0].first_use, 0u);
    EXPECT_EQ(shared->allocations[0].last_use, 2u);
    EXPECT_EQ(shared->resources[1].physical, 0u);

    // Here t1 is last read in pass 1 and t2 is written in the same pass. Lifetimes that meet in
    // one pass count as overlapping, so each needs its own memory.
    auto touching = compiled(aliasing_fixture(1));
    ASSERT_TRUE(touching);
    EXPECT_EQ(touching->allocations.size(), 2u);

    // One of the pair being marked Never is enough to prevent sharing.
    auto never = compiled(aliasing_fixture(2, AliasTag::Never));
    ASSERT_TRUE(never);
    EXPECT_EQ(never->allocations.size(), 2u);

    // The lifetimes would allow sharing, but the switch is off and each transient gets its own
    // allocation, numbered in order.
    auto unaliased = compiled(aliasing_fixture(2), false);
    ASSERT_TRUE(unaliased);
    EXPECT_EQ(unaliased->allocations.size(), 2u);
    EXPECT_EQ(unaliased->resources[1].physical, 1u);
    // The model is the same and just the allocations differ, so they must be part of the id.
    // Otherwise two plans with different memory could be taken for one another.
    EXPECT_NE(unaliased->plan_id, shared->plan_id);
    EXPECT_EQ(compiled(aliasing_fixture(2))->plan_id, shared->plan_id);
}

// The 64-bit FNV-1a hash, written out here so that the expected id does not come from the code
// under test. Each byte is mixed in before the multiplication, and overflow wraps modulo 2^64.
uint64_t fnv(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned; a negative char would be sign-extended and flip the upper
    // bits of the hash.
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(GraphCompiler, PlanIdHashesThePlanText) {
    GraphModel m = named({"p", "q"});
    m.label = "x";
    m.passes[1].after = {0};
    m.passes[1].side_effects = 5;
    add_persistent(m, "r", tex(kSampled), persistent());
    graph_model_read_texture(m, 1, 0, 0, kSampled);
    // Neither pass touches a transient, so there are no allocations and none show up in the bytes
    // below.
    auto g = compiled(std::move(m), false);
    ASSERT_TRUE(g);
    std::string bytes = "x";
    // The zero byte that ends the label is appended on its own, because one inside a plain string
    // literal would cut the text short.
    bytes += '\0';
    bytes += "pGraphicsSideEffects(0x0)";
    bytes += "qGraphicsSideEffects(0x5)";
    // The length is given so that the zero bytes survive. An id takes four bytes, and the access
    // below takes eight for resource and version.
    bytes += std::string("\0\0\0\0", 4);          // dependency 0
    bytes += std::string("\0\0\0\0\0\0\0\0", 8);  // resource 0, version 0
    bytes += "ReadTexture(TextureUsage(0x4))";
    bytes +=
        "rTexture(TextureDesc { format: Rgba8Unorm, extent: RenderRelative { numerator: 1, denominator: 1, "
        "layers: 1 }, dimension: D2, mip_count: 1, sample_count: 1, allowed_usage: TextureUsage(0x4), load: "
        "Discard, alias_class: Color })Persistent { initial_usage: Texture(TextureUsage(0x4)), final_usage: "
        "Texture(TextureUsage(0x4)), ownership: Graph }";
    EXPECT_EQ(g->plan_id, fnv(bytes));
}

// A transition arises at the first touch of a resource, at a change of usage or queue, and at the
// end of the frame when a persistent resource has to return to its final usage.
TEST(GraphCompiler, TransitionsOfFirstTouchChangesAndEndOfFrame) {
    GraphModel m = named({"a", "b"});
    m.passes[1].after = {0};
    m.passes[1].queue = QueueClass::CopyCapable;
    // This one starts and ends in the same usage and is touched by no pass, so it must not appear
    // in the list at all.
    add_persistent(m, "idle", tex(kSampled), persistent());
    // No pass touches this one either, but its final usage differs from the initial one, so the
    // end of the frame has to move it.
    add_persistent(m, "moved", tex(kSampled | kCopySrc), persistent(kSampled, kCopySrc));
    graph_model_add_resource(m, "t", tex(kColorAttachment | kSampled), kTransient);
    add_persistent(m, "p", tex(kSampled | kColorAttachment), persistent());
    graph_model_write_texture(m, 0, 2, 0, kColorAttachment);
    graph_model_read_texture(m, 0, 2, 1, kColorAttachment);  // same usage, same queue: nothing
    graph_model_read_texture(m, 0, 3, 0, kSampled);          // first touch in its usage: one anyway
    graph_model_read_texture(m, 1, 3, 0, kSampled);          // queue change
    graph_model_write_texture(m, 1, 3, 0, kColorAttachment);
    auto g = compiled(std::move(m));
    ASSERT_TRUE(g);
    const auto& t = g->transitions;
    // In order: the first touch of "t", then for "p" its first touch, its queue change and its
    // usage change, and at the end of the frame "moved" and "p".
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].resource, 2u);
    // A transient has no content or usage from before the frame, so its first transition starts
    // from nothing and from no queue.
    EXPECT_EQ(t[0].before.kind, UsageKind::None);
    EXPECT_EQ(t[0].from_queue, kNoQueue);
    EXPECT_EQ(t[1].resource, 3u);
    // The first touch of a persistent resource starts from its declared initial usage, and the
    // transition is listed although the usage after it is the same.
    EXPECT_EQ(t[1].before, texture_usage(kSampled));
    EXPECT_EQ(t[2].resource, 3u);
    // The usage does not change here; moving from queue class 0 to 2 is reason enough for a
    // transition.
    EXPECT_EQ(t[2].from_queue, 0u);
    EXPECT_EQ(t[2].to_queue, 2u);
    EXPECT_EQ(t[3].after, texture_usage(kColorAttachment));
    // End of frame: "moved" was never touched and ends elsewhere; "p" goes back to sampled.
    EXPECT_FALSE(t[4].pass);
    EXPECT_EQ(t[4].resource, 1u);
    EXPECT_EQ(t[4].after, texture_usage(kCopySrc));
    // No pass used the resource, so there is no queue to come from, and the transition is placed
    // on class 0.
    EXPECT_EQ(t[4].from_queue, kNoQueue);
    EXPECT_EQ(t[4].to_queue, 0u);
    EXPECT_EQ(t[5].resource, 3u);
    // Pass "b" touched "p" last, so the return to the sampled usage stays on that pass's queue.
    EXPECT_EQ(t[5].from_queue, 2u);
    EXPECT_EQ(t[5].to_queue, 2u);
    EXPECT_FALSE(g->resources[0].first_use);
}

// ---- cache, binding, execution ----

TEST(GraphCache, CompilesOnceThenHits) {
    GraphCache cache;
    const FrameGraphKey key = full_key();
    GraphCompileResult first = graph_cache_get_or_compile(cache, key, true, GraphFormat::Bgra8UnormSrgb);
    EXPECT_EQ(cache.compiles, 1u);
    EXPECT_EQ(cache.hits, 0u);
    GraphCompileResult second = graph_cache_get_or_compile(cache, key, true, GraphFormat::Bgra8UnormSrgb);
    EXPECT_EQ(cache.compiles, 1u);
    EXPECT_EQ(cache.hits, 1u);
    ASSERT_EQ(first.index(), 0u);
    ASSERT_EQ(second.index(), 0u);
    // This compares pointers: a hit hands out the very graph compiled before, not an equal copy.
    EXPECT_EQ(std::get<0>(first), std::get<0>(second));
    EXPECT_EQ(std::get<0>(first)->plan_id, std::get<0>(second)->plan_id);
    FrameGraphKey other = key;
    other.effect_chain_len = 3;  // not read by the model, still its own entry
    graph_cache_get_or_compile(cache, other, true, GraphFormat::Bgra8UnormSrgb);
    EXPECT_EQ(cache.compiles, 2u);
    EXPECT_EQ(cache.entries.size(), 2u);
}

// Bodies never touch the context; the frame's real one is defined with the frame-pass table.
FramePassContext& unused_context() {
    static char storage;
    return *reinterpret_cast<FramePassContext*>(&storage);
}

TEST(GraphBinding, ErrorsAndExecutionOrder) {
    auto g = compiled(graph_model_build({}, GraphFormat::Bgra8UnormSrgb));
    ASSERT_TRUE(g);
    // Lookup is by name and gives null for a pass that this key did not declare.
    EXPECT_EQ(graph_find_pass(*g, "compose")->name, "compose");
    EXPECT_EQ(graph_find_pass(*g, "gtao"), nullptr);

    PassBindings b = pass_bindings_new(g);
    std::vector<std::string> ran;
    // The name is copied into the closure because the closure runs long after the call that made
    // it. The list is shared by reference, so all closures append to one record.
    auto body = [&](const std::string& name) { return [&ran, name](FramePassContext&) { ran.push_back(name); }; };
    auto token = std::make_shared<int>(0);
    auto holder = [token, &ran](FramePassContext&) { ran.push_back("holder"); };
    // The count shows how many closures holding the token are alive. At this point it covers the
    // variable itself and the copy inside holder.
    const long base = token.use_count();
    auto unknown = graph_bind_pass(b, "gtao", holder);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(graph_binding_error_message(*unknown), "compiled graph has no pass 'gtao'");
    EXPECT_EQ(graph_binding_error_debug(*unknown), "UnknownPass(\"gtao\")");
    EXPECT_EQ(token.use_count(), base);  // dropped

    // Bind all but "postfx_tail" in reverse order; execution follows the schedule.
    for (auto it = g->passes.rbegin(); it != g->passes.rend(); ++it) {
        // "auto_exposure" is left out here as well, because it gets the token-holding closure
        // below.
        if (it->name != "postfx_tail" && it->name != "auto_exposure") {
            EXPECT_FALSE(graph_bind_pass(b, it->name, body(it->name)));
        }
    }
    EXPECT_FALSE(graph_bind_pass(b, "auto_exposure", holder));
    // One more owner than before: the bindings keep their own copy of the closure until they are
    // executed or destroyed.
    EXPECT_EQ(token.use_count(), base + 1);
    auto twice = graph_bind_pass(b, "compose", body("second compose"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(graph_binding_error_message(*twice), "pass 'compose' was bound twice");
    EXPECT_EQ(graph_binding_error_debug(*twice), "DuplicateBinding(\"compose\")");
    // Bindings are not checked up front. The passes ahead of the gap run, and the missing closure
    // is reported when its turn comes.
    auto missing = graph_execute(std::move(b), unused_context());
    ASSERT_TRUE(missing);
    EXPECT_EQ(graph_binding_error_message(*missing), "compiled pass 'postfx_tail' has no execution closure");
    EXPECT_EQ(graph_binding_error_debug(*missing), "MissingBinding(\"postfx_tail\")");
    // The first compose body stayed; bodies after the stop were dropped without running.
    EXPECT_EQ(ran, (std::vector<std::string>{"froxel_assign", "shadow", "hdr_scene", "pt", "translucent", "ssao_blur",
                                             "compose"}));
    // "auto_exposure" comes after the gap, so its closure did not run, and the count shows that it
    // was destroyed together with the consumed bindings.
    EXPECT_EQ(token.use_count(), base);

    // The first set was moved into the executor, so a second run needs a new one, made for the
    // same compiled graph.
    PassBindings full = pass_bindings_new(g);
    ran.clear();
    for (const auto& p : g->passes) graph_bind_pass(full, p.name, body(p.name));
    EXPECT_FALSE(graph_execute(std::move(full), unused_context()));
    EXPECT_EQ(ran.size(), g->passes.size());
    EXPECT_EQ(ran.back(), "overlay_2d");
}

TEST(GraphExecution, MarkersWrapEachPassInScheduleOrder) {
    auto g = compiled(graph_model_build(full_key(), GraphFormat::Bgra8UnormSrgb));
    ASSERT_TRUE(g);
    // The recording device keeps the calls made on it as a list, which lets the test compare the
    // exact order of markers.
    gpu::Device device = gpu::create_recording_device();
    gpu::CommandEncoder enc = device.create_command_encoder({.label = "frame_encoder"});
    auto bind_all = [&](PassBindings& b, const char* skip) {
        for (const auto& p : g->passes) {
            // The name is compared by content, so an empty string skips no pass.
            if (p.name == skip) continue;
            const std::string name = p.name;
            // The encoder is captured by reference and has to outlive the execution; the name is
            // copied.
            graph_bind_pass(b, name, [&enc, name](FramePassContext&) { enc.insert_debug_marker("in " + name); });
        }
    };
    PassBindings full = pass_bindings_new(g);
    bind_all(full, "");
    EXPECT_FALSE(graph_execute_with_markers(std::move(full), unused_context(), enc));
    // An unbound pass opens no group and ends the execution.
    PassBindings partial = pass_bindings_new(g);
    bind_all(partial, "pt");
    auto missing = graph_execute_with_markers(std::move(partial), unused_context(), enc);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->pass, "pt");
    // Both executions wrote to this one encoder, so the recorded calls hold the complete run
    // followed by the partial one.
    device.queue().submit(enc.finish());

    std::vector<std::string> expected;
    for (const auto& p : g->passes) {
        // The closure's marker must sit between push and pop, which shows that the group is opened
        // before the body runs and closed after it.
        expected.push_back("push_debug_group '" + p.name + "'");
        expected.push_back("insert_debug_marker 'in " + p.name + "'");
        expected.push_back("pop_debug_group");
    }
    for (const auto& p : g->passes) {
        // The partial run ends before "pt". No push is expected for it, so an unbound pass cannot
        // leave a group open.
        if (p.name == "pt") break;
        expected.push_back("push_debug_group '" + p.name + "'");
        expected.push_back("insert_debug_marker 'in " + p.name + "'");
        expected.push_back("pop_debug_group");
    }
    std::vector<std::string> seen;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(device)) {
        // Keeps the three debug calls and drops other recorded calls, such as the creation of the
        // encoder.
        if (c.op.find("debug") != std::string::npos) seen.push_back(c.text());
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace alder
