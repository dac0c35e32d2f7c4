// Farthest depth of each of the 64 x 64 cells over the source level.
struct Params {
    size: vec4<u32>,
};

@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var dst_tex: texture_storage_2d<r32float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= 64u || gid.y >= 64u) {
        return;
    }
    let size = u.size.xy;
    let begin = (gid.xy * size) / 64u;
    let end = ((gid.xy + vec2<u32>(1u, 1u)) * size + vec2<u32>(63u, 63u)) / 64u;
    var m = 0.0;
    for (var y = begin.y; y < end.y; y = y + 1u) {
        for (var x = begin.x; x < end.x; x = x + 1u) {
            m = max(m, textureLoad(src_tex, vec2<i32>(i32(x), i32(y)), 0).r);
        }
    }
    textureStore(dst_tex, vec2<i32>(gid.xy), vec4<f32>(m, 0.0, 0.0, 1.0));
}
