struct FroxelParams {
    view: mat4x4<f32>,
    grid: vec4<u32>,
    depth_range: vec4<f32>,
    screen: vec4<f32>,
    inv_proj: mat4x4<f32>,
};
@group(1) @binding(10) var<uniform> froxel: FroxelParams;
@group(1) @binding(11) var<storage, read> cluster_counts: array<u32>;
@group(1) @binding(12) var<storage, read> cluster_indices: array<u32>;

