// Analytic bake: sun (with the directional shadow) + sky + a ground bounce.

// One comparison sample of the widest directional cascade; 0 outside its box.
fn probe_shadow(p: vec3<f32>) -> f32 {
    if (u.flags.y <= 0.5) {
        return 1.0;
    }
    let m = u.shadow_vps[2];
    let clip = m * vec4<f32>(p, 1.0);
    if (clip.w <= 0.0) {
        return 0.0;
    }
    let ndc = clip.xyz / clip.w;
    if (any(abs(ndc.xy) > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
        return 0.0;
    }
    let row_x = vec3<f32>(m[0].x, m[1].x, m[2].x);
    let row_z = vec3<f32>(m[0].z, m[1].z, m[2].z);
    let texel = 2.0 / max(length(row_x) * f32(textureDimensions(shadow_atlas_2).x), 1e-20);
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    return textureSampleCompareLevel(shadow_atlas_2, shadow_samp, uv, ndc.z - u.flags.x * texel * length(row_z));
}

@compute @workgroup_size(10, 10, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    if (any(wg >= vec3<u32>(16u))) {
        return;
    }
    let probe = wsrc_probe_position(wg);
    let octel = wsrc_real_octel(lid.xy);
    let dir = oct_decode((vec2<f32>(octel) + vec2<f32>(0.5)) / 8.0);
    let shadow = probe_shadow(probe);
    let sun = u.sun_color.rgb;
    let sky = u.sky_color.rgb;
    let up = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
    let down = clamp(-dir.y, 0.0, 1.0);
    let radiance = sun * max(dot(dir, u.sun_dir.xyz), 0.0) * shadow + sky * (up * up) +
        u.ground_albedo.rgb * (sun * max(u.sun_dir.y, 0.0) * shadow + 0.5 * sky) * (down * down);
    textureStore(wsrc_out, wsrc_atlas_texel(wg, lid), vec4<f32>(radiance, shadow));
}
