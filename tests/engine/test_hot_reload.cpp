#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/core/hot_reload.hpp"
#include "platform/os/os.hpp"
#include "temp_dir.hpp"

namespace {
using namespace alder;

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }
constexpr int64_t kMs = 1'000'000;

class HotReload : public testing::Test {
protected:
    TempDir tmp;
    HotReloadState state;
    std::string a, b;
    void SetUp() override {
        os::set_clock(fake_clock);
        g_now = 1000 * kMs;
        tmp.touch("a.wgsl");
        tmp.touch("b.wgsl");
        a = (tmp.path / "a.wgsl").string();
        b = (tmp.path / "b.wgsl").string();
    }
    void TearDown() override { os::set_clock(nullptr); }
    void watch(uint32_t id, const std::string& path) {
        state.watched_paths[path].push_back(id);
        state.watch_entries[id] = WatchEntry{id, path, 1, {0, 0, 0, 0}};
    }
    std::vector<uint32_t> poll() {
        std::vector<uint32_t> ids;
        for (const WatchEntry& e : hot_reload_poll(state)) ids.push_back(e.id);
        return ids;
    }
};

TEST_F(HotReload, DebouncePerFile) {
    watch(4, a);
    auto send = hot_reload_sender(state);
    EXPECT_TRUE(poll().empty());
    send.send(a);
    EXPECT_EQ(poll(), std::vector<uint32_t>{4});
    g_now += 50 * kMs;
    send.send(a);
    EXPECT_TRUE(poll().empty());
    g_now += 80 * kMs;  // 130 ms after the accepted one
    send.send(a);
    EXPECT_EQ(poll(), std::vector<uint32_t>{4});
    // Burst in one poll: the first is accepted, the repeat within the window is not.
    g_now += 500 * kMs;
    send.send(a);
    send.send(a);
    EXPECT_EQ(poll(), std::vector<uint32_t>{4});
}

TEST_F(HotReload, IdsOnceInFileOrderAndCanonicalPaths) {
    watch(4, a);
    watch(7, a);
    watch(4, b);
    watch(9, b);
    state.watched_paths[b].push_back(12);  // listed without an entry: skipped
    auto send = hot_reload_sender(state);
    std::filesystem::current_path(tmp.path);
    send.send("./b.wgsl");  // relative form of b
    send.send(a);
    EXPECT_EQ(poll(), (std::vector<uint32_t>{4, 9, 7}));
}

TEST_F(HotReload, UnwatchedFileStartsItsWindow) {
    auto send = hot_reload_sender(state);
    send.send(a);
    EXPECT_TRUE(poll().empty());
    watch(1, a);
    g_now += 100 * kMs;
    send.send(a);
    EXPECT_TRUE(poll().empty());
    g_now += 30 * kMs;
    send.send(a);
    EXPECT_EQ(poll(), std::vector<uint32_t>{1});
    // A path that cannot be canonicalised is used as received.
    watch(2, "/no/such/file");
    send.send("/no/such/file");
    EXPECT_EQ(poll(), std::vector<uint32_t>{2});
}

TEST_F(HotReload, FileCheckQueuesWatchedFilesThatChangedOnDisk) {
    watch(1, a);
    watch(2, b);
    hot_reload_record_file(state, a);
    // b was never checked: its first check only records it; a is unchanged.
    EXPECT_EQ(hot_reload_check_files(state), 0u);
    EXPECT_TRUE(poll().empty());

    std::ofstream(a) << "longer text";  // a new size
    EXPECT_EQ(hot_reload_check_files(state), 1u);
    EXPECT_EQ(poll(), std::vector<uint32_t>{1});
    EXPECT_EQ(hot_reload_check_files(state), 0u);  // seen once

    g_now += 200 * kMs;
    std::filesystem::remove(b);  // a file that goes is a change too
    EXPECT_EQ(hot_reload_check_files(state), 1u);
    EXPECT_EQ(poll(), std::vector<uint32_t>{2});

    g_now += 200 * kMs;
    std::ofstream(b) << "y";  // and one that comes back
    std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + std::chrono::seconds(2));
    EXPECT_EQ(hot_reload_check_files(state), 2u);  // a: same size, new time
    std::vector<uint32_t> ids = poll();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
}
}  // namespace
