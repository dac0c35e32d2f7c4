// Page-pool reads and vertex decoding for virtual clusters. The including shader declares
// `alder_virtual_page_pool: array<u32>` (the page pool as little-endian words).
fn alder_virtual_byte(address: u32) -> u32 {
    return (alder_virtual_page_pool[address >> 2u] >> (8u * (address & 3u))) & 0xFFu;
}

fn alder_virtual_u16(address: u32) -> u32 {
    return alder_virtual_byte(address) | (alder_virtual_byte(address + 1u) << 8u);
}

fn alder_virtual_i16(address: u32) -> i32 {
    return bitcast<i32>(alder_virtual_u16(address) << 16u) >> 16u;
}

fn alder_virtual_f16(address: u32) -> f32 {
    return unpack2x16float(alder_virtual_u16(address)).x;
}

fn alder_virtual_f32(address: u32) -> f32 {
    return bitcast<f32>(alder_virtual_page_pool[address >> 2u]);
}

fn alder_virtual_snorm16(v: i32) -> f32 {
    return max(f32(v) / 32767.0, -1.0);
}

fn alder_virtual_octahedral(wx: i32, wy: i32) -> vec3<f32> {
    let x = alder_virtual_snorm16(wx);
    let y = alder_virtual_snorm16(wy);
    var n = vec3<f32>(x, y, 1.0 - abs(x) - abs(y));
    if (n.z < 0.0) {
        n.x = (1.0 - abs(y)) * select(1.0, -1.0, x < 0.0);
        n.y = (1.0 - abs(x)) * select(1.0, -1.0, y < 0.0);
    }
    return n / sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
}

// The position alone of the vertex at byte `a` (see below).
fn alder_virtual_decode_position(a: u32, encoding: u32, lo: vec3<f32>, hi: vec3<f32>) -> vec3<f32> {
    if (encoding == 1u) {
        return vec3<f32>(alder_virtual_f32(a), alder_virtual_f32(a + 4u), alder_virtual_f32(a + 8u));
    }
    if (encoding == 2u) {
        // The six bytes from three words.
        let w = a >> 2u;
        let s = (a & 3u) * 8u;
        let w0 = alder_virtual_page_pool[w];
        let w1 = alder_virtual_page_pool[w + 1u];
        let w2 = alder_virtual_page_pool[w + 2u];
        let first = select((w0 >> s) | (w1 << (32u - s)), w0, s == 0u);
        let second = select((w1 >> s) | (w2 << (32u - s)), w1, s == 0u);
        let t = vec3<f32>(f32(first & 0xFFFFu), f32(first >> 16u), f32(second & 0xFFFFu)) / 65535.0;
        return lo + (hi - lo) * t;
    }
    return vec3<f32>(0.0);
}

// The vertex at byte `a` of the pool in the given encoding (1 float32, 2 quantised); quantised
// positions map from `lo` to `hi`.
fn alder_virtual_decode_vertex(a: u32, encoding: u32, lo: vec3<f32>, hi: vec3<f32>) -> AlderVirtualVertex {
    var v: AlderVirtualVertex;
    v.normal = vec3<f32>(0.0, 0.0, 1.0);
    v.tangent = vec4<f32>(0.0);
    v.uv0 = vec2<f32>(0.0);
    v.uv1 = vec2<f32>(0.0);
    v.color = vec4<f32>(0.0);
    v.position = alder_virtual_decode_position(a, encoding, lo, hi);
    if (encoding == 1u) {
        v.normal = vec3<f32>(alder_virtual_f32(a + 12u), alder_virtual_f32(a + 16u), alder_virtual_f32(a + 20u));
        v.tangent = vec4<f32>(alder_virtual_f32(a + 24u), alder_virtual_f32(a + 28u), alder_virtual_f32(a + 32u),
                              alder_virtual_f32(a + 36u));
        v.uv0 = vec2<f32>(alder_virtual_f32(a + 40u), alder_virtual_f32(a + 44u));
        v.uv1 = vec2<f32>(alder_virtual_f32(a + 48u), alder_virtual_f32(a + 52u));
        v.color = vec4<f32>(alder_virtual_f32(a + 56u), alder_virtual_f32(a + 60u), alder_virtual_f32(a + 64u),
                            alder_virtual_f32(a + 68u));
    } else if (encoding == 2u) {
        v.normal = alder_virtual_octahedral(alder_virtual_i16(a + 6u), alder_virtual_i16(a + 8u));
        if ((alder_virtual_u16(a + 28u) & 1u) != 0u) {
            let d = alder_virtual_octahedral(alder_virtual_i16(a + 10u), alder_virtual_i16(a + 12u));
            v.tangent = vec4<f32>(d, alder_virtual_snorm16(alder_virtual_i16(a + 26u)));
        }
        v.uv0 = vec2<f32>(alder_virtual_f16(a + 14u), alder_virtual_f16(a + 16u));
        v.uv1 = vec2<f32>(alder_virtual_f16(a + 18u), alder_virtual_f16(a + 20u));
        v.color = vec4<f32>(f32(alder_virtual_byte(a + 22u)), f32(alder_virtual_byte(a + 23u)),
                            f32(alder_virtual_byte(a + 24u)), f32(alder_virtual_byte(a + 25u))) / 255.0;
    }
    return v;
}
