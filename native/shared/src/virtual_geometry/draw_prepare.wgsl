// Draw emission, prepare pass: the draw count and the emit passes' dispatch arguments.
// Goes after the draw-emission text.
@group(0) @binding(0) var<storage, read> emit_header: array<u32, 28>;
@group(0) @binding(3) var<storage, read_write> emit_commands: array<EmitDrawCommand>;
@group(0) @binding(4) var<storage, read_write> emit_dispatch: array<u32, 3>;

@compute @workgroup_size(1)
fn emit_prepare() {
    let wanted = emit_header[16];
    let n = min(wanted, min(arrayLength(&emit_commands), arrayLength(&emit_selected.entries)));
    atomicStore(&emit_counts[0], n);
    atomicStore(&emit_counts[1], wanted - n);
    emit_dispatch[0] = (n + 63u) / 64u;
    emit_dispatch[1] = 1u;
    emit_dispatch[2] = 1u;
}
