// Records the path-tracing shaders share with the CPU: the pass parameters and the layered
// material side tables, one element per ray-scene instance (the GI instance record, one per
// instance too, is gi/gi_instance.wgsl's).
struct PtLight {
    pos_range: vec4<f32>,
    color_int: vec4<f32>,
}

struct PtParams {
    inv_vp: mat4x4<f32>,
    prev_vp: mat4x4<f32>,
    cam_pos: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    sky_color: vec4<f32>,
    size: vec4<u32>,
    cfg: vec4<f32>,
    ext: vec4<u32>,
    shadow_vps: array<mat4x4<f32>, 3>,
    lights: array<PtLight, 16>,
}

struct PtLayeredMaterial {
    header: vec4<u32>,
    clearcoat_ior: vec4<f32>,
    specular: vec4<f32>,
    sheen: vec4<f32>,
    anisotropy: vec4<f32>,
    iridescence: vec4<f32>,
}

struct PtLayeredTexture {
    header: vec4<u32>,
    specular_factor_matrix: vec4<f32>,
    specular_color_matrix: vec4<f32>,
    specular_offsets: vec4<f32>,
}

struct PtClearcoatTexture {
    header: vec4<u32>,
    factor_matrix: vec4<f32>,
    roughness_matrix: vec4<f32>,
    offsets: vec4<f32>,
}

struct PtSheenTexture {
    header: vec4<u32>,
    color_matrix: vec4<f32>,
    roughness_matrix: vec4<f32>,
    offsets: vec4<f32>,
}

struct PtIridescenceTexture {
    header: vec4<u32>,
    factor_matrix: vec4<f32>,
    thickness_matrix: vec4<f32>,
    offsets: vec4<f32>,
}

struct PtAnisotropyTexture {
    header: vec4<u32>,
    matrix: vec4<f32>,
    offset: vec4<f32>,
    reserved: vec4<f32>,
}

struct PtClearcoatNormalTexture {
    header: vec4<u32>,
    matrix: vec4<f32>,
    params: vec4<f32>,
}
