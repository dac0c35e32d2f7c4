// Probe rays traced with ray queries against the scene's acceleration structure; a hit reads the
// mesh card looking back at the ray (or the instance's own albedo), a miss gives nothing.

const ALDER_TRANSPARENT_GI: bool = false;
const CARD_SLOTS_PER_ROW: u32 = 64u;
const HW_WSRC_GRID_RES: u32 = 16u;
const HW_CARD_SLOT_PX: f32 = 64.0;
const HW_RADIANCE_SLOT_PX: f32 = 16.0;
const HW_MAX_SKIPS: u32 = 4u;
const HW_RAY_MISS: u32 = 0u;

@group(0) @binding(0) var<uniform> u: TraceParams;
@group(0) @binding(1) var<storage, read> probes: array<ProbeHeader>;
@group(0) @binding(2) var accel: acceleration_structure;
@group(0) @binding(3) var<storage, read> instances: array<InstanceGiData>;
@group(0) @binding(4) var radiance_out: texture_storage_3d<rgba16float, write>;
@group(0) @binding(5) var card_albedo_atlas: texture_2d<f32>;
@group(0) @binding(6) var card_samp: sampler;
@group(0) @binding(7) var wsrc_atlas: texture_3d<f32>;
@group(0) @binding(8) var wsrc_samp: sampler;
@group(0) @binding(9) var history_in: texture_3d<f32>;
@group(0) @binding(10) var shadow_map_0: texture_depth_2d;
@group(0) @binding(11) var shadow_map_1: texture_depth_2d;
@group(0) @binding(12) var shadow_map_2: texture_depth_2d;
@group(0) @binding(13) var shadow_samp: sampler_comparison;
@group(0) @binding(14) var card_emissive_atlas: texture_2d<f32>;
@group(0) @binding(15) var card_radiance_atlas: texture_2d<f32>;

// The light a hit sends back along the ray.
fn hit_radiance(h: RayIntersection, inst: InstanceGiData, origin: vec3<f32>, dir: vec3<f32>) -> vec3<f32> {
    let sky = u.sky_color.rgb;
    if (inst.card_slot.w <= 0.5) {
        let n = safe_probe_direction(inst.normal_ws, vec3<f32>(0.0, 1.0, 0.0));
        return inst.albedo * sky * max(n.y, 0.0) + inst.albedo * max(inst.emissive_luma, 0.0);
    }
    let hit = origin + dir * h.t;
    let obj = h.world_to_object * vec4<f32>(hit, 1.0);
    let w2o = mat3x3<f32>(h.world_to_object[0], h.world_to_object[1], h.world_to_object[2]);
    let face = card_face_uv(inst.card_aabb_min.xyz, inst.card_aabb_max.xyz, obj, w2o * dir);
    let slot = u32(max(inst.card_slot.x, 0.0)) + u32(face.x);
    let fade = clamp(u.shadow_params.z, 0.0, 1.0);
    let lit = textureSampleLevel(card_radiance_atlas, card_samp,
                                 card_slot_uv(slot, face.yz, HW_RADIANCE_SLOT_PX, vec2<f32>(textureDimensions(card_radiance_atlas))),
                                 0.0).rgb;
    if (fade >= 1.0) {
        return lit;
    }
    let uv = card_slot_uv(slot, face.yz, HW_CARD_SLOT_PX, vec2<f32>(textureDimensions(card_albedo_atlas)));
    let albedo = textureSampleLevel(card_albedo_atlas, card_samp, uv, 0.0);
    let emissive = textureSampleLevel(card_emissive_atlas, card_samp, uv, 0.0);
    // The packed object-space normal, to world space, turned to face the ray.
    var n = safe_probe_direction(transpose(w2o) * oct_decode(vec2<f32>(albedo.a, emissive.a)),
                                 vec3<f32>(0.0, 1.0, 0.0));
    n = select(n, -n, dot(n, dir) > 0.0);
    let plain = albedo.rgb * sky * max(n.y, 0.0) + emissive.rgb;
    return mix(plain, lit, fade);
}

// The first hit along the ray that counts: back faces of single-sided instances are stepped over
// (at most HW_MAX_SKIPS times); kind HW_RAY_MISS when there is none.
fn visible_hit(origin: vec3<f32>, dir: vec3<f32>, mask: u32, max_t: f32, count: u32) -> RayIntersection {
    var t_min = 0.001;
    var h = rq_committed_hit(origin, dir, mask, t_min, max_t);
    for (var k = 0u; k < HW_MAX_SKIPS; k = k + 1u) {
        if (h.kind == HW_RAY_MISS || h.front_face || h.instance_custom_data >= count) {
            break;
        }
        if (instances[h.instance_custom_data].double_sided > 0.5) {
            break;
        }
        t_min = h.t + max(0.001, 1e-5 * h.t);
        if (t_min >= max_t) {
            h.kind = HW_RAY_MISS;
            break;
        }
        h = rq_committed_hit(origin, dir, mask, t_min, max_t);
    }
    if (h.kind != HW_RAY_MISS &&
        (h.instance_custom_data >= count ||
         (!h.front_face && instances[h.instance_custom_data].double_sided <= 0.5))) {
        h.kind = HW_RAY_MISS;
    }
    return h;
}

// A hit's light faded by its distance and capped.
fn faded_hit(h: RayIntersection, origin: vec3<f32>, dir: vec3<f32>, max_t: f32) -> vec3<f32> {
    let fall = 1.0 - (h.t / max_t) * (h.t / max_t);
    return capped(hit_radiance(h, instances[h.instance_custom_data], origin, dir) * fall);
}

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let pr = probe_ray(wg, lid);
    if (pr.state != PROBE_RAY_TRACE) {
        return;
    }
    let dst = pr.dst;
    let origin = pr.origin;
    let dir = pr.dir;
    let max_t = max(u.params.z, 0.06);
    let count = min(u32(max(u.shadow_params.w, 0.0)), arrayLength(&instances));

    let h = visible_hit(origin, dir, 0xFFu, max_t, count);
    var result = vec4<f32>(0.0);
    if (h.kind != HW_RAY_MISS) {
        let inst = instances[h.instance_custom_data];
        var c = faded_hit(h, origin, dir, max_t);
        // A transmissive first hit: its surface over what the opaque-only ray finds behind it.
        if (ALDER_TRANSPARENT_GI && inst.mat_params.z > 0.0) {
            let b = visible_hit(origin, dir, 0x01u, max_t, count);
            var behind = vec3<f32>(0.0);
            if (b.kind != HW_RAY_MISS) {
                behind = faded_hit(b, origin, dir, max_t);
            }
            c = c * gi_surface_weight(inst) + behind * gi_transmittance(inst);
        }
        result = vec4<f32>(c * u.params.y, f32(h.instance_custom_data + 1u));
    }
    textureStore(radiance_out, dst, bounded_probe_history(result));
}
