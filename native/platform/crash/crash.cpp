/*
 * Turns a fatal signal into a text report, then lets the process die of that same signal. install
 * prepares what the handler reads (folder, load address, alternate stack, unwinder) before it
 * hooks the signals, because the handler runs in a broken process and keeps its text in globals
 * and stack buffers. The handler prints a line to stderr, writes the report file and raises the
 * signal again. A fault inside the handler skips the report and goes straight to the default
 * action.
 */
#include "platform/crash/crash.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace alder::crash {
namespace {

constexpr size_t kPathMax = 4096;
char g_dir[kPathMax];         // dump folder, prepared at install
uintptr_t g_module_base = 0;  // load address of the main program
std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_handler{false};
// The handler's Line buffers take a little over 4 KiB each and make_dirs copies another 4 KiB, so
// a larger kPathMax may need a larger stack here.
alignas(16) char g_alt_stack[64 * 1024];

// A fixed buffer formatted without the C library's locale-aware functions.
struct Line {
    // str, dec and hex stop one byte early, which leaves room for the terminator the handler puts
    // after the path.
    char buf[kPathMax + 256];
    size_t n = 0;
    void str(const char* s) {
        while (*s && n < sizeof buf - 1) buf[n++] = *s++;
    }
    // Digits come out last first, so they are stored and then copied backwards: 139 is stored as
    // 9, 3, 1.
    void dec(uint64_t v) {
        char tmp[24];
        int i = 0;
        do {
            tmp[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && i < 24);
        while (i > 0 && n < sizeof buf - 1) buf[n++] = tmp[--i];
    }
    // Pads with zeros up to min_digits: 11 with 8 digits gives 0x0000000b.
    void hex(uint64_t v, int min_digits) {
        static const char kDigits[] = "0123456789abcdef";
        char tmp[16];
        int i = 0;
        do {
            tmp[i++] = kDigits[v & 0xF];
            v >>= 4;
        } while ((v || i < min_digits) && i < 16);
        str("0x");
        while (i > 0 && n < sizeof buf - 1) buf[n++] = tmp[--i];
    }
    void write_to(int fd) const {
        size_t off = 0;
        while (off < n) {
            ssize_t w = ::write(fd, buf + off, n - off);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                return;
            }
            off += static_cast<size_t>(w);
        }
    }
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// mkdir -p with a stack copy of the prepared path.
void make_dirs(const char* path) {
    char p[kPathMax];
    size_t len = strnlen(path, kPathMax - 1);
    memcpy(p, path, len);
    p[len] = '\0';
    // Starts at 1 to skip a leading slash: /a/b makes /a, then /a/b. Results are ignored, since
    // existing folders fail too and a real failure shows when the report is opened.
    for (size_t i = 1; i < len; ++i) {
        if (p[i] == '/') {
            p[i] = '\0';
            ::mkdir(p, 0755);
            p[i] = '/';
        }
    }
    ::mkdir(p, 0755);
}

void handler(int sig, siginfo_t* info, void*) {
    // Also taken when a second thread faults while the first is still reporting.
    if (g_in_handler.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        _exit(128 + sig);
    }
    uintptr_t addr = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;

    Line head;
    head.str("alder: FATAL unhandled exception ");
    head.hex(static_cast<uint64_t>(sig), 8);
    head.str(" at ");
    head.hex(addr, 1);
    head.str(" (main.exe+");
    head.hex(addr >= g_module_base ? addr - g_module_base : 0, 1);
    head.str(")\n");
    head.write_to(STDERR_FILENO);

    make_dirs(g_dir);
    timespec ts{};
    uint64_t now = (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 0) ? static_cast<uint64_t>(ts.tv_sec) : 0;
    Line path;
    path.str(g_dir);
    path.str("/crash_main_");
    path.dec(static_cast<uint64_t>(getpid()));
    path.str("_");
    path.dec(now);
    path.str(".dmp");
    path.buf[path.n] = '\0';

    int fd = ::open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Line e;
        e.str("alder: minidump file create failed: errno ");
        e.dec(static_cast<uint64_t>(errno));
        e.str("\n");
        e.write_to(STDERR_FILENO);
    } else {
        head.write_to(fd);  // the fault line opens the report
        Line r;
        r.str("signal: ");
        r.dec(static_cast<uint64_t>(sig));
        r.str(" (");
        r.str(signal_name(sig));
        r.str(")");
        r.str("\npid: ");
        r.dec(static_cast<uint64_t>(getpid()));
        r.str("\ntime: ");
        r.dec(now);
        r.str("\nminidump: not available on this platform; this text report stands in for it\nbacktrace:\n");
        r.write_to(fd);
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        ::close(fd);
        Line ok;
        ok.str("alder: minidump unavailable on this platform; crash report written: ");
        ok.str(path.buf);
        ok.str("\n");
        ok.write_to(STDERR_FILENO);
    }
    // The handler was installed with SA_RESETHAND: raising again ends the process the default way.
    ::raise(sig);
    _exit(128 + sig);
}

int find_base(dl_phdr_info* info, size_t, void* out) {
    // The first object reported is the main program.
    *static_cast<uintptr_t*>(out) = static_cast<uintptr_t>(info->dlpi_addr);
    return 1;
}

}  // namespace

bool install(const std::string& dump_dir) {
    // Only the first call does anything; later ones return true and keep the first folder.
    if (g_installed.exchange(true)) return true;
    size_t len = dump_dir.size() < kPathMax - 1 ? dump_dir.size() : kPathMax - 1;
    memcpy(g_dir, dump_dir.data(), len);
    g_dir[len] = '\0';
    dl_iterate_phdr(find_base, &g_module_base);
    // Load the unwinder now: the handler must not load libraries.
    void* warm[4];
    backtrace(warm, 4);

    // With its own stack the handler can still run after a stack overflow. sigaltstack covers only
    // the calling thread.
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_NODEFER leaves the signal unblocked in the handler, so raise there acts at once; by then
    // SA_RESETHAND has put back the default action.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    // sigaction stands before ok, so one failure does not stop the remaining signals from being
    // hooked.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

bool installed() { return g_installed.load(); }

}  // namespace alder::crash
