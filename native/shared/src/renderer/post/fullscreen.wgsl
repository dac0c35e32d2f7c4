// Full-screen triangle shared by the post chain's passes.
struct VsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) id: u32) -> VsOut {
    let x = f32((id & 1u) * 4u) - 1.0;
    let y = f32((id >> 1u) * 4u) - 1.0;
    return VsOut(vec4<f32>(x, y, 0.0, 1.0), vec2<f32>((x + 1.0) * 0.5, (1.0 - y) * 0.5));
}

// 0 for NaN and infinities, the value otherwise (by bits, so no optimiser can fold it away).
fn finite_or_zero(x: f32) -> f32 {
    return select(x, 0.0, (bitcast<u32>(x) & 0x7f800000u) == 0x7f800000u);
}

fn finite3(c: vec3<f32>) -> vec3<f32> {
    return vec3<f32>(finite_or_zero(c.x), finite_or_zero(c.y), finite_or_zero(c.z));
}

// The texel of a `size` texture that holds uv.
fn texel_at(uv: vec2<f32>, size: vec2<i32>) -> vec2<i32> {
    return clamp(vec2<i32>(floor(uv * vec2<f32>(size))), vec2<i32>(0), size - vec2<i32>(1));
}

fn depth_at(t: texture_depth_2d, uv: vec2<f32>) -> f32 {
    return textureLoad(t, texel_at(uv, vec2<i32>(textureDimensions(t))), 0);
}

const LUMA709: vec3<f32> = vec3<f32>(0.2126, 0.7152, 0.0722);
