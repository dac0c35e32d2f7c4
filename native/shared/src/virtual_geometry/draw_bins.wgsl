// Draw emission, binned passes: count per bin, bin commands and first entries, scatter with the
// entries' indices. Bin b's region of the index buffer has room for (b + 1) × 18 indices per
// entry; its entries append their drawn triangles to it, growing the command's index count.
// Entries past the index buffer are counted in count word 4. After the finalize pass, bin counter
// words 0-21 hold the entries of each bin that fit. Goes after the index writer.
@group(0) @binding(4) var<storage, read_write> emit_bins: array<atomic<u32>, 110>;  // 22 commands of 5 words
@group(0) @binding(5) var<storage, read_write> emit_bin_counters: array<atomic<u32>, 66>;

@compute @workgroup_size(64)
fn emit_bin_count(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= emit_count() || emit_triangles(i) == 0u) {
        return;
    }
    atomicAdd(&emit_bin_counters[emit_bin(emit_triangles(i))], 1u);
}

@compute @workgroup_size(1)
fn emit_bin_finalize() {
    var first = 0u;
    var first_index = 0u;
    let room = arrayLength(&emit_indices);
    for (var b = 0u; b < EMIT_BINS; b = b + 1u) {
        let n = atomicLoad(&emit_bin_counters[b]);
        let per = (b + 1u) * EMIT_BIN_TRIANGLES * 3u;
        let fit = min(n, (room - first_index) / per);
        atomicStore(&emit_bin_counters[b], fit);
        atomicStore(&emit_bin_counters[EMIT_BINS + b], first);
        atomicStore(&emit_bin_counters[2u * EMIT_BINS + b], 0u);
        atomicStore(&emit_bins[5u * b], 0u);
        atomicStore(&emit_bins[5u * b + 1u], 1u);
        atomicStore(&emit_bins[5u * b + 2u], first_index);
        atomicStore(&emit_bins[5u * b + 3u], 0u);
        atomicStore(&emit_bins[5u * b + 4u], 0u);
        if (fit < n) {
            atomicAdd(&emit_counts[4], n - fit);
        }
        first = first + n;
        first_index = first_index + fit * per;
    }
}

@compute @workgroup_size(64)
fn emit_bin_scatter(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= emit_count() || emit_triangles(i) == 0u) {
        return;
    }
    let b = emit_bin(emit_triangles(i));
    let k = atomicAdd(&emit_bin_counters[2u * EMIT_BINS + b], 1u);
    let slot = atomicLoad(&emit_bin_counters[EMIT_BINS + b]) + k;
    if (k >= atomicLoad(&emit_bin_counters[b])) {
        return;
    }
    let first_index = atomicLoad(&emit_bins[5u * b + 2u]);
    let tris = emit_drawn_triangles(i);
    let at = atomicAdd(&emit_bins[5u * b], tris.count * 3u);
    emit_write_triangles(i, slot, first_index + at, tris);
    emit_set_entry(slot, i, first_index / 3u);
}
