// One step of the impulse field: decay the last field, add the queued splats, clamp to 1.
struct Splat {
    pos: vec2<f32>,
    radius: f32,
    strength: f32,
};

struct Info {
    world_min: vec2<f32>,
    world_size: vec2<f32>,
    decay: f32,
    _pad0: f32,
    splat_count: u32,
    _pad1: u32,
    splats: array<Splat, 16>,
};

@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var dst: texture_storage_2d<r32float, write>;
@group(0) @binding(2) var<uniform> info: Info;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let dims = textureDimensions(src);
    if (gid.x >= dims.x || gid.y >= dims.y) {
        return;
    }
    var value = textureLoad(src, vec2<i32>(gid.xy), 0).r * info.decay;
    let uv = (vec2<f32>(gid.xy) + vec2<f32>(0.5, 0.5)) / vec2<f32>(dims);
    let world = info.world_min + uv * info.world_size;
    let count = min(info.splat_count, 16u);
    for (var i = 0u; i < count; i = i + 1u) {
        let s = info.splats[i];
        let d = distance(world, s.pos);
        if (d < s.radius) {
            let f = 1.0 - d / s.radius;
            value = value + s.strength * f * f;
        }
    }
    textureStore(dst, vec2<i32>(gid.xy), vec4<f32>(min(value, 1.0), 0.0, 0.0, 1.0));
}
