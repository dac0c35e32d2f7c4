// The sky's full-screen triangle at the far plane and the scene targets it writes.
struct SkyVsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) ndc: vec2<f32>,
};

struct SkyFsOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) motion: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

@vertex
fn sky_vs(@builtin(vertex_index) i: u32) -> SkyVsOut {
    let x = f32((i & 1u) * 4u) - 1.0;
    let y = f32((i >> 1u) * 4u) - 1.0;
    return SkyVsOut(vec4<f32>(x, y, 1.0, 1.0), vec2<f32>(x, y));
}
