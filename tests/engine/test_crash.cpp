/*
 * Crashes a child process on purpose and checks, from the parent, what the installed crash handler
 * leaves behind. Each death test installs the handler with a dump folder inside a TempDir, then
 * raises a fatal signal. The parent matches the child's signal and standard error, and the first
 * test goes on to read the report file, which outlives the child because the parent owns the
 * folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crash/crash.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

// Exported (not in an anonymous namespace) so that the backtrace can name it. The null write is
// the point: a build with the undefined-behaviour checks must let it through to the signal.
__attribute__((noinline, no_sanitize("null"))) void alder_test_crash_now() {
    // Volatile keeps the compiler from seeing a constant null address and dropping or replacing
    // the store.
    volatile uintptr_t addr = 0;
    *reinterpret_cast<volatile int*>(addr) = 1;
}

namespace {

TEST(CrashFilterDeathTest, WritesReportIntoDumpFolder) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    TempDir tmp;
    std::string dumps = (tmp.path / "tools/.testout/dumps").string();
    // The pattern is a regular expression, hence the escaped brackets and plus sign. The code
    // 0x0000000b is signal 11, SIGSEGV.
    EXPECT_EXIT(
        {
            alder::crash::install(dumps);
            alder_test_crash_now();
        },
        testing::KilledBySignal(SIGSEGV),
        "alder: FATAL unhandled exception 0x0000000b at 0x0 \\(main.exe\\+0x0\\)\n"
        "alder: minidump unavailable on this platform; crash report written: .*/tools/.testout/dumps/crash_main_");
    ASSERT_TRUE(fs::is_directory(dumps));
    std::vector<fs::path> files(fs::directory_iterator(dumps), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("crash_main_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".dmp");
    // crash_main_<pid>_<unix seconds>.dmp
    unsigned long pid = 0, t = 0;
    ASSERT_EQ(sscanf(name.c_str(), "crash_main_%lu_%lu.dmp", &pid, &t), 2) << name;
    // The forked child wrote the report, so the name holds the child's process id, not this one's.
    EXPECT_NE(pid, static_cast<unsigned long>(getpid()));
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time(nullptr)), 60.0);

    std::ifstream f(files[0]);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Position 0 means that the report opens with these lines.
    EXPECT_EQ(text.find("alder: FATAL unhandled exception 0x0000000b at 0x0 (main.exe+0x0)\nsignal: 11 (SIGSEGV)\n"),
              0u)
        << text;
    // The id parsed from the file name must agree with the one in the text.
    EXPECT_NE(text.find("pid: " + std::to_string(pid) + "\n"), std::string::npos);
    EXPECT_NE(text.find("minidump: not available on this platform"), std::string::npos);
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(text.find("alder_test_crash_now"), std::string::npos) << "backtrace names the crashing function";
}

TEST(CrashFilterDeathTest, AbortIsCaughtAndUnwritableFolderReported) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir tmp;
    tmp.touch("file");
    std::string dumps = (tmp.path / "file/dumps").string();  // below a file: cannot be created
    // Signal 6 is SIGABRT. Errno 20 is ENOTDIR on Linux: a parent in the dump path is a regular
    // file.
    EXPECT_EXIT(
        {
            alder::crash::install(dumps);
            abort();
        },
        testing::KilledBySignal(SIGABRT),
        "alder: FATAL unhandled exception 0x00000006 .*\nalder: minidump file create failed: errno 20");
}
}  // namespace
