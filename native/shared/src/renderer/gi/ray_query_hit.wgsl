// The committed intersection of one ray query against `accel`, which the including shader binds.

fn rq_committed_hit(origin: vec3<f32>, dir: vec3<f32>, mask: u32, t_min: f32, t_max: f32) -> RayIntersection {
    var rq: ray_query;
    rayQueryInitialize(&rq, accel, RayDesc(0u, mask, t_min, t_max, origin, dir));
    if (ALDER_RAY_QUERY_NEEDS_PROCEED) {
        while (rayQueryProceed(&rq)) {}
    }
    return rayQueryGetCommittedIntersection(&rq);
}

// Whether anything blocks the ray: every surface taken as opaque, the query ends at the first hit.
fn rq_blocked(origin: vec3<f32>, dir: vec3<f32>, mask: u32, t_min: f32, t_max: f32) -> bool {
    var rq: ray_query;
    rayQueryInitialize(&rq, accel, RayDesc(0x05u, mask, t_min, t_max, origin, dir));
    if (ALDER_RAY_QUERY_NEEDS_PROCEED) {
        while (rayQueryProceed(&rq)) {}
    }
    return rayQueryGetCommittedIntersection(&rq).kind != 0u;
}
