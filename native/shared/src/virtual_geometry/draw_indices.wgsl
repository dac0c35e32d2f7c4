// Draw emission, index writer of the emit and binned passes. Goes after the draw-emission text
// and the page readers (the pool at binding 8).
//
// Entry words: 2e = the entry's selection, 2e + 1 = the triangle-table slot of its command's first
// triangle. The triangle table follows at word 2 × the selection capacity: slot (command's first
// index / 3 + primitive) holds the cluster triangle that primitive draws.
@group(0) @binding(6) var<storage, read_write> emit_entries: array<u32>;
@group(0) @binding(7) var<storage, read_write> emit_indices: array<u32>;
@group(0) @binding(9) var<storage, read> emit_clusters: VirtualClusterTable;
// The selection uniform as rows; row 10 holds the camera position.
@group(0) @binding(10) var<uniform> emit_camera: array<vec4<f32>, 14>;
@group(0) @binding(11) var<storage, read> emit_instances: VirtualInstanceTable;

const EMIT_CAMERA_ROW: u32 = 10u;

struct EmitTriangles {
    count: u32,
    drawn: array<u32, 4>,  // one bit per cluster triangle
}

fn emit_set_entry(entry: u32, i: u32, table: u32) {
    if (2u * entry + 1u < arrayLength(&emit_entries)) {
        emit_entries[2u * entry] = i;
        emit_entries[2u * entry + 1u] = table;
    }
}

// The triangles of selection `i` that can show: within the cluster (and 128), with every corner
// below its vertex count, and, for a single-sided cluster, facing the camera. The test runs in
// the mesh's own space, where a mirrored instance's winding is still the mesh's: the camera goes
// there through the inverse of the model (the normal rows are its transpose). Back faces are
// counted in count word 5. None when the cluster or the instance is missing.
fn emit_drawn_triangles(i: u32) -> EmitTriangles {
    var out: EmitTriangles;
    let s = emit_selected.entries[i];
    if (s.cluster_table_index >= arrayLength(&emit_clusters.entries) ||
        s.instance_index >= arrayLength(&emit_instances.entries)) {
        return out;
    }
    let e = emit_clusters.entries[s.cluster_table_index];
    let inst = emit_instances.entries[s.instance_index];
    let triangles = min(min(s.triangle_count, e.page_lod_counts.w), 128u);
    let vertices = e.page_lod_counts.z;
    let corners = s.physical_page_base + e.payload.y;
    let vertex = s.physical_page_base + e.payload.x;
    let encoding = (s.flags >> ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT) & ALDER_VIRTUAL_VERTEX_ENCODING_MASK;
    let single_sided = (s.flags & ALDER_VIRTUAL_FLAG_DOUBLE_SIDED) == 0u;
    let d = emit_camera[EMIT_CAMERA_ROW].xyz - inst.model[3].xyz;
    let camera = inst.normal_rows[0].xyz * d.x + inst.normal_rows[1].xyz * d.y + inst.normal_rows[2].xyz * d.z;
    let lo = e.aabb_min_error.xyz;
    let hi = e.aabb_max_radius.xyz;
    var back_faces = 0u;
    for (var t = 0u; t < triangles; t = t + 1u) {
        let a = alder_virtual_byte(corners + t * 3u);
        let b = alder_virtual_byte(corners + t * 3u + 1u);
        let c = alder_virtual_byte(corners + t * 3u + 2u);
        if (a >= vertices || b >= vertices || c >= vertices) {
            continue;
        }
        if (single_sided) {
            let pa = alder_virtual_decode_position(vertex + a * e.payload.z, encoding, lo, hi);
            let pb = alder_virtual_decode_position(vertex + b * e.payload.z, encoding, lo, hi);
            let pc = alder_virtual_decode_position(vertex + c * e.payload.z, encoding, lo, hi);
            // Seen from the camera's side of its plane.
            if (dot(cross(pb - pa, pc - pa), camera - pa) < 0.0) {
                back_faces = back_faces + 1u;
                continue;
            }
        }
        out.drawn[t / 32u] = out.drawn[t / 32u] | (1u << (t % 32u));
        out.count = out.count + 1u;
    }
    if (back_faces > 0u) {
        atomicAdd(&emit_counts[5], back_faces);
    }
    return out;
}

// Writes the drawn triangles of selection `i` in order from index `first`, their vertices named
// entry × 256 + local, and their cluster triangles at table slots first / 3 onwards.
fn emit_write_triangles(i: u32, entry: u32, first: u32, tris: EmitTriangles) {
    let table = 2u * arrayLength(&emit_selected.entries) + first / 3u;
    if (first + tris.count * 3u > arrayLength(&emit_indices) || table + tris.count > arrayLength(&emit_entries)) {
        return;
    }
    let s = emit_selected.entries[i];
    let corners = s.physical_page_base + emit_clusters.entries[s.cluster_table_index].payload.y;
    let base = entry * EMIT_ENTRY_STRIDE;
    var n = 0u;
    for (var t = 0u; t < 128u && n < tris.count; t = t + 1u) {
        if ((tris.drawn[t / 32u] & (1u << (t % 32u))) == 0u) {
            continue;
        }
        emit_indices[first + n * 3u] = base + alder_virtual_byte(corners + t * 3u);
        emit_indices[first + n * 3u + 1u] = base + alder_virtual_byte(corners + t * 3u + 1u);
        emit_indices[first + n * 3u + 2u] = base + alder_virtual_byte(corners + t * 3u + 2u);
        emit_entries[table + n] = t;
        n = n + 1u;
    }
}
