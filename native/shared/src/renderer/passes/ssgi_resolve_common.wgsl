// The resolve's pixel geometry, shared with its support diagnostic; the including shader
// declares `u` and `hiz0`.
struct ResolveParams {
    inv_view: mat4x4<f32>,
    prev_view: mat4x4<f32>,
    proj_row01: vec4<f32>,
    size: vec4<u32>,
    params: vec4<f32>,
    temporal: vec4<f32>,
};

struct PixelGeometry {
    world: vec3<f32>,
    normal: vec3<f32>,
    facing: f32,
    depth: f32,
};

fn pixel_geometry(px: vec2<u32>, z: f32) -> PixelGeometry {
    let half = vec2<f32>(u.size.xy);
    let uv = (vec2<f32>(px) + vec2<f32>(0.5)) / half;
    let texel = vec2<f32>(1.0) / half;
    let last = vec2<i32>(u.size.xy) - vec2<i32>(1, 1);
    let p = view_pos_from_linear(uv, z, u.proj_row01);
    let zr = textureLoad(hiz0, min(vec2<i32>(px) + vec2<i32>(1, 0), last), 0).r;
    let zu = textureLoad(hiz0, max(vec2<i32>(px) - vec2<i32>(0, 1), vec2<i32>(0, 0)), 0).r;
    let p_r = view_pos_from_linear(uv + vec2<f32>(texel.x, 0.0), zr, u.proj_row01);
    let p_u = view_pos_from_linear(uv - vec2<f32>(0.0, texel.y), zu, u.proj_row01);
    let n_view = safe_probe_direction(cross(p_r - p, p_u - p), vec3<f32>(0.0, 0.0, 1.0));
    var g: PixelGeometry;
    g.world = (u.inv_view * vec4<f32>(p, 1.0)).xyz;
    g.normal = safe_probe_direction((u.inv_view * vec4<f32>(n_view, 0.0)).xyz, vec3<f32>(0.0, 1.0, 0.0));
    g.facing = abs(n_view.z);
    g.depth = z;
    return g;
}
