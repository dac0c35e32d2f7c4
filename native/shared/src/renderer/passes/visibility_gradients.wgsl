// What the two visibility shading passes share; first the screen-space derivatives of the
// shading, rebuilt from the triangle.
struct AlderVisibilityGradients {
    world_dx: vec3<f32>,
    world_dy: vec3<f32>,
    uv_dx: vec2<f32>,
    uv_dy: vec2<f32>,
    normal_x: vec3<f32>,
    normal_y: vec3<f32>,
    tangent_x: vec4<f32>,
    tangent_y: vec4<f32>,
    uv_x: vec2<f32>,
    uv_y: vec2<f32>,
    x_sign: f32,
    y_sign: f32,
};

// The full-screen triangle both visibility shading passes draw.
fn alder_visibility_fullscreen(i: u32) -> vec4<f32> {
    let p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(p[min(i, 2u)], 0.0, 1.0);
}

// True when the pixel's visibility word names a draw this pass shades: a virtual-geometry one
// or a GPU-driven one.
fn alder_visibility_shades(raw: vec2<u32>, virtual_geometry: bool) -> bool {
    return alder_visibility_valid(raw) && alder_decode_visibility(raw).virtual_geometry == virtual_geometry;
}

// What a pixel whose visibility word cannot be resolved shows: loud magenta.
fn alder_visibility_fault() -> SceneOut {
    var o: SceneOut;
    o.color = vec4<f32>(8.0, 0.0, 8.0, 1.0);
    o.material = vec2<f32>(0.0, 1.0);
    o.velocity = vec2<f32>(0.0, 0.0);
    o.albedo = vec4<f32>(1.0, 0.0, 1.0, 0.0);
    return o;
}

fn alder_visibility_ndc(xy: vec2<f32>, size: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(xy.x / size.x * 2.0 - 1.0, 1.0 - xy.y / size.y * 2.0);
}

// The pixel's perspective barycentrics and those of its neighbours in the 2 x 2 quad: right for
// even columns, left for odd ones; rows likewise. The steps turn neighbour differences into
// derivatives along +x and +y.
struct AlderVisibilityPixel {
    b: vec3<f32>,
    bx: vec3<f32>,
    by: vec3<f32>,
    x_step: f32,
    y_step: f32,
};

fn alder_visibility_pixel(frag: vec2<f32>, size: vec2<f32>, c0: vec4<f32>, c1: vec4<f32>,
                          c2: vec4<f32>) -> AlderVisibilityPixel {
    let pixel = vec2<i32>(frag);
    var p: AlderVisibilityPixel;
    p.x_step = select(1.0, -1.0, (pixel.x & 1) == 1);
    p.y_step = select(1.0, -1.0, (pixel.y & 1) == 1);
    p.b = alder_perspective_barycentrics(alder_visibility_ndc(frag, size), c0, c1, c2);
    p.bx = alder_perspective_barycentrics(alder_visibility_ndc(frag + vec2<f32>(p.x_step, 0.0), size), c0, c1, c2);
    p.by = alder_perspective_barycentrics(alder_visibility_ndc(frag + vec2<f32>(0.0, p.y_step), size), c0, c1, c2);
    return p;
}

// The gradients at the pixel from the triangle's world positions, UVs, normals and tangents.
fn alder_visibility_gradients(p: AlderVisibilityPixel, w0: vec3<f32>, w1: vec3<f32>, w2: vec3<f32>,
                              uv0: vec2<f32>, uv1: vec2<f32>, uv2: vec2<f32>, n0: vec3<f32>, n1: vec3<f32>,
                              n2: vec3<f32>, t0: vec4<f32>, t1: vec4<f32>, t2: vec4<f32>) -> AlderVisibilityGradients {
    let world = alder_interpolate3(w0, w1, w2, p.b);
    let uv = alder_interpolate2(uv0, uv1, uv2, p.b);
    var g: AlderVisibilityGradients;
    g.world_dx = (alder_interpolate3(w0, w1, w2, p.bx) - world) * p.x_step;
    g.world_dy = (alder_interpolate3(w0, w1, w2, p.by) - world) * p.y_step;
    g.uv_x = alder_interpolate2(uv0, uv1, uv2, p.bx);
    g.uv_y = alder_interpolate2(uv0, uv1, uv2, p.by);
    g.uv_dx = (g.uv_x - uv) * p.x_step;
    g.uv_dy = (g.uv_y - uv) * p.y_step;
    g.normal_x = alder_interpolate3(n0, n1, n2, p.bx);
    g.normal_y = alder_interpolate3(n0, n1, n2, p.by);
    g.tangent_x = alder_interpolate4(t0, t1, t2, p.bx);
    g.tangent_y = alder_interpolate4(t0, t1, t2, p.by);
    g.x_sign = p.x_step;
    g.y_sign = p.y_step;
    return g;
}

fn alder_visibility_sample_raw_grad(texture_id: u32, sampler_id: u32, uv: vec2<f32>, uv_dx: vec2<f32>,
                                    uv_dy: vec2<f32>) -> vec4<f32> {
    let t = alder_texture_slot(texture_id);
    let s = alder_sampler_slot(sampler_id);
    return textureSampleGrad(global_textures[t], global_samplers[s], uv, uv_dx, uv_dy);
}

fn alder_visibility_sample_raw_grad_bias(texture_id: u32, sampler_id: u32, uv: vec2<f32>, uv_dx: vec2<f32>,
                                         uv_dy: vec2<f32>, bias: f32) -> vec4<f32> {
    let k = exp2(bias);
    return alder_visibility_sample_raw_grad(texture_id, sampler_id, uv, uv_dx * k, uv_dy * k);
}

fn alder_visibility_sample_normal_raw_grad_bias(record: GlobalMaterialRecord, uv: vec2<f32>, uv_dx: vec2<f32>,
                                                uv_dy: vec2<f32>, bias: f32) -> vec4<f32> {
    let t = alder_texture_slot(record.texture_ids_0.y);
    let s = alder_sampler_slot(record.sampler_ids_0.y);
    let k = exp2(bias);
    let c = textureSampleGrad(global_textures[t], global_samplers[s], uv, uv_dx * k, uv_dy * k);
    return select(c, vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0), t == 0u);
}
