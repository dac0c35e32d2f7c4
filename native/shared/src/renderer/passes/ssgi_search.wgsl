// The temporal pass's search for the best previous probe, shared with its diagnostics; the
// including shader declares `u`, `probes` and `velocity_tex`.
struct TemporalParams {
    params: vec4<f32>,
    size: vec4<f32>,
    confidence: vec4<f32>,
    world_cache: vec4<u32>,
};

fn grid_size() -> vec2<u32> {
    return vec2<u32>(u32(u.params.z), u32(u.params.w));
}

// The best previous probe for a placement, or -1; the stage reached in `stage`:
// 1 searched nothing, 2 reprojection left the screen, 3 no candidate passed, 4 accepted.
fn find_previous(world_pos: vec4<f32>, normal: vec4<f32>, probe_xy: vec2<u32>, stage: ptr<function, u32>) -> i32 {
    *stage = 1u;
    let grid = grid_size();
    let half = u.size.xy;
    let uv = (vec2<f32>(probe_xy) * 8.0 + vec2<f32>(4.0)) / half;
    let vsize = vec2<i32>(textureDimensions(velocity_tex));
    let vpx = clamp(vec2<i32>(uv * vec2<f32>(vsize)), vec2<i32>(0, 0), vsize - vec2<i32>(1, 1));
    let v = textureLoad(velocity_tex, vpx, 0).xy;
    let prev_uv = vec2<f32>(uv.x - probe_bounded(v.x), uv.y + probe_bounded(v.y));
    if (any(prev_uv < vec2<f32>(0.0)) || any(prev_uv > vec2<f32>(1.0))) {
        *stage = 2u;
        return -1;
    }
    let centre = vec2<i32>(floor(prev_uv * half / 8.0));
    let spacing = probe_spacing(normal.w, u.size.w, half.x);
    let world_limit = 0.05 + 0.9 * spacing;
    let plane_limit = 0.025 + 0.08 * spacing;
    var best = -1;
    var best_score = 3.0e38;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
        for (var dx = -1; dx <= 1; dx = dx + 1) {
            let c = centre + vec2<i32>(dx, dy);
            if (c.x < 0 || c.y < 0 || c.x >= i32(grid.x) || c.y >= i32(grid.y)) {
                continue;
            }
            let index = c.y * i32(grid.x) + c.x;
            // Only the previous placement is read of a candidate.
            let prev_pos = probes[index].previous_world_pos;
            if (prev_pos.w < 0.5) {
                continue;
            }
            let delta = world_pos.xyz - prev_pos.xyz;
            let world_shift = length(delta);
            let pn = safe_probe_direction(probes[index].previous_normal.xyz, vec3<f32>(0.0, 1.0, 0.0));
            let plane_shift = abs(dot(delta, pn));
            let similarity = dot(safe_probe_direction(normal.xyz, vec3<f32>(0.0, 1.0, 0.0)), pn);
            if (world_shift > world_limit || plane_shift > plane_limit || similarity < 0.85) {
                continue;
            }
            let score = world_shift + (1.0 - similarity) * world_limit;
            if (score < best_score) {
                best_score = score;
                best = index;
            }
        }
    }
    *stage = select(3u, 4u, best >= 0);
    return best;
}
