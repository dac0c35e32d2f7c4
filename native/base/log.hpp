// Log records: a level, a target naming the part of the program that made it, and a text. They
// go to standard error unless a sink is installed (tests install one to read them back).
#pragma once

#include <functional>
#include <string_view>

namespace alder {

enum class LogLevel : int { Error = 0, Warn = 1, Info = 2, Debug = 3 };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

// The most verbose level recorded (Info unless changed).
LogLevel log_max_level();
void log_set_max_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, std::string_view text);
// Replaces the sink; an empty one restores standard error. Returns the previous sink.
LogSink log_set_sink(LogSink sink);

}  // namespace alder
