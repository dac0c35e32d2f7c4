#include "engine/core/asset_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>

#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace alder {
namespace {
std::mutex g_mutex;
bool g_fixed = false;
std::optional<std::string> g_base;
std::optional<AssetPathOverrides> g_overrides;

std::optional<std::string> exe_path() {
    if (g_overrides && g_overrides->executable_path) return g_overrides->executable_path;
    return os::executable_path();
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// True when a probe file can be created (and is removed again) in the folder.
bool folder_writable(const fs::path& dir) {
    if (g_overrides && g_overrides->probe_fails) return false;
    fs::path probe = dir / (".alder-write-test-" + std::to_string(os::process_id()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::unlink(probe.c_str());
    ::close(fd);
    return true;
}

std::optional<std::string> compute_base() {
    std::optional<std::string> exe = exe_path();
    if (!exe) return std::nullopt;
    fs::path exe_dir = fs::path(*exe).parent_path();
    if (exe_dir.empty()) return std::nullopt;
    if (!is_dir("assets") && is_dir(exe_dir / "assets")) {
        std::error_code ec;
        fs::current_path(exe_dir, ec);  // a failure is ignored
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    if (!os::is_packaged() && folder_writable(cwd)) return std::nullopt;

    // Per-user folder named after the executable under the application-data folder.
    std::string stem = fs::path(*exe).stem().string();
    if (stem.empty()) return std::nullopt;
    std::optional<std::string> app_data =
        g_overrides && g_overrides->app_data_dir ? g_overrides->app_data_dir : os::local_app_data_dir();
    if (!app_data) return std::nullopt;
    fs::path dir = fs::path(*app_data) / stem;
    fs::create_directories(dir, ec);
    if (ec || !is_dir(dir)) return std::nullopt;
    return dir.string();
}

// The system's file functions take zero-terminated names: a name with a NUL byte inside would
// silently stand for a shorter one, so it names no file at all.
bool usable_file_name(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

bool starts_with_drive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}
}  // namespace

void init_asset_base_dir() {
    std::lock_guard lock(g_mutex);
    if (g_fixed) return;
    g_base = compute_base();
    g_fixed = true;
}

std::optional<std::string> asset_base_dir() {
    init_asset_base_dir();
    std::lock_guard lock(g_mutex);
    return g_base;
}

std::string resolve_asset_path(std::string_view path) {
    std::optional<std::string> base = asset_base_dir();
    // A name that names no file is left as it is: resolving it must not create folders.
    if (!base || !usable_file_name(path) || path.front() == '/' || path.front() == '\\' || starts_with_drive(path))
        return std::string(path);
    fs::path joined = fs::path(*base) / fs::path(std::string(path));
    std::error_code ec;
    if (!fs::exists(joined, ec)) {
        if (fs::exists(fs::path(std::string(path)), ec)) return std::string(path);
    }
    // Missing folders are made only inside the base folder, not where ".." climbs out of it.
    fs::path parent = joined.parent_path();
    fs::path inside = parent.lexically_normal().lexically_relative(fs::path(*base).lexically_normal());
    if (!inside.empty() && *inside.begin() != "..") fs::create_directories(parent, ec);  // a failure is ignored
    return joined.string();
}

std::optional<std::string> executable_dir() {
    std::optional<std::string> exe = exe_path();
    if (!exe) return std::nullopt;
    fs::path dir = fs::path(*exe).parent_path();
    if (dir.empty()) return std::nullopt;
    return dir.string();
}

bool path_exists(const std::string& path) {
    struct stat st;
    return usable_file_name(path) && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
    if (!usable_file_name(path)) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::vector<uint8_t> out;
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    f.seekg(0, std::ios::beg);
    if (size > 0) {
        try {
            out.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // larger than the memory we can get: not readable
        }
        if (!f.read(reinterpret_cast<char*>(out.data()), size)) return std::nullopt;
    }
    return out;
}

std::optional<std::string> read_file_text(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    if (!os::valid_utf8(reinterpret_cast<const char*>(bytes->data()), bytes->size())) return std::nullopt;
    try {
        return std::string(bytes->begin(), bytes->end());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void asset_paths_reset(const AssetPathOverrides* overrides) {
    std::lock_guard lock(g_mutex);
    g_fixed = false;
    g_base.reset();
    if (overrides) {
        g_overrides = *overrides;
    } else {
        g_overrides.reset();
    }
}

}  // namespace alder
