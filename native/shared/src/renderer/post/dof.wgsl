// Depth of field: a 16-tap Poisson gather scaled by the circle of confusion; nearer taps count
// by their own circle so a sharp foreground does not smear into the background.
struct DofParams {
    params: vec4<f32>,  // focus distance, aperture, maximum radius (frame heights)
    range: vec4<f32>,   // sharp in front, sharp behind, height / width
    proj: vec4<f32>,    // P[2][2], P[3][2]
};

@group(0) @binding(0) var<uniform> u: DofParams;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;
@group(0) @binding(3) var depth_tex: texture_depth_2d;
@group(0) @binding(4) var depth_samp: sampler;

const DISC: array<vec2<f32>, 16> = array<vec2<f32>, 16>(
    vec2<f32>(-0.94201624, -0.39906216), vec2<f32>(0.94558609, -0.76890725), vec2<f32>(-0.09418410, -0.92938870),
    vec2<f32>(0.34495938, 0.29387760), vec2<f32>(-0.91588581, 0.45771432), vec2<f32>(-0.81544232, -0.87912464),
    vec2<f32>(-0.38277543, 0.27676845), vec2<f32>(0.97484398, 0.75648379), vec2<f32>(0.44323325, -0.97511554),
    vec2<f32>(0.53742981, -0.47373420), vec2<f32>(-0.26496911, -0.41893023), vec2<f32>(0.79197514, 0.19090188),
    vec2<f32>(-0.24188840, 0.99706507), vec2<f32>(-0.81409955, 0.91437590), vec2<f32>(0.19984126, 0.78641367),
    vec2<f32>(0.14383161, -0.14100790));

fn view_z(uv: vec2<f32>) -> f32 {
    let d = depth_at(depth_tex, uv);
    if (d >= 0.9999) {
        return 1000.0;
    }
    return u.proj.y / (d + u.proj.x);
}

fn coc(z: f32) -> f32 {
    let focus = u.params.x;
    let offset = select(max(focus - z - u.range.x, 0.0), max(z - focus - u.range.y, 0.0), z > focus);
    return clamp(u.params.y * offset / max(z, 0.1), 0.0, u.params.z);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let centre = textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    let z = view_z(in.uv);
    let c = coc(z);
    if (c < 0.0005) {
        return vec4<f32>(centre.rgb, 1.0);
    }
    var sum = centre.rgb;
    var weights = 1.0;
    for (var i = 0; i < 16; i = i + 1) {
        let uv = in.uv + DISC[i] * c * vec2<f32>(u.range.z, 1.0);
        let tz = view_z(uv);
        var w = 1.0;
        if (tz < z) {
            w = clamp(coc(tz) / c, 0.0, 1.0);
        }
        sum = sum + textureSampleLevel(src_tex, src_samp, uv, 0.0).rgb * w;
        weights = weights + w;
    }
    return vec4<f32>(sum / weights, 1.0);
}
