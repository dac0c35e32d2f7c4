/*
 * Exercises the operating system layer against the real process: environment variables, paths,
 * thread names and clocks. Tests that change the environment hold a guard that puts it back, since
 * the environment is shared by the whole test binary. The clock and sleeper are replaced by fakes
 * first and then restored, so both the injection and the real calls are covered.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/core/language.hpp"
#include "platform/os/os.hpp"

namespace {
using namespace alder;

// Snapshots the variables on construction and restores them on destruction, also when an ASSERT
// leaves the test early. An empty optional records a variable that was unset, so it is unset again
// and not left as an empty string.
struct EnvGuard {
    const char* vars[4] = {"LC_ALL", "LC_MESSAGES", "LANG", "XDG_DATA_HOME"};
    std::optional<std::string> saved[4];
    EnvGuard() {
        for (int i = 0; i < 4; ++i) saved[i] = os::env_raw(vars[i]);
    }
    ~EnvGuard() {
        for (int i = 0; i < 4; ++i) {
            if (saved[i]) {
                setenv(vars[i], saved[i]->c_str(), 1);
            } else {
                unsetenv(vars[i]);
            }
        }
    }
};

TEST(Os, LocaleAndLanguageCode) {
    EnvGuard g;
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(os::user_locale_name(), std::optional<std::string>("de_DE.UTF-8"));
    // The code packs two lowercase letters as first * 256 + second: "de" is 100 * 256 + 101 =
    // 25701.
    EXPECT_EQ(language_code(), 25701.0);
    setenv("LC_MESSAGES", "zh-Hans-CN", 1);
    // LC_MESSAGES outranks LANG: "zh" is 122 * 256 + 104 = 31336.
    EXPECT_EQ(language_code(), 31336.0);
    setenv("LC_ALL", "", 1);  // empty values are skipped
    EXPECT_EQ(language_code(), 31336.0);
    setenv("LC_ALL", "POSIX", 1);
    EXPECT_EQ(os::user_locale_name(), std::nullopt);
    // With no usable locale name the code falls back to "en", 101 * 256 + 110 = 25966.
    EXPECT_EQ(language_code(), 25966.0);
    struct Case {
        std::optional<std::string_view> name;
        double code;
    };
    // "FR" is lowercased first. A name that does not begin with two ASCII letters gives the "en"
    // code.
    for (Case c : {Case{"FR", 102 * 256 + 114}, Case{"", 25966}, Case{"e", 25966}, Case{"1a", 25966},
                   Case{"\xC3\xA9t", 25966}, Case{std::nullopt, 25966}})
        EXPECT_EQ(language_code_from_locale(c.name), c.code);
}

TEST(Os, PathsAndAppData) {
    EnvGuard g;
    auto exe = os::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(std::filesystem::exists(*exe));
    setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(os::local_app_data_dir(), std::optional<std::string>("/tmp/xdg"));
    unsetenv("XDG_DATA_HOME");
    auto home = os::env_raw("HOME");
    if (home) {
        EXPECT_EQ(os::local_app_data_dir(), std::optional<std::string>(*home + "/.local/share"));
    }
    EXPECT_FALSE(os::is_packaged());
    EXPECT_FALSE(os::command_line_args().empty());
}

TEST(Os, ThreadNamesAreCutTo15Bytes) {
    EXPECT_EQ(os::thread_name_cut("alder-pipeline-warm"), "alder-pipeline-");
    // The two-byte character fills bytes 14 and 15 counted from zero, so a cut at 15 would halve
    // it; the whole character goes and 14 bytes stay.
    EXPECT_EQ(os::thread_name_cut("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");  // no split character
    // Runs on its own thread so the test runner's thread keeps its name.
    std::thread t([] {
        os::set_thread_name("alder-texture-stream");
        char name[32];
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "alder-texture-s");
    });
    t.join();
}

// At namespace scope, so the lambdas below reach them without captures.
int64_t g_fake = 42;
double g_slept = -1;
TEST(Os, InjectableClockAndSleeper) {
    os::set_clock([] { return g_fake; });
    os::set_sleeper([](double s) { g_slept = s; });
    EXPECT_EQ(os::monotonic_ns(), 42);
    os::sleep_seconds(0.5);
    EXPECT_EQ(g_slept, 0.5);
    // nullptr brings back the real clock and sleeper; with the fake clock left in, the difference
    // below would be 0.
    os::set_clock(nullptr);
    os::set_sleeper(nullptr);
    int64_t a = os::monotonic_ns();
    os::sleep_seconds(0.002);
    // Only a lower bound, 0.002 s = 2,000,000 ns, because a sleep may overrun.
    EXPECT_GE(os::monotonic_ns() - a, 2'000'000);
    EXPECT_GT(os::unix_time_ms(), 1'600'000'000'000u);
}
}  // namespace
