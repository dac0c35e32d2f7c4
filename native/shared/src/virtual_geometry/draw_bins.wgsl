// Draw emission, binned passes: count per bin, bin commands and first entries, scatter.
// Goes after the draw-emission text.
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
    for (var b = 0u; b < EMIT_BINS; b = b + 1u) {
        let n = atomicLoad(&emit_bin_counters[b]);
        atomicStore(&emit_bin_counters[EMIT_BINS + b], first);
        atomicStore(&emit_bin_counters[2u * EMIT_BINS + b], 0u);
        emit_bins[b] = EmitDrawCommand((b + 1u) * EMIT_BIN_TRIANGLES * 3u, n, b * EMIT_CORNERS, 0u);
        first = first + n;
    }
}

@compute @workgroup_size(64)
fn emit_bin_scatter(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= emit_count() || emit_triangles(i) == 0u) {
        return;
    }
    let b = emit_bin(emit_triangles(i));
    let at = atomicLoad(&emit_bin_counters[EMIT_BINS + b]) + atomicAdd(&emit_bin_counters[2u * EMIT_BINS + b], 1u);
    if (at < arrayLength(&emit_scattered)) {
        emit_scattered[at] = i;
    }
}
