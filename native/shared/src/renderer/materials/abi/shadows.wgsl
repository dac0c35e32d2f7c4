// Sun shadows from the three cascades of the per-view inputs.

const SHADOW_OUTSIDE: f32 = -1.0;

fn shadow_cascade_matrix(cascade: u32) -> mat4x4<f32> {
    if (cascade == 0u) {
        return view.shadow_cascades[0];
    }
    if (cascade == 1u) {
        return view.shadow_cascades[1];
    }
    return view.shadow_cascades[2];
}

fn shadow_compare(cascade: u32, uv: vec2<f32>, depth: f32) -> f32 {
    if (cascade == 0u) {
        return textureSampleCompareLevel(shadow_tex_0, shadow_samp, uv, depth);
    }
    if (cascade == 1u) {
        return textureSampleCompareLevel(shadow_tex_1, shadow_samp, uv, depth);
    }
    return textureSampleCompareLevel(shadow_tex_2, shadow_samp, uv, depth);
}

fn shadow_map_size(cascade: u32) -> f32 {
    if (cascade == 0u) {
        return f32(textureDimensions(shadow_tex_0).x);
    }
    if (cascade == 1u) {
        return f32(textureDimensions(shadow_tex_1).x);
    }
    return f32(textureDimensions(shadow_tex_2).x);
}

// One cascade: four comparison taps at +-0.5 texel; SHADOW_OUTSIDE when off the map.
fn sample_shadow_cascade(cascade: u32, world_pos: vec3<f32>) -> f32 {
    let m = shadow_cascade_matrix(cascade);
    let clip = m * vec4<f32>(world_pos, 1.0);
    let ndc = clip.xyz / clip.w;
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
        return SHADOW_OUTSIDE;
    }
    let size = max(shadow_map_size(cascade), 1.0);
    let texel = 1.0 / size;
    let fit_radius = 1.0 / max(abs(m[0][0]), 0.000001);
    let depth_scale = abs(m[2][2]);
    let bias = (2.0 * fit_radius / size) * 2.0 * depth_scale;
    let d = ndc.z - bias;
    var sum = 0.0;
    sum = sum + shadow_compare(cascade, uv + vec2<f32>(-0.5, -0.5) * texel, d);
    sum = sum + shadow_compare(cascade, uv + vec2<f32>(0.5, -0.5) * texel, d);
    sum = sum + shadow_compare(cascade, uv + vec2<f32>(-0.5, 0.5) * texel, d);
    sum = sum + shadow_compare(cascade, uv + vec2<f32>(0.5, 0.5) * texel, d);
    return sum * 0.25;
}

fn shadow_view_depth(world_pos: vec3<f32>) -> f32 {
    return -(view.shadow_view * vec4<f32>(world_pos, 1.0)).z;
}

fn select_cascade(view_depth: f32) -> u32 {
    if (view_depth < view.shadow_splits.x) {
        return 0u;
    }
    if (view_depth < view.shadow_splits.y) {
        return 1u;
    }
    return 2u;
}

fn cascade_split(cascade: u32) -> f32 {
    if (cascade == 0u) {
        return view.shadow_splits.x;
    }
    if (cascade == 1u) {
        return view.shadow_splits.y;
    }
    return view.shadow_splits.z;
}

fn sample_sun_shadow(world_pos: vec3<f32>) -> f32 {
    if (view.dir_light_count.y < 0.5) {
        return 1.0;
    }
    let depth = shadow_view_depth(world_pos);
    var cascade = select_cascade(depth);
    var s = sample_shadow_cascade(cascade, world_pos);
    // Hand over to the next cascade, at most twice, when the point is off this one.
    for (var i = 0u; i < 2u; i = i + 1u) {
        if (s >= 0.0 || cascade >= 2u) {
            break;
        }
        cascade = cascade + 1u;
        s = sample_shadow_cascade(cascade, world_pos);
    }
    if (s < 0.0) {
        return 1.0;
    }
    if (cascade < 2u) {
        let far = cascade_split(cascade);
        var near = 0.0;
        if (cascade > 0u) {
            near = cascade_split(cascade - 1u);
        }
        let band = 0.1 * (far - near);
        let into_band = depth - (far - band);
        if (band > 0.0 && into_band > 0.0) {
            let next = sample_shadow_cascade(cascade + 1u, world_pos);
            if (next >= 0.0) {
                s = mix(s, next, clamp(into_band / band, 0.0, 1.0));
            }
        }
    }
    return s;
}

fn sample_sun_shadow_n(world_pos: vec3<f32>, n: vec3<f32>, l: vec3<f32>) -> f32 {
    let cascade = select_cascade(shadow_view_depth(world_pos));
    let size = max(shadow_map_size(cascade), 1.0);
    let fit_radius = 1.0 / max(abs(shadow_cascade_matrix(cascade)[0][0]), 0.000001);
    let texel_world = 2.0 * fit_radius / size;
    let n_dot_l = clamp(dot(n, l), 0.0, 1.0);
    let offset = texel_world * 1.5 * (1.0 + 2.0 * (1.0 - n_dot_l));
    return sample_sun_shadow(world_pos + n * offset);
}

fn shadow(world_pos: vec3<f32>, n: vec3<f32>) -> f32 {
    // sun_dir points towards the sun.
    return sample_sun_shadow_n(world_pos, n, normalize(view.sun_dir.xyz));
}
