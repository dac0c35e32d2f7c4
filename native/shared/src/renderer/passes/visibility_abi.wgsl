// Alder packed visibility-buffer ABI — version 1
const ALDER_VISIBILITY_INVALID_DRAW_ID: u32 = 0xffffffffu;
const ALDER_VISIBILITY_VIRTUAL_DRAW_BIT: u32 = 0x80000000u;
const ALDER_VISIBILITY_DRAW_INDEX_MASK: u32 = 0x7fffffffu;
const ALDER_VISIBILITY_FRONT_FACE_BIT: u32 = 0x80000000u;
const ALDER_VISIBILITY_PRIMITIVE_MASK: u32 = 0x7fffffffu;

struct AlderVisibilityRecord {
    draw_id: u32,
    primitive_id: u32,
    front_facing: bool,
    virtual_geometry: bool,
};

fn alder_visibility_valid(raw: vec2<u32>) -> bool {
    return raw.x != ALDER_VISIBILITY_INVALID_DRAW_ID;
}

fn alder_decode_visibility(raw: vec2<u32>) -> AlderVisibilityRecord {
    var r: AlderVisibilityRecord;
    r.draw_id = raw.x & ALDER_VISIBILITY_DRAW_INDEX_MASK;
    r.primitive_id = raw.y & ALDER_VISIBILITY_PRIMITIVE_MASK;
    r.front_facing = (raw.y & ALDER_VISIBILITY_FRONT_FACE_BIT) != 0u;
    r.virtual_geometry = (raw.x & ALDER_VISIBILITY_VIRTUAL_DRAW_BIT) != 0u;
    return r;
}

fn alder_encode_visibility(draw_index: u32, primitive_index: u32, front_facing: bool) -> vec2<u32> {
    let face = select(0u, ALDER_VISIBILITY_FRONT_FACE_BIT, front_facing);
    return vec2<u32>(draw_index & ALDER_VISIBILITY_DRAW_INDEX_MASK, (primitive_index & ALDER_VISIBILITY_PRIMITIVE_MASK) | face);
}

fn alder_encode_virtual_visibility(draw_index: u32, primitive_index: u32, front_facing: bool) -> vec2<u32> {
    let w = alder_encode_visibility(draw_index, primitive_index, front_facing);
    return vec2<u32>(w.x | ALDER_VISIBILITY_VIRTUAL_DRAW_BIT, w.y);
}

fn alder_edge(a: vec2<f32>, b: vec2<f32>, p: vec2<f32>) -> f32 {
    return (p - a).x * (b - a).y - (p - a).y * (b - a).x;
}

fn alder_guard(v: f32) -> f32 {
    if (abs(v) <= 1e-12) {
        return select(-1e-12, 1e-12, v >= 0.0);
    }
    return v;
}

// Perspective-correct barycentrics of an NDC point inside the triangle of three clip positions.
fn alder_perspective_barycentrics(point_ndc: vec2<f32>, clip0: vec4<f32>, clip1: vec4<f32>, clip2: vec4<f32>) -> vec3<f32> {
    let n0 = clip0.xy / clip0.w;
    let n1 = clip1.xy / clip1.w;
    let n2 = clip2.xy / clip2.w;
    let area = alder_guard(alder_edge(n1, n2, n0));
    let linear = vec3<f32>(alder_edge(n1, n2, point_ndc), alder_edge(n2, n0, point_ndc), alder_edge(n0, n1, point_ndc)) / area;
    let p = linear / vec3<f32>(clip0.w, clip1.w, clip2.w);
    return p / alder_guard(p.x + p.y + p.z);
}

// Alder shared-geometry storage ABI for visibility shading — version 1
const ALDER_VERTEX3D_WORDS: u32 = 24u;

struct AlderPackedVertex3D {
    words_0: vec4<u32>,
    words_1: vec4<u32>,
    words_2: vec4<u32>,
    words_3: vec4<u32>,
    words_4: vec4<u32>,
    words_5: vec4<u32>,
};

struct AlderVertex3D {
    position: vec3<f32>,
    normal: vec3<f32>,
    color: vec4<f32>,
    uv: vec2<f32>,
    joints: vec4<f32>,
    weights: vec4<f32>,
    tangent: vec4<f32>,
};

fn alder_decode_vertex3d(p: AlderPackedVertex3D) -> AlderVertex3D {
    var v: AlderVertex3D;
    v.position = bitcast<vec3<f32>>(p.words_0.xyz);
    v.normal = bitcast<vec3<f32>>(vec3<u32>(p.words_0.w, p.words_1.x, p.words_1.y));
    v.color = bitcast<vec4<f32>>(vec4<u32>(p.words_1.zw, p.words_2.xy));
    v.uv = bitcast<vec2<f32>>(p.words_2.zw);
    v.joints = bitcast<vec4<f32>>(p.words_3);
    v.weights = bitcast<vec4<f32>>(p.words_4);
    v.tangent = bitcast<vec4<f32>>(p.words_5);
    return v;
}

fn alder_interpolate2(a: vec2<f32>, b: vec2<f32>, c: vec2<f32>, w: vec3<f32>) -> vec2<f32> {
    return a * w.x + b * w.y + c * w.z;
}

fn alder_interpolate3(a: vec3<f32>, b: vec3<f32>, c: vec3<f32>, w: vec3<f32>) -> vec3<f32> {
    return a * w.x + b * w.y + c * w.z;
}

fn alder_interpolate4(a: vec4<f32>, b: vec4<f32>, c: vec4<f32>, w: vec3<f32>) -> vec4<f32> {
    return a * w.x + b * w.y + c * w.z;
}
