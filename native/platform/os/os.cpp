/*
 * Wraps the Linux services behind the environment, path, argument, clock, sleep and thread-name
 * calls. Of the environment readers, env_read alone checks its text with valid_utf8, and env_text
 * builds on it; the others return the bytes as they are. The monotonic clock and the sleeper each
 * go through an atomic function pointer, where null selects the system version, so either can be
 * swapped at run time. Wall-clock readings bypass those hooks.
 */
#include "platform/os/os.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace alder::os {

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool valid_utf8(const char* data, size_t len) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < len) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= len) {
            // The memcpy allows a read at any alignment. The mask tests the top bit of all eight
            // bytes, so byte order does not matter, and a word with a non-ASCII byte is left to
            // the per-byte code below.
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= len) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // C0 and C1 could only begin overlong forms of ASCII, and F5 upwards would exceed
        // U+10FFFF, so both fall through to the rejection. n counts the continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i < len holds here, so the subtraction cannot wrap; a sequence cut off by the end is
        // rejected before its missing bytes are read.
        if (len - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Catches what the lead-byte ranges let through: overlong forms (E0 80 80 gives 0),
        // surrogates, and F4 90 80 80, which gives 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

EnvValue env_read(const char* name) {
    EnvValue out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::string s(v);
    if (!valid_utf8(s.data(), s.size())) {
        out.kind = EnvRead::NotUnicode;
        return out;
    }
    out.kind = EnvRead::Text;
    out.text = std::move(s);
    return out;
}

std::optional<std::string> env_text(const char* name) {
    EnvValue v = env_read(name);
    if (v.kind != EnvRead::Text) return std::nullopt;
    return std::move(v.text);
}

std::optional<std::string> user_locale_name() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        // "C" ends the search even if a later variable names a real locale; only unset or empty
        // variables pass the turn on.
        if (s == "C" || s == "POSIX") return std::nullopt;
        return s;
    }
    return std::nullopt;
}

std::optional<std::string> executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink truncates silently, so a result that fills the buffer may be incomplete and counts
    // as failure.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::optional<std::string> local_app_data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::string h(home);
    // Avoids a double slash; a HOME of "/" becomes empty and gives "/.local/share".
    if (h.back() == '/') h.pop_back();
    return h + "/.local/share";
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

std::vector<std::string> command_line_args() {
    std::vector<std::string> out;
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    char c;
    while (f.get(c)) {
        if (c == '\0') {
            // Pushed even when empty, so empty arguments keep their position.
            out.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(c);
        }
    }
    if (!arg.empty()) out.push_back(arg);
    return out;
}

namespace {
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<SleepFn> g_sleeper{nullptr};

int64_t system_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void system_sleep(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0.0)) return;
    // The cap also keeps infinity and huge values within range of the time_t cast below.
    if (seconds > 3600.0) seconds = 3600.0;
    double whole = std::floor(seconds);
    timespec ts{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the retry
    // sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}
}  // namespace

int64_t monotonic_ns() {
    ClockFn fn = g_clock.load(std::memory_order_relaxed);
    return fn ? fn() : system_monotonic_ns();
}
void set_clock(ClockFn fn) { g_clock.store(fn); }

void sleep_seconds(double seconds) {
    SleepFn fn = g_sleeper.load(std::memory_order_relaxed);
    if (fn) {
        fn(seconds);
    } else {
        system_sleep(seconds);
    }
}
void set_sleeper(SleepFn fn) { g_sleeper.store(fn); }

uint64_t unix_time_ms() {
    timespec ts{};
    // A negative time must be caught before the unsigned cast, which would turn it into a huge
    // value.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

uint64_t unix_time_s() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
}

std::string thread_name_cut(std::string_view name) {
    // With 14 ASCII bytes followed by a two-byte character, n starts at 15, name[15] is a
    // continuation byte, and n drops to 14.
    size_t n = name.size() < 15 ? name.size() : 15;
    // Do not split a multi-byte character.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return std::string(name.substr(0, n));
}

void keep_freed_memory() {
#ifdef __GLIBC__
    // Up to 128 MiB of free space stays at the top of a heap; blocks below 16 MiB come from the
    // heaps (and are reused) rather than from their own mappings.
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
#endif
}

void set_thread_name(std::string_view name) {
    std::string cut = thread_name_cut(name);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace alder::os
