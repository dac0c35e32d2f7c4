#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/core/asset_paths.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {
using namespace alder;

class AssetPaths : public testing::Test {
protected:
    TempDir tmp;
    AssetPathOverrides o;
    void SetUp() override { o.executable_path = (tmp.make("bin") / "alder_jump.run").string(); }
    void TearDown() override { asset_paths_reset(nullptr); }
    void start(const std::string& cwd, bool probe_fails = false) {
        fs::current_path(tmp.make(cwd));
        o.probe_fails = probe_fails;
        o.app_data_dir = (tmp.path / "data").string();
        asset_paths_reset(&o);
    }
};

TEST_F(AssetPaths, MovesToExecutableFolderHoldingAssets) {
    tmp.touch("bin/assets/sprites/atlas.png");
    start("elsewhere");
    EXPECT_EQ(resolve_asset_path("assets/sprites/atlas.png"), "assets/sprites/atlas.png");
    EXPECT_EQ(fs::current_path(), tmp.path / "bin");
    EXPECT_TRUE(path_exists("assets/sprites/atlas.png"));
    EXPECT_EQ(asset_base_dir(), std::nullopt);
}

TEST_F(AssetPaths, WorkingDirectoryWithAssetsStays) {
    tmp.make("bin/assets");
    tmp.make("game/assets");
    start("game");
    init_asset_base_dir();
    EXPECT_EQ(fs::current_path(), tmp.path / "game");
    // No probe file is left behind.
    for (const auto& e : fs::directory_iterator(tmp.path / "game"))
        EXPECT_EQ(e.path().filename().string().rfind(".alder-write-test-", 0), std::string::npos);
}

TEST_F(AssetPaths, UnwritableWorkingDirectoryUsesPerUserFolder) {
    start("cwd", /*probe_fails=*/true);
    fs::path base = tmp.path / "data" / "alder_jump";
    ASSERT_EQ(asset_base_dir(), std::optional<std::string>(base.string()));
    EXPECT_TRUE(fs::is_directory(base));

    tmp.touch("data/alder_jump/assets/levels/level1.txt");
    tmp.touch("cwd/assets/levels/level2.txt");
    EXPECT_EQ(resolve_asset_path("assets/levels/level1.txt"), (base / "assets/levels/level1.txt").string());
    EXPECT_EQ(resolve_asset_path("assets/levels/level2.txt"), "assets/levels/level2.txt");
    // Missing everywhere: resolves into the base folder and creates the parent folders.
    EXPECT_EQ(resolve_asset_path("assets/levels/custom_1.txt"), (base / "assets/levels/custom_1.txt").string());
    EXPECT_TRUE(fs::is_directory(base / "assets/levels"));
    tmp.make("data/alder_jump/assets/x");
    EXPECT_FALSE(fs::exists(base / "deep"));
    resolve_asset_path("deep/er/file");
    EXPECT_TRUE(fs::is_directory(base / "deep/er"));

    for (const char* same : {"", "/etc/hostname", "\\rooted", "C:\\Windows", "\\\\server\\share\\f", "d:/x"})
        EXPECT_EQ(resolve_asset_path(same), same);
}

TEST_F(AssetPaths, NoApplicationDataFolderMeansNoBase) {
    fs::current_path(tmp.make("cwd"));
    o.probe_fails = true;
    o.executable_path = "noparent";
    asset_paths_reset(&o);
    EXPECT_EQ(asset_base_dir(), std::nullopt);
}

TEST_F(AssetPaths, FileReads) {
    start("cwd");
    tmp.touch("cwd/a.txt");
    std::ofstream(tmp.path / "cwd/bad.txt") << "\xFF\xFE";
    EXPECT_EQ(read_file_text("a.txt"), std::optional<std::string>("x"));
    EXPECT_EQ(read_file_text("bad.txt"), std::nullopt);
    EXPECT_EQ(read_file_bytes("bad.txt")->size(), 2u);
    EXPECT_EQ(read_file_text("missing.txt"), std::nullopt);
    EXPECT_EQ(read_file_bytes("."), std::nullopt);  // a folder is not a file
    EXPECT_TRUE(path_exists("."));
    EXPECT_FALSE(path_exists(""));
}

TEST_F(AssetPaths, NameWithANulByteNamesNoFile) {
    start("cwd");
    tmp.touch("cwd/a.txt");
    const std::string cut("a.txt\0.png", 10);
    EXPECT_FALSE(path_exists(cut));
    EXPECT_EQ(read_file_bytes(cut), std::nullopt);
    EXPECT_EQ(read_file_text(cut), std::nullopt);
}

// Resolving into the per-user folder creates parent folders; a name with a NUL byte would create
// them for the shorter name before the NUL (here a folder where the level file belongs).
TEST_F(AssetPaths, NameWithANulByteCreatesNoFolder) {
    start("cwd", /*probe_fails=*/true);
    const fs::path base = tmp.path / "data" / "alder_jump";
    const std::string cut("assets/levels/level9.txt\0/x", 27);
    EXPECT_EQ(resolve_asset_path(cut), cut);
    EXPECT_FALSE(fs::exists(base / "assets"));
    EXPECT_FALSE(path_exists(resolve_asset_path(cut)));
}

// Parent folders are created only inside the per-user folder: a path that climbs out of it with
// ".." still resolves against it but creates nothing outside.
TEST_F(AssetPaths, PathLeavingThePerUserFolderCreatesNoFolder) {
    start("cwd", /*probe_fails=*/true);
    const fs::path base = tmp.path / "data" / "alder_jump";
    EXPECT_EQ(resolve_asset_path("../outside/level.txt"), (base / "../outside/level.txt").string());
    EXPECT_FALSE(fs::exists(tmp.path / "data" / "outside"));
    resolve_asset_path("assets/../../../far/away/f.txt");
    EXPECT_FALSE(fs::exists(tmp.path / "far"));
    resolve_asset_path("assets/../levels/f.txt");  // climbs, but stays inside
    EXPECT_TRUE(fs::is_directory(base / "levels"));
}

// Reads the file with the address space capped at 1 GiB above what the process uses now.
bool reads_fail_with_capped_memory(const std::string& path) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return false;
    return !read_file_bytes(path) && !read_file_text(path);
}

// A file larger than the memory the process may take is a failed read, not an abort.
TEST(AssetPathsDeathTest, FileTooLargeForMemoryIsAFailedRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker's allocator aborts instead of throwing when memory runs out";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir tmp;
    const fs::path big = tmp.path / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, 8ull << 30);  // sparse: takes no disk space
    EXPECT_EXIT(
        {
            const bool failed = reads_fail_with_capped_memory(big.string());
            fs::remove_all(tmp.path);  // exit skips the destructor
            std::exit(failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
}  // namespace
