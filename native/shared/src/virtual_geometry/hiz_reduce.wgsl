// Virtual Hi-Z: each destination texel keeps the largest linear depth of every source texel it
// touches, for the reduce from the renderer's depth pyramid (any size down to at most 256) and for
// each halving (rounded up) after it.

struct HizReduceSizes {
    source: vec2<u32>,
    destination: vec2<u32>,
}

@group(0) @binding(0) var hiz_source: texture_2d<f32>;
@group(0) @binding(1) var hiz_destination: texture_storage_2d<r32float, write>;
@group(0) @binding(2) var<uniform> hiz_sizes: HizReduceSizes;

@compute @workgroup_size(8, 8, 1)
fn hiz_reduce(@builtin(global_invocation_id) gid: vec3<u32>) {
    let s = max(min(hiz_sizes.source, textureDimensions(hiz_source)), vec2<u32>(1u));
    let d = max(hiz_sizes.destination, vec2<u32>(1u));
    if (gid.x >= d.x || gid.y >= d.y) {
        return;
    }
    // Source texels [floor(x × s / d), ceil((x + 1) × s / d)) in each axis.
    let lo = gid.xy * s / d;
    let hi = min(max(((gid.xy + vec2<u32>(1u)) * s + d - vec2<u32>(1u)) / d, lo + vec2<u32>(1u)), s);
    var depth = 0.0;
    for (var y = lo.y; y < hi.y; y = y + 1u) {
        for (var x = lo.x; x < hi.x; x = x + 1u) {
            depth = max(depth, textureLoad(hiz_source, vec2<u32>(x, y), 0).r);
        }
    }
    textureStore(hiz_destination, vec2<u32>(gid.xy), vec4<f32>(depth, 0.0, 0.0, 1.0));
}
