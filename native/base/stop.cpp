/*
 * Reports a broken invariant and ends the process. The report goes to standard error first, then
 * the backtrace, then the optional log file, so trouble with the file cannot lose the console
 * output. The mutex guards the log path and the writing to that file.
 */
#include "base/stop.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace alder {
namespace {
std::mutex g_log_mutex;
std::string g_panic_log;
}  // namespace

void set_panic_log_path(std::string_view path) {
    std::lock_guard lock(g_log_mutex);
    // Copies the path, so the caller's view need not outlive the call.
    g_panic_log.assign(path);
}

void stop(std::string_view sentence, const char* file, unsigned line, unsigned column) {
    char thread_name[32] = {0};
    if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0 || !thread_name[0]) {
        std::snprintf(thread_name, sizeof thread_name, "(unnamed)");
    }
    std::string msg = sentence.empty() ? std::string("(no message)") : std::string(sentence);
    std::string report = "\ralder: PANIC " + msg + "\n  at " + file + ":" + std::to_string(line) + ":" +
                         std::to_string(column) + "\n\n  thread " + thread_name + "\n";
    void* frames[64];
    int n = backtrace(frames, 64);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    // Writes straight to the descriptor, past stdio's buffer, so the flush above is what keeps the
    // report ahead of the frames.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    {
        std::lock_guard lock(g_log_mutex);
        if (!g_panic_log.empty()) {
            if (FILE* f = std::fopen(g_panic_log.c_str(), "a")) {
                std::fputs(report.c_str(), f);
                std::fclose(f);
            }
        }
    }
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace alder
