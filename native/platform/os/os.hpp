// System services: environment, locale, paths, clock, sleeping, thread names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alder::os {

// Raw value of an environment variable (any bytes), or none when unset.
std::optional<std::string> env_raw(const char* name);

// Result of reading a variable as text.
enum class EnvRead { Absent, NotUnicode, Text };
struct EnvValue {
    EnvRead kind = EnvRead::Absent;
    std::string text;  // set when kind == Text
};
EnvValue env_read(const char* name);

// Value when present and valid UTF-8; none otherwise.
std::optional<std::string> env_text(const char* name);

// The user's locale name from LC_ALL, LC_MESSAGES, LANG (first non-empty); "C" and "POSIX" give none.
std::optional<std::string> user_locale_name();

// Absolute path of the running executable.
std::optional<std::string> executable_path();

// Per-user local application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::string> local_app_data_dir();

// Packaged installs do not exist on this platform.
inline bool is_packaged() { return false; }

uint32_t process_id();

// Process arguments (argv[0] included), read from the kernel.
std::vector<std::string> command_line_args();

// Monotonic clock in nanoseconds; tests may install their own.
using ClockFn = int64_t (*)();
int64_t monotonic_ns();
void set_clock(ClockFn fn);  // nullptr restores the system clock

// Sleeps the calling thread; tests may install their own sleeper.
using SleepFn = void (*)(double seconds);
void sleep_seconds(double seconds);
void set_sleeper(SleepFn fn);  // nullptr restores the system sleeper

// Wall clock since the Unix epoch (0 when the clock reads before it).
uint64_t unix_time_ms();
uint64_t unix_time_s();

// Names the calling thread; Linux keeps at most 15 bytes, cut at a character boundary.
void set_thread_name(std::string_view name);
std::string thread_name_cut(std::string_view name);

// Keeps memory the process frees mapped for reuse instead of returning it to the kernel at once.
// A frame loop frees and reallocates the same megabytes every frame (the software GPU driver does
// so for its per-frame bins and vertices); handing them back costs a page fault per page on the
// next frame. Safe to call more than once.
void keep_freed_memory();

// True when the bytes are valid UTF-8.
bool valid_utf8(const char* data, size_t len);

}  // namespace alder::os
