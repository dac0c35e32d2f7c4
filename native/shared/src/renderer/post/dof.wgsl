// Depth of field: a 16-tap Poisson gather scaled by the circle of confusion; nearer taps count
// by their own circle so a sharp foreground does not smear into the background. The taps are
// written out so no loop or table indexing stands between the texture reads.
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

fn view_z(uv: vec2<f32>, size: vec2<f32>, last: vec2<i32>) -> f32 {
    let d = textureLoad(depth_tex, clamp(vec2<i32>(floor(uv * size)), vec2<i32>(0), last), 0);
    return select(u.proj.y / (d + u.proj.x), 1000.0, d >= 0.9999);
}

fn coc(z: f32) -> f32 {
    let focus = u.params.x;
    let offset = select(max(focus - z - u.range.x, 0.0), max(z - focus - u.range.y, 0.0), z > focus);
    return clamp(u.params.y * offset / max(z, 0.1), 0.0, u.params.z);
}

// One tap: rgb summed by weight, the weight in w.
fn dof_tap(acc: vec4<f32>, uv: vec2<f32>, z: f32, c: f32, size: vec2<f32>, last: vec2<i32>) -> vec4<f32> {
    let tz = view_z(uv, size, last);
    let w = select(1.0, clamp(coc(tz) / c, 0.0, 1.0), tz < z);
    let s = textureSampleLevel(src_tex, src_samp, uv, 0.0).rgb;
    return vec4<f32>(acc.rgb + s * w, acc.w + w);
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let centre = textureSampleLevel(src_tex, src_samp, in.uv, 0.0);
    let dims = vec2<i32>(textureDimensions(depth_tex));
    let size = vec2<f32>(dims);
    let last = dims - vec2<i32>(1);
    let z = view_z(in.uv, size, last);
    let c = coc(z);
    if (c < 0.0005) {
        return vec4<f32>(centre.rgb, 1.0);
    }
    let uv = in.uv;
    let r = c * vec2<f32>(u.range.z, 1.0);
    var acc = vec4<f32>(centre.rgb, 1.0);
    acc = dof_tap(acc, uv + vec2<f32>(-0.94201624, -0.39906216) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.94558609, -0.76890725) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.09418410, -0.92938870) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.34495938, 0.29387760) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.91588581, 0.45771432) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.81544232, -0.87912464) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.38277543, 0.27676845) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.97484398, 0.75648379) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.44323325, -0.97511554) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.53742981, -0.47373420) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.26496911, -0.41893023) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.79197514, 0.19090188) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.24188840, 0.99706507) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(-0.81409955, 0.91437590) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.19984126, 0.78641367) * r, z, c, size, last);
    acc = dof_tap(acc, uv + vec2<f32>(0.14383161, -0.14100790) * r, z, c, size, last);
    return vec4<f32>(acc.rgb / acc.w, 1.0);
}
