// One lit, jittered sample per froxel, blended with its reprojected history.
@group(0) @binding(1) var cascade_tex: texture_depth_2d_array;
@group(0) @binding(2) var cascade_samp: sampler_comparison;
@group(0) @binding(3) var history_tex: texture_3d<f32>;
@group(0) @binding(4) var history_samp: sampler;
@group(0) @binding(5) var out_tex: texture_storage_3d<rgba16float, write>;

fn sun_visibility(world: vec3<f32>, view_depth: f32) -> f32 {
    if (p.cascade_splits.w < 0.5) {
        return 1.0;
    }
    var first = 2;
    if (view_depth <= p.cascade_splits.x) {
        first = 0;
    } else if (view_depth <= p.cascade_splits.y) {
        first = 1;
    }
    for (var c = first; c < 3; c = c + 1) {
        let clip = p.cascade_vps[c] * vec4<f32>(world, 1.0);
        let q = clip.xyz / clip.w;
        if (abs(q.x) <= 1.0 && abs(q.y) <= 1.0 && q.z >= 0.0 && q.z <= 1.0) {
            let uv = vec2<f32>(q.x * 0.5 + 0.5, 0.5 - q.y * 0.5);
            return textureSampleCompareLevel(cascade_tex, cascade_samp, uv, c, q.z);
        }
    }
    return 1.0;
}

@compute @workgroup_size(4, 4, 4)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let grid = vec3<u32>(p.grid.xyz);
    if (any(id >= grid)) {
        return;
    }
    let f = p.lin.z;
    let z = f32(id.z);
    let seed = vec2<f32>(id.xy) + vec2<f32>(17.0 * z, 31.0 * z);
    let offset = vec3<f32>(fract(ign(seed + vec2<f32>(47.0, 113.0)) + f * 0.75487766),
                           fract(ign(seed + vec2<f32>(131.0, 19.0)) + f * 0.56984029),
                           fract(ign(seed) + f * 0.61803399));
    let cell = (vec3<f32>(id) + offset) / p.grid.xyz;
    let depth = slice_depth(cell.z);
    let view_pos = view_ray(cell.xy) * depth;
    let world = (p.inv_view * vec4<f32>(view_pos, 1.0)).xyz;
    let sigma = p.medium.x * exp(-p.medium.z * max(world.y - p.medium.y, 0.0));

    var radiance = p.ambient.rgb;
    if (p.sun_color.w > 0.0) {
        let cam = p.inv_view[3].xyz;
        let view_dir = normalize(world - cam);
        let g = p.medium.w;
        let cos_theta = dot(view_dir, p.sun_dir.xyz);
        let phase = (1.0 - g * g) / pow(max(1.0 + g * g - 2.0 * g * cos_theta, 1e-4), 1.5);
        radiance = radiance + p.sun_color.rgb * phase * sun_visibility(world, depth);
    }
    let count = u32(p.lin.w);
    for (var i = 0u; i < count; i = i + 1u) {
        let l = p.lights[i];
        let d = distance(world, l.pos_range.xyz);
        if (d < l.pos_range.w) {
            let w = 1.0 - d / l.pos_range.w;
            radiance = radiance + l.color.rgb * (w * w) / (0.15 + d * d);
        }
    }
    var value = vec4<f32>(radiance, sigma);

    // Reprojection of the cell centre into last frame's volume.
    if (p.depth.w > 0.0) {
        let centre = (vec3<f32>(id) + 0.5) / p.grid.xyz;
        let cw = (p.inv_view * vec4<f32>(view_ray(centre.xy) * slice_depth(centre.z), 1.0)).xyz;
        let clip = p.prev_view_proj * vec4<f32>(cw, 1.0);
        if (clip.w > p.depth.x) {
            let prev = vec3<f32>(clip.x / clip.w * 0.5 + 0.5, 0.5 - clip.y / clip.w * 0.5, log(clip.w / p.depth.x) / p.depth.z);
            if (all(prev >= vec3<f32>(0.0)) && all(prev <= vec3<f32>(1.0))) {
                value = mix(value, textureSampleLevel(history_tex, history_samp, prev, 0.0), p.depth.w);
            }
        }
    }
    textureStore(out_tex, vec3<i32>(id), value);
}
