// The trace shader of the ray-query benches: one closest-hit query per ray of a buffer (origin,
// direction and the far distance in dir.w), writing the primitive index or 0xFFFFFFFF.
#pragma once

inline constexpr const char* kRayTraceShader = R"(
enable wgpu_ray_query;
struct Ray { origin: vec4f, dir: vec4f }
@group(0) @binding(0) var scene: acceleration_structure;
@group(0) @binding(1) var<storage, read> rays: array<Ray>;
@group(0) @binding(2) var<storage, read_write> hits: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let i = id.x;
    if (i >= arrayLength(&rays)) { return; }
    var rq: ray_query;
    rayQueryInitialize(&rq, scene, RayDesc(0u, 0xFFu, 0.001, rays[i].dir.w, rays[i].origin.xyz, rays[i].dir.xyz));
    while (rayQueryProceed(&rq)) {}
    let h = rayQueryGetCommittedIntersection(&rq);
    hits[i] = select(0xFFFFFFFFu, h.primitive_index, h.kind == 1u);
}
)";
