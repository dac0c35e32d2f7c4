// Debug view of the visibility buffer: the reconstruction image over the frame.
@group(0) @binding(0) var reconstruction: texture_2d<f32>;

@vertex
fn vs_debug_overlay(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(p[i], 0.0, 1.0);
}

@fragment
fn fs_debug_overlay(@builtin(position) frag: vec4<f32>) -> @location(0) vec4<f32> {
    let c = textureLoad(reconstruction, vec2<i32>(frag.xy), 0);
    if (c.a == 0.0) {
        discard;
    }
    return vec4<f32>(c.rgb, 1.0);
}
