
// Reflections of the refractive surface: the planar probe when the fragment lies on its plane,
// else a short march through the scene snapshot, else the environment.

fn refractive_screen_uv(in: VertexOutputScene) -> vec2<f32> {
    let ndc = in.curr_clip.xy / in.curr_clip.w;
    return clamp(vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5), vec2<f32>(0.0001), vec2<f32>(0.9999));
}

// rgb the probe's colour, a its weight; a = -1 when no probe applies.
fn refractive_planar_sample(in: VertexOutputScene, roughness: f32) -> vec4<f32> {
    let plane = refractive_reflection.planar_plane;
    let len2 = dot(plane.xyz, plane.xyz);
    if (len2 < 0.5) {
        return vec4<f32>(0.0, 0.0, 0.0, -1.0);
    }
    let len = sqrt(len2);
    let pn = plane.xyz / len;
    if (dot(pn, normalize(in.normal)) < 0.8) {
        return vec4<f32>(0.0, 0.0, 0.0, -1.0);
    }
    if (abs(dot(plane.xyz, in.world_pos) - plane.w) / len > 0.075) {
        return vec4<f32>(0.0, 0.0, 0.0, -1.0);
    }
    let probe = textureSampleLevel(refractive_planar_tex, refractive_scene_color_samp, refractive_screen_uv(in), 0.0);
    let weight = clamp(probe.a, 0.0, 1.0) * (1.0 - smoothstep(0.18, 0.45, roughness));
    return vec4<f32>(refractive_finite(probe.rgb), weight);
}

fn refractive_screen_reflection(in: VertexOutputScene, n: vec3<f32>, v: vec3<f32>, roughness: f32,
                                env: vec3<f32>) -> vec3<f32> {
    let p = refractive_reflection.params;
    if (p.x < 0.5 || roughness >= p.w) {
        return env;
    }
    let size = vec2<f32>(textureDimensions(refractive_scene_color_tex));
    let origin = (refractive_reflection.view * vec4<f32>(in.world_pos, 1.0)).xyz;
    let dir = normalize((refractive_reflection.view * vec4<f32>(reflect(-v, n), 0.0)).xyz);
    let steps = u32(clamp(p.z, 0.0, 64.0));
    let start = refractive_reflection.proj * vec4<f32>(origin, 1.0);
    // The projection is linear: each step moves the clip position along one clip-space direction.
    let clip_dir = refractive_reflection.proj * vec4<f32>(dir, 0.0);
    var prev_depth = start.z / max(start.w, 1e-6);
    for (var i = 0u; i < steps; i = i + 1u) {
        let s = (f32(i) + 1.0) / f32(steps);
        let clip = start + clip_dir * (p.y * s * s);
        if (clip.w <= 0.0) {
            break;
        }
        let ndc = clip.xyz / clip.w;
        if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
            break;
        }
        let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        let texel = vec2<i32>(clamp(uv * size, vec2<f32>(0.0), size - vec2<f32>(1.0)));
        let depth = textureLoad(refractive_scene_depth_tex, texel, 0);
        let thickness = max(2.0 * abs(ndc.z - prev_depth), 0.00075);
        prev_depth = ndc.z;
        let delta = ndc.z - depth;
        if (depth < 0.9999 && delta >= 0.0 && delta <= thickness) {
            let confidence = 1.0 - smoothstep(thickness * 0.25, thickness, delta);
            let hit = refractive_finite(textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv, 0.0).rgb);
            let px = uv * size;
            let edge = min(min(px.x, size.x - px.x), min(px.y, size.y - px.y));
            let w = smoothstep(0.0, 8.0, edge) * (1.0 - smoothstep(0.45 * p.w, p.w, roughness)) * confidence;
            return mix(env, hit, w);
        }
    }
    return env;
}

fn refractive_reflected(in: VertexOutputScene, n: vec3<f32>, v: vec3<f32>, roughness: f32,
                        env: vec3<f32>) -> vec3<f32> {
    let planar = refractive_planar_sample(in, roughness);
    if (planar.a >= 0.0) {
        return mix(env, planar.rgb, planar.a);
    }
    return refractive_screen_reflection(in, n, v, roughness, env);
}
