// Distance-field bakes: the write-only disk cache of per-node 32^3 fields. Each file is named by
// its 64-bit key, written whole under a temporary name and moved over the final one, so a cache
// file is either complete or absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace alder {

inline constexpr uint32_t kSdfNodeResolution = 32;
inline constexpr size_t kSdfCachePayloadBytes = size_t(kSdfNodeResolution) * kSdfNodeResolution * kSdfNodeResolution * 4;
inline constexpr size_t kSdfCacheHeaderBytes = 16;
// A node volume read back with 256-byte rows (128 used), 32 rows a slice, 32 slices.
inline constexpr size_t kSdfReadbackRowBytes = 256;
inline constexpr size_t kSdfReadbackBytes = kSdfReadbackRowBytes * kSdfNodeResolution * kSdfNodeResolution;

// "ALSDF\0", version u16 1, resolution u32 32, u32 0 (little-endian).
std::array<uint8_t, kSdfCacheHeaderBytes> sdf_cache_header();

// $LOCALAPPDATA/alder/cache/sdf, or the platform app-data folder when the variable is unset; none
// when it is set but empty or not an absolute path, or when neither folder is known.
std::optional<std::string> sdf_cache_dir();

// The key's file (16 lowercase hex digits + ".sdf") in the cache folder, creating the folder
// with its parents when missing; none when there is no folder or it cannot be made.
std::optional<std::string> sdf_cache_path(uint64_t key);

// The temporary name a cache file is written under: its ".sdf" replaced by ".sdf.tmp".
std::string sdf_cache_temp_path(const std::string& path);

// Writes header + payload (32^3 f32, x fastest) to the temporary file, flushes it to disk and
// moves it over the key's file. Returns the error text, or none once the file is in place; on an
// error an existing file of the key is left as it was.
std::optional<std::string> sdf_cache_store(uint64_t key, std::span<const uint8_t> payload);

// The packed payload of a mapped readback (each row's 128 used bytes in order); none unless the
// readback holds exactly kSdfReadbackBytes.
std::optional<std::vector<uint8_t>> sdf_readback_payload(std::span<const uint8_t> readback);

}  // namespace alder
