// Where relative asset paths live, and whole-file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alder {

// Resolves a path for the file functions: unchanged, or a path under the asset base directory.
// Fixes the base directory at the first call.
std::string resolve_asset_path(std::string_view path);

// Fixes the asset base directory now (at most once per process); may move the working directory
// to the executable's folder when that folder holds "assets" and the working directory does not.
void init_asset_base_dir();
// The fixed base directory; none means paths are used unchanged.
std::optional<std::string> asset_base_dir();

// Folder of the running executable.
std::optional<std::string> executable_dir();

bool path_exists(const std::string& path);  // a file or a folder
std::optional<std::vector<uint8_t>> read_file_bytes(const std::string& path);
// Whole file as text; none when unreadable or not valid UTF-8.
std::optional<std::string> read_file_text(const std::string& path);

// Test hooks: forget the base directory and run the next initialisation with these facts.
struct AssetPathOverrides {
    std::optional<std::string> executable_path;
    std::optional<std::string> app_data_dir;
    bool probe_fails = false;  // the working directory counts as not writable
};
void asset_paths_reset(const AssetPathOverrides* overrides);

}  // namespace alder
