// Shared raw-page render ABI. Keep this declaration block common to the
// virtual-geometry raster and the reconstruction of its visible texels; the CPU mirrors it
// field for field.
const ALDER_VIRTUAL_FLAG_DOUBLE_SIDED: u32 = 1u;
const ALDER_VIRTUAL_FLAG_ALPHA_MASKED: u32 = 2u;
const ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT: u32 = 2u;
const ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT: u32 = 28u;
const ALDER_VIRTUAL_VERTEX_ENCODING_MASK: u32 = 3u;

struct GpuVirtualClusterEntry {
    aabb_min_error: vec4<f32>,
    aabb_max_radius: vec4<f32>,
    sphere: vec4<f32>,
    normal_cone: vec4<f32>,
    identity: vec4<u32>,
    page_lod_counts: vec4<u32>,
    payload: vec4<u32>,
    relations: vec4<u32>,
}

struct VirtualClusterTable {
    entries: array<GpuVirtualClusterEntry>,
}

struct GpuSelectedVirtualCluster {
    mesh_id: u32,
    instance_index: u32,
    cluster_table_index: u32,
    physical_page_base: u32,
    lod_level: u32,
    triangle_count: u32,
    material_id: u32,
    flags: u32,
}

struct VirtualSelectedTable {
    entries: array<GpuSelectedVirtualCluster>,
}

struct GpuVirtualInstance {
    model: mat4x4<f32>,
    normal_rows: array<vec4<f32>, 3>,
    instance_info: vec4<u32>,
    root_span: vec4<u32>,
    previous_model: mat4x4<f32>,
    model_tint: vec4<f32>,
}

struct VirtualInstanceTable {
    entries: array<GpuVirtualInstance>,
}

struct GpuVirtualVisibilityFrame {
    view_projection: mat4x4<f32>,
    previous_view_projection: mat4x4<f32>,
}

struct AlderVirtualVertex {
    position: vec3<f32>,
    normal: vec3<f32>,
    tangent: vec4<f32>,
    uv0: vec2<f32>,
    uv1: vec2<f32>,
    color: vec4<f32>,
}
