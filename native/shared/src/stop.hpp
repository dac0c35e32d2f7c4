// The one way a broken invariant stops the program.
#pragma once

#include <source_location>
#include <string_view>

namespace alder {

// Prints the sentence and a panic-style report (message, location, thread, backtrace) to
// standard error, appends it to the panic log when one is set, then aborts.
[[noreturn]] void stop(std::string_view sentence,
                       std::source_location where = std::source_location::current());

// Path of a file the panic report is appended to; empty (the default) keeps no file.
void set_panic_log_path(std::string_view path);

}  // namespace alder
