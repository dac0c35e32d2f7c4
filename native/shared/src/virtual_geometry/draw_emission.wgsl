// Draw emission: the selected clusters become non-indexed indirect draws. Draw i of the counted
// form starts at vertex i × 384 (128 triangles × 3 corners), so the raster finds its selection
// from the vertex index. The binned form sorts the selections into 22 bins of 6 triangle counts
// each and draws every bin as one instanced command starting at vertex bin × 384.
// Goes after the raw-page ABI text; the prepare or the binned text follows it.
//
// Count buffer words: 0 draws, 1 selections past the capacity, 2 selections without triangles.
// Bin counter words: 0-21 counts, 22-43 first entries, 44-65 scatter cursors.

const EMIT_CORNERS: u32 = 384u;
const EMIT_BINS: u32 = 22u;
const EMIT_BIN_TRIANGLES: u32 = 6u;

struct EmitDrawCommand {
    vertex_count: u32,
    instance_count: u32,
    first_vertex: u32,
    first_instance: u32,
}

@group(0) @binding(0) var<storage, read> emit_header: array<u32, 28>;
@group(0) @binding(1) var<storage, read> emit_selected: VirtualSelectedTable;
@group(0) @binding(2) var<storage, read_write> emit_counts: array<atomic<u32>, 12>;
@group(0) @binding(3) var<storage, read_write> emit_commands: array<EmitDrawCommand>;

fn emit_triangles(i: u32) -> u32 {
    return min(emit_selected.entries[i].triangle_count, 128u);
}

fn emit_bin(triangles: u32) -> u32 {
    return min((triangles - 1u) / EMIT_BIN_TRIANGLES, EMIT_BINS - 1u);
}

fn emit_count() -> u32 {
    return min(atomicLoad(&emit_counts[0]), min(arrayLength(&emit_commands), arrayLength(&emit_selected.entries)));
}

@compute @workgroup_size(64)
fn emit_draws(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= emit_count()) {
        return;
    }
    let t = emit_triangles(i);
    if (t == 0u) {
        atomicAdd(&emit_counts[2], 1u);
    }
    emit_commands[i] = EmitDrawCommand(t * 3u, 1u, i * EMIT_CORNERS, 0u);
}
