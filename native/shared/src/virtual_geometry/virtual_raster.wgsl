// Virtual-geometry raster: indexed vertex pulling from the page pool into the visibility buffer.
// An index names entry × 256 + local vertex; the entry words give the draw and the triangle-table
// slot of its command, where the fragment finds the cluster triangle of its primitive. Goes after
// the raw-page ABI, the page readers (the pool at binding 0) and the visibility-buffer ABI.
// A vertex of a missing draw or past its cluster's vertices lands outside the clip volume.

@group(0) @binding(1) var<storage, read> raster_selected: VirtualSelectedTable;
@group(0) @binding(2) var<storage, read> raster_clusters: VirtualClusterTable;
@group(0) @binding(3) var<storage, read> raster_instances: VirtualInstanceTable;
@group(0) @binding(4) var<uniform> raster_frame: GpuVirtualVisibilityFrame;
@group(0) @binding(6) var<storage, read> raster_entries: array<u32>;

struct RasterOutput {
    @builtin(position) clip: vec4<f32>,
    @location(0) @interpolate(flat) draw: u32,
    @location(1) @interpolate(flat) table: u32,
    @location(2) @interpolate(flat) flags: u32,
}

fn raster_degenerate() -> RasterOutput {
    var o: RasterOutput;
    o.clip = vec4<f32>(2.0, 2.0, 2.0, 1.0);
    o.draw = 0u;
    o.table = 0u;
    o.flags = 0u;
    return o;
}

@vertex
fn vs_virtual_raster(@builtin(vertex_index) vi: u32) -> RasterOutput {
    let entry = vi / 256u;
    let local = vi % 256u;
    if (2u * entry + 1u >= arrayLength(&raster_entries)) {
        return raster_degenerate();
    }
    let draw = raster_entries[2u * entry];
    if (draw >= arrayLength(&raster_selected.entries)) {
        return raster_degenerate();
    }
    let s = raster_selected.entries[draw];
    if (s.instance_index >= arrayLength(&raster_instances.entries) ||
        s.cluster_table_index >= arrayLength(&raster_clusters.entries)) {
        return raster_degenerate();
    }
    let e = raster_clusters.entries[s.cluster_table_index];
    if (local >= e.page_lod_counts.z) {
        return raster_degenerate();
    }
    let inst = raster_instances.entries[s.instance_index];
    let encoding = (s.flags >> ALDER_VIRTUAL_VERTEX_ENCODING_SHIFT) & ALDER_VIRTUAL_VERTEX_ENCODING_MASK;
    let position = alder_virtual_decode_position(s.physical_page_base + e.payload.x + local * e.payload.z, encoding,
                                                 e.aabb_min_error.xyz, e.aabb_max_radius.xyz);
    var o: RasterOutput;
    o.clip = raster_frame.view_projection * (inst.model * vec4<f32>(position, 1.0));
    o.draw = draw;
    o.table = 2u * arrayLength(&raster_selected.entries) + raster_entries[2u * entry + 1u];
    o.flags = (s.flags & ALDER_VIRTUAL_FLAG_DOUBLE_SIDED) | (inst.instance_info.z & ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT);
    return o;
}

@fragment
fn fs_virtual_raster(in: RasterOutput, @builtin(front_facing) front_facing: bool,
                     @builtin(primitive_index) primitive: u32) -> @location(0) vec2<u32> {
    // A mirrored instance flips the winding; single-sided back faces are dropped.
    let front = front_facing != ((in.flags & ALDER_VIRTUAL_INSTANCE_NEGATIVE_DETERMINANT) != 0u);
    if (!front && (in.flags & ALDER_VIRTUAL_FLAG_DOUBLE_SIDED) == 0u) {
        discard;
    }
    // A slot past the table names no triangle, which shades as a fault.
    var triangle = 0xFFFFFFFFu;
    if (in.table + primitive < arrayLength(&raster_entries)) {
        triangle = raster_entries[in.table + primitive];
    }
    return alder_encode_virtual_visibility(in.draw, triangle, front);
}
