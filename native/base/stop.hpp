// The one way a broken invariant stops the program.
#pragma once

#include <string_view>

// The caller's column: clang's builtin, or the standard source location where that builtin is
// missing (g++; clang 14 cannot compile libstdc++'s source location).
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
#define ALDER_CALLER_COLUMN __builtin_COLUMN()
#else
#include <source_location>
#define ALDER_CALLER_COLUMN std::source_location::current().column()
#endif

namespace alder {

// Prints the sentence and a panic-style report (message, location, thread, backtrace) to
// standard error, appends it to the panic log when one is set, then aborts.
// The location defaults to the caller's (builtins that g++ and clang share).
[[noreturn]] void stop(std::string_view sentence, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                       unsigned column = ALDER_CALLER_COLUMN);

// Path of a file the panic report is appended to; empty (the default) keeps no file.
void set_panic_log_path(std::string_view path);

}  // namespace alder
