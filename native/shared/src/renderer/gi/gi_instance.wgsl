// The GI record of a ray-scene instance (w of `world_aabb_max` the transparent surface weight; w of
// the card box and `world_aabb_min` the absorption; `mat_params` z transparency, w thickness).
struct InstanceGiData {
    albedo: vec3<f32>,
    emissive_luma: f32,
    normal_ws: vec3<f32>,
    double_sided: f32,
    card_slot: vec4<f32>,
    card_aabb_min: vec4<f32>,
    card_aabb_max: vec4<f32>,
    world_aabb_min: vec4<f32>,
    world_aabb_max: vec4<f32>,
    geo: vec4<u32>,
    mat_params: vec4<f32>,
};

// What a transmissive instance lets through of the light behind it, and how much its own surface
// shows over that.
fn gi_transmittance(inst: InstanceGiData) -> vec3<f32> {
    let colour = vec3<f32>(inst.card_aabb_min.w, inst.card_aabb_max.w, inst.world_aabb_min.w);
    let through = clamp(inst.albedo * colour * inst.mat_params.z * inst.mat_params.w, vec3<f32>(0.0), vec3<f32>(1.0));
    return mix(vec3<f32>(1.0), through, clamp(inst.world_aabb_max.w, 0.0, 1.0));
}

fn gi_surface_weight(inst: InstanceGiData) -> f32 {
    return clamp(inst.world_aabb_max.w, 0.0, 1.0) * (1.0 - clamp(inst.mat_params.z, 0.0, 1.0));
}
