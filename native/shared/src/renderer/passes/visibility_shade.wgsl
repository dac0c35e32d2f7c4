// One full-screen pass that shades every pixel whose visibility word names a GPU-driven draw.
@group(4) @binding(0) var visibility_shade_ids: texture_2d<u32>;
@group(4) @binding(1) var<storage, read> visibility_shade_vertices_0: array<AlderPackedVertex3D>;
@group(4) @binding(2) var<storage, read> visibility_shade_indices: array<u32>;
@group(4) @binding(3) var<storage, read> visibility_shade_draws: array<GpuDrawRecord>;
@group(4) @binding(4) var<storage, read> visibility_shade_vertices_1: array<AlderPackedVertex3D>;
@group(4) @binding(5) var<storage, read> visibility_shade_vertices_2: array<AlderPackedVertex3D>;

//FETCH

@vertex
fn vs_visibility_shade(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return alder_visibility_fullscreen(i);
}

fn alder_world_normal(model: mat4x4<f32>, n: vec3<f32>) -> vec3<f32> {
    return safe_tangent((model * vec4<f32>(n, 0.0)).xyz);
}

@fragment
fn fs_visibility_shade(@builtin(position) frag: vec4<f32>) -> SceneOut {
    let raw = textureLoad(visibility_shade_ids, vec2<i32>(frag.xy), 0).xy;
    if (!alder_visibility_shades(raw, false)) {
        discard;
    }
    let word = alder_decode_visibility(raw);
    let t = alder_fetch_triangle(word);
    if (!t.ok) {
        return alder_visibility_fault();
    }
    u = t.draw.uniforms;
    let c0 = u.mvp * vec4<f32>(t.v0.position, 1.0);
    let c1 = u.mvp * vec4<f32>(t.v1.position, 1.0);
    let c2 = u.mvp * vec4<f32>(t.v2.position, 1.0);
    let p = alder_visibility_pixel(frag.xy, vec2<f32>(textureDimensions(visibility_shade_ids)), c0, c1, c2);
    let b = p.b;

    let w0 = (u.model * vec4<f32>(t.v0.position, 1.0)).xyz;
    let w1 = (u.model * vec4<f32>(t.v1.position, 1.0)).xyz;
    let w2 = (u.model * vec4<f32>(t.v2.position, 1.0)).xyz;
    let n0 = alder_world_normal(u.model, t.v0.normal);
    let n1 = alder_world_normal(u.model, t.v1.normal);
    let n2 = alder_world_normal(u.model, t.v2.normal);
    let t0 = vec4<f32>(alder_world_normal(u.model, t.v0.tangent.xyz), t.v0.tangent.w);
    let t1 = vec4<f32>(alder_world_normal(u.model, t.v1.tangent.xyz), t.v1.tangent.w);
    let t2 = vec4<f32>(alder_world_normal(u.model, t.v2.tangent.xyz), t.v2.tangent.w);

    let world = alder_interpolate3(w0, w1, w2, b);
    let uv = alder_interpolate2(t.v0.uv, t.v1.uv, t.v2.uv, b);
    let g = alder_visibility_gradients(p, w0, w1, w2, t.v0.uv, t.v1.uv, t.v2.uv, n0, n1, n2, t0, t1, t2);

    var v: VertexOutputScene;
    v.clip_position = frag;
    v.normal = alder_interpolate3(n0, n1, n2, b);
    v.color = alder_interpolate4(t.v0.color, t.v1.color, t.v2.color, b) * u.model_tint;
    v.uv = uv;
    v.world_pos = world;
    v.tangent = alder_interpolate4(t0, t1, t2, b);
    v.curr_clip = alder_interpolate4(c0, c1, c2, b);
    v.prev_clip = alder_interpolate4(u.prev_mvp * vec4<f32>(t.v0.position, 1.0),
                                     u.prev_mvp * vec4<f32>(t.v1.position, 1.0),
                                     u.prev_mvp * vec4<f32>(t.v2.position, 1.0), b);
    v.material_id = t.draw.draw.w;
    v.draw_flags = bitcast<u32>(t.draw.bounds_min.w);
    return shade_main_scene(v, word.front_facing, g);
}
