/*
 * Filters log records by level and passes them to one process-wide sink, or to standard error when
 * no sink is set. The level is atomic, so a rejected record takes no lock. Accepted records are
 * written under the sink's mutex, which keeps those of different threads apart.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace alder {

namespace {

std::atomic<int> g_max_level{int(LogLevel::Info)};
std::mutex g_sink_mutex;
LogSink g_sink;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "error";
        case LogLevel::Warn: return "warning";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
    }
    return "log";
}

}  // namespace

LogLevel log_max_level() { return LogLevel(g_max_level.load()); }
void log_set_max_level(LogLevel level) { g_max_level.store(int(level)); }
bool log_enabled(LogLevel level) { return int(level) <= g_max_level.load(); }

void log_record(LogLevel level, std::string_view target, std::string_view text) {
    if (!log_enabled(level)) return;
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // The sink runs with the mutex held, so it must not log an enabled record or replace the sink
    // itself.
    if (g_sink) {
        g_sink(level, target, text);
        return;
    }
    std::fprintf(stderr, "[%s %.*s] %.*s\n", level_name(level), int(target.size()), target.data(), int(text.size()),
                 text.data());
}

LogSink log_set_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return std::exchange(g_sink, std::move(sink));
}

}  // namespace alder
