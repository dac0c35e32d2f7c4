// Skins one mesh into its window of the vertex megabuffer: world-space positions and normals.
struct SkinParams {
    model: mat4x4<f32>,
    p: vec4<u32>,  // x first vertex within the window, y vertex count, z joint index within the page
}

struct SkinJoints {
    m: array<mat4x4<f32>, 1024>,
}

@group(0) @binding(0) var<uniform> sp: SkinParams;
@group(0) @binding(1) var<storage, read> src_v: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst_v: array<f32>;
@group(0) @binding(3) var<uniform> joints: SkinJoints;

@compute @workgroup_size(64, 1, 1)
fn cs_skin(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= sp.p.y) {
        return;
    }
    let s = i * 24u;
    let d = (sp.p.x + i) * 24u;
    let pos = vec4<f32>(src_v[s], src_v[s + 1u], src_v[s + 2u], 1.0);
    let nrm = vec4<f32>(src_v[s + 3u], src_v[s + 4u], src_v[s + 5u], 0.0);
    let j = vec4<u32>(vec4<f32>(src_v[s + 12u], src_v[s + 13u], src_v[s + 14u], src_v[s + 15u])) + vec4<u32>(sp.p.z);
    let w = vec4<f32>(src_v[s + 16u], src_v[s + 17u], src_v[s + 18u], src_v[s + 19u]);
    var p_ws: vec4<f32>;
    var n_ws: vec4<f32>;
    if (w.x + w.y + w.z + w.w > 0.01) {
        p_ws = joints.m[j.x] * pos * w.x + joints.m[j.y] * pos * w.y + joints.m[j.z] * pos * w.z
             + joints.m[j.w] * pos * w.w;
        n_ws = joints.m[j.x] * nrm * w.x + joints.m[j.y] * nrm * w.y + joints.m[j.z] * nrm * w.z
             + joints.m[j.w] * nrm * w.w;
    } else {
        p_ws = sp.model * pos;
        n_ws = sp.model * nrm;
    }
    var n = n_ws.xyz;
    let len = length(n);
    if (len > 1e-6) {
        n = n / len;
    }
    dst_v[d] = p_ws.x;
    dst_v[d + 1u] = p_ws.y;
    dst_v[d + 2u] = p_ws.z;
    dst_v[d + 3u] = n.x;
    dst_v[d + 4u] = n.y;
    dst_v[d + 5u] = n.z;
}
