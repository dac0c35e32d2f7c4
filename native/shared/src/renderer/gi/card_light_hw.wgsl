// Mesh-card lighting with ray-traced sun visibility: 16 coarse points a card find the real
// surface and test the sun, then each lane lights a 4 x 4 block of the card's 16 x 16 texels.
// Follows the shared part.
@group(0) @binding(6) var accel: acceleration_structure;

const CARD_RAY_MISS: u32 = 0u;

var<workgroup> visibility: array<f32, 16>;

fn card_oct_decode(e: vec2<f32>) -> vec3<f32> {
    let f = e * 2.0 - vec2<f32>(1.0);
    var n = vec3<f32>(f.x, f.y, 1.0 - abs(f.x) - abs(f.y));
    let t = max(-n.z, 0.0);
    n.x = n.x - t * select(-1.0, 1.0, n.x >= 0.0);
    n.y = n.y - t * select(-1.0, 1.0, n.y >= 0.0);
    let l = length(n);
    return select(vec3<f32>(0.0, 1.0, 0.0), n / l, l > 0.0);
}

@compute @workgroup_size(4, 4, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let slot = wg.y * u.atlas_info.z + wg.x;
    if (wg.x >= u.atlas_info.z) {
        return;
    }
    let slot_px = u.atlas_info.y;
    let cell = vec2<u32>(slot % u.atlas_info.z, slot / u.atlas_info.z) * slot_px;
    // Slots past the active count in the last row hold nothing.
    if (slot >= u.atlas_info.w) {
        for (var j = 0u; j < 4u; j = j + 1u) {
            for (var i = 0u; i < 4u; i = i + 1u) {
                textureStore(radiance_out, vec2<i32>(cell + lid.xy * 4u + vec2<u32>(i, j)), vec4<f32>(0.0));
            }
        }
        return;
    }
    let card = slot_meta[slot];
    let face = u32(card.normal_ws.w + 0.5);
    let n_card = card.normal_ws.xyz;
    let lane = lid.y * 4u + lid.x;
    // The coarse point: the card face point, then the real surface behind it along the card normal.
    let coarse = (vec2<f32>(lid.xy) + vec2<f32>(0.5)) / 4.0;
    let face_point = (card.transform * vec4<f32>(card_point(card, face, vec2<f32>(coarse.x, 1.0 - coarse.y)), 1.0)).xyz;
    let diagonal = max(length((card.transform * vec4<f32>(card.aabb_max.xyz - card.aabb_min.xyz, 0.0)).xyz), 0.1);
    let origin = face_point + 0.02 * n_card;
    let surface_hit = rq_committed_hit(origin, -n_card, 0xFFu, 0.001, diagonal + 0.04);
    var surface = face_point;
    if (surface_hit.kind != CARD_RAY_MISS) {
        surface = origin - n_card * surface_hit.t;
    }
    var visible = 1.0;
    if (u.flags.y > 0.5) {
        let sun = u.sun_dir.xyz;
        let shadow = rq_committed_hit(surface + 0.02 * sun, sun, 0x01u, 0.001, 10000.0);
        visible = select(1.0, 0.0, shadow.kind != CARD_RAY_MISS);
    }
    visibility[lane] = visible;
    workgroupBarrier();

    let size = f32(u.atlas_info.x);
    let n3 = mat3x3<f32>(card.normal_transform[0].xyz, card.normal_transform[1].xyz, card.normal_transform[2].xyz);
    for (var j = 0u; j < 4u; j = j + 1u) {
        for (var i = 0u; i < 4u; i = i + 1u) {
            let local = lid.xy * 4u + vec2<u32>(i, j);
            let px = cell + local;
            let uv = (vec2<f32>(px) + vec2<f32>(0.5)) / size;
            let a = textureSampleLevel(albedo_atlas, atlas_samp, uv, 0.0);
            let e = textureSampleLevel(emissive_atlas, atlas_samp, uv, 0.0);
            let nw = n3 * card_oct_decode(vec2<f32>(a.a, e.a));
            let l = length(nw);
            let n = select(n_card, nw / l, l > 1e-6);
            let g = clamp((vec2<f32>(local) + vec2<f32>(0.5)) / 4.0 - vec2<f32>(0.5), vec2<f32>(0.0), vec2<f32>(3.0));
            let g0 = vec2<u32>(floor(g));
            let g1 = min(g0 + vec2<u32>(1u), vec2<u32>(3u));
            let f = g - floor(g);
            let v0 = mix(visibility[g0.y * 4u + g0.x], visibility[g0.y * 4u + g1.x], f.x);
            let v1 = mix(visibility[g1.y * 4u + g0.x], visibility[g1.y * 4u + g1.x], f.x);
            let v = mix(v0, v1, f.y);
            let sun = u.sun_color.rgb * max(dot(n, u.sun_dir.xyz), 0.0) * v / 3.14159265;
            let sky = u.sky_color.rgb * max(n.y, 0.0);
            textureStore(radiance_out, vec2<i32>(px), vec4<f32>(a.rgb * (sun + sky) + e.rgb, 1.0));
        }
    }
}
