/*
 * Times named CPU scopes and GPU passes within a frame and folds both into rolling histories. A
 * frame opens and closes scopes, takes timestamp slots for its passes, records the resolve on its
 * encoder, submits, and then ends the frame. The frame end reads the ticks back, shares them out
 * among pass names, joins them with the CPU samples and resets the per-frame lists. The Profiler
 * record holds all of this state, and nothing here locks it.
 */
#include "engine/renderer/core/profiler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/stop.hpp"

namespace alder {

// Sorts by start, then grows a run while the next interval begins at or before its end. For
// example [0,10], [5,15], [20,30] gives 15 + 10 = 25. Each interval needs first <= second, since a
// reversed one would wrap with an unsigned T.
template <typename T>
T interval_union_length(std::vector<std::pair<T, T>> v) {
    std::sort(v.begin(), v.end());
    T total = 0;
    size_t i = 0;
    while (i < v.size()) {
        T begin = v[i].first;
        T end = v[i].second;
        ++i;
        while (i < v.size() && v[i].first <= end) {
            end = std::max(end, v[i].second);
            ++i;
        }
        total += end - begin;
    }
    return total;
}
// The template body is visible only in this file, so other files can link against just these two
// types.
template uint64_t interval_union_length<uint64_t>(std::vector<std::pair<uint64_t, uint64_t>>);
template int64_t interval_union_length<int64_t>(std::vector<std::pair<int64_t, int64_t>>);

void profiler_enable_gpu_timing(Profiler& p, const gpu::Device& device, const gpu::Queue& queue) {
    if (!device.features().contains(gpu::Feature::TimestampQuery)) return;
    p.query_set = device.create_query_set(
        {.label = "alder_profiler_queryset", .type = gpu::QueryType::Timestamp, .count = kProfilerQuerySlots});
    // Two buffers are needed because a mappable read buffer may only be a copy destination, so it
    // can't receive the resolve directly. Each slot is one 8-byte tick.
    p.resolve_buffer = device.create_buffer({.label = "alder_profiler_resolve",
                                             .size = kProfilerQuerySlots * 8,
                                             .usage = gpu::BufferUsage::QueryResolve | gpu::BufferUsage::CopySrc});
    p.readback_buffer = device.create_buffer({.label = "alder_profiler_readback",
                                              .size = kProfilerQuerySlots * 8,
                                              .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    p.timestamp_period = queue.timestamp_period();
    // Raised last, so the flag is not set before the query set and both buffers are assigned.
    // Without the timestamp feature it stays as it was, and passes report CPU time only.
    p.gpu_timing = 1;
}

void profiler_begin_scope(Profiler& p, std::string_view name) {
    if (p.enabled != 1) return;
    // Opening a name that is already open restarts its clock, so scopes of the same name can't
    // nest.
    p.open_scopes[name] = ProfilerClock::now();
}

void profiler_end_scope(Profiler& p, std::string_view name) {
    if (p.enabled != 1) return;
    const auto it = p.open_scopes.find(name);
    // An end without a matching begin is ignored, for example when the profiler was enabled in
    // between.
    if (it == p.open_scopes.end()) return;
    const auto start = it->second;
    // Taken before the erase, which invalidates the iterator. The view itself stays good because
    // the names are static text.
    const std::string_view key = it->first;
    p.open_scopes.erase(it);
    const auto now = ProfilerClock::now();
    // The interval feeds the frame total, where overlaps count once. The sample feeds the history
    // of this name.
    p.cpu_intervals.push_back({start, now});
    p.scope_samples.push_back({std::nullopt, key, std::chrono::duration<double>(now - start).count() * 1e6});
}

std::optional<gpu::PassTimestampWrites> profiler_pass_timestamps(Profiler& p, std::string_view name) {
    if (p.enabled != 1 || p.gpu_timing != 1 || !p.query_set) return std::nullopt;
    const uint32_t i = p.next_query_index;
    // A pair takes two neighbouring slots: the last one that fits starts at 190, and at 192 the
    // pass gets no timestamps.
    if (i + 2 > kProfilerQuerySlots) {
        if (!p.budget_warned) {
            // The frame fold does not clear this flag, so the message isn't repeated every frame.
            p.budget_warned = 1;
            std::fprintf(stderr,
                         "alder profiler: GPU timestamp budget (%u pairs) exhausted \xE2\x80\x94 later passes report "
                         "CPU time only\n",
                         kProfilerPairBudget);
        }
        return std::nullopt;
    }
    p.next_query_index = i + 2;
    p.gpu_pairs.push_back({name, i, i + 1});
    return gpu::PassTimestampWrites{*p.query_set, i, i + 1};
}

void profiler_resolve(Profiler& p, gpu::CommandEncoder& encoder) {
    const uint32_t n = p.next_query_index;
    if (p.enabled != 1 || p.gpu_timing != 1 || n == 0 || !p.query_set || !p.resolve_buffer) return;
    // Only the n slots handed out this frame are resolved and copied, so the passes using them
    // must already be recorded on the encoder.
    encoder.resolve_query_set(*p.query_set, 0, n, *p.resolve_buffer, 0);
    if (p.readback_buffer) encoder.copy_buffer_to_buffer(*p.resolve_buffer, 0, *p.readback_buffer, 0, uint64_t(n) * 8);
}

// Cuts the timeline at every begin and end and splits each piece equally among the passes covering
// it. With A = [0,100] and B = [50,150], the middle 50 ticks give 25 to each, so both get 75 and
// the sum equals the span of 150.
GpuFold profiler_fold_gpu(const std::vector<GpuScopePair>& pairs, const std::vector<uint8_t>& ticks, float period) {
    auto tick_at = [&](uint32_t index) {
        uint64_t v = 0;
        // Assembles a little-endian 64-bit tick, starting from the highest byte.
        for (int b = 7; b >= 0; --b) v = (v << 8) | ticks[size_t(index) * 8 + size_t(b)];
        return v;
    };
    std::vector<std::string_view> names;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const GpuScopePair& pair : pairs) {
        // Pairs whose bytes were not read back are skipped. An empty tick list therefore drops
        // them all.
        if (ticks.size() < size_t(pair.end_query) * 8 + 8 || ticks.size() < size_t(pair.begin_query) * 8 + 8) continue;
        const uint64_t b = tick_at(pair.begin_query);
        const uint64_t e = tick_at(pair.end_query);
        // Equal or reversed ticks are dropped, which also keeps the unsigned differences below
        // from wrapping.
        if (b < e) {
            names.push_back(pair.name);
            kept.push_back({b, e});
        }
    }
    GpuFold out;
    // The span stays empty here rather than 0, so the frame fold falls back to its sum of samples.
    if (kept.empty()) return out;
    std::vector<uint64_t> points;
    for (const auto& [b, e] : kept) {
        points.push_back(b);
        points.push_back(e);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<double> attributed(kept.size(), 0.0);
    std::vector<size_t> cover;
    for (size_t s = 0; s + 1 < points.size(); ++s) {
        const uint64_t t = points[s];
        const uint64_t u = points[s + 1];
        cover.clear();
        for (size_t k = 0; k < kept.size(); ++k) {
            // Every begin and end is a cut point, so a pass covers a piece wholly or not at all.
            if (kept[k].first <= t && kept[k].second >= u) cover.push_back(k);
        }
        // A gap between passes belongs to no name, and skipping it avoids a division by zero.
        if (cover.empty()) continue;
        const double share = double(u - t) / double(cover.size());
        for (const size_t k : cover) attributed[k] += share;
    }
    for (size_t k = 0; k < kept.size(); ++k) {
        // The period is in nanoseconds per tick, so dividing by 1000 gives microseconds. Passes
        // sharing a name are summed.
        const double us = attributed[k] * double(period) / 1000.0;
        auto it = std::find_if(out.per_name_us.begin(), out.per_name_us.end(),
                               [&](const auto& entry) { return entry.first == names[k]; });
        if (it == out.per_name_us.end()) {
            out.per_name_us.push_back({names[k], us});
        } else {
            it->second += us;
        }
    }
    out.span_us = double(interval_union_length(kept)) * double(period) / 1000.0;
    return out;
}

void profiler_apply_gpu_fold(Profiler& p, GpuFold fold) {
    if (fold.span_us) p.frame_gpu_span_us = fold.span_us;
    for (ScopeSample& s : p.scope_samples) {
        auto it = std::find_if(fold.per_name_us.begin(), fold.per_name_us.end(),
                               [&](const auto& e) { return e.first == s.name; });
        if (it != fold.per_name_us.end()) {
            s.gpu_us = it->second;
            // Removing the entry keeps a second sample of the same name from receiving, and so
            // double counting, the same GPU time.
            fold.per_name_us.erase(it);
        }
    }
    for (const auto& [name, us] : fold.per_name_us) p.scope_samples.push_back({us, name, 0.0});
}

void profiler_fold_frame(Profiler& p) {
    double cpu_sum = 0;
    double gpu_sum = 0;
    for (const ScopeSample& s : p.scope_samples) {
        cpu_sum += s.cpu_us;
        if (s.gpu_us) gpu_sum += *s.gpu_us;
    }
    // The plain sum stands only when no intervals were recorded. Otherwise the union replaces it,
    // so an outer scope of 1000 µs with an inner one of 300 µs counts as 1000, not 1300.
    double cpu_frame = cpu_sum;
    if (!p.cpu_intervals.empty()) {
        ProfilerClock::time_point earliest = p.cpu_intervals.front().start;
        for (const auto& iv : p.cpu_intervals) earliest = std::min(earliest, iv.start);
        std::vector<std::pair<int64_t, int64_t>> ns;
        for (const auto& iv : p.cpu_intervals) {
            ns.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(iv.start - earliest).count(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(iv.end - earliest).count()});
        }
        cpu_frame = double(interval_union_length(std::move(ns))) / 1000.0;
        p.cpu_intervals.clear();
    }
    // The measured span wins over the sum and is then cleared, so it can't leak into a frame
    // without GPU ticks.
    const double gpu_frame = p.frame_gpu_span_us.value_or(gpu_sum);
    p.frame_gpu_span_us.reset();
    p.cpu_frame_history[p.history_index] = cpu_frame;
    p.gpu_frame_history[p.history_index] = gpu_frame;
    // The histories are rings of 120 entries: index 119 is followed by 0, and the count stops at
    // 120.
    p.history_index = (p.history_index + 1) % kProfilerHistory;
    p.history_count = std::min<uint64_t>(p.history_count + 1, kProfilerHistory);
    for (const ScopeSample& s : p.scope_samples) {
        // The key is an owned string. Each sample takes one ring entry, so a name sampled twice in
        // a frame advances its ring twice.
        ScopeHistory& h = p.scope_histories[std::string(s.name)];
        h.cpu_us[h.index] = s.cpu_us;
        if (s.gpu_us) {
            h.gpu_us[h.index] = *s.gpu_us;
            h.has_gpu = 1;
        }
        h.index = (h.index + 1) % kProfilerHistory;
        h.count = std::min<uint64_t>(h.count + 1, kProfilerHistory);
        h.last_seen = p.frame_counter;
    }
    p.scope_samples.clear();
    // A name last seen in frame 10 is kept through frame 490 and dropped in frame 491. Names
    // sampled in this frame have age 0.
    std::erase_if(p.scope_histories, [&](const auto& entry) {
        const uint64_t age = p.frame_counter > entry.second.last_seen ? p.frame_counter - entry.second.last_seen : 0;
        return age > kProfilerEvictAge;
    });
    p.open_scopes.clear();
    // The slot index and the pair list are reset together, because the pairs refer to slots by
    // number.
    p.next_query_index = 0;
    p.gpu_pairs.clear();
    p.frame_counter += 1;
}

// Call it after the encoder given to profiler_resolve is submitted, since the ticks reach the
// readback buffer only when that copy runs.
void profiler_end_frame(Profiler& p, const gpu::Device& device) {
    // While disabled, pending data is dropped, but the histories and frame counter stand still, so
    // no name ages out.
    if (p.enabled != 1) {
        p.scope_samples.clear();
        p.open_scopes.clear();
        p.cpu_intervals.clear();
        p.gpu_pairs.clear();
        p.frame_gpu_span_us.reset();
        p.next_query_index = 0;
        return;
    }
    const uint32_t n = p.next_query_index;
    if (n > 0 && p.gpu_timing == 1 && p.readback_buffer) {
        gpu::Buffer& rb = *p.readback_buffer;
        if (rb.map_state() != gpu::MapState::Unmapped) stop("profiler readback buffer is unmapped before mapping");
        rb.map_async(gpu::MapMode::Read, 0, uint64_t(n) * 8, [](gpu::MapAsyncStatus, std::string_view) {});
        // Blocks until the GPU work and the mapping are done, so GPU timing stalls the CPU once
        // per measured frame. The callback can stay empty because a failed mapping shows as a null
        // range below.
        device.poll(gpu::PollType::Wait);
        std::vector<uint8_t> ticks(size_t(n) * 8);
        if (const void* mapped = rb.get_const_mapped_range(0, uint64_t(n) * 8)) {
            std::memcpy(ticks.data(), mapped, ticks.size());
        } else {
            ticks.clear();
        }
        rb.unmap();
        // Must run before the frame fold, which consumes the samples and span and clears the
        // pairs.
        profiler_apply_gpu_fold(p, profiler_fold_gpu(p.gpu_pairs, ticks, p.timestamp_period));
    }
    profiler_fold_frame(p);
}

}  // namespace alder
