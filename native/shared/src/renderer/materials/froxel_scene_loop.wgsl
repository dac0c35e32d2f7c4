    // Clustered point lights: only the lights assigned to this fragment's froxel. Without
    // lights (grid.w, the count the assignment ran with) no cell holds one: no look-up.
    var froxel_cluster = 0u;
    var froxel_count = 0u;
    if (froxel.grid.w > 0u) {
        let froxel_depth = -froxel.screen.w / (in.clip_position.z + froxel.screen.z);
        let froxel_near = froxel.depth_range.x;
        let froxel_slice_f = log(max(froxel_depth, froxel_near) / froxel_near) / froxel.depth_range.z * f32(froxel.grid.z);
        let froxel_slice = clamp(u32(froxel_slice_f), 0u, froxel.grid.z - 1u);
        let froxel_x = min(u32(in.clip_position.x * froxel.screen.x), froxel.grid.x - 1u);
        let froxel_y = min(u32(in.clip_position.y * froxel.screen.y), froxel.grid.y - 1u);
        froxel_cluster = froxel_x + froxel_y * froxel.grid.x + froxel_slice * froxel.grid.x * froxel.grid.y;
        froxel_count = min(cluster_counts[froxel_cluster], 256u);
    }
    for (var k = 0u; k < froxel_count; k = k + 1u) {
        let light_index = cluster_indices[froxel_cluster * 256u + k];
        let pl = lighting.point_lights[light_index];
        let to_light = pl.position.xyz - in.world_pos;
        let dist = length(to_light);
        if (dist > 0.0 && dist < pl.position.w) {
            let falloff = 1.0 - dist / pl.position.w;
            let atten2 = falloff * falloff;
            lit += shade_pbr_f0(n, v, to_light / dist, pl.color.rgb, pl.color.w * atten2, light_diffuse, light_f0, roughness);
        }
    }
