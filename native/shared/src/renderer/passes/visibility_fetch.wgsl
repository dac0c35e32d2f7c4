// The triangle a visibility word names, read from the shared arenas with every index checked.
struct AlderVisibilityTriangle {
    ok: bool,
    draw: GpuDrawRecord,
    v0: AlderVertex3D,
    v1: AlderVertex3D,
    v2: AlderVertex3D,
};

fn alder_vertex_total() -> u32 {
    return arrayLength(&vertices_0) + arrayLength(&vertices_1) + arrayLength(&vertices_2);
}

fn alder_fetch_vertex(i: u32) -> AlderVertex3D {
    let n0 = arrayLength(&vertices_0);
    let n1 = arrayLength(&vertices_1);
    if (i < n0) {
        return alder_decode_vertex3d(vertices_0[i]);
    }
    if (i - n0 < n1) {
        return alder_decode_vertex3d(vertices_1[i - n0]);
    }
    return alder_decode_vertex3d(vertices_2[min(i - n0 - n1, arrayLength(&vertices_2) - 1u)]);
}

fn alder_fetch_triangle(word: AlderVisibilityRecord) -> AlderVisibilityTriangle {
    var t: AlderVisibilityTriangle;
    t.ok = false;
    if (word.draw_id >= arrayLength(&draws)) {
        return t;
    }
    t.draw = draws[word.draw_id];
    let count = t.draw.draw.x;
    if (word.primitive_id >= 0x2aaaaaaau || 3u * word.primitive_id + 2u >= count) {
        return t;
    }
    let first = t.draw.draw.y + 3u * word.primitive_id;
    if (first < t.draw.draw.y || first + 2u < first || first + 2u >= arrayLength(&indices)) {
        return t;
    }
    let base = bitcast<i32>(t.draw.draw.z);
    let total = alder_vertex_total();
    var ids: array<u32, 3>;
    for (var k = 0u; k < 3u; k = k + 1u) {
        let index = indices[first + k];
        var ok = true;
        var v = 0u;
        if (base >= 0) {
            ok = index <= 0xffffffffu - u32(base);
            v = index + u32(base);
        } else {
            let b = u32(-(base + 1)) + 1u;
            ok = index >= b;
            v = index - b;
        }
        if (!ok || v >= total) {
            return t;
        }
        ids[k] = v;
    }
    t.v0 = alder_fetch_vertex(ids[0]);
    t.v1 = alder_fetch_vertex(ids[1]);
    t.v2 = alder_fetch_vertex(ids[2]);
    t.ok = true;
    return t;
}
