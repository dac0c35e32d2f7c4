// Probe integration over a ring of 16 frame phases (cs_main, 16 lanes a probe) and the
// cross-probe filter (cs_spatial, one invocation a probe). With the ray-query trace a world cache
// of settled rings, shared by every probe, stands in for a ring that has not settled yet.

struct ProbeWorldCacheEntry {
    key: atomic<u32>,
    sequence: atomic<u32>,
    padding: vec2<u32>,
    world_pos: vec4<f32>,
    normal: vec4<f32>,
    diffuse: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: TemporalParams;
@group(0) @binding(1) var radiance_tex: texture_3d<f32>;
@group(0) @binding(2) var history_prev: texture_3d<f32>;
@group(0) @binding(3) var history_out: texture_storage_3d<rgba16float, write>;
@group(0) @binding(4) var<storage, read_write> probes: array<ProbeHeader>;
@group(0) @binding(5) var velocity_tex: texture_2d<f32>;
@group(0) @binding(6) var<storage, read_write> world_cache: array<ProbeWorldCacheEntry>;

var<workgroup> ray_samples: array<vec4<f32>, 8>;
var<workgroup> best_previous: i32;
var<workgroup> current_mean: vec3<f32>;
var<workgroup> slots: array<vec3<f32>, 16>;
var<workgroup> owners: array<vec4<f32>, 16>;
var<workgroup> ray_error: f32;
var<workgroup> cached: vec4<f32>;  // rgb the cached ring, w 1 on a hit

const CACHE_PROBES: u32 = 8u;
const CACHE_MAX_DISTANCE: f32 = 0.035;
const CACHE_MIN_NORMAL_DOT: f32 = 0.98;
const RING_MAX_OWNER_SHIFT: f32 = 0.05;

fn cache_mix(h: u32, v: u32) -> u32 {
    var x = (h ^ v) * 0x45d9f3bu;
    x = (x ^ (x >> 16u)) * 0x45d9f3bu;
    return x ^ (x >> 16u);
}

// The cache key of a placement: the seed, the position in 1/100 steps and the octahedral normal
// in 8 bits a channel; never 0 (an empty slot).
fn cache_key(p: vec3<f32>, n: vec3<f32>) -> u32 {
    let q = vec3<i32>(round(p * 100.0));
    var h = u.world_cache.y;
    h = cache_mix(h, bitcast<u32>(q.x));
    h = cache_mix(h, bitcast<u32>(q.y));
    h = cache_mix(h, bitcast<u32>(q.z));
    let o = vec2<u32>(clamp(oct_encode(n) * 255.0 + vec2<f32>(0.5), vec2<f32>(0.0), vec2<f32>(255.0)));
    h = cache_mix(h, o.x | (o.y << 8u));
    return max(h, 1u);
}

fn cache_capacity() -> u32 {
    return min(u.world_cache.x, arrayLength(&world_cache));
}

// A settled ring published near this placement, read under its sequence lock: the sequence must be
// non-zero, even (no write in progress) and the same after the payload was read.
fn cache_lookup(key: u32, p: vec3<f32>, n: vec3<f32>) -> vec4<f32> {
    let capacity = cache_capacity();
    let start = key % capacity;
    for (var i = 0u; i < min(CACHE_PROBES, capacity); i = i + 1u) {
        let e = (start + i) % capacity;
        let k = atomicLoad(&world_cache[e].key);
        if (k == 0u) {
            break;
        }
        if (k != key) {
            continue;
        }
        let before = atomicLoad(&world_cache[e].sequence);
        if (before == 0u || (before & 1u) == 1u) {
            break;
        }
        let at = world_cache[e].world_pos;
        let normal = world_cache[e].normal;
        let value = world_cache[e].diffuse;
        let after = atomicLoad(&world_cache[e].sequence);
        if (after != before) {
            break;
        }
        let close = length(bounded_probe_history(at).xyz - p) <= CACHE_MAX_DISTANCE;
        let facing = dot(safe_probe_direction(normal.xyz, vec3<f32>(0.0)), n) >= CACHE_MIN_NORMAL_DOT;
        if (close && facing) {
            return vec4<f32>(max(bounded_probe_history(value).rgb, vec3<f32>(0.0)), 1.0);
        }
        break;
    }
    return vec4<f32>(0.0);
}

// Claims the key's slot (an empty one, or the one holding the key) and writes the ring under the
// sequence lock: odd while the payload is written, even after.
fn cache_publish(key: u32, p: vec3<f32>, n: vec3<f32>, value: vec3<f32>) {
    let capacity = cache_capacity();
    let start = key % capacity;
    for (var i = 0u; i < min(CACHE_PROBES, capacity); i = i + 1u) {
        let e = (start + i) % capacity;
        var claimed = false;
        var taken = false;
        for (var attempt = 0u; attempt < 4u; attempt = attempt + 1u) {
            let r = atomicCompareExchangeWeak(&world_cache[e].key, 0u, key);
            if (r.exchanged || r.old_value == key) {
                claimed = true;
                break;
            }
            if (r.old_value != 0u) {
                taken = true;
                break;
            }
        }
        if (!claimed) {
            if (taken) {
                continue;
            }
            return;
        }
        let odd = 2u * u.world_cache.z + 1u;
        atomicStore(&world_cache[e].sequence, odd);
        world_cache[e].world_pos = vec4<f32>(p, 1.0);
        world_cache[e].normal = vec4<f32>(n, 0.0);
        world_cache[e].diffuse = vec4<f32>(value, 1.0);
        atomicStore(&world_cache[e].sequence, odd + 1u);
        return;
    }
}

@compute @workgroup_size(8, 2, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) lane: u32) {
    let grid = grid_size();
    let probe_xy = wg.xy;
    let inside = probe_xy.x < grid.x && probe_xy.y < grid.y;
    let index = probe_xy.y * grid.x + probe_xy.x;
    var probe_pos = vec4<f32>(0.0);
    var probe_normal = vec4<f32>(0.0);
    if (inside) {
        probe_pos = probes[index].world_pos;
        probe_normal = probes[index].normal;
    }
    let reset = u.params.y > 0.5;
    if (lane < 8u) {
        var s = vec4<f32>(0.0);
        if (inside) {
            s = bounded_probe_history(textureLoad(radiance_tex, vec3<i32>(vec2<i32>(probe_xy), i32(lane)), 0));
        }
        ray_samples[lane] = vec4<f32>(max(s.rgb, vec3<f32>(0.0)), max(s.a, 0.0));
    }
    workgroupBarrier();
    if (lane == 0u) {
        best_previous = -1;
        if (inside && probe_pos.w > 0.5 && !reset) {
            var stage = 0u;
            best_previous = find_previous(probe_pos, probe_normal, probe_xy, &stage);
        }
        cached = vec4<f32>(0.0);
        if (inside && probe_pos.w > 0.5 && cache_capacity() > 0u) {
            let n = safe_probe_direction(probe_normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
            cached = cache_lookup(cache_key(probe_pos.xyz, n), probe_pos.xyz, n);
        }
        // Firefly control: rays above 5 x the mean luminance are scaled down to it.
        var m = 0.0;
        for (var r = 0u; r < 8u; r = r + 1u) {
            m = m + probe_luminance(ray_samples[r].rgb);
        }
        m = m / 8.0;
        var mean = vec3<f32>(0.0);
        var e2 = 0.0;
        for (var r = 0u; r < 8u; r = r + 1u) {
            var c = ray_samples[r].rgb;
            let l = probe_luminance(c);
            if (l > 5.0 * m && l > 0.0) {
                c = c * (5.0 * m / l);
            }
            let ratio = max(l - 2.5 * m, 0.0) / (0.05 + l);
            let e = ratio * ratio;
            e2 = e2 + e * e;
            ray_samples[r] = vec4<f32>(c, ray_samples[r].a);
            mean = mean + c;
        }
        current_mean = mean / 8.0;
        ray_error = sqrt(e2 / 8.0);
    }
    workgroupBarrier();
    if (!inside) {
        return;
    }
    let phase = u32(u.confidence.y) % 16u;
    let slot = lane;
    let prev_index = best_previous;
    let with_cache = cache_capacity() > 0u;
    let writable = with_cache && u.world_cache.w == 1u;
    var value = current_mean;
    // Who wrote each phase: the probe itself (w 1 when this frame may feed the cache), or the
    // previous probe's owner when the phase comes from history.
    var owner = vec4<f32>(0.0);
    if (with_cache) {
        owner = vec4<f32>(probe_pos.xyz, select(0.0, 1.0, slot == phase && writable));
    }
    if (slot != phase && !reset && prev_index >= 0) {
        let prev_xy = vec2<i32>(prev_index % i32(grid.x), prev_index / i32(grid.x));
        value = bounded_probe_history(textureLoad(history_prev, vec3<i32>(prev_xy, 32 + i32(slot)), 0)).rgb;
        if (with_cache) {
            owner = bounded_probe_history(textureLoad(history_prev, vec3<i32>(prev_xy, 48 + i32(slot)), 0));
        }
    }
    slots[slot] = value;
    owners[slot] = owner;
    textureStore(history_out, vec3<i32>(vec2<i32>(probe_xy), 32 + i32(slot)), vec4<f32>(value, 1.0));
    textureStore(history_out, vec3<i32>(vec2<i32>(probe_xy), 48 + i32(slot)), owner);
    if (lane < 8u) {
        textureStore(history_out, vec3<i32>(vec2<i32>(probe_xy), i32(lane)), ray_samples[lane]);
    }
    workgroupBarrier();
    if (lane == 0u) {
        var sum = vec3<f32>(0.0);
        for (var i = 0u; i < 16u; i = i + 1u) {
            sum = sum + slots[i];
        }
        let ring = sum * (1.0 / 16.0);
        var integrated = ring;
        if (!reset && prev_index >= 0 && u.confidence.x < 0.5) {
            integrated = mix(bounded_probe_history(probes[prev_index].previous_diffuse).rgb, integrated, 0.125);
        }
        // A ring is settled once every phase was written by a cache-writing frame at this place.
        var settled = with_cache;
        for (var i = 0u; i < 16u; i = i + 1u) {
            let o = owners[i];
            settled = settled && o.w > 0.5 && length(o.xyz - probe_pos.xyz) <= RING_MAX_OWNER_SHIFT;
        }
        if (with_cache && probe_pos.w > 0.5) {
            if (!settled && cached.w > 0.5) {
                integrated = cached.rgb;
            } else if (settled && writable) {
                let n = safe_probe_direction(probe_normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
                cache_publish(cache_key(probe_pos.xyz, n), probe_pos.xyz, n, ring);
            }
        }
        var err = 0.0;
        for (var r = 0u; r < 8u; r = r + 1u) {
            let d = ray_samples[r].rgb - current_mean;
            err = err + dot(d, d);
        }
        let estimator = sqrt(err / 64.0) / (0.05 + length(current_mean));
        if (probe_pos.w < 0.5) {
            probes[index].diffuse = vec4<f32>(0.0);
            probes[index].current_diffuse = vec4<f32>(0.0, 0.0, 0.0, 1.0);
        } else {
            let confidence_error = max(ray_error, estimator);
            probes[index].diffuse =
                bounded_probe_history(vec4<f32>(integrated, select(0.0, confidence_error, u.confidence.x > 0.5)));
            probes[index].current_diffuse = bounded_probe_history(vec4<f32>(current_mean, 1.0));
        }
    }
}

@compute @workgroup_size(8, 8, 1)
fn cs_spatial(@builtin(global_invocation_id) gid: vec3<u32>) {
    let grid = grid_size();
    if (gid.x >= grid.x || gid.y >= grid.y) {
        return;
    }
    let index = gid.y * grid.x + gid.x;
    let probe = probes[index];
    if (probe.world_pos.w < 0.5) {
        probes[index].previous_diffuse = vec4<f32>(0.0);
        textureStore(history_out, vec3<i32>(vec2<i32>(gid.xy), 0), vec4<f32>(0.0));
        return;
    }
    let hw = u.confidence.x > 0.5;
    let error = probe.diffuse.w;
    let radius = select(1, 2, hw || error > 0.08);
    let strength = select(clamp(0.30 + 4.0 * error, 0.30, 1.0), 1.0, hw);
    let spacing = probe_spacing(probe.normal.w, u.size.w, u.size.x);
    let sigma = 0.02 + 0.16 * spacing;
    let n = safe_probe_direction(probe.normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
    var wsum = 0.0;
    var dsum = vec3<f32>(0.0);
    var csum = vec3<f32>(0.0);
    for (var dy = -radius; dy <= radius; dy = dy + 1) {
        for (var dx = -radius; dx <= radius; dx = dx + 1) {
            let c = vec2<i32>(gid.xy) + vec2<i32>(dx, dy);
            if (c.x < 0 || c.y < 0 || c.x >= i32(grid.x) || c.y >= i32(grid.y)) {
                continue;
            }
            // A neighbour's fields are read only as far as its tests pass.
            let other = u32(c.y) * grid.x + u32(c.x);
            let other_pos = probes[other].world_pos;
            if (other_pos.w < 0.5) {
                continue;
            }
            let similarity = dot(n, safe_probe_direction(probes[other].normal.xyz, vec3<f32>(0.0, 1.0, 0.0)));
            let plane_error = abs(dot(other_pos.xyz - probe.world_pos.xyz, n));
            if (similarity < 0.85 || plane_error > 2.5 * sigma) {
                continue;
            }
            let d2 = f32(dx * dx + dy * dy);
            let s4 = (similarity * similarity) * (similarity * similarity);
            let w = exp(-0.5 * d2 / 1.96) * exp(-0.5 * plane_error * plane_error / (sigma * sigma)) * (s4 * s4 * s4);
            wsum = wsum + w;
            dsum = dsum + bounded_probe_history(probes[other].diffuse).rgb * w;
            csum = csum + bounded_probe_history(probes[other].current_diffuse).rgb * w;
        }
    }
    var history = bounded_probe_history(probe.diffuse).rgb;
    var filtered = history;
    if (wsum > 0.0) {
        filtered = dsum / wsum;
        if (!hw) {
            let cmean = csum / wsum;
            let band = vec3<f32>(sigma + 0.02 * length(cmean) + 0.0001);
            history = clamp(history, cmean - band, cmean + band);
        }
    }
    let result = mix(history, filtered, strength);
    let lh = probe_luminance(history);
    let ratio = select(clamp(probe_luminance(result) / lh, 0.0, 4.0), 1.0, lh <= 1e-6);
    probes[index].previous_diffuse = bounded_probe_history(vec4<f32>(history, ratio));
    textureStore(history_out, vec3<i32>(vec2<i32>(gid.xy), 0), bounded_probe_history(vec4<f32>(result, 1.0)));
}
