// Virtual-geometry raster: indexed vertex pulling from the page pool into the visibility buffer.
// An index names entry × 256 + local vertex; the entry is the draw (counted) or the draw's slot in
// the scattered list (binned), whose bin places its triangles at (slot − bin's first) × the bin's
// padded triangle count within the command. Goes after the raw-page ABI, the page readers (the
// pool at binding 0) and the visibility-buffer ABI. RASTER_BINNED is set in front.
// A vertex of a missing draw or past its cluster's vertices lands outside the clip volume.

@group(0) @binding(1) var<storage, read> raster_selected: VirtualSelectedTable;
@group(0) @binding(2) var<storage, read> raster_clusters: VirtualClusterTable;
@group(0) @binding(3) var<storage, read> raster_instances: VirtualInstanceTable;
@group(0) @binding(4) var<uniform> raster_frame: GpuVirtualVisibilityFrame;
@group(0) @binding(5) var<storage, read> raster_bin_counters: array<u32, 66>;
@group(0) @binding(6) var<storage, read> raster_scattered: array<u32>;

struct RasterOutput {
    @builtin(position) clip: vec4<f32>,
    @location(0) @interpolate(flat) draw: u32,
    @location(1) @interpolate(flat) first_triangle: u32,
    @location(2) @interpolate(flat) flags: u32,
}

fn raster_degenerate() -> RasterOutput {
    var o: RasterOutput;
    o.clip = vec4<f32>(2.0, 2.0, 2.0, 1.0);
    o.draw = 0u;
    o.first_triangle = 0u;
    o.flags = 0u;
    return o;
}

@vertex
fn vs_virtual_raster(@builtin(vertex_index) vi: u32) -> RasterOutput {
    let entry = vi / 256u;
    let local = vi % 256u;
    var draw = entry;
    var first_triangle = 0u;
    if (RASTER_BINNED) {
        if (entry >= arrayLength(&raster_scattered)) {
            return raster_degenerate();
        }
        draw = raster_scattered[entry];
        if (draw >= arrayLength(&raster_selected.entries)) {
            return raster_degenerate();
        }
        let triangles = min(raster_selected.entries[draw].triangle_count, 128u);
        let bin = min((max(triangles, 1u) - 1u) / 6u, 21u);
        let first = raster_bin_counters[22u + bin];
        if (entry < first) {
            return raster_degenerate();
        }
        first_triangle = (entry - first) * (bin + 1u) * 6u;
    }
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
    o.first_triangle = first_triangle;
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
    return alder_encode_virtual_visibility(in.draw, primitive - in.first_triangle, front);
}
