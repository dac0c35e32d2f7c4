// Instanced custom-material draws split by tiles: culling, distance thinning and run merging.
#include <gtest/gtest.h>

#include "engine/renderer/materials/material_system.hpp"

namespace alder {
namespace {

// Planes of the box x, y, z in [-100, 100]: everything the tiles use is inside.
MaterialFrustum wide_box() {
    MaterialFrustum f;
    // A plane is a normal plus an offset, and a point is inside while their sum with it is not
    // negative: at x = 200 the second plane gives -200 + 100 = -100, so it is out.
    f.planes = {{{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}}};
    return f;
}

// The box is one unit deep in y and z, so a case sets both distance and visibility through x
// alone.
InstanceTile tile(uint32_t first, uint32_t count, float x0, float x1, float floor = 0.0f, float margin = 0.0f) {
    return {.first_instance = first,
            .instance_count = count,
            .box_min = {x0, 0, 0},
            .box_max = {x1, 1, 1},
            .margin_factor = margin,
            .level_floor = floor};
}

const MeshBounds kUnitMesh{{0, 0, 0}, {1, 1, 1}};

TEST(InstanceTiles, RunsTable) {
    const MaterialFrustum frustum = wide_box();
    // Thinning from 10 to 50 units, down to 20 %, band 0.1; the view sits at the origin.
    InstanceTileTable base{.tiles = {}, .flags = 1, .start = 10, .end = 50, .min_fraction = 0.2f, .band = 0.1f};
    const MaterialViewData thinning_view{{0, 0, 0}, 1};
    const MaterialViewData whole_view{{0, 0, 0}, 0};
    struct Case {
        const char* name;
        std::vector<InstanceTile> tiles;
        MaterialViewData view;
        // A run holds its first index and the index one past its last, not a count: tile(10, 10)
        // gives {10, 20}.
        std::vector<InstanceRun> runs;
    };
    // The halfway case works out as (30 - 10) / (50 - 10) = 0.5, then 1.1 - 0.5 x (1.1 - 0.2) =
    // 0.65, and 20 x 0.65 = 13. Thinning keeps the front of a tile, so {0, 2} stops short of index
    // 10 and the next tile opens a new run.
    const Case cases[] = {
        {"near tiles merge into one run", {tile(0, 10, 0, 5), tile(10, 6, 5, 9)}, thinning_view, {{0, 16}}},
        {"beyond end keeps ceil(min_fraction x count)", {tile(0, 10, 60, 70)}, thinning_view, {{0, 2}}},
        {"level floor above min_fraction", {tile(0, 10, 60, 70, 0.55f)}, thinning_view, {{0, 6}}},
        {"thinned tile breaks the run", {tile(0, 10, 60, 70), tile(10, 10, 0, 5)}, thinning_view, {{0, 2}, {10, 20}}},
        {"halfway: level 1.1 - 0.45 = 0.65", {tile(0, 20, 30, 31)}, thinning_view, {{0, 13}}},
        {"view without bit 0 draws whole tiles", {tile(0, 10, 60, 70), tile(10, 10, 0, 5)}, whole_view, {{0, 20}}},
        {"culled tile ends the run",
         {tile(0, 4, 0, 1), tile(4, 4, 200, 210), tile(8, 4, 1, 2)},
         whole_view,
         {{0, 4}, {8, 12}}},
        {"margin brings a tile back", {tile(0, 4, 0, 1), tile(4, 4, 100.5f, 101, 0, 1.0f)}, whole_view, {{0, 8}}},
        {"non-contiguous visible tiles", {tile(0, 4, 0, 1), tile(10, 4, 1, 2)}, whole_view, {{0, 4}, {10, 14}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceTileTable t = base;
        t.tiles = c.tiles;
        // The count of 99 shows up in no expected run, since here the runs come from the tiles.
        EXPECT_EQ(instance_tiles_runs(&t, 99, &frustum, c.view, kUnitMesh), c.runs);
    }
}

TEST(InstanceTiles, WithoutTablesOrFrustumEveryInstanceIsDrawn) {
    const MaterialFrustum frustum = wide_box();
    InstanceTileTable empty;
    // This tile lies outside the frustum, so {0, 7} can only result from skipping the tile test.
    InstanceTileTable one{.tiles = {tile(0, 3, 500, 501)}};
    const MaterialViewData v{};
    const std::vector<InstanceRun> all = {{0, 7}};
    EXPECT_EQ(instance_tiles_runs(nullptr, 7, &frustum, v, kUnitMesh), all);
    EXPECT_EQ(instance_tiles_runs(&empty, 7, &frustum, v, kUnitMesh), all);
    EXPECT_EQ(instance_tiles_runs(&one, 7, nullptr, v, kUnitMesh), all);
    // A minimum above the maximum, here 1 against 0 in x, turns culling off just as a null frustum
    // does.
    EXPECT_EQ(instance_tiles_runs(&one, 7, &frustum, v, MeshBounds{{1, 0, 0}, {0, 1, 1}}), all);
    // With everything in place the far tile is culled.
    EXPECT_TRUE(instance_tiles_runs(&one, 7, &frustum, v, kUnitMesh).empty());
}

}  // namespace
}  // namespace alder
