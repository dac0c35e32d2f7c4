// One horizontal cloud deck in world space: `cloud` = (shadow strength, deck height in metres,
// feature scale per metre, drift speed in metres per second). A negative cover means no weather.
fn cloud_hash(p: vec2<f32>) -> f32 {
    return fract(sin(dot(p, vec2<f32>(127.1, 311.7))) * 43758.5453);
}

fn cloud_noise(p: vec2<f32>) -> f32 {
    let cell = floor(p);
    let f = fract(p);
    let w = f * f * (3.0 - 2.0 * f);
    let a = cloud_hash(cell);
    let b = cloud_hash(cell + vec2<f32>(1.0, 0.0));
    let c = cloud_hash(cell + vec2<f32>(0.0, 1.0));
    let d = cloud_hash(cell + vec2<f32>(1.0, 1.0));
    return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

fn cloud_fbm(p: vec2<f32>) -> f32 {
    var sum = 0.0;
    var amp = 0.5;
    var q = p;
    for (var i = 0; i < 5; i = i + 1) {
        sum = sum + amp * cloud_noise(q);
        q = q * 2.03;
        amp = amp * 0.5;
    }
    return sum;
}

fn cloud_drift(wind: vec4<f32>, t: f32, speed: f32) -> vec2<f32> {
    var d = wind.xy;
    if (dot(d, d) < 1e-6) {
        d = vec2<f32>(1.0, 0.25);
    }
    return normalize(d) * speed * t;
}

fn cloud_density(xz: vec2<f32>, wind: vec4<f32>, t: f32, cloud: vec4<f32>, cover: f32) -> f32 {
    let p = (xz - cloud_drift(wind, t, cloud.w)) * cloud.z;
    let f = cloud_fbm(p);
    if (cover < 0.0) {
        return smoothstep(0.56, 1.04, f);
    }
    let c = clamp(cover, 0.0, 1.0);
    let lo = mix(0.86, -0.26, c);
    let width = mix(0.42, 0.20, c);
    return smoothstep(lo, lo + width, f);
}

fn cloud_deck_hit(origin: vec3<f32>, dir: vec3<f32>, height: f32) -> vec2<f32> {
    return origin.xz + dir.xz * (height - origin.y) / dir.y;
}

// (coverage, sun alignment) of a view ray.
fn cloud_view_coverage(camera: vec3<f32>, dir: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, t: f32, cloud: vec4<f32>,
                       cover: f32) -> vec2<f32> {
    let closed = smoothstep(0.55, 0.95, cover);
    let sun_amt = clamp(dot(dir, sun) * 0.5 + 0.5, 0.0, 1.0);
    if (dir.y <= 0.02) {
        return vec2<f32>(closed, sun_amt);
    }
    var cov = cloud_density(cloud_deck_hit(camera, dir, cloud.y), wind, t, cloud, cover);
    let horizon = smoothstep(0.03, 0.24, dir.y);
    let near_sun = smoothstep(0.90, 0.999, dot(dir, sun));
    cov = cov * (1.0 - near_sun * 0.8 * (1.0 - closed)) * mix(0.9, 1.0, closed);
    cov = mix(closed, cov, horizon);
    return vec2<f32>(cov, sun_amt);
}

// Fraction of sunlight that reaches a world point under the deck.
fn cloud_ground_shadow(world: vec3<f32>, sun: vec3<f32>, wind: vec4<f32>, t: f32, cloud: vec4<f32>, cover: f32) -> f32 {
    let strength = max(cloud.x, smoothstep(0.35, 0.9, cover) * 0.94);
    if (strength <= 0.0 || sun.y <= 0.02) {
        return 1.0;
    }
    let d = cloud_density(cloud_deck_hit(world, sun, cloud.y), wind, t, cloud, cover);
    return 1.0 - d * strength * smoothstep(0.02, 0.20, sun.y);
}
