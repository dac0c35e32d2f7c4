// Distance thinning of instanced materials: a tile keeps the instances whose rank is below its level.

fn instance_lod_level(distance: f32, start: f32, end: f32, min_fraction: f32, band: f32, tile_floor: f32) -> f32 {
    let t = clamp((distance - start) / max(end - start, 0.001), 0.0, 1.0);
    return max(mix(1.0 + band, min_fraction, t), tile_floor);
}

fn instance_lod_visible(level: f32, rank: f32, band: f32) -> f32 {
    return clamp((level - rank) / max(band, 0.0001), 0.0, 1.0);
}

// Visibility rises linearly from 0 at rank = level to 1 at rank = level - band; the mass is its
// integral over rank in [0, 1].
fn instance_lod_mass(level: f32, band: f32) -> f32 {
    let b = max(band, 0.0001);
    let full_end = clamp(level - b, 0.0, 1.0);
    let ramp_end = clamp(level, 0.0, 1.0);
    let a = (level - full_end) / b;
    let c = (level - ramp_end) / b;
    return full_end + 0.5 * (a + c) * (ramp_end - full_end);
}

fn instance_lod_fill(level: f32, band: f32) -> f32 {
    return 1.0 / max(instance_lod_mass(level, band), 0.05);
}
