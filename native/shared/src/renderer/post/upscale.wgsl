// Upscale of the composed or TAA image: five-tap Catmull-Rom (mode 1) or one bilinear tap.
struct UpscaleParams {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: UpscaleParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    if (u.params.x != 1.0) {
        return textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    }
    let size = vec2<f32>(textureDimensions(src_tex));
    let pos = in.uv * size;
    let centre = floor(pos - 0.5) + 0.5;
    let f = pos - centre;
    let w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    let w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    let w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    let w3 = f * f * (-0.5 + 0.5 * f);
    let w12 = w1 + w2;
    let off12 = w2 / w12;
    let t0 = (centre - 1.0) / size;
    let t3 = (centre + 2.0) / size;
    let t12 = (centre + off12) / size;
    var sum = textureSampleLevel(src_tex, src_samp, vec2<f32>(t12.x, t0.y), 0.0) * (w12.x * w0.y);
    sum = sum + textureSampleLevel(src_tex, src_samp, vec2<f32>(t0.x, t12.y), 0.0) * (w0.x * w12.y);
    sum = sum + textureSampleLevel(src_tex, src_samp, t12, 0.0) * (w12.x * w12.y);
    sum = sum + textureSampleLevel(src_tex, src_samp, vec2<f32>(t3.x, t12.y), 0.0) * (w3.x * w12.y);
    sum = sum + textureSampleLevel(src_tex, src_samp, vec2<f32>(t12.x, t3.y), 0.0) * (w12.x * w3.y);
    let wsum = w12.x * w0.y + w0.x * w12.y + w12.x * w12.y + w3.x * w12.y + w12.x * w3.y;
    return max(sum / wsum, vec4<f32>(0.0));
}
