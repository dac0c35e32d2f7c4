struct Uniforms {
    screen_size: vec2<f32>,
    _pad: vec2<f32>,
    view_proj: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> uniforms: Uniforms;

struct VertexInput {
    @location(0) position: vec2<f32>,
    @location(1) uv: vec2<f32>,
    @location(2) color: vec4<f32>,
};

struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) color: vec4<f32>,
};

@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var tex_sampler: sampler;

@vertex
fn vs_main(vertex_in: VertexInput) -> VertexOutput {
    var out: VertexOutput;
    let world_pos = uniforms.view_proj * vec4<f32>(vertex_in.position.x, vertex_in.position.y, 0.0, 1.0);
    out.clip_position = vec4<f32>(
        world_pos.x / uniforms.screen_size.x * 2.0 - 1.0,
        1.0 - world_pos.y / uniforms.screen_size.y * 2.0,
        0.0,
        1.0);
    out.uv = vertex_in.uv;
    out.color = vertex_in.color;
    return out;
}

@fragment
fn fs_main(frag_in: VertexOutput) -> @location(0) vec4<f32> {
    return textureSample(tex, tex_sampler, frag_in.uv) * frag_in.color;
}
