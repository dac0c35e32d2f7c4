// Froxel light assignment: one invocation per view-space cell of the 16 x 9 x 24 grid writes the
// indices of the point lights whose spheres reach the cell's box.

struct FroxelParams {
    view: mat4x4<f32>,
    grid: vec4<u32>,
    depth_range: vec4<f32>,
    screen: vec4<f32>,
    inv_proj: mat4x4<f32>,
};

struct PointLight {
    position: vec4<f32>,
    color: vec4<f32>,
};

struct Lights {
    count: vec4<f32>,
    lights: array<PointLight, 256>,
};

@group(0) @binding(0) var<uniform> froxel_params: FroxelParams;
@group(0) @binding(1) var<uniform> froxel_lights: Lights;
@group(0) @binding(2) var<storage, read_write> froxel_counts: array<u32>;
@group(0) @binding(3) var<storage, read_write> froxel_indices: array<u32>;

const MAX_LIGHTS_PER_CELL: u32 = 256u;

fn slice_z(k: u32) -> f32 {
    let near = froxel_params.depth_range.x;
    return near * exp(f32(k) / f32(froxel_params.grid.z) * froxel_params.depth_range.z);
}

@compute @workgroup_size(4, 4, 4)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let grid = froxel_params.grid;
    if (id.x >= grid.x || id.y >= grid.y || id.z >= grid.z) {
        return;
    }
    let cell = id.x + id.y * grid.x + id.z * grid.x * grid.y;
    let z0 = slice_z(id.z);
    let z1 = slice_z(id.z + 1u);
    let x0 = f32(id.x) / f32(grid.x) * 2.0 - 1.0;
    let x1 = f32(id.x + 1u) / f32(grid.x) * 2.0 - 1.0;
    let y1 = 1.0 - f32(id.y) / f32(grid.y) * 2.0;
    let y0 = 1.0 - f32(id.y + 1u) / f32(grid.y) * 2.0;
    let corners = array<vec2<f32>, 4>(vec2<f32>(x0, y0), vec2<f32>(x1, y0), vec2<f32>(x0, y1), vec2<f32>(x1, y1));
    var box_min = vec3<f32>(1e30);
    var box_max = vec3<f32>(-1e30);
    for (var c = 0u; c < 4u; c = c + 1u) {
        let h = froxel_params.inv_proj * vec4<f32>(corners[c], 0.5, 1.0);
        let p = h.xyz / h.w;
        let ray = p / max(-p.z, 1e-6);
        let near_point = vec3<f32>(ray.xy * z0, -z0);
        let far_point = vec3<f32>(ray.xy * z1, -z1);
        box_min = min(box_min, min(near_point, far_point));
        box_max = max(box_max, max(near_point, far_point));
    }
    let light_count = min(u32(froxel_lights.count.x), MAX_LIGHTS_PER_CELL);
    var count = 0u;
    for (var i = 0u; i < light_count; i = i + 1u) {
        let light = froxel_lights.lights[i];
        let centre = (froxel_params.view * vec4<f32>(light.position.xyz, 1.0)).xyz;
        let radius = light.position.w;
        let nearest = clamp(centre, box_min, box_max);
        let delta = centre - nearest;
        if (dot(delta, delta) <= radius * radius) {
            froxel_indices[cell * MAX_LIGHTS_PER_CELL + count] = i;
            count = count + 1u;
        }
    }
    froxel_counts[cell] = count;
}
