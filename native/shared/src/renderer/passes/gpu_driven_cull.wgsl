// Frustum culling of the GPU-driven draw records: one indexed indirect command per record,
// instance count 1 when the record's world box meets the view frustum, else 0.

//RECORD

struct GpuDrawTable {
    records: array<GpuDrawRecord>,
};

struct DrawIndexedIndirect {
    index_count: u32,
    instance_count: u32,
    first_index: u32,
    base_vertex: i32,
    first_instance: u32,
};

struct IndirectTable {
    commands: array<DrawIndexedIndirect>,
};

struct CullParams {
    planes: array<vec4<f32>, 6>,
    draw_info: vec4<u32>,
};

struct Counters {
    draw_count: u32,
    visible: atomic<u32>,
    culled: atomic<u32>,
    padding: u32,
};

@group(0) @binding(0) var<storage, read> draws: GpuDrawTable;
@group(0) @binding(1) var<storage, read_write> indirect: IndirectTable;
@group(0) @binding(2) var<uniform> params: CullParams;
@group(0) @binding(3) var<storage, read_write> counters: Counters;

// An inverted box (min.x > max.x) is never outside; otherwise the corner furthest along each
// plane normal decides.
fn outside_frustum(bmin: vec3<f32>, bmax: vec3<f32>) -> bool {
    if (bmin.x > bmax.x) {
        return false;
    }
    for (var i = 0u; i < 6u; i = i + 1u) {
        let p = params.planes[i];
        let corner = select(bmin, bmax, p.xyz >= vec3<f32>(0.0));
        if (dot(p.xyz, corner) + p.w < 0.0) {
            return true;
        }
    }
    return false;
}

@compute @workgroup_size(64)
fn cs_cull(@builtin(global_invocation_id) gid: vec3<u32>) {
    let draw_index = gid.x;
    if (draw_index >= params.draw_info.x) {
        return;
    }
    let record = draws.records[draw_index];
    let visible = !outside_frustum(record.bounds_min.xyz, record.bounds_max.xyz);
    let instances = select(0u, 1u, visible);
    indirect.commands[draw_index] = DrawIndexedIndirect(record.draw.x, instances, record.draw.y, bitcast<i32>(record.draw.z), draw_index);
    if (visible) {
        atomicAdd(&counters.visible, 1u);
    } else {
        atomicAdd(&counters.culled, 1u);
    }
}
