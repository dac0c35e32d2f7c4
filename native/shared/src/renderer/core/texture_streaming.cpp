/*
 * Decides each frame which mip levels of the streamed textures stay resident and swaps the stored
 * textures to match. A bias counts the finest levels left out, so 0 is the whole texture and a
 * larger bias takes fewer bytes. The frame step takes finished loads from the worker, turns the
 * collected requests into targets, plans moves within the byte budget and sends them out as loads.
 * The worker sees only requests and channels, not the renderer, so entries need no lock. A result
 * counts only while its entry is still marked in flight.
 */
#include "engine/renderer/core/texture_streaming.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/texture_stream_worker.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "platform/os/os.hpp"

namespace alder {

namespace {

// Resident bytes at a bias; a bias past the list counts as 0 instead of reading out of bounds.
uint64_t size_at(const TextureStreamRecord& r, uint32_t bias) {
    return bias < r.level_sizes.size() ? r.level_sizes[bias] : 0;
}

// Block size of an image's format.
std::pair<uint32_t, uint32_t> block_of(const CompressedImage& image) {
    if (image.bc7) return {4, 4};
    return {image.block_width, image.block_height};
}

bool whole_blocks(uint32_t width, uint32_t height, uint32_t bias, uint32_t bw, uint32_t bh) {
    // A shift by 32 or more is undefined for a 32-bit value, so such a bias goes straight to size
    // 1, where the mip chain ends anyway.
    const uint32_t w = bias >= 32 ? 1 : std::max(1u, width >> bias), h = bias >= 32 ? 1 : std::max(1u, height >> bias);
    return w >= bw && h >= bh && w % bw == 0 && h % bh == 0;
}

// Exactly `length` bytes at `offset` of the file; nothing on any shortfall.
std::optional<std::vector<uint8_t>> read_range(const std::string& path, uint64_t offset, uint64_t length) {
    if (length == 0) return std::nullopt;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        // Comparing the length with what remains after the offset avoids the wraparound that
        // offset + length could have.
        if (end >= 0 && offset <= uint64_t(end) && length <= uint64_t(end) - offset &&
            offset <= uint64_t(std::numeric_limits<long>::max()) &&
            std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
            std::vector<uint8_t> bytes(static_cast<size_t>(length));
            if (std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size()) out = std::move(bytes);
        }
    }
    std::fclose(f);
    return out;
}

// Keeps the levels from the bias on, the bias lowered until its top level is whole blocks.
std::optional<std::pair<uint32_t, CompressedImage>> levels_from(CompressedImage image, uint32_t bias) {
    const auto [bw, bh] = block_of(image);
    if (bw == 0 || bh == 0 || image.levels.empty()) return std::nullopt;
    // Level 0 must itself be whole blocks, which guarantees that the search below can stop at bias
    // 0 with a valid top level.
    if (image.width % bw != 0 || image.height % bh != 0) return std::nullopt;
    // Example with 4x4 blocks: a 24x24 image at bias 2 would start at 6x6, which is not whole
    // blocks, so the bias drops to 1 and the top level is 12x12.
    uint32_t o = bias;
    while (o > 0 && !whole_blocks(image.width, image.height, o, bw, bh)) --o;
    // The file may hold fewer levels than the bias asks for; at least the last one is always kept.
    const uint32_t m = std::min(uint32_t(image.levels.size()) - 1, o);
    if (m > 0) {
        image.levels.erase(image.levels.begin(), image.levels.begin() + m);
        image.width = std::max(1u, image.width >> m);
        image.height = std::max(1u, image.height >> m);
    }
    return std::make_pair(o, std::move(image));
}

// Describes the trimmed image: width, height and level count are those of the levels actually
// uploaded, not of the full texture.
GlobalTextureEntry global_entry_of(gpu::TextureView view, const CompressedImage& image, bool normal_map, bool srgb) {
    return {.view = std::move(view),
            .width = image.width,
            .height = image.height,
            .mip_level_count = uint32_t(image.levels.size()),
            .hardware_decode = 0,
            .bindless_visible = 1,
            .color_space = texture_color_space(normal_map, srgb),
            .semantic = texture_semantic(normal_map, srgb)};
}

size_t in_flight_count(const Renderer& r) {
    size_t n = 0;
    for (const auto& [index, e] : r.texture_stream) n += e.in_flight != 0 ? 1 : 0;
    return n;
}

// Holds its own references to both channels. It ends once the request channel is closed and empty,
// so requests queued before the close are still loaded.
void worker_loop(std::shared_ptr<StreamChannel<TextureStreamRequest>> requests,
                 std::shared_ptr<StreamChannel<TextureStreamResult>> results) {
    os::set_thread_name("alder-texture-stream");
    while (std::optional<TextureStreamRequest> req = requests->receive()) {
        // A failed load is still sent back, with a null image, so the main thread can clear the
        // in-flight mark and drop the entry.
        TextureStreamResult res{.index = req->index, .bias = req->bias, .image = nullptr};
        if (auto loaded = texture_stream_load(*req)) {
            res.bias = loaded->first;
            res.image = std::make_unique<CompressedImage>(std::move(loaded->second));
        }
        results->send(std::move(res));
    }
}

}  // namespace

std::vector<TextureStreamMove> texture_stream_plan(std::span<const TextureStreamRecord> records, uint64_t budget,
                                                   uint32_t raise_allowance) {
    std::vector<TextureStreamMove> moves;
    uint64_t total = 0;
    // The running total starts from the present biases and is adjusted with each move emitted, so
    // later decisions see the effect of earlier ones.
    for (const TextureStreamRecord& r : records) total += size_at(r, r.current_bias);
    std::vector<const TextureStreamRecord*> lower, raise;
    for (const TextureStreamRecord& r : records) {
        if (r.current_bias < r.target_bias && r.age >= kStreamLowerAge) lower.push_back(&r);
        if (r.target_bias < r.current_bias) raise.push_back(&r);
    }
    // Longest over-resident first; the index breaks ties so that the order does not depend on the
    // order of the records.
    std::sort(lower.begin(), lower.end(), [](const TextureStreamRecord* a, const TextureStreamRecord* b) {
        return a->age != b->age ? a->age > b->age : a->index < b->index;
    });
    // The textures furthest from their targets come first, since only the first few are
    // considered.
    std::sort(raise.begin(), raise.end(), [](const TextureStreamRecord* a, const TextureStreamRecord* b) {
        const uint32_t da = a->current_bias - a->target_bias, db = b->current_bias - b->target_bias;
        return da != db ? da > db : a->index < b->index;
    });
    // Shared by both phases below, so a texture lowered to meet the budget is not lowered again to
    // make room for a raise.
    size_t next_lower = 0;
    const auto emit_lowering = [&] {
        const TextureStreamRecord& r = *lower[next_lower++];
        total = total - size_at(r, r.current_bias) + size_at(r, r.target_bias);
        moves.push_back({r.index, r.target_bias});
    };
    while (budget < total && next_lower < lower.size()) emit_lowering();
    // The allowance limits candidates, not moves: a candidate that finds no room still uses up its
    // turn.
    const size_t raises = std::min<size_t>(raise_allowance, raise.size());
    for (size_t i = 0; i < raises; ++i) {
        const TextureStreamRecord& c = *raise[i];
        const uint64_t now = size_at(c, c.current_bias);
        // Swaps this texture's present bytes for those at bias b; the total already contains the
        // former, so the subtraction cannot go below zero.
        const auto fits = [&](uint32_t b) { return total - now + size_at(c, b) <= budget; };
        while (!fits(c.target_bias) && next_lower < lower.size()) emit_lowering();
        // Takes the finest bias that fits, short of the target if need be. With budget 100, total
        // 90, sizes 90, 40, 20, 10 and a move wanted from bias 3 to 0, the totals would be 170,
        // 120 and 100, so the texture goes to bias 2.
        for (uint32_t b = c.target_bias; b < c.current_bias; ++b) {
            if (!fits(b)) continue;
            total = total - now + size_at(c, b);
            moves.push_back({c.index, b});
            break;
        }
    }
    return moves;
}

std::optional<std::pair<uint32_t, CompressedImage>> texture_stream_load(const TextureStreamRequest& request) {
    const std::optional<std::vector<uint8_t>> bytes = read_range(request.path, request.offset, request.length);
    if (!bytes) return std::nullopt;
    std::optional<CompressedImage> image = ktx2_parse(bytes->data(), bytes->size());
    if (!image) return std::nullopt;
    return levels_from(std::move(*image), request.bias);
}

// Everything that can fail comes before the store is changed, so a false return leaves the store's
// texture, bind group and size as they were. The global identifier stays the same, and the index
// is noted in replaced_textures.
bool texture_stream_apply(Renderer& r, uint32_t index, const CompressedImage& image, bool normal_map, bool srgb) {
    TextureStore& s = r.texture_store;
    if (index == 0 || index >= s.textures.size() || index >= s.bind_groups.size() || index >= s.sizes.size() ||
        index >= s.global_ids.size() || !s.global_table)
        return false;
    std::optional<CompressedTexture> made = compressed_texture_create(TextureContext(r), image);
    if (!made) return false;
    if (!global_texture_replace(*s.global_table, s.global_ids[index],
                                global_entry_of(std::move(made->view), image, normal_map, srgb)))
        return false;
    // Work already recorded keeps the old texture alive through its own references.
    s.textures[index] = std::move(made->texture);
    s.bind_groups[index] = std::move(made->bind_group);
    s.sizes[index] = {image.width, image.height};
    r.replaced_textures.push_back(index);
    r.texture_replacements += 1;
    return true;
}

bool texture_stream_set_bias(Renderer& r, uint32_t index, uint32_t bias) {
    const auto it = r.texture_stream.find(index);
    if (it == r.texture_stream.end()) return false;
    TextureStreamEntry& e = it->second;
    bias = std::min(bias, e.max_bias);
    if (bias == e.current_bias) return true;
    // Reads the file on the calling thread, so the caller waits for the disk.
    auto loaded = texture_stream_load({index, bias, e.source_path, e.source_offset, e.source_length});
    if (!loaded) return false;
    if (!texture_stream_apply(r, index, loaded->second, e.normal_map != 0, e.srgb != 0)) return false;
    // Records the bias really applied, which can be finer than the one asked for when that one had
    // no whole-block top level.
    e.current_bias = loaded->first;
    // Any load still under way for this entry is now outdated; with the mark cleared, its result
    // is thrown away when it arrives.
    e.in_flight = 0;
    return true;
}

// Can be called repeatedly: a running worker is kept. The renderer receives the worker only after
// its thread has started, so a stored worker is one that has a thread to serve its requests.
bool texture_stream_worker_start(Renderer& r) {
    if (r.texture_stream_worker) return true;
    if (r.texture_stream_spawn_refused) return false;
    auto worker = std::make_shared<TextureStreamWorker>();
    try {
        worker->thread = std::thread(worker_loop, worker->requests, worker->results);
    } catch (const std::system_error&) {
        return false;
    }
    r.texture_stream_worker = std::move(worker);
    return true;
}

uint32_t texture_stream_register(Renderer& r, const std::string& path, uint64_t offset, uint64_t length,
                                 bool normal_map, bool srgb) {
    const std::optional<std::vector<uint8_t>> bytes = read_range(path, offset, length);
    if (!bytes) return 0;
    std::optional<CompressedImage> image = ktx2_parse(bytes->data(), bytes->size());
    if (!image) return 0;
    const auto [bw, bh] = block_of(*image);
    if (bw == 0 || bh == 0 || !whole_blocks(image->width, image->height, 0, bw, bh)) return 0;
    TextureStreamEntry e;
    e.source_path = path;
    e.source_offset = offset;
    e.source_length = length;
    const uint32_t levels = uint32_t(image->levels.size());
    e.level_sizes.assign(levels, 0);
    uint64_t sum = 0;
    // Summed from the coarsest level up, because a bias keeps its level and all coarser ones. A
    // 16x16 BC7 image has levels of 256, 64, 16, 16 and 16 bytes, which gives 368, 112, 48, 32 and
    // 16.
    for (uint32_t b = levels; b-- > 0;) {
        sum += image->levels[b].size();
        e.level_sizes[b] = sum;
    }
    // The last level that is whole blocks sets the coarsest bias. For that 16x16 image it is 2,
    // the 4x4 level, as 2x2 and 1x1 are smaller than a block.
    for (uint32_t b = 0; b < levels; ++b)
        if (whole_blocks(image->width, image->height, b, bw, bh)) e.max_bias = b;
    e.full_size = std::max(image->width, image->height);
    e.normal_map = normal_map ? 1 : 0;
    e.srgb = srgb ? 1 : 0;
    auto smallest = levels_from(std::move(*image), e.max_bias);
    if (!smallest) return 0;
    e.current_bias = smallest->first;
    const TextureContext ctx(r);
    TextureStore& s = r.texture_store;
    if (!s.global_table) return 0;
    std::optional<CompressedTexture> made = compressed_texture_create(ctx, smallest->second);
    if (!made) return 0;
    const CompressedImage& img = smallest->second;
    const ResourceId id =
        global_texture_register(*s.global_table, global_entry_of(std::move(made->view), img, normal_map, srgb));
    if (id == 0) return 0;
    // The four store lists are indexed alike and must grow together; the new index is taken before
    // the first push.
    const uint32_t index = uint32_t(s.textures.size());
    s.bind_groups.push_back(std::move(made->bind_group));
    s.textures.push_back(std::move(made->texture));
    s.sizes.push_back({img.width, img.height});
    s.global_ids.push_back(id);
    r.texture_stream.emplace(index, std::move(e));
    return index;
}

void texture_stream_pin_material_textures(Renderer& r, const StreamPinMaterial& m) {
    if (r.texture_stream.empty()) return;
    // The upper bound rejects an infinite cutoff, and NaN fails both comparisons.
    const bool masked = m.alpha_cutoff > 0.0f && m.alpha_cutoff <= std::numeric_limits<float>::max();
    if (!masked && !m.transmissive && !m.layered) return;
    // Loads the whole texture at once on this thread, then drops the entry so the planner can no
    // longer lower it. An index listed twice is skipped the second time.
    const auto pin = [&](uint32_t index) {
        if (index == 0 || !r.texture_stream.count(index)) return;
        texture_stream_set_bias(r, index, 0);
        r.texture_stream.erase(index);
    };
    for (const uint32_t index : m.textures) pin(index);
    for (const uint32_t index : m.extension_textures) pin(index);
}

void texture_streaming_frame(Renderer& r) {
    if (r.texture_stream.empty() && !r.texture_stream_worker) return;
    if (texture_stream_raise()) {
        // Indices are copied first because the loop below erases entries, which would break an
        // iteration over the map itself.
        std::vector<uint32_t> keys;
        keys.reserve(r.texture_stream.size());
        for (const auto& [index, e] : r.texture_stream) keys.push_back(index);
        for (const uint32_t index : keys)
            if (!texture_stream_set_bias(r, index, 0)) r.texture_stream.erase(index);
        const bool whole = std::all_of(r.texture_stream.begin(), r.texture_stream.end(),
                                       [](const auto& kv) { return kv.second.current_bias == 0; });
        if (!keys.empty() && whole)
            std::printf("alder: texture streaming test driver: all %zu streamed textures are whole\n",
                        r.texture_stream.size());
        return;
    }
    // Results of the worker, at most two a frame.
    if (r.texture_stream_worker) {
        for (uint32_t i = 0; i < kStreamResultsPerFrame; ++i) {
            std::optional<TextureStreamResult> res = r.texture_stream_worker->results->try_receive();
            if (!res) break;
            const auto it = r.texture_stream.find(res->index);
            // The entry may have been dropped while its load was under way, for instance by
            // pinning.
            if (it == r.texture_stream.end()) continue;
            TextureStreamEntry& e = it->second;
            const bool was_in_flight = e.in_flight != 0;
            e.in_flight = 0;
            // The mark was already cleared by a synchronous load that overtook this one, so the
            // older result is ignored.
            if (!was_in_flight) continue;
            if (res->image && texture_stream_apply(r, res->index, *res->image, e.normal_map != 0, e.srgb != 0))
                e.current_bias = res->bias;
            else
                r.texture_stream.erase(it);
        }
    }
    if (r.texture_stream.empty()) return;
    // Targets from this frame's requests.
    std::vector<TextureStreamRecord>& records = r.texture_stream_records;
    records.clear();
    for (auto& [index, e] : r.texture_stream) {
        // Without a request the bias is the largest 32-bit value, so the minimum gives max_bias
        // and an unused texture drifts to its coarsest form. The reset on the next line makes
        // requests last one frame.
        e.target_bias = std::min(e.max_bias, e.requested_bias);
        e.requested_bias = kStreamNoRequest;
        // Counts consecutive frames with more detail than asked for, stopping at the maximum
        // instead of wrapping; one frame without excess starts it over.
        if (e.current_bias < e.target_bias)
            e.age = e.age == std::numeric_limits<uint32_t>::max() ? e.age : e.age + 1;
        else
            e.age = 0;
        const bool flying = e.in_flight != 0;
        // An entry in flight shows its pending bias as both current and target, so it is neither
        // raised nor lowered but its coming size is counted. The level sizes are a view into the
        // entry, so planning must finish before entries are erased.
        records.push_back({.index = index,
                           .current_bias = flying ? e.pending_bias : e.current_bias,
                           .target_bias = flying ? e.pending_bias : e.target_bias,
                           .age = e.age,
                           .level_sizes = e.level_sizes});
    }
    size_t flying = in_flight_count(r);
    // At most two raises a frame and no more than the free places: none to two loads flying allow
    // 2, three allow 1, four allow 0.
    const uint32_t allowance = flying < kStreamMaxInFlight ? std::min<uint32_t>(4 - uint32_t(flying), 2) : 0;
    const uint64_t budget = r.texture_stream_budget_override.value_or(texture_stream_budget_bytes());
    const std::vector<TextureStreamMove> moves = texture_stream_plan(records, budget, allowance);
    flying = in_flight_count(r);
    if (flying >= kStreamMaxInFlight) return;
    // Lowerings are not bound by the allowance, so the plan can exceed the free places. With one
    // load flying and six moves, the first three go out; the rest are planned afresh next frame.
    const size_t places = std::min(moves.size(), kStreamMaxInFlight - flying);
    for (size_t i = 0; i < places; ++i) {
        const auto it = r.texture_stream.find(moves[i].index);
        if (it == r.texture_stream.end()) continue;
        TextureStreamEntry& e = it->second;
        const uint32_t bias = std::min(moves[i].bias, e.max_bias);
        if (bias == e.current_bias || e.in_flight != 0) continue;
        TextureStreamRequest req{moves[i].index, bias, e.source_path, e.source_offset, e.source_length};
        // When no worker can take the request, the load happens here on this thread; if that fails
        // too, the texture stops streaming.
        if (texture_stream_worker_start(r) && r.texture_stream_worker->requests->send(std::move(req))) {
            e.in_flight = 1;
            e.pending_bias = bias;
        } else if (!texture_stream_set_bias(r, moves[i].index, bias)) {
            r.texture_stream.erase(it);
        }
    }
}

}  // namespace alder
