// Hi-Z level 0: the positive view depth of the scene depth at half resolution, sky far away.
const HIZ_SKY_Z: f32 = 10000.0;

struct Params {
    params: vec4<f32>,
    size: vec4<u32>,
};

@group(0) @binding(0) var<uniform> u: Params;
@group(0) @binding(1) var depth_tex: texture_depth_2d;
@group(0) @binding(2) var depth_samp: sampler;
@group(0) @binding(3) var hiz_out: texture_storage_2d<r32float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= u.size.x || gid.y >= u.size.y) {
        return;
    }
    let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5, 0.5)) * u.params.xy;
    let d = textureSampleLevel(depth_tex, depth_samp, uv, 0);
    var z = HIZ_SKY_Z;
    if (!(d >= 0.99999994)) {
        // A NaN quotient also falls back to the floor.
        let q = u.params.w / (d + u.params.z);
        z = select(0.0001, q, q > 0.0001);
    }
    textureStore(hiz_out, vec2<i32>(gid.xy), vec4<f32>(z, 0.0, 0.0, 1.0));
}
