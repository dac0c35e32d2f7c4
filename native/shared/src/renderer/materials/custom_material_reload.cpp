// Custom materials read from files and rebuilt when their files change.
#include <cstdio>

#include "engine/core/asset_paths.hpp"
#include "engine/core/hot_reload.hpp"
#include "engine/renderer/materials/material_system.hpp"

namespace alder {

namespace {

// Either text is set and error is empty, or text is nullopt and error holds the reason. reload_one
// tests text alone and reads error only for its log line.
struct ReadResult {
    std::optional<std::string> text;
    std::string error;
};

// The checks run in order so that the log names the first thing wrong: missing, unreadable, empty,
// then badly encoded. The bytes are read before the text because a failed text read alone could
// not tell an unreadable file from invalid UTF-8.
ReadResult read_material_file(const std::string& path) {
    const std::string resolved = resolve_asset_path(path);
    if (!path_exists(resolved)) return {std::nullopt, "no such file"};
    std::optional<std::vector<uint8_t>> bytes = read_file_bytes(resolved);
    if (!bytes) return {std::nullopt, "the file cannot be read"};
    if (bytes->empty()) return {std::nullopt, "the file is empty"};
    std::optional<std::string> text = read_file_text(resolved);
    if (!text) return {std::nullopt, "the file is not valid UTF-8"};
    return {std::move(text), {}};
}

// Registers the file's text; on success the material's slot (or a new one) holds it.
bool reload_one(MaterialSystem& ms, const gpu::Device& device, CustomMaterialWatch& w) {
    // Every early return below leaves w.handle as it was, so a bad save keeps the last good
    // material in use.
    ReadResult r = read_material_file(w.path);
    if (!r.text) {
        std::fprintf(stderr, "[hot_reload] read %s failed: %s\n", w.path.c_str(), r.error.c_str());
        return false;
    }
    UserMaterialResult reg = user_material_register(ms, device, *r.text, w.flags);
    if (!reg.error && reg.handle == 0) return false;
    if (reg.error) {
        std::fprintf(stderr, "[hot_reload] compile %s failed: %s \xE2\x80\x94 keeping previous\n", w.path.c_str(),
                     shader_build_error_debug(*reg.error).c_str());
        return false;
    }
    // Handles count from 1 and index custom_materials at handle - 1, so 0 can mean that no build
    // of this file has succeeded yet.
    if (w.handle == 0) {
        w.handle = reg.handle;
    } else {
        // The new record moves into the material's own slot; the appended slot stays failed.
        CompiledMaterial& appended = ms.custom_materials[reg.handle - 1];
        // With w.handle 2 and reg.handle 5, the record at index 4 moves to index 1, and holders of
        // handle 2 get the new material. Index 4 is kept rather than erased, so handles given out
        // later do not shift.
        ms.custom_materials[w.handle - 1] = std::move(appended);
        appended = CompiledMaterial{};
        appended.error = ShaderBuildError{.kind = ShaderBuildError::Kind::Shader,
                                          .include = std::nullopt,
                                          .message = "moved into material " + std::to_string(w.handle)};
    }
    return true;
}

}  // namespace

uint32_t custom_material_watch(MaterialSystem& ms, const gpu::Device& device, HotReloadState& hot_reload,
                               const std::string& path, const UserMaterialFlags& flags) {
    // The size plus one is only a first guess, which the loop below raises past ids in use: with
    // ids 1 and 3 taken it starts at 3 and ends at 4.
    CustomMaterialWatch w{.watch_id = static_cast<uint32_t>(hot_reload.watch_entries.size() + 1),
                          .path = path,
                          .handle = 0,
                          .flags = flags};
    while (hot_reload.watch_entries.count(w.watch_id)) ++w.watch_id;
    // The result is ignored on purpose of watching: a file that fails now is still registered
    // below, and a later save can build it. This has to run before w is stored in ms.watches, so
    // that the stored entry carries the handle.
    reload_one(ms, device, w);
    hot_reload.watch_entries[w.watch_id] = WatchEntry{.id = w.watch_id, .path = path, .tag = kWatchTagCustomMaterial};
    const std::string canonical = hot_reload_canonical(resolve_asset_path(path));
    hot_reload.watched_paths[canonical].push_back(w.watch_id);
    hot_reload_record_file(hot_reload, canonical);
    ms.watches.push_back(w);
    return w.handle;
}

uint32_t custom_materials_hot_reload(MaterialSystem& ms, const gpu::Device& device, HotReloadState& hot_reload) {
    uint32_t reloaded = 0;
    for (const WatchEntry& changed : hot_reload_poll(hot_reload)) {
        if (changed.tag != kWatchTagCustomMaterial) continue;
        // Taken by reference because reload_one writes the handle into the stored watch when a
        // file builds for the first time.
        for (CustomMaterialWatch& w : ms.watches) {
            if (w.watch_id != changed.id) continue;
            if (reload_one(ms, device, w)) {
                std::fprintf(stderr, "[hot_reload] reloaded %s (handle %u)\n", w.path.c_str(), w.handle);
                ++reloaded;
            }
        }
    }
    return reloaded;
}

}  // namespace alder
