// Depth-aware 5 x 5 filter of the raw AO into the target compositing reads.
struct BlurParams {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: BlurParams;
@group(0) @binding(1) var ao_tex: texture_2d<f32>;
@group(0) @binding(2) var ao_samp: sampler;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var depth_samp: sampler;

struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> VsOut {
    let x = f32(i & 1u) * 4.0 - 1.0;
    let y = f32(i >> 1u) * 4.0 - 1.0;
    var out: VsOut;
    out.pos = vec4<f32>(x, y, 0.0, 1.0);
    out.uv = vec2<f32>((x + 1.0) * 0.5, (1.0 - y) * 0.5);
    return out;
}

fn gauss(k: i32) -> f32 {
    let a = abs(k);
    return select(select(0.0625, 0.25, a == 1), 0.375, a == 0);
}

// Both textures are read at the texel a nearest, edge-clamped lookup of uv would take.
fn texel_of(uv: vec2<f32>, size: vec2<i32>) -> vec2<i32> {
    return clamp(vec2<i32>(floor(uv * vec2<f32>(size))), vec2<i32>(0, 0), size - vec2<i32>(1, 1));
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let dsize = vec2<i32>(textureDimensions(depth_tex));
    let asize = vec2<i32>(textureDimensions(ao_tex));
    let centre_depth = textureLoad(depth_tex, texel_of(in.uv, dsize), 0);
    if (centre_depth >= 0.9999) {
        return vec4<f32>(1.0, 1.0, 0.0, 1.0);
    }
    let centre = textureLoad(ao_tex, texel_of(in.uv, asize), 0);
    var sum = 0.0;
    var weights = 0.0;
    for (var dy = -2; dy <= 2; dy = dy + 1) {
        for (var dx = -2; dx <= 2; dx = dx + 1) {
            let suv = in.uv + vec2<f32>(f32(dx), f32(dy)) * u.params.xy;
            let sd = textureLoad(depth_tex, texel_of(suv, dsize), 0);
            let w = gauss(dx) * gauss(dy) * exp(-abs(centre_depth - sd) / u.params.z);
            sum = sum + textureLoad(ao_tex, texel_of(suv, asize), 0).r * w;
            weights = weights + w;
        }
    }
    let ao = select(centre.r, sum / weights, weights > 0.0001);
    return vec4<f32>(ao, centre.g, 0.0, 1.0);
}
