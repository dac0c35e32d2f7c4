// The integrated volume over the scene: the blend makes scene x transmittance + in-scatter.
@group(0) @binding(1) var depth_tex: texture_depth_2d;
@group(0) @binding(2) var fog_tex: texture_3d<f32>;
@group(0) @binding(3) var fog_samp: sampler;

struct FogVsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) id: u32) -> FogVsOut {
    let x = f32((id & 1u) * 4u) - 1.0;
    let y = f32((id >> 1u) * 4u) - 1.0;
    return FogVsOut(vec4<f32>(x, y, 0.0, 1.0), vec2<f32>((x + 1.0) * 0.5, (1.0 - y) * 0.5));
}

@fragment
fn fs_main(in: FogVsOut) -> @location(0) vec4<f32> {
    let size = vec2<i32>(textureDimensions(depth_tex));
    let px = clamp(vec2<i32>(in.position.xy), vec2<i32>(0), size - vec2<i32>(1));
    let d = textureLoad(depth_tex, px, 0);
    var view_depth = p.depth.y;
    if (d < 0.9999) {
        view_depth = clamp(p.lin.y / (d + p.lin.x), p.depth.x, p.depth.y);
    }
    let cells = log(view_depth / p.depth.x) / p.depth.z * p.grid.z;
    let f = p.lin.z;
    let noise = ign(in.position.xy + vec2<f32>(f * 5.588238, f * 3.14159)) - 0.5;
    let at = max(cells + 0.75 * noise, 0.0);
    let s = textureSampleLevel(fog_tex, fog_samp, vec3<f32>(in.position.xy / vec2<f32>(size), (at - 0.5) / p.grid.z), 0.0);
    let first = clamp(at, 0.0, 1.0);
    return vec4<f32>(s.rgb * first, mix(1.0, s.a, first));
}
