// Draw emission: the selected clusters become indexed indirect draws of the triangles that can
// show. An index names entry × 256 + local vertex, so the raster decodes each cluster vertex once
// and finds its selection from the entry words: the counted form's entry is the draw itself (one
// command per draw), the binned form's is the draw's slot by bin, and every bin is one command
// over its entries (22 bins of 6 triangle counts each). The raster finds each primitive's cluster
// triangle in the triangle table. Goes after the raw-page ABI text; the prepare, emit or binned
// text follows it.
//
// Count buffer words: 0 draws, 1 selections past the capacity, 2 selections without triangles,
// 3 indices taken by the counted form, 4 draws past the index buffer, 5 back faces left out.
// Bin counter words: 0-21 counts, 22-43 first entries, 44-65 scatter cursors.

const EMIT_CORNERS: u32 = 384u;
const EMIT_BINS: u32 = 22u;
const EMIT_BIN_TRIANGLES: u32 = 6u;
const EMIT_ENTRY_STRIDE: u32 = 256u;

struct EmitDrawCommand {
    index_count: u32,
    instance_count: u32,
    first_index: u32,
    base_vertex: u32,
    first_instance: u32,
}

@group(0) @binding(1) var<storage, read> emit_selected: VirtualSelectedTable;
@group(0) @binding(2) var<storage, read_write> emit_counts: array<atomic<u32>, 12>;

fn emit_triangles(i: u32) -> u32 {
    return min(emit_selected.entries[i].triangle_count, 128u);
}

fn emit_bin(triangles: u32) -> u32 {
    return min((triangles - 1u) / EMIT_BIN_TRIANGLES, EMIT_BINS - 1u);
}

// The prepare pass has already clamped word 0 to the command capacity.
fn emit_count() -> u32 {
    return min(atomicLoad(&emit_counts[0]), arrayLength(&emit_selected.entries));
}
