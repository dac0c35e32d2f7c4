// One Hi-Z level from the one below: the nearest of each 2 x 2 block.
struct Params {
    size: vec4<u32>,
};

@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(1) var src: texture_2d<f32>;
@group(0) @binding(2) var dst: texture_storage_2d<r32float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= u.size.x || gid.y >= u.size.y) {
        return;
    }
    let last = vec2<i32>(textureDimensions(src)) - vec2<i32>(1, 1);
    let base = vec2<i32>(gid.xy) * 2;
    // A 1 x 1 source stands for all four.
    let a = textureLoad(src, min(base, last), 0).r;
    let b = textureLoad(src, min(base + vec2<i32>(1, 0), last), 0).r;
    let c = textureLoad(src, min(base + vec2<i32>(0, 1), last), 0).r;
    let d = textureLoad(src, min(base + vec2<i32>(1, 1), last), 0).r;
    textureStore(dst, vec2<i32>(gid.xy), vec4<f32>(min(min(a, b), min(c, d)), 0.0, 0.0, 1.0));
}
