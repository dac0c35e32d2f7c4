// Process-wide crash filter for fatal signals (SEGV, BUS, ILL, FPE, ABRT).
// The handler writes a text crash report "crash_main_<pid>_<unixtime>.dmp" into the dump folder;
// a minidump is not available on this platform.
#pragma once

#include <string>

namespace alder::crash {

// Installs the handlers once per process. The dump folder path is copied now; the handler itself
// only uses async-signal-safe calls. Returns false when the handlers could not be installed.
bool install(const std::string& dump_dir);
bool installed();

}  // namespace alder::crash
