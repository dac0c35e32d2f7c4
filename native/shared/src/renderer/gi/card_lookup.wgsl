// Mesh-card lookups of ray hits: the card looking back at a ray, and a point's atlas uv on it.

const CARD_LOOKUP_SLOTS_PER_ROW: u32 = 64u;

// The card looking back at an object-space direction (ties prefer y, then z): x the face
// (+X 0 ... -Z 5), yz the point's place across the card box (u mirrored on the negative cards,
// v flipped). A ray travelling up an axis meets the negative card.
fn card_face_uv(box_min: vec3<f32>, box_max: vec3<f32>, obj: vec3<f32>, dir: vec3<f32>) -> vec3<f32> {
    let a = abs(dir);
    var axis = 0u;
    var positive = dir.x > 0.0;
    if (a.y >= a.x && a.y >= a.z) {
        axis = 2u;
        positive = dir.y > 0.0;
    } else if (a.z >= a.x) {
        axis = 4u;
        positive = dir.z > 0.0;
    }
    let extent = max(box_max - box_min, vec3<f32>(1e-4));
    let q = clamp((obj - box_min) / extent, vec3<f32>(0.0), vec3<f32>(1.0));
    var c = q.yz;
    if (axis == 2u) {
        c = q.xz;
    } else if (axis == 4u) {
        c = q.xy;
    }
    c.y = 1.0 - c.y;
    if (positive) {
        c.x = 1.0 - c.x;
    }
    return vec3<f32>(f32(axis + select(0u, 1u, positive)), c);
}

// An atlas uv of a slot's point, one texel inside the slot's border.
fn card_slot_uv(slot: u32, c: vec2<f32>, slot_px: f32, atlas: vec2<f32>) -> vec2<f32> {
    let cell = vec2<f32>(f32(slot % CARD_LOOKUP_SLOTS_PER_ROW), f32(slot / CARD_LOOKUP_SLOTS_PER_ROW));
    return (cell * slot_px + vec2<f32>(1.0) + c * (slot_px - 2.0)) / atlas;
}
