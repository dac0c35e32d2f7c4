// The capture's view of the virtual page cache: the three debug images and the JSON report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/renderer/frame/virtual_shadow_report.hpp"
#include "engine/renderer/shadows/virtual_shadow_debug.hpp"
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"

namespace alder {
namespace {

// Pixels are packed as three bytes each, row by row from the top with no padding, so pixel (x, y)
// starts at byte (y * width + x) * 3. Nothing checks the range; callers must stay inside the
// image.
std::array<uint8_t, 3> pixel(const VsmDebugImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.rgb.data() + (size_t(y) * img.width + x) * 3;
    return {p[0], p[1], p[2]};
}

TEST(VsmDebugImages, SizesAndPageColours) {
    struct Size {
        uint16_t pages;
        uint32_t w, h;
    };
    // At 4 pixels per page the expected sizes pin a grid of at most 16 columns: 256 pages give 16
    // x 16 cells, 17 pages wrap into a second row (64 x 8), and a single page shrinks the image to
    // one cell.
    for (const Size c : {Size{256, 64, 64}, Size{17, 64, 8}, Size{1, 4, 4}}) {
        const VsmDebugImage img = vsm_debug_physical_pages_image(vsm_page_pool_new(c.pages), 4);
        EXPECT_EQ(img.width, c.w) << c.pages;
        EXPECT_EQ(img.height, c.h) << c.pages;
        EXPECT_EQ(img.rgb.size(), size_t(c.w) * c.h * 3);
    }
    const VsmDebugImage legend = vsm_debug_legend_image(12);
    EXPECT_EQ(legend.width, 72u);
    EXPECT_EQ(legend.height, 12u);
    // The legend is a strip of six 12-pixel swatches; x = 5 * 12 + 3 = 63 falls in the last one.
    EXPECT_EQ(pixel(legend, 5 * 12 + 3, 6), (std::array<uint8_t, 3>{190, 100, 255}));

    VirtualShadowState s = virtual_shadow_state_new(true, 4, 4);
    s.pool.frame = s.frame_counter = 3;
    // The order of these three calls matters: an empty pool hands out pages 0, 1 and 2 in turn,
    // and the physical image is checked by page number below. The key fields are owner, x, y,
    // level and a last field left at 0.
    ASSERT_TRUE(vsm_page_acquire(s.pool, {0, 2, 1, 1, 0}, 1));    // fresh: miss-unrendered
    ASSERT_TRUE(vsm_page_acquire(s.pool, {0, 5, 0, 0, 0}, 1));    // rendered, then dirty again
    ASSERT_TRUE(vsm_page_acquire(s.pool, local_face_key(0, 4), 1));  // a clean local face
    // The stamps repeat those used to acquire the pages. The first page is left out so that it
    // stays unrendered.
    const VsmRenderedPage done[2] = {{{0, 5, 0, 0, 0}, 1}, {local_face_key(0, 4), 1}};
    vsm_pages_commit_rendered(s, gpu::Queue{}, done);
    const VirtualShadowPageKey again{0, 5, 0, 0, 0};
    // Dirtying has to follow the commit: the page then counts as rendered but out of date, which
    // has its own colour, distinct from a page that was never rendered.
    vsm_pages_mark_dirty(s.pool, std::span(&again, 1));

    const auto images = vsm_debug_images(s);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].first, "virtual-shadow-pages");
    const VsmDebugImage& table = images[0].second;
    // The table image stacks the three levels vertically: 32 cells * 4 pixels = 128 wide, 3 * 32 *
    // 4 = 384 high. Cell (2, 1) of level 1 is therefore in row 32 + 1 and starts at pixel (8,
    // 132).
    EXPECT_EQ(table.width, 128u);
    EXPECT_EQ(table.height, 384u);
    EXPECT_EQ(pixel(table, 2 * 4, (32 + 1) * 4), (std::array<uint8_t, 3>{255, 180, 35}));
    EXPECT_EQ(pixel(table, 5 * 4 + 3, 3), (std::array<uint8_t, 3>{255, 55, 190}));
    EXPECT_EQ(pixel(table, 0, 0), (std::array<uint8_t, 3>{8, 8, 8}));
    // The local face appears only in the physical image, coloured by face 4 mod 3.
    const VsmDebugImage& physical = images[1].second;
    EXPECT_EQ(pixel(physical, 2 * 4, 0), (std::array<uint8_t, 3>{70, 150, 255}));
    // Page 3 was never acquired, so it keeps the background colour.
    EXPECT_EQ(pixel(physical, 3 * 4, 0), (std::array<uint8_t, 3>{8, 8, 8}));

    s.active = false;
    EXPECT_TRUE(vsm_debug_images(s).empty());
}

// A fixture: 8 pages, a point light (index 3) with four resident faces, a spot light (index 7)
// that was not admitted, two directional pages at levels 0 and 2.
VsmReportInputs fixture() {
    VsmReportInputs in;
    in.requested = in.eligible = in.enabled = in.active = true;
    in.selection_reason = "high-tier-vsm";
    in.marking_backend = "fixed-cpu";
    in.stats = {.lookups = 40, .hits = 30, .misses = 10, .evictions = 1, .denied = 2, .rendered = 6,
                .invalidated = 3, .rebases = 1, .kept = 12, .dropped = 4};
    in.capacity = 8;
    in.resident = 6;
    in.dirty = 2;
    // Each slot reads occupied, owner, dirty, then level or face. Owner 0 is directional and owner
    // 4 is light index 3 plus one. The list must agree with the totals above: six occupied, two
    // dirty.
    in.slots = {{1, 0, 0, 0}, {1, 0, 1, 2}, {1, 4, 0, 0}, {1, 4, 0, 1},
                {1, 4, 1, 2}, {1, 4, 0, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    in.overlay_pages = 5;
    in.overlay_rendered = 3;
    in.overlay_draws = 40;
    in.deferred = 2;
    in.cutout_draws = 1;
    in.skinned_draws = 2;
    in.pending = 4;
    in.budget = 8;
    in.demand_count = 30;
    in.receiver_count = 12;
    in.receivers_available = true;
    in.light_costs[3] = {.requested = 6, .hits = 4, .misses = 2, .denied = 2, .stale = 1, .rendered = 4};
    // Together the lights request 6 + 50 = 56 pages, deliberately more than the 40 lookups, to
    // reach the clamp of the directional share.
    in.light_costs[7] = {.requested = 50, .hits = 0, .misses = 0, .denied = 0, .stale = 0, .rendered = 0};
    in.submitted = {{3, false}, {7, true}};
    in.admitted = {{3, false}};
    in.light_counts = {.considered = 2, .visible = 2, .selected = 1, .culled = 0, .over_budget = 1};
    in.has_receiver = true;
    in.receiver_enabled = true;
    in.dispatches = 2;
    // These flags mirror the slots of owner 4: faces 0 to 3 are resident and only face 2 is dirty.
    for (uint32_t f = 0; f < 4; ++f) in.faces[3][f] = {true, true, f == 2};
    return in;
}

TEST(VsmReport, GoldenFixtureAndDerivedValues) {
    const std::string json = virtual_shadow_report_json(fixture());
    std::ifstream f(std::string(ALDER_RENDERER_GOLDEN_DIR) + "/virtual_shadow_report.json");
    ASSERT_TRUE(f) << "golden file missing";
    std::stringstream golden;
    golden << f.rdbuf();
    std::string want = golden.str();
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The comparison is exact, so a change in field order or number format also needs a new golden
    // file.
    EXPECT_EQ(json, want);
    // A point light with four of six faces resident owns 4 pages of 69,696 bytes.
    EXPECT_NE(json.find("\"resident_pages\":4,\"dirty_pages\":1,\"physical_depth_bytes_owned\":278784"),
              std::string::npos);
    // Local requests above the frame's total leave the directional share at 0.
    EXPECT_NE(json.find("{\"light\":0,\"kind\":\"directional\",\"requested_pages\":0,"), std::string::npos);
}

TEST(VsmReport, DisabledAndWithoutReceiver) {
    VsmReportInputs in = fixture();
    // Capacity, budget and dispatch count keep their fixture values, so the zeros expected below
    // must come from the two switches and not from empty inputs.
    in.enabled = false;
    in.has_receiver = false;
    in.submitted.clear();
    in.admitted.clear();
    const std::string json = virtual_shadow_report_json(in);
    for (const char* part : {"\"physical_capacity\":0,\"physical_bytes\":0,\"gpu_overhead_bytes\":0,\"gpu_total_bytes\":0",
                             "\"render_budget\":0,\"demand_source\":\"disabled\"", "\"available\":false",
                             "\"gpu_receiver_enabled\":false,\"gpu_receiver_validated\":false,"
                             "\"gpu_receiver_in_flight\":0,\"gpu_receiver_dispatches\":0",
                             "\"gpu_receiver_bytes\":0"})
        EXPECT_NE(json.find(part), std::string::npos) << part;
    // Only the directional entry.
    EXPECT_EQ(json.find("\"cache_light\""), std::string::npos);
}

TEST(VsmReportDeathTest, AdmittedLightBeyondTheTableStops) {
    VsmReportInputs in = fixture();
    // With no submitted lights, only the admitted list can bring in index 300.
    in.submitted.clear();
    in.admitted = {{300, false}};
    EXPECT_DEATH(virtual_shadow_report_json(in), "selected local light has valid page addresses");
    // Each death statement runs in a child process, so this test carries on with its own inputs.
    // Clearing the list keeps the first stop from masking the next one.
    in.admitted.clear();
    in.slots = {{1, 0, 0, 3}};  // a directional page at level 3
    EXPECT_DEATH(virtual_shadow_report_json(in), "index out of bounds");
    // The last field is a face here because the owner is not 0, so it may go up to 5, whereas a
    // directional level ends at 2.
    in.slots = {{1, 2, 0, 5}};  // a local face 5 is fine
    EXPECT_NE(virtual_shadow_report_json(in).find("\"levels\""), std::string::npos);
}

}  // namespace
}  // namespace alder
