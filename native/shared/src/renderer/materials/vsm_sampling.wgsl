// Virtual shadow pages: the sun's clip levels fade in over the cascades; local lights read their
// cube (or spot) faces and give no light until every face is resident.
fn vsm_page_uv(local: vec2<f32>) -> vec2<f32> {
    let interior = f32(vsm_params.words.z);
    let size = interior + 2.0 * f32(vsm_params.words.w);
    return (f32(vsm_params.words.w) + local * interior) / size;
}

fn vsm_page_compare(layer: i32, page_uv: vec2<f32>, depth_ref: f32) -> f32 {
    let size = f32(vsm_params.words.z) + 2.0 * f32(vsm_params.words.w);
    let texel = vec2<f32>(1.0 / size);
    var sum = textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(-0.5, -0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(0.5, -0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(-0.5, 0.5), layer, depth_ref);
    sum = sum + textureSampleCompareLevel(vsm_physical_pages, shadow_samp, page_uv + texel * vec2<f32>(0.5, 0.5), layer, depth_ref);
    return sum * 0.25;
}

fn sample_virtual_shadow(cascade: i32, world_pos: vec3<f32>, csm_uv: vec2<f32>, csm_depth_ref: f32) -> f32 {
    let csm = sample_cascade(cascade, csm_uv, csm_depth_ref);
    if (vsm_params.words.x == 0u) {
        return csm;
    }
    let m = vsm_params.level_vps[cascade];
    let clip = m * vec4<f32>(world_pos, 1.0);
    let ndc = clip.xyz / clip.w;
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
    if (any(uv < vec2<f32>(0.0)) || any(uv > vec2<f32>(1.0)) || ndc.z < 0.0 || ndc.z > 1.0) {
        return csm;
    }
    let x_row = length(vec3<f32>(m[0].x, m[1].x, m[2].x));
    let z_row = length(vec3<f32>(m[0].z, m[1].z, m[2].z));
    let pages = f32(vsm_params.words.y);
    let texel_m = 2.0 / (x_row * pages * f32(vsm_params.words.z));
    let depth_ref = ndc.z - texel_m * z_row;
    let scaled = uv * pages;
    let page = min(floor(scaled), vec2<f32>(pages - 1.0));
    let entry = textureLoad(vsm_page_table, vec2<i32>(page), cascade, 0).x;
    if (entry == 0u) {
        return csm;
    }
    let layer = i32(entry & 0xFFFFu) - 1;
    let local = clamp(scaled - page, vec2<f32>(0.0), vec2<f32>(1.0));
    let value = vsm_page_compare(layer, vsm_page_uv(local), depth_ref);
    let age = f32(entry >> 16u);
    if (age < 8.0) {
        return mix(csm, value, age / 8.0);
    }
    return value;
}

fn local_shadow_face(direction: vec3<f32>) -> u32 {
    let a = abs(direction);
    if (a.x >= a.y && a.x >= a.z) {
        return select(1u, 0u, direction.x >= 0.0);
    }
    if (a.y >= a.z) {
        return select(3u, 2u, direction.y >= 0.0);
    }
    return select(5u, 4u, direction.z >= 0.0);
}

fn local_shadow_page(slot: LocalVsmSamplingSlot, face: u32) -> u32 {
    if (face < 4u) {
        return slot.face_pages_0_3[face];
    }
    return slot.face_pages_4_5[face - 4u];
}

fn sample_local_shadow(light_index: u32, world_pos: vec3<f32>) -> f32 {
    if ((vsm_params.words.x & 2u) == 0u) {
        return 1.0;
    }
    let light_meta = vsm_params.local_light_meta[min(light_index, 255u)];
    if (light_meta.x == 0u) {
        return 1.0;
    }
    if (light_meta.x == 1u) {
        return 0.0;
    }
    let slot = vsm_params.local_slots[min(light_meta.x - 2u, 4u)];
    var face = 0u;
    if (light_meta.y != 1u) {
        face = local_shadow_face(world_pos - lighting.point_lights[min(light_index, 255u)].position.xyz);
    }
    let entry = local_shadow_page(slot, face);
    if (entry == 0u) {
        return 0.0;
    }
    let clip = slot.face_vps[face] * vec4<f32>(world_pos, 1.0);
    let ndc = clip.xyz / clip.w;
    if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
        return 0.0;
    }
    var cone = 1.0;
    if (light_meta.y == 1u) {
        let r = length(ndc.xy);
        if (r > 1.0) {
            return 0.0;
        }
        let inner = bitcast<f32>(light_meta.z);
        if (inner >= 1.0) {
            cone = select(0.0, 1.0, r < 1.0);
        } else {
            cone = 1.0 - smoothstep(inner, 1.0, r);
        }
    }
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
    let layer = i32(entry & 0xFFFFu) - 1;
    let bias = max(0.0005, 0.002 * (1.0 - ndc.z));
    let value = vsm_page_compare(layer, vsm_page_uv(uv), ndc.z - bias);
    return value * cone * min(f32(entry >> 16u) / 8.0, 1.0);
}
