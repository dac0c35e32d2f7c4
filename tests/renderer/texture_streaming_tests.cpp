/*
 * Tests texture streaming in three layers: the planner alone on tables of numbers, the loading of
 * KTX2 ranges from temporary files, and the whole driver inside a renderer. A bias is the number
 * of top mip levels left out, so 0 is the whole texture and raising a texture means lowering its
 * bias. A texture registers in its smallest form; a frame then turns requested_bias into a load,
 * normally on a worker thread, and a later frame puts the result in place under the same global
 * id. Tests write the entries directly and call texture_streaming_frame by hand, so that each step
 * happens at a known point.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/texture_stream_worker.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "stream_fixture.hpp"

namespace alder {
namespace {

const Rgb8 kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

// ---- planner ----

struct PlanCase {
    const char* name;
    std::vector<std::vector<uint64_t>> sizes;    // level sizes of record i (index i + 1)
    std::vector<std::array<uint32_t, 3>> state;  // current, target, age of record i
    uint64_t budget;
    // Caps the raises one call may return: in the case ordered by distance, 2 leaves out the third
    // record, which is only one step from its target.
    uint32_t allowance;
    // Compared in order as index and new bias, with lowerings ahead of raises.
    std::vector<TextureStreamMove> want;
};

TEST(TextureStreamPlan, MovesFromATable) {
    // Entry b is everything resident at bias b, not the size of one level: a record at bias 0
    // counts 1000 bytes, not 1420, which is why a budget of 1000 is met. In the case with budget
    // 1100, three records hold 3000; lowering the oldest to 20 leaves 2020, the next leaves 1040,
    // and the third stays.
    const std::vector<uint64_t> four = {1000, 300, 100, 20};  // bias 0 to 3
    const std::vector<PlanCase> cases = {
        {"over budget, but over-resident only 119 frames: nothing", {four}, {{0, 2, 119}}, 500, 2, {}},
        {"the 120th frame over budget lowers to the target", {four}, {{0, 2, 120}}, 500, 2, {{1, 2}}},
        {"within budget nothing is lowered however old", {four}, {{0, 2, 5000}}, 1000, 2, {}},
        {"lowering stops once within budget, oldest first",
         {four, four, four},
         {{0, 3, 130}, {0, 3, 200}, {0, 3, 150}},
         1100,
         2,
         {{2, 3}, {3, 3}}},
        {"age ties go by texture index", {four, four}, {{0, 1, 130}, {0, 1, 130}}, 1000, 2, {{1, 1}, {2, 1}}},
        {"a raise that does not fit rises as far as the budget allows after the lowerings",
         {four, four},
         {{3, 0, 0}, {0, 3, 300}},
         400,
         2,
         {{2, 3}, {1, 1}}},
        {"a raise that fits goes to its target", {four}, {{3, 0, 0}}, 5000, 2, {{1, 0}}},
        {"a raise that cannot move at all emits nothing", {four}, {{3, 0, 0}}, 20, 2, {}},
        {"raises go by the distance to the target, then by index",
         {four, four, four},
         {{1, 0, 0}, {3, 1, 0}, {3, 1, 0}},
         1'000'000,
         2,
         {{2, 1}, {3, 1}}},
        {"no allowance, no raise", {four}, {{3, 0, 0}}, 1'000'000, 0, {}},
        {"a bias past the list counts no bytes", {{1000}}, {{3, 0, 0}}, 1000, 1, {{1, 0}}},
    };
    for (const PlanCase& c : cases) {
        std::vector<TextureStreamRecord> records;
        // Indices start at 1, as texture 0 is never streamed.
        for (size_t i = 0; i < c.sizes.size(); ++i)
            records.push_back({.index = uint32_t(i + 1),
                               .current_bias = c.state[i][0],
                               .target_bias = c.state[i][1],
                               .age = c.state[i][2],
                               .level_sizes = c.sizes[i]});
        EXPECT_EQ(texture_stream_plan(records, c.budget, c.allowance), c.want) << c.name;
    }
}

// ---- files ----

class StreamFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep the directories of parallel runs apart, since TearDown
        // deletes the whole directory.
        dir_ =
            std::filesystem::temp_directory_path() / ("alder_stream_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string p = (dir_ / name).string();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string.
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(StreamFiles, LoadLowersTheBiasToWholeBlocks) {
    // Level 1 of a 12 x 12 texture is 6 x 6: not whole 4 x 4 blocks, so bias 1 loads at 0.
    const std::string p = file("a.ktx2", ktx2_bc7_solid(12, 2, {kRed, kBlue}));
    // The request holds index, bias, path, byte offset and length. The result pairs the bias
    // really loaded with the image, and that bias can be lower than the one asked for.
    const auto at1 = texture_stream_load({1, 1, p, 0, std::filesystem::file_size(p)});
    ASSERT_TRUE(at1);
    EXPECT_EQ(at1->first, 0u);
    EXPECT_EQ(at1->second.width, 12u);
    EXPECT_EQ(at1->second.levels.size(), 2u);
    // 16 x 16 at bias 2 keeps levels 2 to 4 (4 x 4, 2 x 2, 1 x 1).
    const std::string q = file("b.ktx2", ktx2_bc7_solid(16, 5, {kRed, kRed, kBlue}));
    const auto at2 = texture_stream_load({1, 2, q, 0, std::filesystem::file_size(q)});
    ASSERT_TRUE(at2);
    EXPECT_EQ(at2->first, 2u);
    EXPECT_EQ(at2->second.width, 4u);
    EXPECT_EQ(at2->second.height, 4u);
    ASSERT_EQ(at2->second.levels.size(), 3u);
    const std::array<uint8_t, 16> blue = bc7_solid_block(kBlue);
    // Levels 0 and 1 are red, so a blue first block shows that the data itself starts at level 2
    // and not just the reported size.
    EXPECT_TRUE(std::equal(blue.begin(), blue.end(), at2->second.levels[0].begin()));
}

// ---- the driver on the software device ----

bool thread_named(const std::string& name) {
    // Linux lists each thread of the process here, and its comm file holds the name and a newline.
    // Names are cut to 15 characters, so callers must pass at most that many, as in
    // "alder-texture-s".
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::FILE* f = std::fopen((task.path() / "comm").c_str(), "r");
        // A thread may end between the listing and the open, so a file that cannot be opened is
        // skipped.
        if (f == nullptr) continue;
        char buf[64] = {};
        const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
        std::fclose(f);
        std::string comm = got ? buf : "";
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

const GlobalTextureEntry& global_entry(const Renderer& r, uint32_t index) {
    // The low 20 bits of an id hold the slot number plus one: low bits of 5 mean slot 4. The
    // higher bits are masked off before the lookup.
    const ResourceId id = r.texture_store.global_ids.at(index);
    return *r.texture_store.global_table->textures.slots.at((id & 0xFFFFFu) - 1).payload;
}

class StreamDriver : public StreamFiles {
protected:
    void SetUp() override {
        // Must come first, because file() writes into the directory it creates.
        StreamFiles::SetUp();
        r_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, 64, 64, 64, 64));
        fixture_ = file("fixture.ktx2", stream_fixture_bytes());
        fixture_size_ = std::filesystem::file_size(fixture_);
    }
    void TearDown() override {
        // The renderer goes before the directory, since its worker may still be reading the
        // fixture.
        r_.reset();
        StreamFiles::TearDown();
    }
    // Each call registers the same file again as a new texture with its own entry, so one fixture
    // serves tests that need several.
    uint32_t add() { return texture_stream_register(*r_, fixture_, 0, fixture_size_, false, true); }
    // Runs frames until the worker's results are all in (at most about ten seconds).
    void wait_results(size_t n) {
        // This only sleeps, 1000 times 10 ms at most, and applies nothing; the results stay queued
        // until the test calls texture_streaming_frame.
        for (int i = 0; i < 1000 && r_->texture_stream_worker->results->size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(r_->texture_stream_worker->results->size(), n);
    }
    std::unique_ptr<Renderer> r_;
    std::string fixture_;
    uint64_t fixture_size_ = 0;
};

TEST_F(StreamDriver, EmptyTableDoesNothing) {
    testing::internal::CaptureStdout();
    // The worker and its thread are created on demand, so frames without a streamed texture must
    // leave both absent and print nothing.
    for (int i = 0; i < 3; ++i) renderer_begin_frame(*r_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(r_->texture_stream_worker);
    EXPECT_FALSE(thread_named("alder-texture-s"));
}

TEST_F(StreamDriver, RegistrationUploadsTheSmallestWholeForm) {
    const size_t before = r_->texture_store.textures.size();
    const uint32_t index = add();
    // A new texture is appended, so its index is the old count.
    ASSERT_EQ(index, before);
    const TextureStreamEntry& e = r_->texture_stream.at(index);
    EXPECT_EQ(e.max_bias, 7u);  // 4 x 4; levels 8 and 9 are under one block
    EXPECT_EQ(e.current_bias, 7u);
    EXPECT_EQ(e.full_size, 512u);
    ASSERT_EQ(e.level_sizes.size(), 10u);
    EXPECT_EQ(e.level_sizes[9], 16u);
    // Levels 7, 8 and 9 take one 16-byte block each, and the entry counts all three.
    EXPECT_EQ(e.level_sizes[7], 48u);
    // A KTX2 file begins with 80 fixed bytes and a 24-byte index entry per level, 320 bytes for
    // ten levels; the rest of the fixture is level data.
    EXPECT_EQ(e.level_sizes[0], fixture_size_ - 80 - 24 * 10);
    const GlobalTextureEntry& g = global_entry(*r_, index);
    EXPECT_EQ(g.width, 4u);
    EXPECT_EQ(g.mip_level_count, 3u);
}

TEST_F(StreamDriver, ApplyKeepsTheIdentifier) {
    const uint32_t index = add();
    ASSERT_NE(index, 0u);
    // The id is what must survive: the texture behind it changes, so anything that stored the id
    // keeps working without an update.
    const ResourceId id = r_->texture_store.global_ids[index];
    const gpu::Texture old = r_->texture_store.textures[index];
    ASSERT_TRUE(texture_stream_set_bias(*r_, index, 0));
    EXPECT_EQ(r_->texture_store.global_ids[index], id);
    EXPECT_FALSE(r_->texture_store.textures[index] == old);
    const GlobalTextureEntry& g = global_entry(*r_, index);
    EXPECT_EQ(g.width, 512u);
    EXPECT_EQ(g.height, 512u);
    EXPECT_EQ(g.mip_level_count, 10u);
    EXPECT_EQ(r_->texture_store.sizes[index].width, 512u);
    // Each replacement is also recorded by index and counted, so users of the old texture can
    // rebuild what refers to it.
    EXPECT_EQ(r_->replaced_textures, std::vector<uint32_t>{index});
    EXPECT_EQ(r_->texture_replacements, 1u) << "the path tracer's texture group is rebuilt";
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 0u);
    // A bias past the maximum is clamped to it.
    ASSERT_TRUE(texture_stream_set_bias(*r_, index, 40));
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 7u);
}

TEST_F(StreamDriver, TextureZeroIsNeverReplaced) {
    const std::optional<std::pair<uint32_t, CompressedImage>> image =
        texture_stream_load({0, 0, fixture_, 0, fixture_size_});
    ASSERT_TRUE(image);
    const gpu::Texture white = r_->texture_store.textures[0];
    // Refused for index 0 and, in the next call, for the first index past the end.
    EXPECT_FALSE(texture_stream_apply(*r_, 0, image->second, false, true));
    EXPECT_FALSE(texture_stream_apply(*r_, uint32_t(r_->texture_store.textures.size()), image->second, false, true));
    // Plants a copy of a real entry under 0, so that set_bias finds something to work on and the
    // refusal must come from the index itself.
    r_->texture_stream[0] = r_->texture_stream.at(add());
    r_->texture_stream[0].current_bias = 7;
    EXPECT_FALSE(texture_stream_set_bias(*r_, 0, 0));
    EXPECT_TRUE(r_->texture_store.textures[0] == white);
}

TEST_F(StreamDriver, DemandRaisesThroughTheWorker) {
    const uint32_t index = add();
    r_->texture_stream.at(index).requested_bias = 2;
    // The first frame only starts the worker and sends the request; in_flight and pending_bias
    // mark the entry until the result is applied.
    texture_streaming_frame(*r_);
    ASSERT_TRUE(r_->texture_stream_worker);
    EXPECT_EQ(r_->texture_stream.at(index).in_flight, 1u);
    EXPECT_EQ(r_->texture_stream.at(index).pending_bias, 2u);
    bool named = false;  // the thread names itself as it starts
    for (int i = 0; i < 200 && !named; ++i) {
        named = thread_named("alder-texture-s");
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(named);
    wait_results(1);
    // Repeats the demand so that the applying frame sees the same wish as the sending one. Bias 2
    // gives 512 / 4 = 128 texels.
    r_->texture_stream.at(index).requested_bias = 2;
    texture_streaming_frame(*r_);
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 2u);
    EXPECT_EQ(global_entry(*r_, index).width, 128u);
}

TEST_F(StreamDriver, TwoResultsApplyPerFrame) {
    const uint32_t a = add(), b = add(), c = add();
    ASSERT_TRUE(texture_stream_worker_start(*r_));
    for (const uint32_t i : {a, b, c}) {
        // Sets by hand what a frame would set when it sends a request, so that three results can
        // be waiting at once.
        r_->texture_stream.at(i).in_flight = 1;
        r_->texture_stream.at(i).pending_bias = 0;
        ASSERT_TRUE(r_->texture_stream_worker->requests->send({i, 0, fixture_, 0, fixture_size_}));
    }
    wait_results(3);
    // Takes the two oldest results; c keeps its small form and its in_flight mark until the next
    // frame.
    texture_streaming_frame(*r_);
    EXPECT_EQ(r_->texture_stream.at(a).current_bias, 0u);
    EXPECT_EQ(r_->texture_stream.at(b).current_bias, 0u);
    EXPECT_EQ(r_->texture_stream.at(c).current_bias, 7u);
    EXPECT_EQ(r_->texture_stream.at(c).in_flight, 1u);
    texture_streaming_frame(*r_);
    EXPECT_EQ(r_->texture_stream.at(c).current_bias, 0u);
    EXPECT_EQ(r_->texture_stream.at(c).in_flight, 0u);
}

TEST_F(StreamDriver, FailuresDropTheEntryAndKeepTheTexture) {
    const uint32_t index = add();
    const gpu::Texture before = r_->texture_store.textures[index];
    // Removed after registration, so the small form is already loaded and only the later read
    // fails.
    std::filesystem::remove(fixture_);
    r_->texture_stream.at(index).requested_bias = 0;
    texture_streaming_frame(*r_);
    // A failed load also arrives as a result. The next frame then drops the entry, which ends
    // streaming for this texture but leaves its current form in use.
    wait_results(1);
    texture_streaming_frame(*r_);
    EXPECT_FALSE(r_->texture_stream.count(index));
    EXPECT_TRUE(r_->texture_store.textures[index] == before);
    EXPECT_EQ(global_entry(*r_, index).width, 4u);
}

TEST_F(StreamDriver, NoWorkerLoadsOnTheMainThread) {
    // With the worker refused, the load runs inside the frame that asked for it, so one frame is
    // enough to reach bias 1.
    r_->texture_stream_spawn_refused = true;
    const uint32_t index = add();
    r_->texture_stream.at(index).requested_bias = 1;
    texture_streaming_frame(*r_);
    EXPECT_FALSE(r_->texture_stream_worker);
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 1u);
}

TEST_F(StreamDriver, OverResidentTexturesLowerOnlyOverBudget) {
    const uint32_t index = add();
    ASSERT_TRUE(texture_stream_set_bias(*r_, index, 0));
    r_->texture_stream_budget_override = 0;  // "0": everything over-resident lowers in time
    // Without a worker the lowering takes effect in the frame that decides it, which lets the test
    // name the exact frame.
    r_->texture_stream_spawn_refused = true;
    // Runs 119 frames with the texture three levels above its demand. The planner needs an age of
    // 120, so nothing may change before the next frame.
    for (int frame = 1; frame < 120; ++frame) {
        r_->texture_stream.at(index).requested_bias = 3;
        texture_streaming_frame(*r_);
    }
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 0u);
    r_->texture_stream.at(index).requested_bias = 3;
    texture_streaming_frame(*r_);
    EXPECT_EQ(r_->texture_stream.at(index).current_bias, 3u) << "lowered on the 120th frame";
}

TEST_F(StreamDriver, RaiseSwitchMakesEveryTextureWhole) {
    setenv("ALDER_TEXTURE_STREAM_RAISE", "1", 1);
    // The reset follows both the set and the unset, so the changed environment is picked up here
    // and does not carry over into later tests of the same process.
    switches_reset();
    add();
    add();
    testing::internal::CaptureStdout();
    texture_streaming_frame(*r_);
    texture_streaming_frame(*r_);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("ALDER_TEXTURE_STREAM_RAISE");
    switches_reset();
    const std::string line = "alder: texture streaming test driver: all 2 streamed textures are whole\n";
    // The line comes once per frame, and already in the first one: both textures are whole by the
    // end of it.
    EXPECT_EQ(out, line + line);
}

TEST_F(StreamDriver, BadSourcesRegisterNothing) {
    std::vector<uint8_t> astc = ktx2_bc7_solid(16, 1, {kGreen});
    // Byte 12 is the low byte of the format field, right after the 12-byte KTX2 identifier. Both
    // formats use 16-byte blocks for 4 x 4 texels, so the sizes still agree and only the format
    // can be the reason for the refusal.
    astc[12] = 157;  // ASTC 4 x 4: the same block bytes, a feature the software device lacks
    const std::vector<uint8_t> good = ktx2_bc7_solid(16, 1, {kGreen});
    // One byte short, so the last level runs past the end of the range.
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    const std::vector<uint8_t> foreign(200, 0x42);
    const std::string unaligned = file("unaligned.ktx2", ktx2_bc7_solid(6, 1, {kGreen}));
    const std::string g = file("good.ktx2", good);
    struct Case {
        const char* name;
        std::string path;
        uint64_t offset, length;
    } cases[] = {
        {"range past the end", g, 8, good.size()},
        {"length 0", g, 0, 0},
        {"truncated", file("truncated.ktx2", truncated), 0, truncated.size()},
        {"foreign", file("foreign.bin", foreign), 0, foreign.size()},
        {"level 0 not whole blocks", unaligned, 0, std::filesystem::file_size(unaligned)},
        {"ASTC without the feature", file("astc.ktx2", astc), 0, astc.size()},
        {"missing file", (dir_ / "none.ktx2").string(), 0, 100},
    };
    // Taken before the attempts, to show that a refused source leaves no texture behind. Index 0
    // is the failure value, which no streamed texture can have.
    const size_t textures = r_->texture_store.textures.size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const Case& c : cases)
        EXPECT_EQ(texture_stream_register(*r_, c.path, c.offset, c.length, false, true), 0u) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r_->texture_store.textures.size(), textures);
    EXPECT_TRUE(r_->texture_stream.empty());
    // A range inside a larger file registers.
    std::vector<uint8_t> padded(64 + good.size(), 0);
    std::copy(good.begin(), good.end(), padded.begin() + 64);
    EXPECT_NE(texture_stream_register(*r_, file("padded.bin", padded), 64, good.size(), false, true), 0u);
}

TEST_F(StreamDriver, TeardownWithLoadsInFlight) {
    for (int i = 0; i < 4; ++i) r_->texture_stream.at(add()).requested_bias = 0;
    texture_streaming_frame(*r_);
    // No wait for results here, so the renderer may be destroyed while the worker is still
    // loading.
    texture_streaming_frame(*r_);
    r_.reset();  // joins the worker; its results go with it
    EXPECT_FALSE(thread_named("alder-texture-s"));
}

TEST_F(StreamDriver, PinnedMaterialsMakeTheirTexturesWhole) {
    const uint32_t masked = add(), layered = add(), plain = add(), extension = add();
    StreamPinMaterial m;
    m.textures = {masked, 0, 0, 0, 0};
    // A finite cutoff is what pins this material's textures; index 0 in the other slots means no
    // texture.
    m.alpha_cutoff = 0.5f;
    texture_stream_pin_material_textures(*r_, m);
    // Pinning loads the texture at bias 0 and removes its entry, so later frames have nothing to
    // lower.
    EXPECT_FALSE(r_->texture_stream.count(masked));
    EXPECT_EQ(global_entry(*r_, masked).width, 512u);
    // Clears the material, so that each part tests one reason for pinning alone.
    m = {};
    m.textures = {plain, 0, 0, 0, 0};
    m.alpha_cutoff = std::numeric_limits<float>::infinity();
    texture_stream_pin_material_textures(*r_, m);
    EXPECT_TRUE(r_->texture_stream.count(plain)) << "an infinite cutoff does not pin";
    m = {};
    m.textures = {0, layered, 0, 0, 0};
    m.extension_textures = {extension};
    // Layered pins without any cutoff, and it reaches the extension textures as well as the five
    // main slots.
    m.layered = true;
    texture_stream_pin_material_textures(*r_, m);
    EXPECT_FALSE(r_->texture_stream.count(layered));
    EXPECT_FALSE(r_->texture_stream.count(extension));
    EXPECT_EQ(global_entry(*r_, extension).width, 512u);
}

}  // namespace
}  // namespace alder
