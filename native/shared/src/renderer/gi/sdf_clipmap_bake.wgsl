// One batch of slices of the scene distance field: per voxel, the unsigned distance to the
// triangles listed for its cell, clamped to one cell's width.
struct Params {
    aabb_min: vec4<f32>,
    aabb_max: vec4<f32>,
    counts: vec4<u32>,  // cells per axis, resolution, first slice, 0
};

@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(1) var<storage, read> vertex_buf: array<f32>;
@group(0) @binding(2) var<storage, read> index_buf: array<u32>;
@group(0) @binding(3) var sdf_out: texture_storage_3d<r32float, write>;
@group(0) @binding(4) var<storage, read> cell_offsets: array<u32>;
@group(0) @binding(5) var<storage, read> cell_tris: array<u32>;

fn vertex_at(i: u32) -> vec3<f32> {
    let o = i * 12u;
    return vec3<f32>(vertex_buf[o], vertex_buf[o + 1u], vertex_buf[o + 2u]);
}

@compute @workgroup_size(4, 4, 4)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let res = u.counts.y;
    let v = vec3<u32>(gid.x, gid.y, gid.z + u.counts.z);
    if (v.x >= res || v.y >= res || v.z >= res) {
        return;
    }
    let cells = u.counts.x;
    let p = mix(u.aabb_min.xyz, u.aabb_max.xyz, (vec3<f32>(v) + 0.5) / f32(res));
    let cell = v / (res / cells);
    let ci = (cell.z * cells + cell.y) * cells + cell.x;
    var d = (u.aabb_max.x - u.aabb_min.x) / f32(cells);
    let end = cell_offsets[ci + 1u];
    for (var i = cell_offsets[ci]; i < end; i = i + 1u) {
        let t = cell_tris[i] * 3u;
        d = min(d, triangle_distance(p, vertex_at(index_buf[t]), vertex_at(index_buf[t + 1u]),
                                     vertex_at(index_buf[t + 2u])));
    }
    textureStore(sdf_out, v, vec4<f32>(d, 0.0, 0.0, 0.0));
}
