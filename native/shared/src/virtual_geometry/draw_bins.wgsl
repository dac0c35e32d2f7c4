// Draw emission, binned passes: count per bin, bin commands and first entries, scatter with the
// entries' indices. Bin b's entries take (b + 1) × 18 indices each, in entry order from the
// command's first index; entries past the index buffer are counted in count word 4.
// Goes after the index writer.
@group(0) @binding(4) var<storage, read_write> emit_bins: array<EmitDrawCommand, 22>;
@group(0) @binding(5) var<storage, read_write> emit_bin_counters: array<atomic<u32>, 66>;
@group(0) @binding(6) var<storage, read_write> emit_scattered: array<u32>;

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
        atomicStore(&emit_bin_counters[EMIT_BINS + b], first);
        atomicStore(&emit_bin_counters[2u * EMIT_BINS + b], 0u);
        emit_bins[b] = EmitDrawCommand(fit * per, 1u, first_index, 0u, 0u);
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
    if (slot >= arrayLength(&emit_scattered)) {
        return;
    }
    emit_scattered[slot] = i;
    let per = (b + 1u) * EMIT_BIN_TRIANGLES;
    if (k < emit_bins[b].index_count / (per * 3u)) {
        emit_write_indices(i, slot, emit_bins[b].first_index + k * per * 3u, per);
    }
}
