// Packs the four scene attachments into one buffer: five words per pixel, row-major.
@group(0) @binding(0) var hdr_tex: texture_2d<f32>;
@group(0) @binding(1) var material_tex: texture_2d<f32>;
@group(0) @binding(2) var velocity_tex: texture_2d<f32>;
@group(0) @binding(3) var albedo_tex: texture_2d<f32>;
@group(0) @binding(4) var<storage, read_write> packed: array<u32>;

@compute @workgroup_size(8, 8, 1)
fn cs_pack(@builtin(global_invocation_id) id: vec3<u32>) {
    let size = textureDimensions(hdr_tex, 0);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let p = vec2<i32>(id.xy);
    let hdr = textureLoad(hdr_tex, p, 0);
    let material = textureLoad(material_tex, p, 0);
    let velocity = textureLoad(velocity_tex, p, 0);
    let albedo = textureLoad(albedo_tex, p, 0);
    let base = (id.y * size.x + id.x) * 5u;
    packed[base] = pack2x16float(hdr.xy);
    packed[base + 1u] = pack2x16float(hdr.zw);
    packed[base + 2u] = pack4x8unorm(vec4<f32>(material.xy, 0.0, 0.0));
    packed[base + 3u] = pack2x16float(velocity.xy);
    packed[base + 4u] = pack4x8unorm(albedo);
}
