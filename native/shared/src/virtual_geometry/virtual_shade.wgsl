// Visibility shading of virtual geometry: one full-screen pass rebuilds, for every texel whose
// visibility word is in the virtual-geometry namespace, its triangle from the page pool and shades
// it with the scene's gradient-aware shading. Goes after the spliced scene text, the visibility
// ABI, the raw-page ABI and the page readers (the pool at group 4, binding 1).

@group(4) @binding(0) var virtual_shade_ids: texture_2d<u32>;
@group(4) @binding(2) var<storage, read> virtual_clusters: VirtualClusterTable;
@group(4) @binding(3) var<storage, read> virtual_selected: VirtualSelectedTable;
@group(4) @binding(4) var<storage, read> virtual_instances: VirtualInstanceTable;
@group(4) @binding(5) var<uniform> virtual_frame: GpuVirtualVisibilityFrame;

struct AlderVirtualTriangle {
    valid: bool,
    v0: AlderVirtualVertex,
    v1: AlderVirtualVertex,
    v2: AlderVirtualVertex,
    selection: GpuSelectedVirtualCluster,
    instance: GpuVirtualInstance,
    world0: vec3<f32>,
    world1: vec3<f32>,
    world2: vec3<f32>,
    clip0: vec4<f32>,
    clip1: vec4<f32>,
    clip2: vec4<f32>,
}

fn alder_virtual_visibility_triangle(draw: u32, primitive: u32) -> AlderVirtualTriangle {
    var t: AlderVirtualTriangle;
    t.valid = false;
    if (draw >= arrayLength(&virtual_selected.entries)) {
        return t;
    }
    let s = virtual_selected.entries[draw];
    t.selection = s;
    if ((s.flags & ALDER_VIRTUAL_FLAG_ALPHA_MASKED) != 0u || s.material_id == 0u ||
        s.instance_index >= arrayLength(&virtual_instances.entries)) {
        return t;
    }
    let inst = virtual_instances.entries[s.instance_index];
    t.instance = inst;
    if (inst.instance_info.x != s.mesh_id || s.cluster_table_index >= arrayLength(&virtual_clusters.entries)) {
        return t;
    }
    let e = virtual_clusters.entries[s.cluster_table_index];
    if (e.payload.w != s.mesh_id || s.triangle_count != e.page_lod_counts.w || primitive >= s.triangle_count) {
        return t;
    }
    let corners = s.physical_page_base + e.payload.y + primitive * 3u;
    let i0 = alder_virtual_byte(corners);
    let i1 = alder_virtual_byte(corners + 1u);
    let i2 = alder_virtual_byte(corners + 2u);
    let n = e.page_lod_counts.z;
    if (i0 >= n || i1 >= n || i2 >= n) {
        return t;
    }
    let encoding = (s.flags >> ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT) & ALDER_VIRTUAL_VERTEX_ENCODING_MASK;
    let base = s.physical_page_base + e.payload.x;
    t.v0 = alder_virtual_decode_vertex(base + i0 * e.payload.z, encoding, e.aabb_min_error.xyz, e.aabb_max_radius.xyz);
    t.v1 = alder_virtual_decode_vertex(base + i1 * e.payload.z, encoding, e.aabb_min_error.xyz, e.aabb_max_radius.xyz);
    t.v2 = alder_virtual_decode_vertex(base + i2 * e.payload.z, encoding, e.aabb_min_error.xyz, e.aabb_max_radius.xyz);
    t.world0 = (inst.model * vec4<f32>(t.v0.position, 1.0)).xyz;
    t.world1 = (inst.model * vec4<f32>(t.v1.position, 1.0)).xyz;
    t.world2 = (inst.model * vec4<f32>(t.v2.position, 1.0)).xyz;
    t.clip0 = virtual_frame.view_projection * vec4<f32>(t.world0, 1.0);
    t.clip1 = virtual_frame.view_projection * vec4<f32>(t.world1, 1.0);
    t.clip2 = virtual_frame.view_projection * vec4<f32>(t.world2, 1.0);
    t.valid = true;
    return t;
}

fn alder_virtual_safe_normalize(v: vec3<f32>) -> vec3<f32> {
    let l = dot(v, v);
    if (l <= 1e-8) {
        return vec3<f32>(0.0);
    }
    return v * inverseSqrt(max(l, 1e-20));
}

fn alder_virtual_world_normal(inst: GpuVirtualInstance, n: vec3<f32>) -> vec3<f32> {
    return normalize(vec3<f32>(dot(inst.normal_rows[0].xyz, n), dot(inst.normal_rows[1].xyz, n),
                               dot(inst.normal_rows[2].xyz, n)));
}

fn alder_virtual_world_tangent(inst: GpuVirtualInstance, t: vec4<f32>) -> vec4<f32> {
    let mirrored = (inst.instance_info.z & ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT) != 0u;
    return vec4<f32>(alder_virtual_safe_normalize((inst.model * vec4<f32>(t.xyz, 0.0)).xyz),
                     t.w * select(1.0, -1.0, mirrored));
}

@vertex
fn vs_virtual_visibility_shade(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return alder_visibility_fullscreen(i);
}

@fragment
fn fs_virtual_visibility_shade(@builtin(position) frag: vec4<f32>) -> SceneOut {
    let raw = textureLoad(virtual_shade_ids, vec2<i32>(frag.xy), 0).xy;
    if (!alder_visibility_shades(raw, true)) {
        discard;
    }
    let word = alder_decode_visibility(raw);
    let t = alder_virtual_visibility_triangle(word.draw_id, word.primitive_id);
    if (!t.valid) {
        return alder_visibility_fault();
    }
    let inst = t.instance;
    let p = alder_visibility_pixel(frag.xy, vec2<f32>(textureDimensions(virtual_shade_ids)), t.clip0, t.clip1, t.clip2);
    let b = p.b;

    let n0 = alder_virtual_world_normal(inst, t.v0.normal);
    let n1 = alder_virtual_world_normal(inst, t.v1.normal);
    let n2 = alder_virtual_world_normal(inst, t.v2.normal);
    let t0 = alder_virtual_world_tangent(inst, t.v0.tangent);
    let t1 = alder_virtual_world_tangent(inst, t.v1.tangent);
    let t2 = alder_virtual_world_tangent(inst, t.v2.tangent);

    let world = alder_interpolate3(t.world0, t.world1, t.world2, b);
    let uv = alder_interpolate2(t.v0.uv0, t.v1.uv0, t.v2.uv0, b);
    let g = alder_visibility_gradients(p, t.world0, t.world1, t.world2, t.v0.uv0, t.v1.uv0, t.v2.uv0, n0, n1, n2, t0,
                                       t1, t2);

    let prev = virtual_frame.previous_view_projection * inst.previous_model;
    u.mvp = virtual_frame.view_projection * inst.model;
    u.model = inst.model;
    u.prev_mvp = prev;
    u.model_tint = inst.model_tint;
    u.misc = vec4<f32>(0.0);
    var v: VertexOutputScene;
    v.clip_position = frag;
    v.normal = alder_interpolate3(n0, n1, n2, b);
    v.color = alder_interpolate4(t.v0.color, t.v1.color, t.v2.color, b) * inst.model_tint;
    v.uv = uv;
    v.world_pos = world;
    v.tangent = alder_interpolate4(t0, t1, t2, b);
    v.curr_clip = alder_interpolate4(t.clip0, t.clip1, t.clip2, b);
    v.prev_clip = alder_interpolate4(prev * vec4<f32>(t.v0.position, 1.0), prev * vec4<f32>(t.v1.position, 1.0),
                                     prev * vec4<f32>(t.v2.position, 1.0), b);
    v.material_id = t.selection.material_id;
    v.draw_flags = t.selection.flags & ALDER_VIRTUAL_FLAG_DOUBLE_SIDED;
    return shade_main_scene(v, word.front_facing, g);
}
