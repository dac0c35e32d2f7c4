// Rebuilds each pixel's triangle from its visibility word alone and writes the world normal as a
// colour; an inconsistent word writes the fault colour.
//RECORD

@group(0) @binding(0) var visibility_texture: texture_2d<u32>;
@group(0) @binding(1) var<storage, read> vertices_0: array<AlderPackedVertex3D>;
@group(0) @binding(2) var<storage, read> indices: array<u32>;
@group(0) @binding(3) var<storage, read> draws: array<GpuDrawRecord>;
@group(0) @binding(4) var diagnostic_output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(5) var<storage, read> vertices_1: array<AlderPackedVertex3D>;
@group(0) @binding(6) var<storage, read> vertices_2: array<AlderPackedVertex3D>;

//FETCH

@compute @workgroup_size(8, 8)
fn cs_visibility_reconstruct(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = textureDimensions(visibility_texture);
    if (gid.x >= size.x || gid.y >= size.y) {
        return;
    }
    let pixel = vec2<i32>(gid.xy);
    let raw = textureLoad(visibility_texture, pixel, 0).xy;
    if (!alder_visibility_valid(raw)) {
        textureStore(diagnostic_output, pixel, vec4<f32>(0.0));
        return;
    }
    let word = alder_decode_visibility(raw);
    let t = alder_fetch_triangle(word);
    if (!t.ok) {
        textureStore(diagnostic_output, pixel, vec4<f32>(8.0, 0.0, 8.0, 1.0));
        return;
    }
    let u = t.draw.uniforms;
    let c0 = u.mvp * vec4<f32>(t.v0.position, 1.0);
    let c1 = u.mvp * vec4<f32>(t.v1.position, 1.0);
    let c2 = u.mvp * vec4<f32>(t.v2.position, 1.0);
    let ndc = vec2<f32>((f32(gid.x) + 0.5) / f32(size.x) * 2.0 - 1.0, 1.0 - (f32(gid.y) + 0.5) / f32(size.y) * 2.0);
    let b = alder_perspective_barycentrics(ndc, c0, c1, c2);
    let object_n = alder_interpolate3(t.v0.normal, t.v1.normal, t.v2.normal, b);
    var n = normalize((u.model * vec4<f32>(object_n, 0.0)).xyz);
    if (!word.front_facing) {
        n = -n;
    }
    textureStore(diagnostic_output, pixel, vec4<f32>(n * 0.5 + 0.5, 1.0));
}
