// Foliage wind: the same field moves a tree in the scene pass and its shadow.
fn foliage_wind_world(rel: vec3<f32>, origin: vec3<f32>, wind: vec4<f32>, amount: f32, is_leaf: f32) -> vec3<f32> {
    if (amount <= 0.0 || wind.z <= 0.0) {
        return vec3<f32>(0.0);
    }
    let dir = vec3<f32>(wind.x, 0.0, wind.y);
    let amp = wind.z * amount;
    let t = wind.w;
    let ph = origin.x * 0.137 + origin.z * 0.241;
    let h = max(rel.y, 0.0);
    let reach = length(rel.xz);
    let bend = amp * 0.22 * h * h * sin(t * 0.95 + ph);
    let sway = amp * 0.70 * reach * clamp(h * 0.5, 0.0, 1.0) * sin(t * 2.4 + ph + atan2(rel.z, rel.x) * 1.7);
    let flutter = amp * 0.60 * is_leaf * sin(t * 6.0 + ph + h * 3.1 + reach * 5.0);
    var offset = dir * (bend + sway + flutter);
    offset.y = offset.y + flutter * 0.45 - bend * 0.15;
    return offset;
}

fn foliage_wind_local(local_pos: vec3<f32>, model: mat4x4<f32>, wind: vec4<f32>, amount: f32, is_leaf: f32) -> vec3<f32> {
    if (amount <= 0.0 || wind.z <= 0.0) {
        return local_pos;
    }
    let origin = model[3].xyz;
    let rel = (model * vec4<f32>(local_pos, 1.0)).xyz - origin;
    let o = foliage_wind_world(rel, origin, wind, amount, is_leaf);
    let c0 = model[0].xyz;
    let s2 = max(dot(c0, c0), 1e-8);
    return local_pos + vec3<f32>(dot(model[0].xyz, o), dot(model[1].xyz, o), dot(model[2].xyz, o)) / s2;
}
