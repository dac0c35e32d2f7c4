// Bakes the AgX curve into the 64^3 tone table.
@group(0) @binding(0) var tonemap_lut_out: texture_storage_3d<rgba16float, write>;

@compute @workgroup_size(4, 4, 4)
fn bake(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= 64u || id.y >= 64u || id.z >= 64u) {
        return;
    }
    textureStore(tonemap_lut_out, id, vec4<f32>(agx_curve(tonemap_lut_hdr(id)), 1.0));
}
