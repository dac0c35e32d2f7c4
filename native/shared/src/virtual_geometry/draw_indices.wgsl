// Draw emission, index writer of the emit and binned passes. Goes after the draw-emission text
// and the page readers (the pool at binding 8).
@group(0) @binding(7) var<storage, read_write> emit_indices: array<u32>;
@group(0) @binding(9) var<storage, read> emit_clusters: VirtualClusterTable;

// Writes `padded` triangles of selection `i` at `first`, its vertices named entry × 256 + local.
// Triangles past the cluster's, and those with a corner past its vertices, stay empty (three
// equal indices), as do all of a selection whose cluster is missing.
fn emit_write_indices(i: u32, entry: u32, first: u32, padded: u32) {
    if (first + padded * 3u > arrayLength(&emit_indices)) {
        return;
    }
    let s = emit_selected.entries[i];
    let base = entry * EMIT_ENTRY_STRIDE;
    var triangles = 0u;
    var vertices = 0u;
    var corners = 0u;
    if (s.cluster_table_index < arrayLength(&emit_clusters.entries)) {
        let e = emit_clusters.entries[s.cluster_table_index];
        triangles = min(min(s.triangle_count, e.page_lod_counts.w), padded);
        vertices = e.page_lod_counts.z;
        corners = s.physical_page_base + e.payload.y;
    }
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
            }
        }
        emit_indices[first + t * 3u] = base + a;
        emit_indices[first + t * 3u + 1u] = base + b;
        emit_indices[first + t * 3u + 2u] = base + c;
    }
}
