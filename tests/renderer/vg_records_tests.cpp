// Virtual geometry: the GPU records against the translator's layout, mesh-ID resolution, cluster
// groups, the vertex encodings and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/half_float.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {
namespace {

// ---- layouts against the translator ----

// The member lines ("name: type,") of one struct of the ABI text.
std::vector<std::string> struct_members(std::string_view text, const std::string& name) {
    // The brace is part of the search, so a struct whose name merely begins with this one is not
    // found by mistake. An unknown name gives an empty list, which expect_layout reports as a
    // wrong member count.
    const size_t at = text.find("struct " + name + " {");
    if (at == std::string_view::npos) return {};
    // The first closing brace ends the struct, which holds as long as the body contains no braces
    // of its own.
    const size_t end = text.find('}', at);
    std::vector<std::string> lines;
    // Reading starts on the line after the header, so members must stand on lines of their own.
    size_t p = text.find('\n', at) + 1;
    while (p < end) {
        const size_t nl = text.find('\n', p);
        std::string line(text.substr(p, nl - p));
        // Blank lines and comment lines have no colon and are dropped. A comment with a colon
        // would be taken for a member and upset the count.
        if (line.find(':') != std::string::npos) lines.push_back(line);
        p = nl + 1;
    }
    return lines;
}

// Size of a struct of the given members, as the translator lays it out (the store type's size).
uint64_t translated_struct_size(const std::vector<std::string>& members) {
    // The whole ABI text comes first so that members may use types declared there.
    std::string text(vg_wgsl::raw_page_abi);
    text += "\nstruct LayoutProbe {\n";
    for (const std::string& m : members) text += m + "\n";
    // The probe is bound as storage and copied onto itself, so the entry point really uses the
    // binding whose size is read below.
    text += "}\n@group(0) @binding(0) var<storage, read_write> probe: LayoutProbe;\n"
            "@compute @workgroup_size(1) fn main() { let keep = probe; probe = keep; }\n";
    auto t = wgsl::translate(text, "layout probe", "main");
    // A text that does not translate is reported here; the 0 returned then also fails the caller's
    // comparison, because the records it asks about are not empty.
    if (!t) {
        ADD_FAILURE() << t.error.text();
        return 0;
    }
    // The minimum binding size of a buffer that holds one plain struct is the size of that struct,
    // including its tail padding.
    return t->info.bindings.empty() ? 0 : t->info.bindings[0].min_binding_size;
}

struct Field {
    const char* name;
    size_t offset;
};

// Every member of these records starts on a multiple of its prefix's alignment, so the size of the
// prefix struct is the member's offset. In blocks whose small members do not start on the struct's
// 16-byte alignment (`rounded`) the prefix size is the offset rounded up to 16, checked as such.
void expect_layout(const std::string& name, size_t size, std::vector<Field> fields,
                   std::string_view source = vg_wgsl::raw_page_abi, bool rounded = false) {
    const std::vector<std::string> members = struct_members(source, name);
    // This must stop the helper, since the loop indexes members by the field count. It leaves
    // expect_layout only; the calling test goes on with its next record.
    ASSERT_EQ(members.size(), fields.size()) << name;
    for (size_t k = 0; k < fields.size(); ++k) {
        EXPECT_NE(members[k].find(std::string(fields[k].name) + ":"), std::string::npos) << name << " " << k;
        const std::vector<std::string> prefix(members.begin(), members.begin() + k);
        // The first member has an empty prefix, and WGSL has no empty structs, so its offset is
        // taken as 0 without a probe. For the others, the struct of the members before it is
        // translated and measured.
        const uint64_t offset = k == 0 ? 0 : translated_struct_size(prefix);
        // A member at 180 follows a prefix that ends at 180, but the probe struct is padded to
        // 192; (180 + 15) & ~15 gives 192 as well. An offset such as 176 is already a multiple of
        // 16 and is compared as it is.
        EXPECT_EQ(offset, rounded ? (fields[k].offset + 15) & ~size_t(15) : fields[k].offset)
            << name << "." << fields[k].name;
    }
    EXPECT_EQ(translated_struct_size(members), size) << name;
}

// The CPU offsets come from offsetof and the GPU ones from translating the shader's own
// declaration, so moving, adding or resizing a member on one side alone makes the test fail.
TEST(VgRecords, GpuRecordsMatchTheTranslatorsLayoutFieldByField) {
    using C = GpuVirtualClusterEntry;
    expect_layout("GpuVirtualClusterEntry", sizeof(C),
                  {{"aabb_min_error", offsetof(C, aabb_min_error)},
                   {"aabb_max_radius", offsetof(C, aabb_max_radius)},
                   {"sphere", offsetof(C, sphere)},
                   {"normal_cone", offsetof(C, normal_cone)},
                   {"identity", offsetof(C, identity)},
                   {"page_lod_counts", offsetof(C, page_lod_counts)},
                   {"payload", offsetof(C, payload)},
                   {"relations", offsetof(C, relations)}});
    using S = GpuSelectedVirtualCluster;
    // The field lists must follow the order of the declaration in the shader text, because
    // expect_layout pairs them by position.
    expect_layout("GpuSelectedVirtualCluster", sizeof(S),
                  {{"mesh_id", offsetof(S, mesh_id)},
                   {"instance_index", offsetof(S, instance_index)},
                   {"cluster_table_index", offsetof(S, cluster_table_index)},
                   {"physical_page_base", offsetof(S, physical_page_base)},
                   {"lod_level", offsetof(S, lod_level)},
                   {"triangle_count", offsetof(S, triangle_count)},
                   {"material_id", offsetof(S, material_id)},
                   {"flags", offsetof(S, flags)}});
    using I = GpuVirtualInstance;
    expect_layout("GpuVirtualInstance", sizeof(I),
                  {{"model", offsetof(I, model)},
                   {"normal_rows", offsetof(I, normal_rows)},
                   {"instance_info", offsetof(I, instance_info)},
                   {"root_span", offsetof(I, root_span)},
                   {"previous_model", offsetof(I, previous_model)},
                   {"model_tint", offsetof(I, model_tint)}});
    using F = GpuVirtualVisibilityFrame;
    expect_layout("GpuVirtualVisibilityFrame", sizeof(F),
                  {{"view_projection", offsetof(F, view_projection)},
                   {"previous_view_projection", offsetof(F, previous_view_projection)}});
    // The sizes the shaders and the CPU agree on.
    EXPECT_EQ(sizeof(C), 128u);
    // The exact totals are fixed as well, so a change made on both sides at once still has to be
    // confirmed here.
    EXPECT_EQ(sizeof(S), 32u);
    EXPECT_EQ(sizeof(I), 224u);
    EXPECT_EQ(sizeof(F), 128u);
}

// These structs live in the hierarchy selection shader, not in the shared ABI text, so another
// source is passed. The probe still puts only the ABI text in front, which means their member
// types must be built in or come from there.
TEST(VgRecords, SelectionUniformsMatchTheTranslatorsLayout) {
    // The offsets the CPU writes (vg_selection_uniform, vg_occlusion_uniform).
    expect_layout("VirtualSelectionUniform", 224,
                  {{"planes", 0}, {"view_projection", 96}, {"camera_scale", 160}, {"error_threshold", 176},
                   {"epsilon", 180}, {"near_distance", 184}, {"pad0", 188}, {"instance_count", 192},
                   {"largest_root_count", 196}, {"selector_words", 200}, {"pool_words", 208},
                   {"follow_up_size", 216}, {"pad1", 220}},
                  vg_wgsl::hierarchy_select, true);
    // With rounding, hiz_mips at 264 and capture_valid at 268 are both checked as 272, and
    // inv_hiz_size at 272 is checked exactly. Fields that share a 16-byte row thus rely on their
    // order and names, and on the total of 288, as well.
    expect_layout("VirtualOcclusionUniform", 288,
                  {{"capture_view_projection", 0}, {"capture_view", 64}, {"view_projection", 128}, {"view", 192},
                   {"hiz_size", 256}, {"hiz_mips", 264}, {"capture_valid", 268}, {"inv_hiz_size", 272},
                   {"depth_slack", 280}},
                  vg_wgsl::hierarchy_select, true);
}

TEST(VgRecords, AbiTextStartsWithItsMarkerAndCarriesTheFlagConstants) {
    const std::string_view t = vg_wgsl::raw_page_abi;
    // The comparison takes the text up to its first line break, so nothing may be put in front of
    // the marker line.
    EXPECT_EQ(t.substr(0, t.find('\n')), "// Shared raw-page render ABI. Keep this declaration block common to the");
    // The constants exist twice, in C++ and in the shader text, and nothing but this test ties the
    // two together here.
    const struct {
        const char* name;
        uint32_t value;
    } constants[] = {{"ALDER_VIRTUAL_FLAG_DOUBLE_SIDED", kVirtualFlagDoubleSided},
                     {"ALDER_VIRTUAL_FLAG_ALPHA_MASKED", kVirtualFlagAlphaMasked},
                     {"ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT", kVirtualInstanceNegativeDeterminant},
                     {"ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT", kVirtualVertexEncodingShift},
                     {"ALDER_VIRTUAL_VERTEX_ENCODING_MASK", kVirtualVertexEncodingMask}};
    // The match includes the type, the spacing, the decimal digits and the u suffix. Writing the
    // same value in hexadecimal in the shader would fail.
    for (const auto& c : constants)
        EXPECT_NE(t.find(std::string(c.name) + ": u32 = " + std::to_string(c.value) + "u;"), std::string::npos)
            << c.name;
}

// ---- mesh IDs ----

TEST(VgRecords, ResolveTestsFallbackThenStaleThenRetiring) {
    // One slot in each state, with generations that differ from one another, so every wrong answer
    // can be told from the right one.
    std::vector<VirtualMeshSlot> table(3);
    table[0].state = VirtualMeshState::Live;
    table[0].generation = 5;
    table[1].state = VirtualMeshState::Retiring;
    table[1].generation = 2;
    table[2].state = VirtualMeshState::Vacant;
    table[2].generation = 0;
    using K = VirtualGeometryPoolError::Kind;
    // An ID holds the generation above bit 20 and the slot index plus one below it, so ID 0
    // belongs to no slot. Slot 0 with generation 4 is 4 * 1048576 + 1 = 4194305. The vacant slot
    // is stale although its generation 0 matches.
    const struct {
        VirtualMeshId id;
        std::optional<K> error;
        std::string message;
    } cases[] = {
        {0, K::FallbackMesh, "fallback virtual mesh has no archive"},
        {virtual_mesh_id(0, 5), std::nullopt, ""},
        {virtual_mesh_id(0, 4), K::StaleId, "virtual mesh ID 4194305 is stale"},  // one generation behind
        {virtual_mesh_id(3, 0), K::StaleId, "virtual mesh ID 4 is stale"},        // past the table
        {virtual_mesh_id(2, 0), K::StaleId, "virtual mesh ID 3 is stale"},        // vacant
        {0x00500000u, K::StaleId, "virtual mesh ID 5242880 is stale"},            // slot part 0
        {virtual_mesh_id(1, 3), K::StaleId, "virtual mesh ID 3145730 is stale"},  // retiring, wrong generation
        {virtual_mesh_id(1, 2), K::RetiringId, "virtual mesh ID 2097154 is retiring"},
    };
    for (const auto& c : cases) {
        // The generation is compared before the retiring state is reported: for slot 1, generation
        // 3 is stale and generation 2 is retiring. A holder of an old ID therefore does not hear
        // about the mesh that uses the slot now.
        const auto r = virtual_resolve_mesh(table, c.id);
        if (!c.error) {
            ASSERT_TRUE(r) << c.id;
            // The result points into the table itself and is no copy, so it is valid only while
            // the table keeps its storage.
            EXPECT_EQ(*r, &table[0]);
            continue;
        }
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind, *c.error) << c.id;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // The largest index and generation fill their 20 and 12 bits: 0xFFFFE + 1 is 0xFFFFF, which
    // gives all ones with 0xFFF above it.
    EXPECT_EQ(virtual_mesh_id(0xFFFFE, 0xFFF), 0xFFFFFFFFu);
}

// ---- cluster groups ----

TEST(VgRecords, ClusterGroupsFollowParentsOrRootsAndGiveSortedUniquePages) {
    // 0: lonely root. 1, 2: roots sharing children 3..5. 3..5: children of 1 and 2.
    VirtualArchive a;
    // The pages are deliberately out of order, and 7 appears twice, so that both sorting and
    // removal of duplicates show in the results.
    a.clusters = {
        {.source_mesh = 0, .page = 9, .parent_first = kVirtualNoParent, .parent_count = 0, .child_first = 0, .child_count = 0},
        {.source_mesh = 0, .page = 4, .parent_first = kVirtualNoParent, .parent_count = 0, .child_first = 3, .child_count = 3},
        {.source_mesh = 0, .page = 1, .parent_first = kVirtualNoParent, .parent_count = 0, .child_first = 3, .child_count = 3},
        {.source_mesh = 0, .page = 7, .parent_first = 1, .parent_count = 2, .child_first = 0, .child_count = 0},
        {.source_mesh = 0, .page = 2, .parent_first = 1, .parent_count = 2, .child_first = 0, .child_count = 0},
        {.source_mesh = 0, .page = 7, .parent_first = 1, .parent_count = 2, .child_first = 0, .child_count = 0},
    };
    // A cluster with parents belongs to the child range of its first parent: cluster 4 has parent
    // 1, whose children start at 3 and number 3. Roots with the same child range form a group, so
    // 1 and 2 go together. Root 0 has no children and stands alone.
    const struct {
        uint32_t cluster, first, count;
        std::vector<uint32_t> pages;
    } cases[] = {
        {0, 0, 1, {9}}, {2, 1, 2, {1, 4}}, {1, 1, 2, {1, 4}}, {4, 3, 3, {2, 7}}, {5, 3, 3, {2, 7}},
    };
    for (const auto& c : cases) {
        const VirtualClusterGroup g = *virtual_cluster_group(a, c.cluster);
        EXPECT_EQ(g.first, c.first) << c.cluster;
        EXPECT_EQ(g.count, c.count) << c.cluster;
        EXPECT_EQ(g.pages, c.pages) << c.cluster;
    }
    // Six clusters are numbered 0 to 5, so 6 is the first bad index. It is an ordinary error,
    // while the damaged table below ends the process.
    EXPECT_EQ(virtual_cluster_group(a, 6).error().message(), "cluster 6 does not exist");
    // In this style the death test starts the test program anew for its child instead of going on
    // in a forked copy, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VirtualArchive broken = a;
    // Cluster 3 takes its range from parent 1, which now claims 3 + 4 = 7 clusters in a table of
    // 6. Archive data that breaks this rule aborts instead of returning an error.
    broken.clusters[1].child_count = 4;  // the children's range now leaves the table
    EXPECT_DEATH(virtual_cluster_group(broken, 3), "virtual cluster group 3\\+4 is outside its cluster table");
}

TEST(VgRecords, PageBytesComeFromTheBlobOrOneBufferPerPage) {
    VirtualArchive a;
    a.pages.resize(4);
    // A page starts at page_data_base plus its offset. With the base of 2 set below, page 0 covers
    // bytes 2 to 4 of the blob.
    a.pages[0] = {.sha256 = {}, .offset = 0, .size = 3};
    // It runs from 2 + 3 = 5 to 10, and the blob has 9 bytes. The page is refused as a whole, not
    // cut short.
    a.pages[1] = {.sha256 = {}, .offset = 3, .size = 5};                      // ends past the blob
    // The offset is 2^64 - 2, so adding the base of 2 wraps to 0. Unchecked, that would look like
    // a valid page at the start of the blob.
    a.pages[2] = {.sha256 = {}, .offset = 0xFFFFFFFFFFFFFFFEull, .size = 1};  // start overflows
    a.pages[3] = {.sha256 = {}, .offset = 1, .size = 0};
    a.page_data_base = 2;
    a.page_data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8});
    auto p0 = a.page_bytes(0);
    ASSERT_TRUE(p0);
    EXPECT_EQ(std::vector<uint8_t>(p0->begin(), p0->end()), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_FALSE(a.page_bytes(1));
    EXPECT_FALSE(a.page_bytes(2));
    ASSERT_TRUE(a.page_bytes(3));
    // An empty page is present and has no bytes, which callers must keep apart from a page that
    // could not be found.
    EXPECT_TRUE(a.page_bytes(3)->empty());
    EXPECT_FALSE(a.page_bytes(4));
    // With one buffer per page the offsets, sizes and base are not consulted: page 0 has 7 bytes
    // although its record says 3.
    a.page_data = VirtualPageBuffers{{1, 2, 3, 4, 5, 6, 7}, {}};  // lengths need not match the records
    EXPECT_EQ(a.page_bytes(0)->size(), 7u);
    EXPECT_TRUE(a.page_bytes(1)->empty());
    // The archive still has four page records, but only two buffers were given, so the buffer list
    // sets the limit.
    EXPECT_FALSE(a.page_bytes(2));
}

// ---- vertex encodings ----

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    // The low byte goes first, as the decoder expects. Writing byte by byte also works at odd
    // positions.
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

TEST(VgVertex, Float32VerticesReadWholeWordsAtTheirOffsets) {
    // The vertex starts at 8, not at 0, so a decoder that ignored its address would be caught.
    std::vector<uint8_t> page(8 + 72);
    float values[18];
    // Steps of 0.5 from -3.0 to 5.5 are exact floats and all different, so exact equality is fair
    // and a swapped field shows up.
    for (int k = 0; k < 18; ++k) values[k] = 0.5f * float(k) - 3.0f;
    std::memcpy(page.data() + 8, values, sizeof(values));
    // Float32 positions are stored directly, so the bounds passed here are empty and have no
    // effect.
    const VirtualVertex v = virtual_decode_vertex(page, 8, 1, {}, {});
    const float* got[] = {&v.position[0], &v.normal[0], &v.tangent[0], &v.uv0[0], &v.uv1[0], &v.color[0]};
    // The widths add up to the 18 floats of the vertex. The counter k runs on across the fields
    // and so checks their order in the page too.
    const int widths[] = {3, 3, 4, 2, 2, 4};
    int k = 0;
    for (int f = 0; f < 6; ++f)
        for (int c = 0; c < widths[f]; ++c, ++k) EXPECT_EQ(got[f][c], values[k]) << f << " " << c;
    // An unaligned address reads the word it lies in.
    EXPECT_EQ(virtual_decode_vertex(page, 9, 1, {}, {}).position[0], values[0]);
}

TEST(VgVertex, QuantisedVerticesMapBoundsOctahedraHalvesAndBytes) {
    // A quantised vertex takes 30 bytes, and with the 2 in front of it the page is exactly full.
    std::vector<uint8_t> page(2 + 30);
    const size_t a = 2;  // not word aligned: bytes are taken out of words
    // Each axis is a 16-bit fraction of its bounds: 0 gives the lower bound -1, 65535 the upper
    // bound 4, and 32768 lies just above the middle of 0 to 1.
    put16(page, a + 0, 0);
    put16(page, a + 2, 65535);
    put16(page, a + 4, 32768);
    // Octahedral vectors store x and y, and z is 1 - |x| - |y|. For (-1, 0) that leaves z = 0, so
    // nothing is folded.
    put16(page, a + 6, uint16_t(int16_t(-32767)));  // normal (-1, 0) -> (-1, 0, 0)
    put16(page, a + 8, 0);
    put16(page, a + 10, uint16_t(int16_t(-24575)));  // tangent (-0.75, -0.5): folded
    put16(page, a + 12, uint16_t(int16_t(-16384)));
    // The texture coordinates are half floats, and the chosen values are exact in that format, so
    // they are compared for equality further down.
    put16(page, a + 14, f32_to_f16(0.25f));
    put16(page, a + 16, f32_to_f16(-2.0f));
    put16(page, a + 18, f32_to_f16(1.5f));
    put16(page, a + 20, f32_to_f16(0.0f));
    page[a + 22] = 0;
    // Colour bytes are divided by 255, so 51 becomes 0.2 and 102 becomes 0.4.
    page[a + 23] = 51;
    page[a + 24] = 255;
    page[a + 25] = 102;
    // Dividing by 32767 would give slightly less than -1, so the result has to be clamped for the
    // sign to be exactly -1.
    put16(page, a + 26, uint16_t(int16_t(-32768)));  // snorm16 clamps to -1
    // Bit 0 of this word says that the vertex has a tangent; without it the tangent bytes set
    // above would be ignored.
    put16(page, a + 28, 1);
    const VirtualVertex v = virtual_decode_vertex(page, uint32_t(a), 2, {-1.0f, 2.0f, 0.0f}, {3.0f, 4.0f, 1.0f});
    EXPECT_FLOAT_EQ(v.position[0], -1.0f);
    EXPECT_FLOAT_EQ(v.position[1], 4.0f);
    EXPECT_NEAR(v.position[2], 32768.0 / 65535.0, 1e-6);
    EXPECT_NEAR(v.normal[0], -1.0f, 1e-6);
    EXPECT_NEAR(v.normal[1], 0.0f, 1e-6);
    EXPECT_NEAR(v.normal[2], 0.0f, 1e-6);
    // x = -0.75, y = -0.5 gives z < 0: folded to ((1 - 0.5) * -1, (1 - 0.75) * -1, -0.25), normalised.
    const double fx = -0.5, fy = -0.25, fz = 1.0 - 24575.0 / 32767 - 16384.0 / 32767;
    // The folded vector is about (-0.5, -0.25, -0.25) with length 0.612, which gives (-0.816,
    // -0.408, -0.408).
    const double len = std::sqrt(fx * fx + fy * fy + fz * fz);
    // The tolerance is wider than for the normal because fx and fy use the round values -0.75 and
    // -0.5, while the stored integers miss them by a few hundred-thousandths.
    EXPECT_NEAR(v.tangent[0], fx / len, 1e-4);
    EXPECT_NEAR(v.tangent[1], fy / len, 1e-4);
    EXPECT_NEAR(v.tangent[2], fz / len, 1e-4);
    EXPECT_EQ(v.tangent[3], -1.0f);
    EXPECT_EQ(v.uv0, (std::array<float, 2>{0.25f, -2.0f}));
    EXPECT_EQ(v.uv1, (std::array<float, 2>{1.5f, 0.0f}));
    EXPECT_EQ(v.color, (std::array<float, 4>{0.0f, 0.2f, 1.0f, 0.4f}));

    // The value 2 sets another bit and leaves bit 0 clear, so the test has to be on the bit and
    // not on the word being nonzero. The sign component becomes zero as well.
    put16(page, a + 28, 2);  // without bit 0 the tangent is zero
    EXPECT_EQ(virtual_decode_vertex(page, uint32_t(a), 2, {}, {}).tangent, (std::array<float, 4>{}));
}

TEST(VgVertex, OtherEncodingsAndShortPagesDecodeSafely) {
    // The bytes are not zero, so a decoder that read the page in spite of an unknown encoding
    // would give itself away.
    const std::vector<uint8_t> page(40, 0xAB);
    for (uint32_t e : {0u, 3u, 7u}) {
        // The bounds are not applied either: the position is zero and not the lower corner (1, 1,
        // 1). The normal stays a unit vector along z, so it can still be normalised.
        const VirtualVertex v = virtual_decode_vertex(page, 0, e, {1, 1, 1}, {2, 2, 2});
        EXPECT_EQ(v.position, (std::array<float, 3>{0, 0, 0})) << e;
        EXPECT_EQ(v.normal, (std::array<float, 3>{0, 0, 1})) << e;
        EXPECT_EQ(v.tangent, (std::array<float, 4>{})) << e;
        EXPECT_EQ(v.uv0, (std::array<float, 2>{})) << e;
        EXPECT_EQ(v.color, (std::array<float, 4>{})) << e;
    }
    // Reading past the page gives zero bytes rather than a fault.
    const VirtualVertex past = virtual_decode_vertex(page, 36, 1, {}, {});
    // Bytes 36 to 39 are the last word of the page and supply the first coordinate. The normal
    // starts at 36 + 12 = 48, past the end, and reads as zero.
    EXPECT_NE(past.position[0], 0.0f);
    EXPECT_EQ(past.normal[0], 0.0f);
}

// ---- errors ----

TEST(VgErrors, MessagesPrintTheirArgumentsInDecimalAndOptionalSources) {
    using P = VirtualGeometryPoolError;
    using K = P::Kind;
    using T = VirtualTraversalError;
    // Numeric arguments are given in the order the error stores them, which for the traversal
    // limits is cluster, parents, children, lod. A material source of 0 prints as Some(0) and
    // differs from None. The budget of 4294967296 bytes needs more than 32 bits. A wrapped error
    // prints the inner message unchanged.
    const struct {
        std::string got, want;
    } cases[] = {
        {P::make(K::InvalidConfig).message(), "invalid virtual-geometry GPU pool config"},
        {P::device_limit("page pool", 1u << 26, 1u << 25).message(),
         "virtual-geometry page pool requires 67108864 bytes but the device limit is 33554432"},
        {P::make(K::PageBudgetOverStride, {70000, 65536}).message(), "archive page budget 70000 exceeds pool stride 65536"},
        {P::material(K::MaterialBoundTwice, 7).message(), "virtual mesh material source Some(7) was bound more than once"},
        {P::material(K::MaterialBoundToZero, std::nullopt).message(),
         "virtual mesh material source None was bound to fallback ID zero"},
        {P::material(K::MaterialUnbound, 0).message(), "virtual mesh material source Some(0) has no GPU material binding"},
        {P::material(K::MaterialBindingUnused, std::nullopt).message(), "GPU material binding for virtual source None is unused"},
        {P::make(K::TraversalLimits, {12, 3, 40, 31}).message(),
         "virtual cluster 12 exceeds traversal limits: parents=3, children=40, lod=31"},
        {P::make(K::TooFewReplaceable, {5, 2}).message(), "virtual page request needs 5 slots but only 2 are replaceable"},
        {P::make(K::UploadBudget, {3, 196608, 1, 4294967296ull}).message(),
         "virtual page upload requests 3 pages/196608 bytes but this frame has 1 pages/4294967296 bytes left"},
        {P::make(K::EvictionBudget).message(), "virtual page eviction budget exhausted for this frame"},
        {P::make(K::NoSuchPage, {1048577, 9}).message(), "virtual mesh 1048577 has no page 9"},
        {P::make(K::PageNotSupplied, {1, 2}).message(), "virtual mesh 1 page 2 was not supplied for an atomic upload"},
        {P::make(K::PageContract, {1, 2}).message(), "virtual mesh 1 page 2 failed its size or SHA-256 contract"},
        {P::wrap(VirtualResidencyError::cluster_missing(77)).message(), "cluster 77 does not exist"},
        {VirtualResidencyError{VirtualResidencyError::Kind::GroupOverBudget, 8, 4, 262144, 65536}.message(),
         "cluster group 8+4 requires 262144 streamable bytes but only 65536 are available"},
        {VirtualResidencyError{VirtualResidencyError::Kind::CoarseRootsOverBudget, 0, 0, 10, 9}.message(),
         "coarse roots require 10 bytes but the residency budget is 9"},
        {VirtualArchiveError{VirtualArchiveError::Kind::Invalid, "bad magic"}.message(),
         "invalid virtual-geometry archive: bad magic"},
        {VirtualArchiveError{VirtualArchiveError::Kind::Identity, "digest"}.message(),
         "virtual-geometry identity failure: digest"},
        {T::make(T::Kind::TooManyInstances, {8193, 8192}).message(),
         "virtual-geometry traversal received 8193 instances but has capacity for 8192"},
        {T::device_limit("selection buffer", 9, 8).message(),
         "virtual-geometry traversal selection buffer requires 9 bytes but the device limit is 8"},
        {T::make(T::Kind::NoEligibleClusters, {3, 4}).message(),
         "virtual mesh 3 has no eligible clusters for source glTF mesh 4"},
        {T::make(T::Kind::TooManyWorkgroups, {65536, 65535}).message(),
         "virtual-geometry traversal needs 65536 workgroups in one dimension but the device limit is 65535"},
        {T::wrap(P::make(K::StaleId, {9})).message(), "virtual mesh ID 9 is stale"},
        {VirtualDrawEmissionError{VirtualDrawEmissionError::Kind::CommandBytes, {400, 256}}.message(),
         "virtual indirect commands require 400 bytes but the device limit is 256"},
        {VirtualDrawEmissionError{VirtualDrawEmissionError::Kind::DifferentSelector, {}}.message(),
         "virtual draw emitter was recorded with a different hierarchy selector"},
    };
    // Whole texts are compared, so any change of wording in an error has to be repeated here and
    // in the pool tests that quote the same messages.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace alder
