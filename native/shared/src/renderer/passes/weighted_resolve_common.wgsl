// Weighted blended transparency resolve: the accumulated colour over its accumulated weight,
// composited over the HDR colour with the total coverage (1 - revealage).
@group(0) @binding(0) var accumulation_tex: texture_2d<f32>;
@group(0) @binding(1) var revealage_tex: texture_2d<f32>;

@vertex
fn vs_weighted_transparency_resolve(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[i], 0.0, 1.0);
}

fn weighted_resolve_color(position: vec4<f32>) -> vec4<f32> {
    let p = vec2<i32>(floor(position.xy));
    let accumulated = textureLoad(accumulation_tex, p, 0);
    let revealage = clamp(textureLoad(revealage_tex, p, 0).r, 0.0, 1.0);
    let opacity = 1.0 - revealage;
    let color = accumulated.rgb / max(accumulated.a, 0.00001);
    let finite_color = select(color, vec3<f32>(0.0), color != color);
    return vec4<f32>(finite_color, opacity);
}
