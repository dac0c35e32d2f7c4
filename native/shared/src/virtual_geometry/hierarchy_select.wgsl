// Hierarchy selection, one pass per level: each thread takes one cluster of the input list and
// either draws it or, when its projected error is above the threshold and its children are all
// resident, appends the child range to the output list (only the range's first parent does).
// Goes after the raw-page ABI text. Lists past their capacity count the loss and write nothing.
// The camera is in the mesh's space; pool word P1 (pool_words.y) is the page stride in bytes.

// The selection uniform (224 bytes) and the occlusion uniform (288 bytes) the CPU writes each frame.
struct VirtualSelectionUniform {
    planes: array<vec4<f32>, 6>,
    view_projection: mat4x4<f32>,
    camera_scale: vec4<f32>,
    error_threshold: f32,
    epsilon: f32,
    near_distance: f32,
    pad0: u32,
    instance_count: u32,
    largest_root_count: u32,
    selector_words: vec2<u32>,
    pool_words: vec2<u32>,
    follow_up_size: u32,
    pad1: u32,
}

struct VirtualOcclusionUniform {
    capture_view_projection: mat4x4<f32>,
    capture_view: mat4x4<f32>,
    view_projection: mat4x4<f32>,
    view: mat4x4<f32>,
    hiz_size: vec2<u32>,
    hiz_mips: u32,
    capture_valid: u32,
    inv_hiz_size: vec2<f32>,
    depth_slack: vec2<f32>,
}

struct VirtualPageEntry {
    slot_plus_one: u32,
    byte_length: u32,
    mesh_id: u32,
    flags: u32,
}

struct VirtualClusterList {
    count: atomic<u32>,
    overflow: atomic<u32>,
    pad0: u32,
    pad1: u32,
    items: array<u32>,
}

struct VirtualSelectedList {
    count: atomic<u32>,
    overflow: atomic<u32>,
    pad0: u32,
    pad1: u32,
    entries: array<GpuSelectedVirtualCluster>,
}

@group(0) @binding(0) var<storage, read> select_params: VirtualSelectionUniform;
@group(0) @binding(1) var<storage, read> select_clusters: VirtualClusterTable;
@group(0) @binding(2) var<storage, read> select_pages: array<VirtualPageEntry>;
@group(0) @binding(3) var<storage, read_write> select_input: VirtualClusterList;
@group(0) @binding(4) var<storage, read_write> select_output: VirtualClusterList;
@group(0) @binding(5) var<storage, read_write> select_drawn: VirtualSelectedList;

fn select_resident(page: u32) -> bool {
    return page < arrayLength(&select_pages) && (select_pages[page].flags & 1u) != 0u;
}

fn select_projected_error(e: GpuVirtualClusterEntry) -> f32 {
    let d = length(e.sphere.xyz - select_params.camera_scale.xyz) - e.sphere.w;
    return e.aabb_min_error.w * select_params.camera_scale.w / max(d, select_params.near_distance);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let n = min(atomicLoad(&select_input.count), arrayLength(&select_input.items));
    if (gid.x >= n) {
        return;
    }
    let table = arrayLength(&select_clusters.entries);
    let c = select_input.items[gid.x];
    if (c >= table) {
        return;
    }
    let e = select_clusters.entries[c];
    let page = e.page_lod_counts.x;
    if (!select_resident(page)) {
        return;
    }
    let first = e.relations.z;
    let count = e.relations.w;
    if (select_projected_error(e) > select_params.error_threshold && count != 0u && first + count <= table &&
        first + count > first) {
        var resident = true;
        for (var k = first; k < first + count; k = k + 1u) {
            resident = resident && select_resident(select_clusters.entries[k].page_lod_counts.x);
        }
        if (resident) {
            if (select_clusters.entries[first].relations.x == c) {
                let at = atomicAdd(&select_output.count, count);
                if (at + count > arrayLength(&select_output.items) || at + count < at) {
                    atomicAdd(&select_output.overflow, 1u);
                } else {
                    for (var k = 0u; k < count; k = k + 1u) {
                        select_output.items[at + k] = first + k;
                    }
                }
            }
            return;
        }
    }
    let at = atomicAdd(&select_drawn.count, 1u);
    if (at >= arrayLength(&select_drawn.entries)) {
        atomicAdd(&select_drawn.overflow, 1u);
        return;
    }
    var s: GpuSelectedVirtualCluster;
    s.mesh_id = e.payload.w;
    s.instance_index = 0u;
    s.cluster_table_index = c;
    s.physical_page_base = (select_pages[page].slot_plus_one - 1u) * select_params.pool_words.y;
    s.lod_level = e.page_lod_counts.y;
    s.triangle_count = e.page_lod_counts.w;
    s.material_id = 0u;
    s.flags = 1u << ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT;
    select_drawn.entries[at] = s;
}
