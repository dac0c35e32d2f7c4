// Draw emission, index writer of the emit and binned passes. Goes after the
// draw-emission text and the page readers (the pool at binding 8).
@group(0) @binding(7) var<storage, read_write> emit_indices: array<u32>;
@group(0) @binding(9) var<storage, read> emit_clusters: VirtualClusterTable;
// The selection uniform as rows; row 10 holds the camera position.
@group(0) @binding(10) var<uniform> emit_camera: array<vec4<f32>, 14>;
@group(0) @binding(11) var<storage, read> emit_instances: VirtualInstanceTable;

const EMIT_CAMERA_ROW: u32 = 10u;

// Writes `padded` triangles of selection `i` at `first`, its vertices named entry × 256 + local.
// Triangles past the cluster's, those with a corner past its vertices and the back faces of a
// single-sided cluster stay empty (three equal indices), as do all of a selection whose cluster
// or instance is missing; back faces are counted in count word 5.
fn emit_write_indices(i: u32, entry: u32, first: u32, padded: u32) {
    if (first + padded * 3u > arrayLength(&emit_indices)) {
        return;
    }
    let s = emit_selected.entries[i];
    let base = entry * EMIT_ENTRY_STRIDE;
    var triangles = 0u;
    var e: GpuVirtualClusterEntry;
    var inst: GpuVirtualInstance;
    if (s.cluster_table_index < arrayLength(&emit_clusters.entries) &&
        s.instance_index < arrayLength(&emit_instances.entries)) {
        e = emit_clusters.entries[s.cluster_table_index];
        inst = emit_instances.entries[s.instance_index];
        triangles = min(min(s.triangle_count, e.page_lod_counts.w), padded);
    }
    let vertices = e.page_lod_counts.z;
    let corners = s.physical_page_base + e.payload.y;
    let encoding = (s.flags >> ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT) & ALDER_VIRTUAL_VERTEX_ENCODING_MASK;
    let single_sided = (s.flags & ALDER_VIRTUAL_FLAG_DOUBLE_SIDED) == 0u;
    let mirrored = (inst.instance_info.z & ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT) != 0u;
    let camera = emit_camera[EMIT_CAMERA_ROW].xyz;
    var back_faces = 0u;
    for (var t = 0u; t < padded; t = t + 1u) {
        var a = 0u;
        var b = 0u;
        var c = 0u;
        if (t < triangles) {
            a = alder_virtual_byte(corners + t * 3u);
            b = alder_virtual_byte(corners + t * 3u + 1u);
            c = alder_virtual_byte(corners + t * 3u + 2u);
            if (a >= vertices || b >= vertices || c >= vertices) {
                a = 0u;
                b = 0u;
                c = 0u;
            } else if (single_sided) {
                let vertex = s.physical_page_base + e.payload.x;
                let pa = (inst.model * vec4<f32>(alder_virtual_decode_position(vertex + a * e.payload.z, encoding,
                          e.aabb_min_error.xyz, e.aabb_max_radius.xyz), 1.0)).xyz;
                let pb = (inst.model * vec4<f32>(alder_virtual_decode_position(vertex + b * e.payload.z, encoding,
                          e.aabb_min_error.xyz, e.aabb_max_radius.xyz), 1.0)).xyz;
                let pc = (inst.model * vec4<f32>(alder_virtual_decode_position(vertex + c * e.payload.z, encoding,
                          e.aabb_min_error.xyz, e.aabb_max_radius.xyz), 1.0)).xyz;
                // Seen from the camera's side of its plane; a mirrored instance flips the winding.
                let side = dot(cross(pb - pa, pc - pa), camera - pa);
                if ((side < 0.0) != mirrored && side != 0.0) {
                    a = 0u;
                    b = 0u;
                    c = 0u;
                    back_faces = back_faces + 1u;
                }
            }
        }
        emit_indices[first + t * 3u] = base + a;
        emit_indices[first + t * 3u + 1u] = base + b;
        emit_indices[first + t * 3u + 2u] = base + c;
    }
    if (back_faces > 0u) {
        atomicAdd(&emit_counts[5], back_faces);
    }
}
