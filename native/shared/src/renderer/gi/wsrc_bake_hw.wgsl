// Ray-traced bake in two dispatches: `cs_sun` traces each probe's sun visibility once; then in
// `cs_main` every interior texel casts a ray along its direction and shades the hit from the mesh
// card looking back at it (or the instance's own albedo); a miss gives the sun and sky envelope.
// The border texels are written with the interior texels they repeat.

const ALDER_TRANSPARENT_GI: bool = false;
const WSRC_CARD_SLOTS: u32 = 4096u;
const WSRC_CARD_SLOT_PX: f32 = 64.0;
const WSRC_RAY_MISS: u32 = 0u;
const WSRC_PI: f32 = 3.14159265;

@group(0) @binding(6) var accel: acceleration_structure;
@group(0) @binding(7) var<storage, read> instances: array<InstanceGiData>;
@group(0) @binding(8) var card_albedo_atlas: texture_2d<f32>;
@group(0) @binding(9) var card_samp: sampler;
@group(0) @binding(10) var card_emissive_atlas: texture_2d<f32>;
@group(0) @binding(11) var<storage, read_write> probe_sun: array<f32>;

// What arrives from the open sky along `dir`.
fn wsrc_envelope(dir: vec3<f32>, visibility: f32) -> vec3<f32> {
    let up = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
    return u.sun_color.rgb * max(dot(dir, u.sun_dir.xyz), 0.0) * visibility + u.sky_color.rgb * (up * up);
}

// The light a hit sends back along the ray, lit with the probe's sun visibility.
fn wsrc_hit_radiance(h: RayIntersection, inst: InstanceGiData, origin: vec3<f32>, dir: vec3<f32>,
                     visibility: f32) -> vec3<f32> {
    let nl = length(inst.normal_ws);
    let n = select(vec3<f32>(0.0, 1.0, 0.0), inst.normal_ws / nl, nl > 1e-6);
    let light = u.sun_color.rgb * max(dot(n, u.sun_dir.xyz), 0.0) * visibility / WSRC_PI +
        u.sky_color.rgb * max(n.y, 0.0);
    if (inst.card_slot.w <= 0.5) {
        return inst.albedo * light + inst.albedo * max(inst.emissive_luma, 0.0);
    }
    let obj = h.world_to_object * vec4<f32>(origin + dir * h.t, 1.0);
    let w2o = mat3x3<f32>(h.world_to_object[0], h.world_to_object[1], h.world_to_object[2]);
    let face = card_face_uv(inst.card_aabb_min.xyz, inst.card_aabb_max.xyz, obj, w2o * dir);
    let slot = min(u32(max(inst.card_slot.x, 0.0)) + u32(face.x), WSRC_CARD_SLOTS - 1u);
    let uv = card_slot_uv(slot, face.yz, WSRC_CARD_SLOT_PX, vec2<f32>(textureDimensions(card_albedo_atlas)));
    let albedo = textureSampleLevel(card_albedo_atlas, card_samp, uv, 0.0).rgb;
    let emissive = textureSampleLevel(card_emissive_atlas, card_samp, uv, 0.0).rgb;
    return albedo * light + emissive;
}

// The light along a ray from the probe: the first hit's, or the envelope's.
fn wsrc_ray_radiance(origin: vec3<f32>, dir: vec3<f32>, t_max: f32, visibility: f32) -> vec3<f32> {
    let h = rq_committed_hit(origin, dir, 0xFFu, 0.01, t_max);
    if (h.kind == WSRC_RAY_MISS || h.instance_custom_data >= arrayLength(&instances)) {
        return wsrc_envelope(dir, visibility);
    }
    let inst = instances[h.instance_custom_data];
    let front = wsrc_hit_radiance(h, inst, origin, dir, visibility);
    if (!ALDER_TRANSPARENT_GI || !(inst.mat_params.z > 0.0)) {
        return front;
    }
    // A transparent surface: its own light by its weight, and what lies behind through it.
    let behind = wsrc_ray_radiance_opaque(origin, dir, t_max, visibility);
    return front * gi_surface_weight(inst) + behind * gi_transmittance(inst);
}

// The opaque surfaces only (mask 0x01).
fn wsrc_ray_radiance_opaque(origin: vec3<f32>, dir: vec3<f32>, t_max: f32, visibility: f32) -> vec3<f32> {
    let h = rq_committed_hit(origin, dir, 0x01u, 0.01, t_max);
    if (h.kind == WSRC_RAY_MISS || h.instance_custom_data >= arrayLength(&instances)) {
        return wsrc_envelope(dir, visibility);
    }
    return wsrc_hit_radiance(h, instances[h.instance_custom_data], origin, dir, visibility);
}

// Stores interior texel `o` of a probe's tile and every border texel that repeats it.
fn wsrc_store_octel(wg: vec3<u32>, o: vec2<u32>, value: vec4<f32>) {
    let base = vec3<u32>(10u * wg.x, 10u * wg.y, 16u * u32(u.flags.z) + wg.z);
    textureStore(wsrc_out, base + vec3<u32>(o + vec2<u32>(1u), 0u), value);
    let mirror = vec2<u32>(8u) - o;
    let edge_x = o.x == 0u || o.x == 7u;
    let edge_y = o.y == 0u || o.y == 7u;
    if (edge_y) {
        textureStore(wsrc_out, base + vec3<u32>(mirror.x, select(9u, 0u, o.y == 0u), 0u), value);
    }
    if (edge_x) {
        textureStore(wsrc_out, base + vec3<u32>(select(9u, 0u, o.x == 0u), mirror.y, 0u), value);
    }
    if (edge_x && edge_y) {
        textureStore(wsrc_out, base + vec3<u32>(select(0u, 9u, o.x == 0u), select(0u, 9u, o.y == 0u), 0u), value);
    }
}

// A probe's place in `probe_sun`.
fn wsrc_probe_index(wg: vec3<u32>) -> u32 {
    return wg.x + 16u * (wg.y + 16u * wg.z);
}

// One invocation a probe: 1 when nothing opaque lies towards the sun, else 0.
@compute @workgroup_size(64, 1, 1)
fn cs_sun(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= 4096u) {
        return;
    }
    let wg = vec3<u32>(gid.x % 16u, (gid.x / 16u) % 16u, gid.x / 256u);
    var visible = 1.0;
    if (u.flags.y > 0.5) {
        let sun = u.sun_dir.xyz;
        visible = select(1.0, 0.0, rq_blocked(wsrc_probe_position(wg) + 0.02 * sun, sun, 0x01u, 0.001, 10000.0));
    }
    probe_sun[wsrc_probe_index(wg)] = visible;
}

// One invocation an interior texel; the border is written from the interior.
@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    if (any(wg >= vec3<u32>(16u))) {
        return;
    }
    let probe = wsrc_probe_position(wg);
    let visibility = probe_sun[wsrc_probe_index(wg)];
    let dir = oct_decode((vec2<f32>(lid.xy) + vec2<f32>(0.5)) / 8.0);
    let radiance = wsrc_ray_radiance(probe, dir, u.grid.w * 0.5, visibility);
    wsrc_store_octel(wg, lid.xy, vec4<f32>(radiance, visibility));
}
