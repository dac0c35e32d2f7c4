// Edge-stopping a-trous filter of the realtime path tracer's demodulated irradiance, and the
// depth-guided upsample that re-modulates it with the G-buffer albedo into the HDR target.
struct AtrousParams {
    p: vec4<f32>,   // x step, y 1 on the first iteration, zw trace grid size
    p2: vec4<f32>,  // xy full render size
}

@group(0) @binding(0) var<uniform> ap: AtrousParams;
@group(0) @binding(1) var<storage, read> src: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read_write> dst: array<vec4<f32>>;
@group(0) @binding(3) var out_hdr_a: texture_storage_2d<rgba16float, write>;
@group(0) @binding(4) var depth_full: texture_depth_2d;
@group(0) @binding(5) var albedo_full: texture_2d<f32>;
@group(0) @binding(6) var<storage, read> geo: array<vec4<f32>>;

const SIGMA_L: f32 = 4.0;
const ATROUS_SKY: f32 = 0.9999999;

fn lin_depth_a(d: f32) -> f32 {
    return 0.02 / max(1.0 - d, 1e-6);
}

fn luma_of(c: vec3<f32>) -> f32 {
    return dot(c, vec3<f32>(0.2126, 0.7152, 0.0722));
}

fn kern(d: i32) -> f32 {
    let a = abs(d);
    if (a == 0) {
        return 0.375;
    }
    if (a == 1) {
        return 0.25;
    }
    return 0.0625;
}

fn inside(q: vec2<i32>, size: vec2<i32>) -> bool {
    return q.x >= 0 && q.y >= 0 && q.x < size.x && q.y < size.y;
}

fn at(q: vec2<i32>, size: vec2<i32>) -> u32 {
    return u32(q.y * size.x + q.x);
}

@compute @workgroup_size(8, 8, 1)
fn cs_mid(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = vec2<i32>(i32(ap.p.z), i32(ap.p.w));
    let p = vec2<i32>(gid.xy);
    if (!inside(p, size)) {
        return;
    }
    let ci = at(p, size);
    let centre = src[ci];
    let cg = geo[ci];
    if (cg.w >= ATROUS_SKY) {
        dst[ci] = centre;
        return;
    }
    let zc = lin_depth_a(cg.w);
    let lc = luma_of(centre.rgb);
    var variance = max(centre.w, 0.0);
    if (ap.p.y > 0.5 && cg.z < 4.0) {
        var s1 = 0.0;
        var s2 = 0.0;
        var n = 0.0;
        for (var dy = -1; dy <= 1; dy = dy + 1) {
            for (var dx = -1; dx <= 1; dx = dx + 1) {
                let q = p + vec2<i32>(dx, dy);
                if (!inside(q, size) || geo[at(q, size)].w >= ATROUS_SKY) {
                    continue;
                }
                let l = luma_of(src[at(q, size)].rgb);
                s1 = s1 + l;
                s2 = s2 + l * l;
                n = n + 1.0;
            }
        }
        if (n > 1.0) {
            let m = s1 / n;
            variance = max(variance, max(s2 / n - m * m, 0.0));
        }
        variance = max(variance, 0.25);
    }
    var vsum = 0.0;
    var vw = 0.0;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
        for (var dx = -1; dx <= 1; dx = dx + 1) {
            let q = p + vec2<i32>(dx, dy);
            var v = 0.0;
            if (dx == 0 && dy == 0) {
                v = variance;
            } else {
                if (!inside(q, size) || geo[at(q, size)].w >= ATROUS_SKY) {
                    continue;
                }
                v = max(src[at(q, size)].w, 0.0);
            }
            let w = select(select(0.0625, 0.125, dx == 0 || dy == 0), 0.25, dx == 0 && dy == 0);
            vsum = vsum + v * w;
            vw = vw + w;
        }
    }
    let denom = SIGMA_L * sqrt(vsum / vw) + 1e-3;
    var dzdx = 0.0;
    var dzdy = 0.0;
    if (p.x > 0 && p.x < size.x - 1) {
        dzdx = (lin_depth_a(geo[at(p + vec2<i32>(1, 0), size)].w) - lin_depth_a(geo[at(p - vec2<i32>(1, 0), size)].w)) * 0.5;
    }
    if (p.y > 0 && p.y < size.y - 1) {
        dzdy = (lin_depth_a(geo[at(p + vec2<i32>(0, 1), size)].w) - lin_depth_a(geo[at(p - vec2<i32>(0, 1), size)].w)) * 0.5;
    }
    let s = i32(ap.p.x);
    var csum = vec3<f32>(0.0);
    var varsum = 0.0;
    var wsum = 0.0;
    for (var dy = -2; dy <= 2; dy = dy + 1) {
        for (var dx = -2; dx <= 2; dx = dx + 1) {
            let q = p + vec2<i32>(dx, dy) * s;
            if (!inside(q, size)) {
                continue;
            }
            let qi = at(q, size);
            let qg = geo[qi];
            if (qg.w >= ATROUS_SKY) {
                continue;
            }
            let t = src[qi];
            let zq = lin_depth_a(qg.w);
            let wz = exp(-abs(zq - zc) /
                         (abs(dzdx) * f32(abs(dx) * s) + abs(dzdy) * f32(abs(dy) * s) + 0.01 * zc + 1e-4));
            let wl = exp(-abs(luma_of(t.rgb) - lc) / denom);
            let w = kern(dx) * kern(dy) * wz * wl;
            csum = csum + t.rgb * w;
            varsum = varsum + t.w * w * w;
            wsum = wsum + w;
        }
    }
    if (wsum < 1e-6) {
        dst[ci] = centre;
        return;
    }
    dst[ci] = vec4<f32>(csum / wsum, varsum / (wsum * wsum));
}

@compute @workgroup_size(8, 8, 1)
fn cs_final(@builtin(global_invocation_id) gid: vec3<u32>) {
    let full = vec2<i32>(i32(ap.p2.x), i32(ap.p2.y));
    let grid = vec2<i32>(i32(ap.p.z), i32(ap.p.w));
    let p = vec2<i32>(gid.xy);
    if (!inside(p, full)) {
        return;
    }
    let d = textureLoad(depth_full, p, 0);
    if (d >= ATROUS_SKY) {
        return;
    }
    let albedo = max(textureLoad(albedo_full, p, 0).rgb, vec3<f32>(0.05));
    if (grid.x == full.x) {
        let i = at(p, grid);
        if (geo[i].w < ATROUS_SKY) {
            textureStore(out_hdr_a, p, vec4<f32>(src[i].rgb * albedo, 1.0));
        }
        return;
    }
    let zc = lin_depth_a(d);
    let f = (vec2<f32>(p) + 0.5) * vec2<f32>(grid) / vec2<f32>(full) - 0.5;
    let base = vec2<i32>(floor(f));
    let fr = f - floor(f);
    var c = vec3<f32>(0.0);
    var wsum = 0.0;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
        for (var dx = -1; dx <= 1; dx = dx + 1) {
            let q = base + vec2<i32>(dx, dy);
            if (!inside(q, grid)) {
                continue;
            }
            let qi = at(q, grid);
            let qd = geo[qi].w;
            if (qd >= ATROUS_SKY) {
                continue;
            }
            let w = max(0.0, 1.0 - abs(f32(dx) - fr.x)) * max(0.0, 1.0 - abs(f32(dy) - fr.y)) *
                    exp(-abs(lin_depth_a(qd) - zc) / (0.08 * zc + 0.02)) + 1e-5;
            c = c + src[qi].rgb * w;
            wsum = wsum + w;
        }
    }
    if (wsum < 1e-6) {
        return;
    }
    textureStore(out_hdr_a, p, vec4<f32>(c / wsum * albedo, 1.0));
}
