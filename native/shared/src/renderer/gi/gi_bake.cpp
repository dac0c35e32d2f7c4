/*
 * Unpacks a node's distance field from its padded GPU readback and stores it on disk, one file a
 * key. The store step takes a packed payload, finds or makes the cache folder, writes header and
 * payload to a temporary file and renames that into place. No state is held between calls.
 * Failures come back as values: an empty optional from the path and unpacking functions, an error
 * text from the store.
 */
#include "engine/renderer/gi/gi_bake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/os/os.hpp"

namespace alder {
namespace {

std::string os_error(int e) { return std::system_category().message(e); }

// Writes all bytes, retrying short writes and interruptions; 0 or the errno.
int write_all(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            // Nothing was written by an interrupted call, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        length -= size_t(n);
    }
    return 0;
}

}  // namespace

std::array<uint8_t, kSdfCacheHeaderBytes> sdf_cache_header() {
    std::array<uint8_t, kSdfCacheHeaderBytes> h{};
    std::memcpy(h.data(), "ALSDF", 5);  // h[5] stays 0
    h[6] = 1;
    h[8] = uint8_t(kSdfNodeResolution);
    return h;
}

std::optional<std::string> sdf_cache_dir() {
    // LOCALAPPDATA when set (it must then be an absolute folder); the platform's app-data folder
    // when it is not, as on Linux.
    std::optional<std::string> root = os::env_raw("LOCALAPPDATA");
    if (!root) root = os::local_app_data_dir();
    // The empty test must come before front(), which is undefined on an empty string.
    if (!root || root->empty() || root->front() != '/') return std::nullopt;
    return (std::filesystem::path(*root) / "alder" / "cache" / "sdf").string();
}

std::optional<std::string> sdf_cache_path(uint64_t key) {
    const std::optional<std::string> dir = sdf_cache_dir();
    if (!dir) return std::nullopt;
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        // The second stat fills `st` for the directory check below; the first one failed and left
        // no usable mode.
        if (ec || ::stat(dir->c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.sdf", static_cast<unsigned long long>(key));
    return (std::filesystem::path(*dir) / name).string();
}

std::string sdf_cache_temp_path(const std::string& path) { return path + ".tmp"; }

std::optional<std::string> sdf_cache_store(uint64_t key, std::span<const uint8_t> payload) {
    // A returned string means failure here, while an empty optional means failure in the path
    // functions above.
    if (payload.size() != kSdfCachePayloadBytes) return "voxel payload size mismatch";
    const std::optional<std::string> path = sdf_cache_path(key);
    if (!path) return "cache directory unavailable";
    const std::string temp = sdf_cache_temp_path(*path);

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno);
    const auto header = sdf_cache_header();
    int err = write_all(fd, header.data(), header.size());
    if (err == 0) err = write_all(fd, payload.data(), payload.size());
    // The flush comes before the rename; otherwise a crash could leave the final name on
    // incomplete data.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // The descriptor is closed after a failed write too, and the first error is the one reported.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return os_error(err);
    if (::rename(temp.c_str(), path->c_str()) != 0) return os_error(errno);
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> sdf_readback_payload(std::span<const uint8_t> readback) {
    if (readback.size() != kSdfReadbackBytes) return std::nullopt;
    constexpr size_t used = size_t(kSdfNodeResolution) * 4;
    std::vector<uint8_t> payload(kSdfCachePayloadBytes);
    // Row 33 (slice 1, row 1) is read at 33 * 256 = 8,448 and lands at 33 * 128 = 4,224.
    for (size_t row = 0; row < size_t(kSdfNodeResolution) * kSdfNodeResolution; ++row)
        std::memcpy(&payload[row * used], &readback[row * kSdfReadbackRowBytes], used);
    return payload;
}

}  // namespace alder
