// Temporal anti-aliasing: this frame's composed image against a reprojected history, with a
// provenance texel (depth key, packed confidence / lock / reactive code) per pixel.
struct TaaParams {
    params: vec4<f32>,  // current weight (negative: camera moved), jitter uv offset, render scale (negative: orthographic)
    inv_vp: mat4x4<f32>,
    prev_vp: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> u: TaaParams;
@group(0) @binding(1) var composed_tex: texture_2d<f32>;
@group(0) @binding(2) var composed_samp: sampler;
@group(0) @binding(3) var history_tex: texture_2d<f32>;
@group(0) @binding(4) var history_samp: sampler;
@group(0) @binding(5) var depth_tex: texture_depth_2d;
@group(0) @binding(6) var depth_samp: sampler;
@group(0) @binding(7) var velocity_tex: texture_2d<f32>;
@group(0) @binding(8) var velocity_samp: sampler;
@group(0) @binding(9) var history_depth_tex: texture_2d<f32>;

struct TaaOut {
    @location(0) color: vec4<f32>,
    @location(1) provenance: vec4<f32>,
};

struct TemporalHistory {
    confidence: f32,
    lock: f32,
    reactive: f32,
};

fn pack_temporal_history(confidence: f32, reactive: f32, lock: f32) -> f32 {
    var e = clamp(confidence, 0.0, 1.0);
    if (lock > 0.01) {
        e = e + 2.0;
    }
    if (reactive > 0.01) {
        return -e - 1.0;
    }
    return e;
}

fn unpack_temporal_history(payload: f32) -> TemporalHistory {
    let reactive = payload < 0.0;
    let e = select(payload, -payload - 1.0, reactive);
    let lock = e >= 2.0;
    let confidence = clamp(e - select(0.0, 2.0, lock), 0.0, 1.0);
    return TemporalHistory(confidence, select(0.0, 1.0, lock), select(0.0, 1.0, reactive));
}

fn rgb_to_ycocg(c: vec3<f32>) -> vec3<f32> {
    let co = c.r - c.b;
    let t = c.b + co * 0.5;
    let cg = c.g - t;
    return vec3<f32>(t + cg * 0.5, co, cg);
}

fn ycocg_to_rgb(c: vec3<f32>) -> vec3<f32> {
    let t = c.x - c.z * 0.5;
    let g = c.z + t;
    let b = t - c.y * 0.5;
    return vec3<f32>(b + c.y, g, b);
}

fn in_unit(p: vec2<f32>) -> bool {
    return all(p >= vec2<f32>(0.0)) && all(p <= vec2<f32>(1.0));
}

fn cross_offset(i: i32) -> vec2<i32> {
    // left, right, up, down from the index
    let axis = i / 2;
    let sign = select(-1, 1, (i & 1) == 1);
    return select(vec2<i32>(0, sign), vec2<i32>(sign, 0), axis == 0);
}

fn safe_color(c: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(max(finite3(c.rgb), vec3<f32>(0.0)), finite_or_zero(c.a));
}

fn texel_of(size: vec2<i32>, uv: vec2<f32>) -> vec2<i32> {
    return clamp(vec2<i32>(floor(uv * vec2<f32>(size))), vec2<i32>(0), size - vec2<i32>(1));
}

struct ClosestDepth {
    depth: f32,
    texel: vec2<i32>,
};

// The nearest depth of the texel under uv and its cross.
fn closest_depth(uv: vec2<f32>) -> ClosestDepth {
    let size = vec2<i32>(textureDimensions(depth_tex));
    let centre = texel_of(size, uv);
    var best = ClosestDepth(textureLoad(depth_tex, centre, 0), centre);
    for (var i = 0; i < 4; i = i + 1) {
        let p = clamp(centre + cross_offset(i), vec2<i32>(0), size - vec2<i32>(1));
        let d = textureLoad(depth_tex, p, 0);
        if (d < best.depth) {
            best = ClosestDepth(d, p);
        }
    }
    return best;
}

fn texel_uv(t: vec2<i32>) -> vec2<f32> {
    return (vec2<f32>(t) + 0.5) / vec2<f32>(textureDimensions(depth_tex));
}

fn load_velocity(uv: vec2<f32>) -> vec2<f32> {
    let v = textureLoad(velocity_tex, texel_of(vec2<i32>(textureDimensions(velocity_tex)), uv), 0).xy;
    return vec2<f32>(finite_or_zero(v.x), finite_or_zero(v.y));
}

// The sky's previous uv: the pixel's view direction through the previous view-projection.
fn sky_previous_uv(uv: vec2<f32>) -> vec2<f32> {
    let xy = vec2<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0);
    let far = u.inv_vp * vec4<f32>(xy, 1.0, 1.0);
    let near = u.inv_vp * vec4<f32>(xy, 0.0, 1.0);
    let dir = far.xyz / far.w - near.xyz / near.w;
    let pc = u.prev_vp * vec4<f32>(dir, 0.0);
    if (!(pc.w > 0.00001)) {
        return uv;
    }
    return vec2<f32>(pc.x / pc.w * 0.5 + 0.5, 0.5 - pc.y / pc.w * 0.5);
}

struct DepthKeys {
    current: f32,
    expected: f32,
};

// Linear depth (clip w) for a perspective camera, NDC depth for an orthographic one; the sky
// keys 10000. The expected key is the world point's depth under the previous view-projection.
fn depth_keys(uv: vec2<f32>, depth: f32) -> DepthKeys {
    if (depth >= 0.9999) {
        return DepthKeys(10000.0, 10000.0);
    }
    let wp = u.inv_vp * vec4<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0, depth, 1.0);
    let world = wp.xyz / wp.w;
    let prev = u.prev_vp * vec4<f32>(world, 1.0);
    if (u.params.w > 0.0) {
        return DepthKeys(1.0 / max(abs(wp.w), 1e-6), prev.w);
    }
    return DepthKeys(depth, prev.z / prev.w);
}

fn lanczos2(x: vec4<f32>) -> vec4<f32> {
    let x2 = min(x * x, vec4<f32>(4.0));
    let a = 0.4 * x2 - 1.0;
    let b = 0.25 * x2 - 1.0;
    return (1.5625 * a * a - 0.5625) * b * b;
}

fn composed_tap(p: vec2<f32>) -> vec4<f32> {
    return safe_color(textureSampleLevel(composed_tex, composed_samp, p, 0.0));
}

struct Recon {
    color: vec4<f32>,
    weight: f32,  // the taps' weight sum before normalising
    m1: vec3<f32>,  // YCoCg sums of the five cross taps
    m2: vec3<f32>,
};

// Outer weights this small (a sample on a texel centre) make an axis's outer taps worthless:
// they are not read, and the filter's value moves by less than this share of their values.
const TAA_NEGLIGIBLE_WEIGHT: f32 = 1e-5;

// A separable 4 x 4 filter of the composed image around texel centre `base` with per-axis
// weights w0..w3: the middle pair of each axis merged into one bilinear read, five cross taps
// and, with `corners`, the four corner taps; normalised and clamped to the taps' range. Unless
// the caller takes the cross taps' `moments`, an axis whose outer weights are negligible reads
// only its middle pair.
fn separable_taps(base: vec2<f32>, size: vec2<f32>, w0_in: vec2<f32>, w1: vec2<f32>, w2: vec2<f32>, w3_in: vec2<f32>,
                  corners_in: bool, moments: bool) -> Recon {
    let outer = max(abs(w0_in), abs(w3_in));
    let skip = (outer < vec2<f32>(TAA_NEGLIGIBLE_WEIGHT)) & vec2<bool>(!moments);
    let w0 = select(w0_in, vec2<f32>(0.0), skip);
    let w3 = select(w3_in, vec2<f32>(0.0), skip);
    let corners = corners_in && !any(skip);
    let w12 = w1 + w2;
    let t0 = (base - 1.0) / size;
    let t3 = (base + 2.0) / size;
    let t12 = (base + w2 / w12) / size;
    let sc = composed_tap(t12);
    var sl = sc;
    var sr = sc;
    var su = sc;
    var sd = sc;
    if (!skip.x) {
        sl = composed_tap(vec2<f32>(t0.x, t12.y));
        sr = composed_tap(vec2<f32>(t3.x, t12.y));
    }
    if (!skip.y) {
        su = composed_tap(vec2<f32>(t12.x, t0.y));
        sd = composed_tap(vec2<f32>(t12.x, t3.y));
    }
    let kc = w12.x * w12.y;
    let kl = w0.x * w12.y;
    let kr = w3.x * w12.y;
    let ku = w12.x * w0.y;
    let kd = w12.x * w3.y;
    var sum = sc * kc + sl * kl + sr * kr + su * ku + sd * kd;
    var wsum = kc + kl + kr + ku + kd;
    var lo = min(min(min(sc, sl), min(sr, su)), sd);
    var hi = max(max(max(sc, sl), max(sr, su)), sd);
    if (corners) {
        let s00 = composed_tap(t0);
        let s30 = composed_tap(vec2<f32>(t3.x, t0.y));
        let s03 = composed_tap(vec2<f32>(t0.x, t3.y));
        let s33 = composed_tap(t3);
        let k00 = w0.x * w0.y;
        let k30 = w3.x * w0.y;
        let k03 = w0.x * w3.y;
        let k33 = w3.x * w3.y;
        sum = sum + s00 * k00 + s30 * k30 + s03 * k03 + s33 * k33;
        wsum = wsum + k00 + k30 + k03 + k33;
        lo = min(lo, min(min(s00, s30), min(s03, s33)));
        hi = max(hi, max(max(s00, s30), max(s03, s33)));
    }
    let yc = rgb_to_ycocg(sc.rgb);
    let yl = rgb_to_ycocg(sl.rgb);
    let yr = rgb_to_ycocg(sr.rgb);
    let yu = rgb_to_ycocg(su.rgb);
    let yd = rgb_to_ycocg(sd.rgb);
    let m1 = yc + yl + yr + yu + yd;
    let m2 = yc * yc + yl * yl + yr * yr + yu * yu + yd * yd;
    let norm = select(wsum, 1.0, abs(wsum) < 1e-6);
    return Recon(clamp(sum / norm, lo, hi), wsum, m1, m2);
}

// The history over five taps (the middle pair of each axis merged, no corners): a five-tap
// Catmull-Rom with `cubic`, else one bilinear read at the phase, compressed with `steep`.
fn history_sample(uv: vec2<f32>, size: vec2<f32>, cubic: bool, steep: bool) -> vec4<f32> {
    let pos = uv * size;
    let base = floor(pos - 0.5) + 0.5;
    let f = pos - base;
    let g = select(f, f * f * (3.0 - 2.0 * f), steep);
    var w0 = vec2<f32>(0.0);
    var w12 = vec2<f32>(1.0);
    var w3 = vec2<f32>(0.0);
    var off = g;
    if (cubic) {
        w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
        let w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
        let w2 = f * (0.5 + f * (2.0 - 1.5 * f));
        w3 = f * f * (-0.5 + 0.5 * f);
        w12 = w1 + w2;
        off = w2 / w12;
    }
    let t0 = (base - 1.0) / size;
    let t3 = (base + 2.0) / size;
    let t12 = (base + off) / size;
    let kc = w12.x * w12.y;
    let kl = w0.x * w12.y;
    let kr = w3.x * w12.y;
    let ku = w12.x * w0.y;
    let kd = w12.x * w3.y;
    var sum = safe_color(textureSampleLevel(history_tex, history_samp, t12, 0.0)) * kc;
    // The bilinear read alone carries weight: the four outer taps would add zeros.
    if (cubic) {
        sum = sum + safe_color(textureSampleLevel(history_tex, history_samp, vec2<f32>(t0.x, t12.y), 0.0)) * kl;
        sum = sum + safe_color(textureSampleLevel(history_tex, history_samp, vec2<f32>(t3.x, t12.y), 0.0)) * kr;
        sum = sum + safe_color(textureSampleLevel(history_tex, history_samp, vec2<f32>(t12.x, t0.y), 0.0)) * ku;
        sum = sum + safe_color(textureSampleLevel(history_tex, history_samp, vec2<f32>(t12.x, t3.y), 0.0)) * kd;
    }
    return max(sum / (kc + kl + kr + ku + kd), vec4<f32>(0.0));
}

@fragment
fn fs_main(in: VsOut) -> TaaOut {
    let uv = in.uv;
    let input_size = vec2<f32>(textureDimensions(composed_tex));
    let history_size = vec2<f32>(textureDimensions(history_tex));
    let w_param = abs(u.params.x);
    let camera_moving = u.params.x < 0.0;
    let r = clamp(abs(u.params.w), 0.5, 1.0);
    // Reduced-scale frames under camera motion find their geometry at the jittered position.
    let phase_corrected = camera_moving && r >= 0.75 && r < 0.95;
    let geometry_uv = select(uv, uv + u.params.yz, phase_corrected);

    let closest = closest_depth(geometry_uv);
    let closest_uv = texel_uv(closest.texel);
    let sky = closest.depth >= 0.9999;
    let keys = depth_keys(select(uv, closest_uv, phase_corrected), closest.depth);
    let expected_gradient = abs(dpdx(keys.expected)) + abs(dpdy(keys.expected));

    let v = load_velocity(closest_uv);
    let divergence = length(v - load_velocity(geometry_uv));
    let speed = length(v);
    let motion_a = smoothstep(0.0005, 0.008, speed);
    let object_px = select(speed * history_size.x, 0.0, camera_moving);
    let object_moving = object_px > 0.05;
    let native_camera_px = select(0.0, speed * history_size.x, camera_moving && r >= 0.95);

    var prev_uv = uv - vec2<f32>(v.x, -v.y);
    if (sky) {
        prev_uv = sky_previous_uv(uv);
    }

    // At native scale a still pixel samples the unjittered position; any motion aligns it.
    var alignment = 1.0;
    if (r > 0.95) {
        let static_alignment = 1.0 - smoothstep(0.95, 1.0, r);
        alignment = mix(static_alignment, 1.0, smoothstep(1e-7, 1e-6, max(speed, length(prev_uv - uv))));
    }
    let source_uv = uv + u.params.yz * alignment;

    // The current sample: Lanczos-2 reconstruction at a reduced scale, Catmull-Rom otherwise.
    let centre = composed_tap(source_uv);
    let lanczos = r < 0.95 && w_param < 0.999;
    let pos = source_uv * input_size;
    let base = floor(pos - 0.5) + 0.5;
    let f = pos - base;
    // Catmull-Rom weights, or the Lanczos-2 ones; one set of taps serves both.
    var w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    var w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    var w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    var w3 = f * f * (-0.5 + 0.5 * f);
    if (lanczos) {
        let ks = min(4.0 / 3.0, 1.0 / r);
        let wx = lanczos2(vec4<f32>(-1.0 - f.x, -f.x, 1.0 - f.x, 2.0 - f.x) * ks);
        let wy = lanczos2(vec4<f32>(-1.0 - f.y, -f.y, 1.0 - f.y, 2.0 - f.y) * ks);
        w0 = vec2<f32>(wx.x, wy.x);
        w1 = vec2<f32>(wx.y, wy.y);
        w2 = vec2<f32>(wx.z, wy.z);
        w3 = vec2<f32>(wx.w, wy.w);
    }
    let recon = separable_taps(base, input_size, w0, w1, w2, w3, !lanczos || r >= 0.75, lanczos && r >= 0.75);
    var coverage = 1.0;
    var w = w_param;
    if (lanczos) {
        coverage = select(0.784, clamp(recon.weight / 0.74, 0.25, 2.0), r >= 0.75);
        w = 1.0 - pow(1.0 - w_param, coverage);
    }
    let current = recon.color;
    let current_reactive = 0.0;

    let in_bounds = in_unit(prev_uv);
    // A still camera over a still pixel at native scale: only the jitter changed since the last
    // frame, so what the history holds is this pixel's own earlier samples. Nothing is rejected
    // or rectified and the pixel settles to the average of its jittered samples.
    let jitter_only = !camera_moving && speed < 1e-7 && divergence < 1e-7 && in_bounds && w < 0.999 && r > 0.95;

    // Neighbourhood moments in YCoCg. A jitter-only pixel neither rejects nor rectifies: its
    // moments decide nothing, and the neighbours are not read.
    var mean: vec3<f32>;
    var sigma: vec3<f32>;
    if (lanczos && r >= 0.75) {
        mean = recon.m1 / 5.0;
        sigma = sqrt(2.0 * max(recon.m2 / 5.0 - mean * mean, vec3<f32>(0.0)));
    } else if (jitter_only) {
        mean = rgb_to_ycocg(centre.rgb);
        sigma = vec3<f32>(0.0);
    } else {
        let stat_texel = select(0.80, r, r >= 0.75) / input_size;
        var m1 = rgb_to_ycocg(centre.rgb);
        var m2 = m1 * m1;
        for (var i = 0; i < 4; i = i + 1) {
            let s = rgb_to_ycocg(composed_tap(source_uv + vec2<f32>(cross_offset(i)) * stat_texel).rgb);
            m1 = m1 + s;
            m2 = m2 + s * s;
        }
        mean = m1 / 5.0;
        sigma = sqrt(max(m2 / 5.0 - mean * mean, vec3<f32>(0.0)) * (5.0 / 3.0));
    }
    let lock_seed = select(0.0, 1.0, lanczos && camera_moving && sigma.x > max(0.05 * abs(mean.x), 0.002));

    let preserve_reactive_history = false;
    var history = current;
    var temporal_history = TemporalHistory(0.0, 0.0, 0.0);
    var history_key = keys.expected;
    if (in_bounds) {
        // Under native camera motion a cubic read; other motion steepens the bilinear phase.
        history = history_sample(prev_uv, history_size, native_camera_px > 0.05, camera_moving || object_moving);
        let prov = textureLoad(history_depth_tex, texel_of(vec2<i32>(textureDimensions(history_depth_tex)), prev_uv), 0);
        history_key = finite_or_zero(prov.x);
        temporal_history = unpack_temporal_history(finite_or_zero(prov.y));
    }
    var history_reactive = 0.0;
    if (preserve_reactive_history) {
        history_reactive = temporal_history.reactive;
    } else if (temporal_history.reactive > 0.5) {
        temporal_history.confidence = 0.0;
        temporal_history.lock = 0.0;
    }
    let reactive = 0.0;
    let confidence = temporal_history.confidence;

    // Clamp the history to the neighbourhood.
    let gamma = mix(1.25, 0.25, motion_a);
    let h_ycocg = rgb_to_ycocg(history.rgb);
    let spread = vec3<f32>(gamma, 3.0 * gamma, 3.0 * gamma) * sigma;
    let clamped_ycocg = clamp(h_ycocg, mean - spread, mean + spread);
    let clamped = max(ycocg_to_rgb(clamped_ycocg), vec3<f32>(0.0));
    let clamp_displacement = length(clamped_ycocg - h_ycocg);

    // Colour rejection.
    let dh = abs(h_ycocg - mean);
    let gross = max(dh.x, 0.5 * max(dh.y, dh.z));
    let gross_sigma = max(sigma.x, 0.5 * max(sigma.y, sigma.z));
    let distance_c = mix(gross, abs(clamped_ycocg.x - mean.x), motion_a);
    let low = mix(max(3.0 * gross_sigma, 0.02), 0.25 * sigma.x, motion_a);
    let high = mix(max(6.0 * gross_sigma, 0.06), max(sigma.x, 0.0001), motion_a);
    let disocclusion = select(smoothstep(low, high, distance_c), 0.0, jitter_only);
    let disocclusion_gradient = abs(dpdx(disocclusion)) + abs(dpdy(disocclusion));

    // Depth rejection; a still camera over a still scene keeps thin jittered geometry.
    let base_tol = 0.02 + 0.005 * abs(keys.expected);
    let tolerance = max(base_tol, min(2.0 * expected_gradient, 4.0 * base_tol));
    var depth_disocclusion = 0.0;
    if (in_bounds) {
        depth_disocclusion = smoothstep(tolerance, 2.0 * tolerance, abs(history_key - keys.expected));
    }
    if (jitter_only || (!camera_moving && speed < 1e-7 && divergence < 1e-7 && gross <= high)) {
        depth_disocclusion = 0.0;
    }

    // Weights: the motion ramp and the running average of a young history.
    let divergence_a = smoothstep(0.00025, 0.003, divergence);
    let detail_floor = select(0.0, 0.15 * lock_seed, speed >= 0.0005);
    let motion_ramped = max(max(mix(w, 0.85, motion_a), divergence_a), detail_floor);
    let rejection = max(max(depth_disocclusion, divergence_a), reactive);
    let usable = in_bounds && w < 0.999;
    let running_a = select(1.0, coverage / (confidence * 16.0 + coverage), usable);
    let static_zero = 1.0 - smoothstep(0.00001, 0.0001, speed);
    let bootstrap_a = mix(w, running_a, static_zero);

    // Settled pixels blend slower, down to the caps.
    let coherent_lock = confidence >= 0.999 && (!camera_moving || r > 0.95) && length(prev_uv - uv) < 0.00025 &&
                        gross <= high && w >= 0.095 && rejection <= 0.01;
    let static_gate = confidence >= 0.999 && static_zero >= 1.0 && !sky && w >= 0.095 && rejection <= 0.01 &&
                      disocclusion >= 0.10;
    let static_phase_lock = select(0.0, 1.0, static_gate) * smoothstep(0.05, 0.50, disocclusion_gradient);
    let settled_lock = max(select(0.0, 1.0, coherent_lock), static_phase_lock);
    let cap = select(mix(1.0 / 24.0, 1.0 / 64.0, static_phase_lock), 0.085, camera_moving);
    let ramped = max(motion_ramped, disocclusion);
    let ramped_capped = mix(ramped, min(ramped, cap), settled_lock);
    let bootstrap_capped = mix(bootstrap_a, min(bootstrap_a, cap), settled_lock);
    var alpha = max(max(ramped_capped, bootstrap_capped), max(depth_disocclusion, reactive));
    if (jitter_only) {
        // The running mean of a young history, then a slow blend that keeps still frames still.
        alpha = max(select(running_a, 1.0 / 64.0, confidence >= 0.999), reactive);
    }
    alpha = max(alpha, 0.25 * smoothstep(0.1, 1.0, max(object_px, native_camera_px)));
    if (!in_bounds) {
        alpha = 1.0;
    }

    let next_confidence = select(0.0, min(confidence + 1.0 / 16.0, 1.0) * (1.0 - rejection), usable);
    let kept_lock = select(0.0, temporal_history.lock, camera_moving && rejection <= 0.01 && gross <= 4.0 * high);
    let next_feature_lock = max(select(lock_seed, 0.0, current_reactive > 0.01), kept_lock);
    let rectification_lock = select(max(static_phase_lock, kept_lock), 1.0, jitter_only);
    let stable = mix(clamped, history.rgb, rectification_lock);
    // A bounded share of the reconstruction's detail over the plain sample, at reduced scales.
    var residual_weight = 0.0;
    if (!camera_moving) {
        residual_weight = select(0.20, 3.0 * alpha, r >= 0.75) * confidence * (1.0 - motion_a);
    }
    if (phase_corrected) {
        residual_weight = residual_weight + 0.02 + 0.04 * lock_seed;
    }
    residual_weight = residual_weight * (1.0 - smoothstep(0.95, 1.0, r));
    // A jittered frame brings its sub-texel detail through the samples themselves: a still pixel
    // re-adding the residual every frame would settle off its value.
    if (!camera_moving && any(u.params.yz != vec2<f32>(0.0))) {
        residual_weight = 0.0;
    }
    let residual = clamp(current.rgb - centre.rgb, vec3<f32>(-0.08), vec3<f32>(0.08)) * residual_weight;
    let blended = max(mix(stable, current.rgb, alpha) + residual, vec3<f32>(0.0));
    let blended_w = mix(history.a, current.a, alpha);
    return TaaOut(
        vec4<f32>(blended, blended_w),
        vec4<f32>(keys.current, pack_temporal_history(next_confidence, 0.0, next_feature_lock), 0.0, 0.0),
    );
}

// The low-cost variant at input resolution: texel loads, a fixed weight and the clamp.
@fragment
fn fs_main_fast(in: VsOut) -> TaaOut {
    let uv = in.uv;
    let size = vec2<i32>(textureDimensions(composed_tex));
    let dsize = vec2<i32>(textureDimensions(depth_tex));
    let centre = texel_of(size, uv);
    let dcentre = texel_of(dsize, uv);
    let current = safe_color(textureLoad(composed_tex, centre, 0));
    var m1 = rgb_to_ycocg(current.rgb);
    var m2 = m1 * m1;
    var closest = ClosestDepth(textureLoad(depth_tex, dcentre, 0), dcentre);
    for (var i = 0; i < 4; i = i + 1) {
        let o = cross_offset(i);
        let s = rgb_to_ycocg(safe_color(textureLoad(composed_tex, clamp(centre + o, vec2<i32>(0), size - vec2<i32>(1)), 0)).rgb);
        m1 = m1 + s;
        m2 = m2 + s * s;
        let p = clamp(dcentre + o, vec2<i32>(0), dsize - vec2<i32>(1));
        let d = textureLoad(depth_tex, p, 0);
        if (d < closest.depth) {
            closest = ClosestDepth(d, p);
        }
    }
    let mean = m1 / 5.0;
    let sigma = sqrt(max(m2 / 5.0 - mean * mean, vec3<f32>(0.0)) * (5.0 / 3.0));
    let keys = depth_keys(uv, closest.depth);
    let v = load_velocity(texel_uv(closest.texel));
    var prev_uv = uv - vec2<f32>(v.x, -v.y);
    if (closest.depth >= 0.9999) {
        prev_uv = sky_previous_uv(uv);
    }
    var alpha = abs(u.params.x);
    var history = current;
    if (in_unit(prev_uv)) {
        history = safe_color(textureSampleLevel(history_tex, history_samp, prev_uv, 0.0));
    } else {
        alpha = 1.0;
    }
    let gamma = mix(1.25, 0.25, smoothstep(0.0005, 0.008, length(v)));
    let spread = vec3<f32>(gamma, 3.0 * gamma, 3.0 * gamma) * sigma;
    let clamped = ycocg_to_rgb(clamp(rgb_to_ycocg(history.rgb), mean - spread, mean + spread));
    let rgb = max(mix(clamped, current.rgb, alpha), vec3<f32>(0.0));
    return TaaOut(vec4<f32>(rgb, mix(history.a, current.a, alpha)),
                  vec4<f32>(keys.current, pack_temporal_history(0.0, 0.0, 0.0), 0.0, 0.0));
}
