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

struct ClosestDepth {
    depth: f32,
    texel: vec2<i32>,
};

fn closest_depth(uv: vec2<f32>) -> ClosestDepth {
    let size = vec2<i32>(textureDimensions(depth_tex));
    let centre = clamp(vec2<i32>(floor(uv * vec2<f32>(size))), vec2<i32>(0), size - vec2<i32>(1));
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

// Previous uv: the sky by direction, geometry by its velocity.
fn previous_uv(uv: vec2<f32>, depth: f32, v: vec2<f32>) -> vec2<f32> {
    if (depth >= 0.9999) {
        // The pixel's ray: its far point less its near point.
        let xy = vec2<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0);
        let far = u.inv_vp * vec4<f32>(xy, 1.0, 1.0);
        let near = u.inv_vp * vec4<f32>(xy, 0.0, 1.0);
        let dir = far.xyz / far.w - near.xyz / near.w;
        let pc = u.prev_vp * vec4<f32>(dir, 0.0);
        if (pc.w <= 0.00001) {
            return uv;
        }
        return vec2<f32>(pc.x / pc.w * 0.5 + 0.5, 0.5 - pc.y / pc.w * 0.5);
    }
    return uv - vec2<f32>(v.x, -v.y);
}

struct DepthKeys {
    current: f32,
    expected: f32,
};

fn depth_keys(uv: vec2<f32>, depth: f32) -> DepthKeys {
    let perspective = u.params.w > 0.0;
    if (perspective && depth >= 0.9999) {
        return DepthKeys(10000.0, 10000.0);
    }
    let wp = u.inv_vp * vec4<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0, depth, 1.0);
    let world = wp.xyz / wp.w;
    let prev = u.prev_vp * vec4<f32>(world, 1.0);
    if (perspective) {
        let clip_w = 1.0 / wp.w;
        return DepthKeys(1.0 / max(abs(clip_w), 1e-6), 1.0 / max(abs(prev.w), 1e-6));
    }
    return DepthKeys(depth, prev.z / prev.w);
}

fn catmull_weights(f: vec2<f32>) -> array<vec2<f32>, 4> {
    return array<vec2<f32>, 4>(
        f * (-0.5 + f * (1.0 - 0.5 * f)),
        1.0 + f * f * (-2.5 + 1.5 * f),
        f * (0.5 + f * (2.0 - 1.5 * f)),
        f * f * (-0.5 + 0.5 * f));
}

// Nine bilinear taps standing in for the 4 x 4 cubic, clamped to the taps' range.
fn current_catmull(uv: vec2<f32>) -> vec4<f32> {
    let size = vec2<f32>(textureDimensions(composed_tex));
    let pos = uv * size;
    let centre = floor(pos - 0.5) + 0.5;
    let f = pos - centre;
    let w = catmull_weights(f);
    let w12 = w[1] + w[2];
    let c0 = (centre - 1.0) / size;
    let c3 = (centre + 2.0) / size;
    let c12 = (centre + w[2] / w12) / size;
    let xs = array<f32, 3>(c0.x, c12.x, c3.x);
    let ys = array<f32, 3>(c0.y, c12.y, c3.y);
    let wx = array<f32, 3>(w[0].x, w12.x, w[3].x);
    let wy = array<f32, 3>(w[0].y, w12.y, w[3].y);
    var sum = vec4<f32>(0.0);
    var wsum = 0.0;
    var lo = vec4<f32>(65504.0);
    var hi = vec4<f32>(0.0);
    for (var j = 0; j < 3; j = j + 1) {
        for (var i = 0; i < 3; i = i + 1) {
            let s = safe_color(textureSampleLevel(composed_tex, composed_samp, vec2<f32>(xs[i], ys[j]), 0.0));
            let k = wx[i] * wy[j];
            sum = sum + s * k;
            wsum = wsum + k;
            lo = min(lo, s);
            hi = max(hi, s);
        }
    }
    return clamp(sum / wsum, lo, hi);
}

@fragment
fn fs_main(in: VsOut) -> TaaOut {
    let uv = in.uv;
    let input_size = vec2<f32>(textureDimensions(composed_tex));
    let w = abs(u.params.x);
    let camera_moving = u.params.x < 0.0;
    let r = clamp(abs(u.params.w), 0.5, 1.0);

    let closest = closest_depth(uv);
    let keys = depth_keys(uv, closest.depth);
    let v = textureSampleLevel(velocity_tex, velocity_samp, texel_uv(closest.texel), 0.0).xy;
    let v_centre = textureSampleLevel(velocity_tex, velocity_samp, uv, 0.0).xy;
    let divergence = length(v - v_centre);
    let speed = length(v);
    let motion_a = smoothstep(0.0005, 0.008, speed);
    let history_size = vec2<f32>(textureDimensions(history_tex));
    let object_px = select(speed * history_size.x, 0.0, camera_moving);
    let native_camera_px = select(0.0, speed * history_size.x, camera_moving && r >= 0.95);

    let prev_uv = previous_uv(uv, closest.depth, v);
    var alignment = 1.0;
    if (r > 0.95) {
        let static_alignment = 1.0 - smoothstep(0.95, 1.0, r);
        alignment = mix(static_alignment, 1.0, smoothstep(1e-7, 1e-6, max(speed, length(prev_uv - uv))));
    }
    let source_uv = uv + u.params.yz * alignment;
    let current = current_catmull(source_uv);
    let current_reactive = 0.0;

    // Neighbourhood moments over the centre and its cross, in YCoCg.
    let stat_texel = select(1.0 / input_size * 0.80, r / input_size, r >= 0.75);
    var m1 = rgb_to_ycocg(current.rgb);
    var m2 = m1 * m1;
    for (var i = 0; i < 4; i = i + 1) {
        let o = vec2<f32>(cross_offset(i)) * stat_texel;
        let s = rgb_to_ycocg(safe_color(textureSampleLevel(composed_tex, composed_samp, source_uv + o, 0.0)).rgb);
        m1 = m1 + s;
        m2 = m2 + s * s;
    }
    let mean = m1 / 5.0;
    let sigma = sqrt(max(m2 / 5.0 - mean * mean, vec3<f32>(0.0)) * (5.0 / 3.0));

    let in_bounds = in_unit(prev_uv);
    let preserve_reactive_history = false;
    var history = current;
    var temporal_history = TemporalHistory(0.0, 0.0, 0.0);
    var history_key = keys.expected;
    if (in_bounds) {
        var hp = prev_uv;
        if (camera_moving || object_px > 0.05) {
            let texel = prev_uv * history_size - 0.5;
            let base = floor(texel);
            let ph = texel - base;
            hp = (base + ph * ph * (3.0 - 2.0 * ph) + 0.5) / history_size;
        }
        history = safe_color(textureSampleLevel(history_tex, history_samp, hp, 0.0));
        let hsize = vec2<i32>(textureDimensions(history_depth_tex));
        let ht = clamp(vec2<i32>(floor(prev_uv * vec2<f32>(hsize))), vec2<i32>(0), hsize - vec2<i32>(1));
        let prov = textureLoad(history_depth_tex, ht, 0);
        history_key = prov.x;
        temporal_history = unpack_temporal_history(prov.y);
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
    let disocclusion = smoothstep(low, high, distance_c);

    // Depth rejection.
    let base_tol = 0.02 + 0.005 * abs(keys.expected);
    let gradient = abs(dpdx(keys.expected)) + abs(dpdy(keys.expected));
    let tolerance = max(base_tol, min(2.0 * gradient, 4.0 * base_tol));
    var depth_disocclusion = 0.0;
    if (in_bounds) {
        depth_disocclusion = smoothstep(tolerance, 2.0 * tolerance, abs(history_key - keys.expected));
    }
    if (!camera_moving && speed < 1e-7 && divergence < 1e-7 && gross <= high) {
        depth_disocclusion = 0.0;
    }

    // Weights.
    let divergence_a = smoothstep(0.00025, 0.003, divergence);
    let motion_ramped = max(max(mix(w, 0.85, motion_a), divergence_a), disocclusion);
    let rejection = max(max(depth_disocclusion, divergence_a), reactive);
    let usable = in_bounds && w < 0.999;
    let running_a = select(1.0, 1.0 / (confidence * 16.0 + 1.0), usable);
    let static_zero = 1.0 - smoothstep(0.00001, 0.0001, speed);
    let bootstrap_a = mix(w, running_a, static_zero);
    var alpha = max(max(motion_ramped, bootstrap_a), max(depth_disocclusion, reactive));
    alpha = max(alpha, 0.25 * smoothstep(0.1, 1.0, max(object_px, native_camera_px)));
    if (!in_bounds) {
        alpha = 1.0;
    }

    let next_confidence = select(0.0, min(confidence + 1.0 / 16.0, 1.0) * (1.0 - rejection), usable);
    let next_feature_lock = 0.0;
    let blended = max(mix(clamped, current.rgb, alpha), vec3<f32>(0.0));
    let blended_w = mix(history.a, current.a, alpha);
    return TaaOut(
        vec4<f32>(blended, blended_w),
        vec4<f32>(keys.current, pack_temporal_history(next_confidence, 0.0, next_feature_lock), 0.0, 0.0),
    );
}

@fragment
fn fs_main_fast(in: VsOut) -> TaaOut {
    let uv = in.uv;
    let size = vec2<i32>(textureDimensions(composed_tex));
    let centre = clamp(vec2<i32>(floor(uv * vec2<f32>(size))), vec2<i32>(0), size - vec2<i32>(1));
    let current = safe_color(textureLoad(composed_tex, centre, 0));
    var m1 = rgb_to_ycocg(current.rgb);
    var m2 = m1 * m1;
    for (var i = 0; i < 4; i = i + 1) {
        let p = clamp(centre + cross_offset(i), vec2<i32>(0), size - vec2<i32>(1));
        let s = rgb_to_ycocg(safe_color(textureLoad(composed_tex, p, 0)).rgb);
        m1 = m1 + s;
        m2 = m2 + s * s;
    }
    let mean = m1 / 5.0;
    let sigma = sqrt(max(m2 / 5.0 - mean * mean, vec3<f32>(0.0)) * (5.0 / 3.0));
    let closest = closest_depth(uv);
    let keys = depth_keys(uv, closest.depth);
    let v = textureSampleLevel(velocity_tex, velocity_samp, texel_uv(closest.texel), 0.0).xy;
    let prev_uv = previous_uv(uv, closest.depth, v);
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
