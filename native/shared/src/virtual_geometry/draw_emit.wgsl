// Draw emission, emit pass: one command per selection. The counted form takes the indices of its
// drawn triangles from count word 3 and writes them; a draw that does not fit the index buffer
// draws nothing and is counted in word 4. EMIT_BINNED (set in front) leaves the indices to the
// binned scatter. Goes after the index writer.
@group(0) @binding(3) var<storage, read_write> emit_commands: array<EmitDrawCommand>;

@compute @workgroup_size(64)
fn emit_draws(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= emit_count() || i >= arrayLength(&emit_commands)) {
        return;
    }
    let t = emit_triangles(i);
    if (t == 0u) {
        atomicAdd(&emit_counts[2], 1u);
    }
    var command = EmitDrawCommand(0u, 1u, 0u, 0u, 0u);
    if (!EMIT_BINNED && t > 0u) {
        let tris = emit_drawn_triangles(i);
        let first = atomicAdd(&emit_counts[3], tris.count * 3u);
        if (first + tris.count * 3u <= arrayLength(&emit_indices)) {
            emit_write_triangles(i, i, first, tris);
            emit_set_entry(i, i, first / 3u);
            command = EmitDrawCommand(tris.count * 3u, 1u, first, 0u, 0u);
        } else {
            atomicAdd(&emit_counts[4], 1u);
        }
    }
    emit_commands[i] = command;
}
