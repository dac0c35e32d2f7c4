// One node's 32^3 distance field over its object-space bounds: per voxel, the unsigned distance
// to the nearest of all its triangles.
struct SdfBakeParams {
    aabb_min: vec4<f32>,
    aabb_max: vec4<f32>,
    counts: vec4<u32>,  // triangles, resolution, 0, 0
};

@group(0) @binding(0) var<uniform> u: SdfBakeParams;
@group(0) @binding(1) var<storage, read> vertex_buf: array<f32>;
@group(0) @binding(2) var<storage, read> index_buf: array<u32>;
@group(0) @binding(3) var sdf_out: texture_storage_3d<r32float, write>;

// The position of a scene vertex (24 floats a record).
fn vertex_at(i: u32) -> vec3<f32> {
    let o = i * 24u;
    return vec3<f32>(vertex_buf[o], vertex_buf[o + 1u], vertex_buf[o + 2u]);
}

@compute @workgroup_size(4, 4, 4)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let res = u.counts.y;
    if (any(gid >= vec3<u32>(res))) {
        return;
    }
    let p = mix(u.aabb_min.xyz, u.aabb_max.xyz, (vec3<f32>(gid) + 0.5) / f32(res));
    var d = 1e9;
    for (var t = 0u; t < u.counts.x; t = t + 1u) {
        d = min(d, triangle_distance(p, vertex_at(index_buf[3u * t]), vertex_at(index_buf[3u * t + 1u]),
                                     vertex_at(index_buf[3u * t + 2u])));
    }
    textureStore(sdf_out, gid, vec4<f32>(d, 0.0, 0.0, 0.0));
}
