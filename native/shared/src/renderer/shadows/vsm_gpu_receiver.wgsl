// Counts, per directional page, the receiver boxes whose projection touches it (one page of
// margin on every side).
struct ReceiverBounds {
    bmin: vec4<f32>,
    bmax: vec4<f32>,
};

struct ReceiverParams {
    level_vps: array<mat4x4<f32>, 3>,
    level_planes: array<array<vec4<f32>, 6>, 3>,
    counts: vec4<u32>,
};

@group(0) @binding(0) var<storage, read> bounds: array<ReceiverBounds>;
@group(0) @binding(1) var<uniform> params: ReceiverParams;
@group(0) @binding(2) var<storage, read_write> coverage: array<atomic<u32>>;

fn box_outside(level: u32, bmin: vec3<f32>, bmax: vec3<f32>) -> bool {
    for (var p = 0u; p < 6u; p = p + 1u) {
        let plane = params.level_planes[level][p];
        let corner = select(bmin, bmax, plane.xyz >= vec3<f32>(0.0));
        if (dot(plane.xyz, corner) + plane.w < 0.0) {
            return true;
        }
    }
    return false;
}

@compute @workgroup_size(64)
fn cs_mark(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= params.counts.x) {
        return;
    }
    let bmin = bounds[i].bmin.xyz;
    let bmax = bounds[i].bmax.xyz;
    if (bmin.x > bmax.x) {
        return;
    }
    for (var level = 0u; level < 3u; level = level + 1u) {
        if (box_outside(level, bmin, bmax)) {
            continue;
        }
        var lo = vec2<f32>(1e30);
        var hi = vec2<f32>(-1e30);
        for (var k = 0u; k < 8u; k = k + 1u) {
            let corner = vec3<f32>(select(bmin.x, bmax.x, (k & 1u) != 0u), select(bmin.y, bmax.y, (k & 2u) != 0u),
                                   select(bmin.z, bmax.z, (k & 4u) != 0u));
            let clip = params.level_vps[level] * vec4<f32>(corner, 1.0);
            if (abs(clip.w) > 1e-8) {
                let ndc = clip.xy / clip.w;
                lo = min(lo, ndc);
                hi = max(hi, ndc);
            }
        }
        let uv_min = clamp(vec2<f32>(lo.x * 0.5 + 0.5, 1.0 - (hi.y * 0.5 + 0.5)), vec2<f32>(0.0), vec2<f32>(1.0));
        let uv_max = clamp(vec2<f32>(hi.x * 0.5 + 0.5, 1.0 - (lo.y * 0.5 + 0.5)), vec2<f32>(0.0), vec2<f32>(1.0));
        let p0 = vec2<i32>(clamp(floor(uv_min * 32.0) - 1.0, vec2<f32>(0.0), vec2<f32>(31.0)));
        let p1 = vec2<i32>(clamp(floor(uv_max * 32.0) + 1.0, vec2<f32>(0.0), vec2<f32>(31.0)));
        for (var y = p0.y; y <= p1.y; y = y + 1) {
            for (var x = p0.x; x <= p1.x; x = x + 1) {
                atomicAdd(&coverage[level * 1024u + u32(y) * 32u + u32(x)], 1u);
            }
        }
    }
}
