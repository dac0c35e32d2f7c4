// Front-to-back integration of each froxel column: in-scatter so far and transmittance.
@group(0) @binding(1) var scatter_tex: texture_3d<f32>;
@group(0) @binding(2) var out_tex: texture_storage_3d<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let grid = vec3<u32>(p.grid.xyz);
    if (id.x >= grid.x || id.y >= grid.y) {
        return;
    }
    let uv = (vec2<f32>(id.xy) + 0.5) / p.grid.xy;
    let stretch = length(view_ray(uv));
    var transmittance = 1.0;
    var inscatter = vec3<f32>(0.0);
    var z0 = p.depth.x;
    for (var k = 0u; k < grid.z; k = k + 1u) {
        let z1 = slice_depth(f32(k + 1u) / p.grid.z);
        let s = textureLoad(scatter_tex, vec3<i32>(vec2<i32>(id.xy), i32(k)), 0);
        let t_slice = exp(-s.a * (z1 - z0) * stretch);
        inscatter = inscatter + s.rgb * transmittance * (1.0 - t_slice);
        transmittance = transmittance * t_slice;
        textureStore(out_tex, vec3<i32>(vec2<i32>(id.xy), i32(k)), vec4<f32>(inscatter, transmittance));
        z0 = z1;
    }
}
