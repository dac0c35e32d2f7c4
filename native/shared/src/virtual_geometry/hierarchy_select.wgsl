// Hierarchy selection. `select_roots` runs one thread per (root, instance); each `select_follow`
// pass (one per level, FOLLOW_LEVEL set in front of this text) takes one item of work list
// FOLLOW_LEVEL. A visible, resident cluster is drawn when its projected error is within the
// threshold, it is a leaf or its children are not all resident (then the missing group is
// requested); otherwise the child range is pushed to the next list, once, by its first parent.
// Appends past a capacity are counted and set header word 9; nothing is written out of bounds.
// Goes after the raw-page ABI text.
//
// Cluster entries are registered with global indices: relations and page_lod_counts.x index the
// cluster and page tables; identity = (cluster in its archive, source mesh, page in its archive,
// material ID | bit 30 double-sided | bit 31 alpha-masked).
//
// Feedback header words: 0 draws wanted, 1 requests wanted, 2 draws lost, 3 work items lost,
// 4 frustum-culled, 5 Hi-Z-culled, 6 requests lost, 7 retains lost, 8 clusters visited,
// 9 = 1 when anything was lost, 14 retains wanted; 16 the drawn count (may pass the capacity),
// 17 + k the count of list k (items written).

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
    selector_words: vec2<u32>,  // drawn-table capacity, feedback capacity
    pool_words: vec2<u32>,      // slot count, page stride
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

const SELECT_LISTS: u32 = 11u;
const SELECT_DRAWN_WORD: u32 = 16u;
const SELECT_LIST_WORD: u32 = 17u;

@group(0) @binding(0) var<uniform> select_params: VirtualSelectionUniform;
@group(0) @binding(1) var<storage, read> select_clusters: VirtualClusterTable;
@group(0) @binding(2) var<storage, read> select_pages: array<VirtualPageEntry>;
@group(0) @binding(3) var<storage, read> select_instances: VirtualInstanceTable;
@group(0) @binding(4) var<storage, read_write> select_work: array<vec2<u32>>;
@group(0) @binding(5) var<storage, read_write> select_drawn: VirtualSelectedTable;
@group(0) @binding(6) var<storage, read_write> select_header: array<atomic<u32>, 28>;
@group(0) @binding(7) var<storage, read_write> select_requests: array<vec4<u32>>;
@group(0) @binding(8) var<storage, read_write> select_retains: array<u32>;
@group(1) @binding(0) var<uniform> select_occlusion: VirtualOcclusionUniform;
@group(1) @binding(1) var select_hiz: texture_2d<f32>;

fn select_lost(word: u32) {
    atomicAdd(&select_header[word], 1u);
    atomicStore(&select_header[9], 1u);
}

fn select_resident(page: u32, mesh: u32) -> bool {
    if (page >= arrayLength(&select_pages)) {
        return false;
    }
    let p = select_pages[page];
    return (p.flags & 1u) != 0u && p.mesh_id == mesh && p.slot_plus_one != 0u &&
           p.slot_plus_one <= select_params.pool_words.x;
}

// 1 + min(30, floor(log2(error / threshold))), never below 1.
fn select_level(projected: f32) -> u32 {
    let t = select_params.error_threshold;
    if (!(t > 0.0)) {
        return 31u;
    }
    let l = floor(log2(max(projected / t, 1.0)));
    return 1u + u32(clamp(l, 0.0, 30.0));
}

fn select_max_scale(m: mat4x4<f32>) -> f32 {
    return sqrt(max(max(dot(m[0].xyz, m[0].xyz), dot(m[1].xyz, m[1].xyz)), dot(m[2].xyz, m[2].xyz)));
}

fn select_outside_frustum(c: vec3<f32>, r: f32) -> bool {
    for (var k = 0u; k < 6u; k = k + 1u) {
        let p = select_params.planes[k];
        if (dot(p.xyz, c) + p.w < -r * length(p.xyz)) {
            return true;
        }
    }
    return false;
}

// The sphere against last frame's Hi-Z (max linear depth per texel): occluded when its nearest
// depth lies beyond every covered texel's depth by the slack.
fn select_occluded(c: vec3<f32>, r: f32) -> bool {
    let o = select_occlusion;
    let vc = o.capture_view * vec4<f32>(c, 1.0);
    let nearest = -vc.z - r;
    if (!(nearest > 0.0)) {
        return false;
    }
    var lo = vec2<f32>(1e30);
    var hi = vec2<f32>(-1e30);
    for (var k = 0u; k < 8u; k = k + 1u) {
        let corner = c + r * vec3<f32>(select((-1.0), 1.0, (k & 1u) != 0u), select((-1.0), 1.0, (k & 2u) != 0u),
                                       select((-1.0), 1.0, (k & 4u) != 0u));
        let clip = o.capture_view_projection * vec4<f32>(corner, 1.0);
        if (!(clip.w > 1e-5)) {
            return false;
        }
        let ndc = clip.xy / clip.w;
        let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        lo = min(lo, uv);
        hi = max(hi, uv);
    }
    lo = clamp(lo, vec2<f32>(0.0), vec2<f32>(1.0));
    hi = clamp(hi, vec2<f32>(0.0), vec2<f32>(1.0));
    let extent = (hi - lo) * vec2<f32>(o.hiz_size);
    let mips = max(min(o.hiz_mips, textureNumLevels(select_hiz)), 1u);
    let mip = u32(clamp(ceil(log2(max(max(extent.x, extent.y), 1.0))), 0.0, f32(mips - 1u)));
    // The captured part of the mip: the chain halves rounding up from the Hi-Z size.
    var size = max(o.hiz_size, vec2<u32>(1u));
    for (var m = 0u; m < mip; m = m + 1u) {
        size = (size + vec2<u32>(1u)) / 2u;
    }
    size = min(size, textureDimensions(select_hiz, mip));
    let fsize = vec2<f32>(size);
    let t0 = min(vec2<u32>(lo * fsize), size - vec2<u32>(1u));
    let t1 = min(vec2<u32>(hi * fsize), size - vec2<u32>(1u));
    var depth = 0.0;
    for (var y = t0.y; y <= min(t1.y, t0.y + 1u); y = y + 1u) {
        for (var x = t0.x; x <= min(t1.x, t0.x + 1u); x = x + 1u) {
            depth = max(depth, textureLoad(select_hiz, vec2<u32>(x, y), i32(mip)).x);
        }
    }
    return nearest > depth * (1.0 + o.depth_slack.x) + o.depth_slack.y;
}

fn select_push(list: u32, instance: u32, first: u32, count: u32) -> bool {
    let size = select_params.follow_up_size;
    let at = atomicAdd(&select_header[SELECT_LIST_WORD + list], count);
    let base = list * size;
    if (at + count > size || at + count < at || base + size > arrayLength(&select_work)) {
        // Taken back, so the list's count ends as the items written: a push that fits never saw
        // a failed one's share, which only ever comes after it.
        atomicSub(&select_header[SELECT_LIST_WORD + list], count);
        select_lost(3u);
        return false;
    }
    for (var k = 0u; k < count; k = k + 1u) {
        select_work[base + at + k] = vec2<u32>(instance, first + k);
    }
    return true;
}

fn select_request(mesh: u32, page: u32, level: u32, cluster: u32) {
    let at = atomicAdd(&select_header[1], 1u);
    if (at >= min(select_params.selector_words.y, arrayLength(&select_requests))) {
        select_lost(6u);
        return;
    }
    select_requests[at] = vec4<u32>(mesh, page, level, cluster);
}

fn select_retain(mesh: u32, cluster: u32, level: u32) {
    let at = atomicAdd(&select_header[14], 1u);
    if (at >= min(select_params.selector_words.y, arrayLength(&select_retains) / 3u)) {
        select_lost(7u);
        return;
    }
    select_retains[at * 3u] = mesh;
    select_retains[at * 3u + 1u] = cluster;
    select_retains[at * 3u + 2u] = level;
}

fn select_encoding(stride: u32) -> u32 {
    if (stride == 72u) {
        return 1u;
    }
    if (stride == 30u) {
        return 2u;
    }
    return 0u;
}

fn select_draw(instance: u32, inst: GpuVirtualInstance, c: u32, projected: f32) {
    let table = arrayLength(&select_clusters.entries);
    let mesh = inst.instance_info.x;
    let e = select_clusters.entries[c];
    atomicAdd(&select_header[0], 1u);
    let at = atomicAdd(&select_header[SELECT_DRAWN_WORD], 1u);
    if (at >= min(select_params.selector_words.x, arrayLength(&select_drawn.entries))) {
        select_lost(2u);
        return;
    }
    let page = select_pages[e.page_lod_counts.x];
    var s: GpuSelectedVirtualCluster;
    s.mesh_id = mesh;
    s.instance_index = instance;
    s.cluster_table_index = c;
    s.physical_page_base = (page.slot_plus_one - 1u) * select_params.pool_words.y;
    s.lod_level = e.page_lod_counts.y;
    s.triangle_count = e.page_lod_counts.w;
    s.material_id = e.identity.w & 0x3FFFFFFFu;
    s.flags = (select_encoding(e.payload.z) << ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT) | (e.identity.w >> 30u);
    select_drawn.entries[at] = s;
    // One retain per parent set drawn (by its first parent) and per drawn leaf, which names the
    // first of its range (leaves have their own spheres and are culled one by one).
    var leader = true;
    var named = e.identity.x;
    if (e.relations.w != 0u && e.relations.z < table) {
        leader = select_clusters.entries[e.relations.z].relations.x == c;
    } else if (e.relations.y != 0u && e.relations.x < table) {
        let first = select_clusters.entries[e.relations.x].relations.z;
        if (first < table) {
            named = select_clusters.entries[first].identity.x;
        }
    }
    if (leader) {
        select_retain(mesh, named, select_level(projected));
    }
}

// `next` is the work list children go to; SELECT_LISTS when there is none left.
fn select_visit(instance: u32, c: u32, next: u32) {
    if (instance >= min(select_params.instance_count, arrayLength(&select_instances.entries))) {
        return;
    }
    let table = arrayLength(&select_clusters.entries);
    if (c >= table) {
        return;
    }
    let inst = select_instances.entries[instance];
    let mesh = inst.instance_info.x;
    let e = select_clusters.entries[c];
    if (e.payload.w != mesh || !select_resident(e.page_lod_counts.x, mesh)) {
        return;
    }
    atomicAdd(&select_header[8], 1u);
    let scale = select_max_scale(inst.model);
    let centre = (inst.model * vec4<f32>(e.sphere.xyz, 1.0)).xyz;
    let radius = e.sphere.w * scale;
    if (select_outside_frustum(centre, radius)) {
        atomicAdd(&select_header[4], 1u);
        return;
    }
    if (select_occlusion.capture_valid == 1u && (inst.instance_info.z & 4u) != 0u && select_occluded(centre, radius)) {
        atomicAdd(&select_header[5], 1u);
        return;
    }
    let d = length(centre - select_params.camera_scale.xyz) - radius;
    let projected = e.aabb_min_error.w * scale * select_params.camera_scale.w / max(d, select_params.near_distance);
    let first = e.relations.z;
    let count = e.relations.w;
    if (projected > select_params.error_threshold && count != 0u && first < table && count <= table - first) {
        var missing = 0xFFFFFFFFu;
        for (var k = first; k < first + count; k = k + 1u) {
            let child_page = select_clusters.entries[k].page_lod_counts.x;
            if (missing == 0xFFFFFFFFu && !select_resident(child_page, mesh)) {
                missing = k;
            }
        }
        let leader = select_clusters.entries[first].relations.x == c;
        if (missing == 0xFFFFFFFFu) {
            // The first parent pushes the range; when it cannot, it draws every parent of the range.
            if (!leader) {
                return;
            }
            if (next < SELECT_LISTS && select_push(next, instance, first, count)) {
                return;
            }
            if (next >= SELECT_LISTS) {
                select_lost(3u);
            }
            let parents = select_clusters.entries[first].relations.y;
            for (var p = c; p < c + parents && p < table; p = p + 1u) {
                if (select_resident(select_clusters.entries[p].page_lod_counts.x, mesh)) {
                    select_draw(instance, inst, p, projected);
                }
            }
            return;
        }
        if (leader) {
            select_request(mesh, select_clusters.entries[missing].identity.z, select_level(projected),
                           select_clusters.entries[first].identity.x);
        }
    }
    select_draw(instance, inst, c, projected);
}

@compute @workgroup_size(64)
fn select_roots(@builtin(global_invocation_id) gid: vec3<u32>) {
    let instance = gid.y;
    if (instance >= min(select_params.instance_count, arrayLength(&select_instances.entries))) {
        return;
    }
    let span = select_instances.entries[instance].root_span;
    if (gid.x >= span.y) {
        return;
    }
    select_visit(instance, span.x + gid.x, 0u);
}

@compute @workgroup_size(64)
fn select_follow(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = select_params.follow_up_size;
    let n = min(atomicLoad(&select_header[SELECT_LIST_WORD + FOLLOW_LEVEL]), size);
    if (gid.x >= n) {
        return;
    }
    let at = FOLLOW_LEVEL * size + gid.x;
    if (at >= arrayLength(&select_work)) {
        return;
    }
    let item = select_work[at];
    select_visit(item.x, item.y, FOLLOW_LEVEL + 1u);
}
