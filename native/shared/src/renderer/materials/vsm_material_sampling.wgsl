// Sun shadows of custom materials from the virtual pages, over the material's own cascades.
fn sample_shadow_cascade(cascade: u32, world_pos: vec3<f32>) -> f32 {
    let csm = sample_shadow_cascade_csm(cascade, world_pos);
    if (vsm_params.words.x == 0u) {
        return csm;
    }
    let level = min(cascade, 2u);
    let m = vsm_params.level_vps[level];
    let clip = m * vec4<f32>(world_pos, 1.0);
    let ndc = clip.xyz / clip.w;
    if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
        return csm;
    }
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
    let x_row = length(vec3<f32>(m[0].x, m[1].x, m[2].x));
    let z_row = length(vec3<f32>(m[0].z, m[1].z, m[2].z));
    let pages = f32(vsm_params.words.y);
    let interior = f32(vsm_params.words.z);
    let border = f32(vsm_params.words.w);
    let texel_m = 2.0 / (x_row * pages * interior);
    let depth_ref = ndc.z - 2.0 * texel_m * z_row;
    let scaled = uv * pages;
    let page = min(floor(scaled), vec2<f32>(pages - 1.0));
    let entry = textureLoad(vsm_page_table, vec2<i32>(page), i32(level), 0).x;
    if (entry == 0u) {
        return csm;
    }
    let layer = i32(entry & 0xFFFFu) - 1;
    let size = interior + 2.0 * border;
    let page_uv = (border + clamp(scaled - page, vec2<f32>(0.0), vec2<f32>(1.0)) * interior) / size;
    let texel = vec2<f32>(1.0 / size);
    var sum = textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(-0.5, -0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(0.5, -0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(-0.5, 0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(0.5, 0.5), layer, depth_ref);
    let value = sum * 0.25;
    let age = f32(entry >> 16u);
    if (age < 8.0) {
        // Off the cascades the sun reads lit, so a new page fades in from lit there.
        return mix(select(csm, 1.0, csm < 0.0), value, age / 8.0);
    }
    return value;
}
