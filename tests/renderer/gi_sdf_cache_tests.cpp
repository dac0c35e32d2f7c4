// Distance-field disk cache: names, the folder under LOCALAPPDATA, the file bytes, replacement of
// an existing file, and the errors that leave an old file as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/renderer/gi/gi_bake.hpp"

namespace alder {
namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened comes back as an empty vector, so callers notice it
// through the size or bytes they compare.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A field whose distances are seed + i / 8.
std::vector<uint8_t> field(float seed) {
    // The payload is 131072 bytes, so i runs to 32767. Different seeds differ at the same index:
    // with 1 and -3, index 8 holds 2 and -2.
    std::vector<uint8_t> b(kSdfCachePayloadBytes);
    for (size_t i = 0; i < b.size() / 4; ++i) {
        const float v = seed + float(i) / 8.0f;
        std::memcpy(&b[4 * i], &v, 4);
    }
    return b;
}

// Points LOCALAPPDATA at a fresh temporary folder for each test. The environment belongs to the
// whole process, so the earlier value goes back in TearDown; saved_ is optional so that a variable
// that was unset becomes unset again, not empty.
class GiSdfCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v;
        // mkdtemp replaces the X characters in place, so this must be a writable array, and it
        // holds the real path afterwards.
        char name[] = "/tmp/alder_sdf_cache_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        setenv("LOCALAPPDATA", name, 1);
        dir_ = root_ / "alder" / "cache" / "sdf";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload doesn't throw, so the environment is still restored when
        // something can't be deleted.
        fs::remove_all(root_, ec);
        if (saved_)
            setenv("LOCALAPPDATA", saved_->c_str(), 1);
        else
            unsetenv("LOCALAPPDATA");
    }
    // The file of key 0x1F after a successful store of `payload`, or a failed test.
    fs::path store_ok(const std::vector<uint8_t>& payload) {
        // The message is evaluated only if the expectation fails, so *err isn't reached on an
        // empty optional.
        const auto err = sdf_cache_store(0x1F, payload);
        EXPECT_FALSE(err.has_value()) << *err;
        return dir_ / "000000000000001f.sdf";
    }
    void expect_file(const fs::path& p, const std::vector<uint8_t>& payload) {
        const auto bytes = read_file(p);
        // The ASSERT leaves this helper before the ranges below could run past a short file, but
        // the calling test goes on. 131088 is 16 header bytes plus 32 * 32 * 32 floats of 4 bytes.
        ASSERT_EQ(bytes.size(), 131088u);
        const auto h = sdf_cache_header();
        EXPECT_TRUE(std::equal(h.begin(), h.end(), bytes.begin()));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + 16));
    }

    std::optional<std::string> saved_;
    fs::path root_;
    fs::path dir_;
};

TEST_F(GiSdfCache, HeaderBytes) {
    const std::array<uint8_t, 16> want = {'A', 'L', 'S', 'D', 'F', 0, 1, 0, 32, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sdf_cache_header(), want);
}

TEST_F(GiSdfCache, NamesTheKeyInHexAndMakesTheFolder) {
    // The folder must be absent here, or finding it at the end wouldn't show that the calls
    // between made it.
    ASSERT_FALSE(fs::exists(dir_));
    EXPECT_EQ(sdf_cache_dir(), dir_.string());
    for (const auto& [key, name] : {std::pair<uint64_t, const char*>{0x1F, "000000000000001f.sdf"},
                                    {0xABCDEF0123456789ull, "abcdef0123456789.sdf"},
                                    {0, "0000000000000000.sdf"}}) {
        SCOPED_TRACE(name);
        const auto p = sdf_cache_path(key);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, (dir_ / name).string());
    }
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(sdf_cache_temp_path((dir_ / "000000000000001f.sdf").string()),
              (dir_ / "000000000000001f.sdf.tmp").string());
}

TEST_F(GiSdfCache, StoreWritesTheWholeFileAndReplacesAnyOld) {
    // Once this call returns, the folder exists and write_file can plant an old file in it.
    ASSERT_TRUE(sdf_cache_path(0x1F).has_value());
    const fs::path file = dir_ / "000000000000001f.sdf";
    const std::vector<uint8_t> truncated = {'A', 'L', 'S', 'D', 'F', 0, 1, 0};
    // This is 68912 bytes longer than a valid file, so overwriting without truncating would leave
    // a tail and fail the size check.
    const std::vector<uint8_t> foreign(200000, 0xEE);
    for (const auto& [name, old] : {std::pair{"none", std::vector<uint8_t>()}, std::pair{"truncated", truncated},
                                    std::pair{"foreign and longer", foreign}}) {
        SCOPED_TRACE(name);
        fs::remove(file);
        if (!old.empty()) write_file(file, old);
        const auto a = field(1.0f);
        expect_file(store_ok(a), a);
        // The second store replaces a valid file of the same size, where only the contents can
        // show that it happened.
        const auto b = field(-3.0f);
        expect_file(store_ok(b), b);
        EXPECT_FALSE(fs::exists(dir_ / "000000000000001f.sdf.tmp"));
    }
}

TEST_F(GiSdfCache, RefusedPayloadsAndFolders) {
    // The sizes are nothing, one byte short and one float too long. An accepted payload gives an
    // empty optional, which doesn't equal the message either.
    for (size_t n : {size_t(0), kSdfCachePayloadBytes - 1, kSdfCachePayloadBytes + 4}) {
        EXPECT_EQ(sdf_cache_store(1, std::vector<uint8_t>(n)), "voxel payload size mismatch") << n;
    }
    const fs::path plain_file = root_ / "plain";
    write_file(plain_file, {1, 2, 3});
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"empty", ""},
                                      {"relative", "alder_rel_cache"},
                                      {"a file", plain_file.c_str()}}) {
        SCOPED_TRACE(name);
        setenv("LOCALAPPDATA", value, 1);
        EXPECT_FALSE(sdf_cache_path(0x1F).has_value());
        EXPECT_EQ(sdf_cache_store(0x1F, field(0.0f)), "cache directory unavailable");
        // The wrong size is reported first, whatever the folder.
        EXPECT_EQ(sdf_cache_store(0x1F, std::vector<uint8_t>(16)), "voxel payload size mismatch");
    }
    // A relative or empty base would resolve against the working directory, so a stray folder
    // would turn up under one of these names.
    EXPECT_FALSE(fs::exists("alder_rel_cache"));
    EXPECT_FALSE(fs::exists("alder"));
    EXPECT_EQ(read_file(plain_file), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(GiSdfCache, WithoutLocalAppDataThePlatformFolderIsUsed) {
    // TearDown restores only LOCALAPPDATA, so this test keeps the other two itself. Its checks are
    // EXPECTs or sit inside helpers, so a failed one doesn't skip the restore calls at the end.
    std::optional<std::string> xdg, home;
    if (const char* v = std::getenv("XDG_DATA_HOME")) xdg = v;
    if (const char* v = std::getenv("HOME")) home = v;
    const auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    };
    unsetenv("LOCALAPPDATA");
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_EQ(sdf_cache_dir(), dir_.string());
    expect_file(store_ok(field(3.0f)), field(3.0f));
    // Neither folder: nothing is written.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_FALSE(sdf_cache_dir().has_value());
    EXPECT_EQ(sdf_cache_store(0x1F, field(0.0f)), "cache directory unavailable");
    restore("XDG_DATA_HOME", xdg);
    restore("HOME", home);
}

TEST_F(GiSdfCache, FailedWritesLeaveTheOldFileWhole) {
    const auto old = field(7.0f);
    const fs::path file = store_ok(old);
    const fs::path temp = dir_ / "000000000000001f.sdf.tmp";
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& temp);
    } cases[] = {
        {"disk full", [](const fs::path& t) { fs::create_symlink("/dev/full", t); }},
        {"a folder in the temporary file's place", [](const fs::path& t) { fs::create_directory(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing through the link to /dev/full fails for lack of space, while a directory can't
        // be opened for writing at all, so the two cases fail at different points.
        c.prepare(temp);
        const auto err = sdf_cache_store(0x1F, field(9.0f));
        ASSERT_TRUE(err.has_value());
        // The folder is usable here, so the error has to come from the write itself.
        EXPECT_NE(*err, "cache directory unavailable");
        expect_file(file, old);
        // This removes the link, not its target, and frees the name for the next case;
        // create_symlink and create_directory both need that.
        fs::remove(temp);
    }

    // A folder where the file goes: reported, the folder kept, nothing half-written in its place.
    fs::remove(file);
    fs::create_directory(file);
    const auto err = sdf_cache_store(0x1F, field(9.0f));
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(fs::is_directory(file));
    // A leftover temporary file is accepted, but only if it holds the complete new payload.
    if (fs::exists(temp)) expect_file(temp, field(9.0f));
}

TEST_F(GiSdfCache, ReadbackRowsPackToThePayload) {
    // Row r of the readback holds r + 0.25 in its used bytes and 0xCD in its padding.
    std::vector<uint8_t> rb(kSdfReadbackBytes, 0xCD);
    // The 1024 rows are 32 slices of 32. A row starts every 256 bytes and its 32 floats fill the
    // first 128.
    for (size_t r = 0; r < 1024; ++r)
        for (size_t x = 0; x < 32; ++x) {
            const float v = float(r) + 0.25f;
            std::memcpy(&rb[r * 256 + x * 4], &v, 4);
        }
    const auto payload = sdf_readback_payload(rb);
    ASSERT_TRUE(payload.has_value());
    ASSERT_EQ(payload->size(), kSdfCachePayloadBytes);
    for (size_t i = 0; i < payload->size() / 4; ++i) {
        float v;
        std::memcpy(&v, &(*payload)[4 * i], 4);
        // Float i comes from row i / 32, so float 33 is 1.25. The values are exact in binary,
        // which allows a plain equality.
        ASSERT_EQ(v, float(i / 32) + 0.25f) << i;
    }
    expect_file(store_ok(*payload), *payload);
    // One row short is refused, and so is a buffer that already has the packed size.
    EXPECT_FALSE(sdf_readback_payload(std::vector<uint8_t>(kSdfReadbackBytes - 256)).has_value());
    EXPECT_FALSE(sdf_readback_payload(std::vector<uint8_t>(kSdfCachePayloadBytes)).has_value());
}

}  // namespace
}  // namespace alder
