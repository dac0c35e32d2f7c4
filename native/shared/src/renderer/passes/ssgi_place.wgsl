// Probe placement: one probe on the visible surface of every 8 x 8 half-resolution tile.
struct PlaceParams {
    inv_view: mat4x4<f32>,
    proj_row01: vec4<f32>,
    size: vec4<u32>,
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: PlaceParams;
@group(0) @binding(1) var hiz0: texture_2d<f32>;
@group(0) @binding(2) var hiz_samp: sampler;
@group(0) @binding(3) var<storage, read_write> probes: array<ProbeHeader>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let grid = u.size.zw;
    if (gid.x >= grid.x || gid.y >= grid.y) {
        return;
    }
    let index = gid.y * grid.x + gid.x;
    // Only the placement and its previous copy are rewritten; the integration fields stay.
    probes[index].previous_world_pos = probes[index].world_pos;
    probes[index].previous_normal = probes[index].normal;
    let half = vec2<f32>(u.size.xy);
    var jitter = vec2<f32>(0.0);
    if (u.params.z > 0.5) {
        jitter = probe_lattice_jitter(u32(u.params.x) % 16u);
    }
    let uv = (vec2<f32>(gid.xy) * 8.0 + 8.0 * (vec2<f32>(0.5) + jitter)) / half;
    let z = textureSampleLevel(hiz0, hiz_samp, uv, 0.0).r;
    if (!(z < HIZ_SKY_Z * 0.5)) {
        probes[index].world_pos = vec4<f32>(0.0);
        probes[index].normal = vec4<f32>(0.0, 1.0, 0.0, 0.0);
        return;
    }
    let texel = vec2<f32>(1.0) / half;
    let p = view_pos_from_linear(uv, z, u.proj_row01);
    let uv_r = uv + vec2<f32>(texel.x, 0.0);
    let uv_u = uv - vec2<f32>(0.0, texel.y);
    let p_r = view_pos_from_linear(uv_r, textureSampleLevel(hiz0, hiz_samp, uv_r, 0.0).r, u.proj_row01);
    let p_u = view_pos_from_linear(uv_u, textureSampleLevel(hiz0, hiz_samp, uv_u, 0.0).r, u.proj_row01);
    let n_view = safe_probe_direction(cross(p_r - p, p_u - p), vec3<f32>(0.0, 0.0, 1.0));
    let world = u.inv_view * vec4<f32>(p, 1.0);
    let n_world = safe_probe_direction((u.inv_view * vec4<f32>(n_view, 0.0)).xyz, vec3<f32>(0.0, 1.0, 0.0));
    probes[index].world_pos = vec4<f32>(world.xyz, 1.0);
    probes[index].normal = vec4<f32>(n_world, z);
}
