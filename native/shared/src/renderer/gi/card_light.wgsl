// Mesh-card lighting: outgoing radiance of every card texel (sun through the directional
// cascades, sky, emission) at 16 x 16 texels a card; follows the shared part.
@group(0) @binding(6) var shadow_atlas_0: texture_depth_2d;
@group(0) @binding(7) var shadow_atlas_1: texture_depth_2d;
@group(0) @binding(8) var shadow_atlas_2: texture_depth_2d;
@group(0) @binding(9) var shadow_samp: sampler_comparison;

fn shadow_compare(cascade: u32, uv: vec2<f32>, depth: f32) -> f32 {
    switch cascade {
        case 0u: { return textureSampleCompareLevel(shadow_atlas_0, shadow_samp, uv, depth); }
        case 1u: { return textureSampleCompareLevel(shadow_atlas_1, shadow_samp, uv, depth); }
        default: { return textureSampleCompareLevel(shadow_atlas_2, shadow_samp, uv, depth); }
    }
}

fn shadow_width(cascade: u32) -> f32 {
    switch cascade {
        case 0u: { return f32(textureDimensions(shadow_atlas_0).x); }
        case 1u: { return f32(textureDimensions(shadow_atlas_1).x); }
        default: { return f32(textureDimensions(shadow_atlas_2).x); }
    }
}

// The first cascade whose box holds the point decides; a point in none gets no sun.
fn card_shadow(world: vec3<f32>, n: vec3<f32>) -> f32 {
    if (u.flags.y <= 0.5) {
        return 1.0;
    }
    for (var c = 0u; c < 3u; c = c + 1u) {
        let m = u.shadow_vps[c];
        let row_x = vec3<f32>(m[0].x, m[1].x, m[2].x);
        let row_z = vec3<f32>(m[0].z, m[1].z, m[2].z);
        let texel = 2.0 / max(length(row_x) * shadow_width(c), 1e-20);
        let p = world + n * (1.5 * texel);
        let clip = m * vec4<f32>(p, 1.0);
        if (clip.w <= 0.0) {
            continue;
        }
        let ndc = clip.xyz / clip.w;
        if (any(abs(ndc.xy) > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
            continue;
        }
        let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        return shadow_compare(c, uv, ndc.z - u.flags.x * (texel * length(row_z)));
    }
    return 0.0;
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = u.atlas_info.x;
    if (gid.x >= size || gid.y >= size) {
        return;
    }
    let px = gid.xy;
    let slot_px = u.atlas_info.y;
    let slot = (px.y / slot_px) * u.atlas_info.z + px.x / slot_px;
    if (slot >= u.atlas_info.w) {
        textureStore(radiance_out, vec2<i32>(px), vec4<f32>(0.0));
        return;
    }
    let uv = (vec2<f32>(px) + vec2<f32>(0.5)) / f32(size);
    let albedo = textureSampleLevel(albedo_atlas, atlas_samp, uv, 0.0).rgb;
    let emissive = textureSampleLevel(emissive_atlas, atlas_samp, uv, 0.0).rgb;
    let card = slot_meta[slot];
    let lu = (f32(px.x % slot_px) + 0.5) / f32(slot_px);
    let lv = 1.0 - (f32(px.y % slot_px) + 0.5) / f32(slot_px);
    let face = u32(card.normal_ws.w + 0.5);
    let world = (card.transform * vec4<f32>(card_point(card, face, vec2<f32>(lu, lv)), 1.0)).xyz;
    let n = card.normal_ws.xyz;
    let shadow = card_shadow(world, n);
    let sun = u.sun_color.rgb * max(dot(n, u.sun_dir.xyz), 0.0) * shadow / 3.14159265;
    let sky = u.sky_color.rgb * max(n.y, 0.0);
    textureStore(radiance_out, vec2<i32>(px), vec4<f32>(albedo * (sun + sky) + emissive, 1.0));
}
