// Layered lobes of the path-tracing kernel's layered variant: a clearcoat (GGX, f0 0.04) over a
// sheen (Charlie) over the base, whose Fresnel may take a specular colour and IOR. Records per instance in group 2; the
// shared closed forms come before this text.
const PT_LAYERED_CLEARCOAT_LOBE: u32 = 1u;
const PT_LAYERED_SHEEN_LOBE: u32 = 2u;
const PT_LAYERED_ANISOTROPY_LOBE: u32 = 4u;
const PT_LAYERED_IRIDESCENCE_LOBE: u32 = 8u;
const PT_LAYERED_SPECULAR_IOR_LOBE: u32 = 16u;

@group(2) @binding(0) var<storage, read> pt_layered_instances: array<PtLayeredMaterial>;

struct PtLayeredSurface {
    material: PtLayeredMaterial,
    tangent: vec4<f32>,
    coat_n: vec3<f32>,
}

fn pt_layered_default() -> PtLayeredMaterial {
    return PtLayeredMaterial(vec4<u32>(1u, 0u, 0u, 0u), vec4<f32>(0.0, 0.0, 1.0, 1.5), vec4<f32>(1.0),
                             vec4<f32>(0.0), vec4<f32>(0.0, 1.0, 0.0, 0.0), vec4<f32>(0.0, 1.3, 100.0, 400.0));
}

fn pt_layered_active(m: PtLayeredMaterial, lobe: u32) -> bool {
    return m.header.x == 1u && (m.header.y & lobe) != 0u && (m.header.z & lobe) == 0u;
}

fn pt_layered_has_clearcoat(m: PtLayeredMaterial) -> bool {
    return pt_layered_active(m, PT_LAYERED_CLEARCOAT_LOBE) && m.clearcoat_ior.x > 0.0;
}

fn pt_layered_has_specular_ior(m: PtLayeredMaterial) -> bool {
    return pt_layered_active(m, PT_LAYERED_SPECULAR_IOR_LOBE);
}

fn pt_layered_has_sheen(m: PtLayeredMaterial) -> bool {
    return PT_LAYERED_HAS_SHEEN && pt_layered_active(m, PT_LAYERED_SHEEN_LOBE) && max(m.sheen.r, max(m.sheen.g, m.sheen.b)) > 0.0;
}

fn pt_layered_has_iridescence(m: PtLayeredMaterial) -> bool {
    return PT_LAYERED_HAS_IRIDESCENCE && pt_layered_active(m, PT_LAYERED_IRIDESCENCE_LOBE) && m.iridescence.x > 0.0 &&
           m.iridescence.w > 0.0;
}

fn pt_layered_has_anisotropy(m: PtLayeredMaterial) -> bool {
    return PT_HAS_SCALAR_ANISOTROPY && pt_layered_active(m, PT_LAYERED_ANISOTROPY_LOBE) && m.anisotropy.x > 0.0;
}

// The base is not the kernel's plain model.
fn pt_layered_custom_base(m: PtLayeredMaterial) -> bool {
    return pt_layered_has_specular_ior(m) || pt_layered_has_iridescence(m) || pt_layered_has_anisotropy(m);
}

fn pt_layered_has_transport(m: PtLayeredMaterial) -> bool {
    return pt_layered_has_clearcoat(m) || pt_layered_custom_base(m) || pt_layered_has_sheen(m);
}

// Reflectance of the thin film over a base of reflectance f0 (outside IOR 1).
fn pt_film(c: f32, f0: vec3<f32>, m: PtLayeredMaterial) -> vec3<f32> {
    return layered_eval_iridescence(1.0, m.iridescence.y, c, m.iridescence.w, f0);
}

fn pt_layered_surface_of(m: PtLayeredMaterial, n: vec3<f32>) -> PtLayeredSurface {
    return PtLayeredSurface(m, vec4<f32>(0.0), n);
}

// The vertex slots of a hit triangle and their barycentric weights (vertex 0: 1 - u - v).
struct PtTriangle {
    v: vec3<u32>,
    w: vec3<f32>,
}

fn pt_triangle(h: RayIntersection, inst: InstanceGiData) -> PtTriangle {
    let base = inst.geo.y + 3u * h.primitive_index;
    let b = h.barycentrics;
    return PtTriangle(inst.geo.x + vec3<u32>(geo_i[base], geo_i[base + 1u], geo_i[base + 2u]),
                      vec3<f32>(1.0 - b.x - b.y, b.x, b.y));
}

fn pt_vertex_tangent(slot: u32) -> vec4<f32> {
    return vec4<f32>(vertex_word(slot, 20u), vertex_word(slot, 21u), vertex_word(slot, 22u), vertex_word(slot, 23u));
}

// The interpolated vertex tangent at a hit, in world space without its normal part; the first
// axis of the normal's basis when there is none.
fn pt_layered_tangent(h: RayIntersection, inst: InstanceGiData, n: vec3<f32>) -> vec4<f32> {
    let fallback = vec4<f32>(basis(n)[0], 1.0);
    if (inst.geo.z == 0u) {
        return fallback;
    }
    let tri = pt_triangle(h, inst);
    let t4 = pt_vertex_tangent(tri.v.x) * tri.w.x + pt_vertex_tangent(tri.v.y) * tri.w.y +
             pt_vertex_tangent(tri.v.z) * tri.w.z;
    let o2w = mat3x3<f32>(h.object_to_world[0], h.object_to_world[1], h.object_to_world[2]);
    var t = o2w * t4.xyz;
    t = t - n * dot(n, t);
    let len = length(t);
    if (!(len > 1e-4)) {
        return fallback;
    }
    let w = select(-1.0, 1.0, t4.w >= 0.0) * select(-1.0, 1.0, determinant(o2w) >= 0.0);
    return vec4<f32>(t / len, w);
}

// The record of a hit after its texture passes, with the tangent when the anisotropy or a coat
// normal map needs one, and the coat normal.
fn pt_layered_surface_at(h: RayIntersection, instance: u32, n: vec3<f32>) -> PtLayeredSurface {
    let inst = instance_data[instance];
    var m = pt_layered_instances[instance];
    var tx: PtLayeredTexels;
    for (var k = 0u; k < PT_LAYERED_TEXELS; k = k + 1u) {
        tx.t[k] = vec4<f32>(1.0);
    }
    if (PT_LAYERED_ANY_TEXTURES && inst.geo.z > 0u) {
        tx = pt_layered_fetch(instance, pt_layered_uvs(pt_triangle(h, inst)));
        m = pt_layered_texture_passes(m, instance, tx);
    }
    var s = pt_layered_surface_of(m, n);
    let coat_mapped = PT_HAS_CLEARCOAT_NORMALS && pt_layered_coat_mapped(m, instance);
    if (pt_layered_has_anisotropy(m) || coat_mapped) {
        s.tangent = pt_layered_tangent(h, inst, n);
    }
    if (coat_mapped) {
        let c = pt_layered_clearcoat_normal(m, instance, tx.t[9], n, s.tangent);
        s.material = c.material;
        s.coat_n = c.normal;
    }
    return s;
}

// The anisotropy frame (rotated tangent, bitangent, normal) and the two roughnesses.
struct PtAnisoFrame {
    tbn: mat3x3<f32>,
    a: vec2<f32>,
}

fn pt_aniso_frame(n: vec3<f32>, tangent: vec4<f32>, rough: f32, m: PtLayeredMaterial) -> PtAnisoFrame {
    var t = tangent.xyz - n * dot(n, tangent.xyz);
    var f: PtAnisoFrame;
    if (length(t) <= 1e-4) {
        f.tbn = basis(n);
    } else {
        t = normalize(t);
        let b = normalize(cross(n, t)) * select(-1.0, 1.0, tangent.w >= 0.0);
        var r = t * m.anisotropy.y + b * m.anisotropy.z;
        r = normalize(r - n * dot(n, r));
        f.tbn = mat3x3<f32>(r, normalize(cross(n, r)), n);
    }
    let a = alpha_of(rough);
    let st = clamp(m.anisotropy.x, 0.0, 1.0);
    f.a = vec2<f32>(a + (1.0 - a) * st * st, a);
    return f;
}

fn pt_aniso_g1(d: vec3<f32>, a: vec2<f32>) -> f32 {
    if (d.z <= 0.0) {
        return 0.0;
    }
    return 2.0 * d.z / (d.z + length(vec3<f32>(a.x * d.x, a.y * d.y, d.z)) + 1e-6);
}

// The record of the surface a camera ray meets at the G-buffer point.
fn pt_layered_primary_surface(p: vec3<f32>, n: vec3<f32>) -> PtLayeredSurface {
    let to_p = p - u.cam_pos.xyz;
    let d = length(to_p);
    if (d <= 1e-4) {
        return pt_layered_surface_of(pt_layered_default(), n);
    }
    let h = trace_closest(u.cam_pos.xyz, to_p / d, d * 1.02 + 0.1);
    if (h.kind == PT_HIT_NONE) {
        return pt_layered_surface_of(pt_layered_default(), n);
    }
    return pt_layered_surface_at(h, h.instance_custom_data, n);
}

fn pt_max3(c: vec3<f32>) -> f32 {
    return max(c.x, max(c.y, c.z));
}

fn pt_dielectric_f0(m: PtLayeredMaterial) -> vec3<f32> {
    return min(max(m.specular.rgb, vec3<f32>(0.0)) * layered_ior_f0(m.clearcoat_ior.w), vec3<f32>(1.0)) *
           clamp(m.specular.w, 0.0, 1.0);
}

fn pt_layered_base_fresnel(c: f32, base: vec3<f32>, metal: f32, m: PtLayeredMaterial) -> vec3<f32> {
    var f = schlick(mix(vec3<f32>(0.04), base, metal), c);
    if (pt_layered_has_specular_ior(m)) {
        let dielectric = layered_fresnel_schlick_f90(c, pt_dielectric_f0(m), clamp(m.specular.w, 0.0, 1.0));
        f = mix(dielectric, schlick(base, c), metal);
    }
    if (pt_layered_has_iridescence(m)) {
        let film = mix(pt_film(c, pt_dielectric_f0(m), m), pt_film(c, base, m), metal);
        f = mix(f, film, clamp(m.iridescence.x, 0.0, 1.0));
    }
    return f;
}

fn pt_dielectric_transmission(c: f32, m: PtLayeredMaterial) -> f32 {
    let f0 = pt_dielectric_f0(m);
    var f = layered_fresnel_schlick_f90(c, f0, m.specular.w);
    if (pt_layered_has_iridescence(m)) {
        f = mix(f, pt_film(c, f0, m), clamp(m.iridescence.x, 0.0, 1.0));
    }
    return clamp(1.0 - pt_max3(f), 0.0, 1.0);
}

fn pt_coat_fresnel(c: f32, m: PtLayeredMaterial) -> f32 {
    let x = 1.0 - clamp(c, 0.0, 1.0);
    let x2 = x * x;
    return clamp(m.clearcoat_ior.x, 0.0, 1.0) * (0.04 + 0.96 * x2 * x2 * x);
}

fn pt_coat_alpha(m: PtLayeredMaterial) -> f32 {
    let r = max(clamp(m.clearcoat_ior.y, 0.0, 1.0), 0.04);
    return r * r;
}

// The base lobes of one light direction, times n.l.
fn pt_layered_base_terms(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                         m: PtLayeredMaterial, tangent: vec4<f32>) -> vec3<f32> {
    if (!pt_layered_custom_base(m)) {
        return light_terms(n, v, l, base, rough, metal);
    }
    let nl = max(dot(n, l), 0.0);
    let hv = v + l;
    if (nl <= 0.0 || dot(hv, hv) <= 1e-8) {
        return vec3<f32>(0.0);
    }
    let h = normalize(hv);
    let nv = max(dot(n, v), 1e-4);
    let a = alpha_of(rough);
    var dv = ggx_d(max(dot(n, h), 0.0), a) * smith_vis(nv, nl, a);
    if (pt_layered_has_anisotropy(m)) {
        let f = pt_aniso_frame(n, tangent, rough, m);
        let t = f.tbn[0];
        let b = f.tbn[1];
        dv = layered_d_ggx_anisotropic(max(dot(n, h), 0.0), dot(t, h), dot(b, h), f.a.x, f.a.y) *
             layered_v_ggx_anisotropic(nl, nv, dot(t, v), dot(b, v), dot(t, l), dot(b, l), f.a.x, f.a.y);
    }
    let specular = pt_layered_base_fresnel(max(dot(v, h), 1e-4), base, metal, m) * dv * nl;
    let diffuse = base * (1.0 - metal) * pt_dielectric_transmission(nv, m) * pt_dielectric_transmission(nl, m) *
                  burley(nl, nv, max(dot(l, h), 0.0), rough) * nl;
    return diffuse + specular;
}

fn pt_sheen_rough(m: PtLayeredMaterial) -> f32 {
    return max(clamp(m.sheen.w, 0.0, 1.0), 1e-3);
}

// What the sheen leaves of the base for a view and light cosine.
fn pt_sheen_scaling(nv: f32, nl: f32, m: PtLayeredMaterial) -> f32 {
    let r = pt_sheen_rough(m);
    return clamp(1.0 - pt_max3(m.sheen.rgb) * max(pt_sheen_albedo(nv, r), pt_sheen_albedo(nl, r)), 0.0, 1.0);
}

// Sampling weights of the base lobes and the sheen at a view cosine.
fn pt_layered_lobe_weights(nv: f32, base: vec3<f32>, metal: f32, m: PtLayeredMaterial) -> vec3<f32> {
    let fv = pt_layered_base_fresnel(nv, base, metal, m);
    let spec = (fv.x + fv.y + fv.z) / 3.0;
    var diff = (1.0 - spec) * (1.0 - metal);
    if (pt_layered_custom_base(m)) {
        diff = pt_dielectric_transmission(nv, m) * (1.0 - metal);
    }
    var sheen = 0.0;
    if (pt_layered_has_sheen(m)) {
        sheen = (m.sheen.r + m.sheen.g + m.sheen.b) / 3.0;
    }
    return vec3<f32>(spec, diff, sheen);
}

// Next-event term of one light direction: the base under the coat, and the coat.
fn pt_layered_nee(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                  s: PtLayeredSurface) -> vec3<f32> {
    let m = s.material;
    var under = vec3<f32>(0.0);
    let hv = v + l;
    let nl = dot(n, l);
    if (nl > 0.0) {
        under = pt_layered_base_terms(n, v, l, base, rough, metal, m, s.tangent);
        if (pt_layered_has_sheen(m) && dot(hv, hv) > 1e-8) {
            let nv = max(dot(n, v), 1e-4);
            let r = pt_sheen_rough(m);
            under = under * pt_sheen_scaling(nv, nl, m) + m.sheen.rgb * layered_sheen_distribution(
                        max(dot(n, normalize(hv)), 0.0), r) * layered_sheen_visibility(nl, nv, r) * nl;
        }
    }
    let cnl = dot(s.coat_n, l);
    if (!pt_layered_has_clearcoat(m) || dot(hv, hv) <= 1e-8 || cnl <= 0.0) {
        return under;
    }
    let h = normalize(hv);
    let cnv = max(dot(s.coat_n, v), 1e-4);
    let a = pt_coat_alpha(m);
    let coat = pt_coat_fresnel(max(dot(v, h), 1e-4), m) * ggx_d(max(dot(s.coat_n, h), 0.0), a) *
               smith_vis(cnv, cnl, a) * cnl;
    return under * (1.0 - pt_coat_fresnel(cnv, m)) * (1.0 - pt_coat_fresnel(cnl, m)) + vec3<f32>(coat);
}

fn pt_layered_direct_light(p: vec3<f32>, n: vec3<f32>, v: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                           r_sun: vec2<f32>, points: bool, s: PtLayeredSurface) -> vec3<f32> {
    // Without layered transport the terms below are the kernel's plain ones (coat_n is n); one
    // code path keeps the shader's ray queries few.
    var c = vec3<f32>(0.0);
    let sun = u.sun_dir.xyz;
    if (max(dot(n, sun), 0.0) > 0.0 || max(dot(s.coat_n, sun), 0.0) > 0.0) {
        c = c + sun_light(p, n, r_sun, pt_layered_nee(n, v, sun, base, rough, metal, s) * u.sun_color.rgb);
    }
    let count = u32(u.cfg.z);
    if (points && count > 0u) {
        let pick = min(u32(rnd() * f32(count)), count - 1u);
        let light = u.lights[pick];
        let to_light = light.pos_range.xyz - p;
        let d = length(to_light);
        let range = light.pos_range.w;
        if (d > 1e-3 && d < range) {
            let l = to_light / d;
            if (dot(n, l) > 0.0 || dot(s.coat_n, l) > 0.0) {
                let fall = 1.0 - d / range;
                point_light_ray(p, l, d - 0.02,
                                pt_layered_nee(n, v, l, base, rough, metal, s) * light.color_int.rgb *
                                    light.color_int.w * fall * fall * f32(count));
            }
        }
    }
    return c;
}

// Base sampling with the specular colour and IOR: the kernel's two lobes with their Fresnel.
fn pt_layered_base_sample(n: vec3<f32>, v_ws: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                          m: PtLayeredMaterial, tangent: vec4<f32>) -> BrdfSample {
    if (!pt_layered_custom_base(m)) {
        return sample_brdf(n, v_ws, base, rough, metal);
    }
    var out: BrdfSample;
    out.valid = false;
    var tbn = basis(n);
    let a = alpha_of(rough);
    var a2 = vec2<f32>(a);
    if (pt_layered_has_anisotropy(m)) {
        let f = pt_aniso_frame(n, tangent, rough, m);
        tbn = f.tbn;
        a2 = f.a;
    }
    let v = transpose(tbn) * v_ws;
    if (v.z <= 0.0) {
        return out;
    }
    let nv = max(v.z, 1e-4);
    let fv = pt_layered_base_fresnel(nv, base, metal, m);
    let spec = (fv.x + fv.y + fv.z) / 3.0;
    let diff = pt_dielectric_transmission(nv, m) * (1.0 - metal);
    var p_spec = spec / (spec + diff + 1e-6);
    if (spec > 0.0 && diff > 0.0) {
        p_spec = clamp(p_spec, 0.05, 0.95);
    }
    let r = rnd2();
    let lobe_specular = rnd() < p_spec;
    var l = cosine_local(r);
    var w: vec3<f32>;
    if (lobe_specular) {
        l = reflect(-v, ggx_vndf_half2(v, a2, r));
        if (l.z <= 0.0) {
            return out;
        }
        // V x 4 nv nl / G1 with the two roughnesses (equal without anisotropy).
        let vis = layered_v_ggx_anisotropic(l.z, nv, v.x, v.y, l.x, l.y, a2.x, a2.y);
        w = pt_layered_base_fresnel(max(dot(v, normalize(v + l)), 1e-4), base, metal, m) * vis * 4.0 * nv * l.z /
            max(pt_aniso_g1(v, a2) * p_spec, 1e-6);
    } else {
        let nl = max(l.z, 1e-4);
        w = base * (1.0 - metal) * pt_dielectric_transmission(nv, m) * pt_dielectric_transmission(nl, m) *
            burley(nl, nv, half_lh(v, l), rough) * PT_PI / max(1.0 - p_spec, 1e-6);
    }
    return brdf_sample_made(tbn * l, w);
}

fn pt_no_sample() -> BrdfSample {
    var out: BrdfSample;
    out.valid = false;
    return out;
}

// The sheen over the base: a Charlie half vector or the base lobes.
fn pt_layered_undercoat_sample(n: vec3<f32>, v_ws: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                               m: PtLayeredMaterial, tangent: vec4<f32>) -> BrdfSample {
    if (!pt_layered_has_sheen(m)) {
        return pt_layered_base_sample(n, v_ws, base, rough, metal, m, tangent);
    }
    let nv = dot(n, v_ws);
    if (nv <= 0.0) {
        return pt_no_sample();
    }
    let w = pt_layered_lobe_weights(nv, base, metal, m);
    let p_sheen = w.z / (w.x + w.y + w.z + 1e-6);
    if (rnd() < p_sheen) {
        let a = max(pt_sheen_rough(m), 1e-3);
        let ag = a * a;
        let r = rnd2();
        let sin_t = pow(r.x, ag / (2.0 * ag + 1.0));
        let cos_t = sqrt(max(0.0, 1.0 - sin_t * sin_t));
        let phi = PT_TWO_PI * r.y;
        let h = vec3<f32>(cos(phi) * sin_t, sin(phi) * sin_t, cos_t);
        let tbn = basis(n);
        let v = transpose(tbn) * v_ws;
        let vh = dot(v, h);
        let l = reflect(-v, h);
        if (vh <= 0.0 || h.z <= 0.0 || l.z <= 0.0) {
            return pt_no_sample();
        }
        return brdf_sample_made(tbn * l, m.sheen.rgb * layered_sheen_visibility(l.z, max(v.z, 1e-4), pt_sheen_rough(m)) *
                                             l.z * 4.0 * vh / max(h.z * p_sheen, 1e-6));
    }
    var s = pt_layered_base_sample(n, v_ws, base, rough, metal, m, tangent);
    if (s.valid) {
        s = brdf_sample_made(s.dir, s.weight * pt_sheen_scaling(max(nv, 1e-4), max(dot(n, s.dir), 0.0), m) /
                                        max(1.0 - p_sheen, 1e-6));
    }
    return s;
}

fn pt_sample_layered_brdf(n: vec3<f32>, v_ws: vec3<f32>, base: vec3<f32>, rough: f32, metal: f32,
                          s: PtLayeredSurface) -> BrdfSample {
    let m = s.material;
    if (!pt_layered_has_clearcoat(m)) {
        return pt_layered_undercoat_sample(n, v_ws, base, rough, metal, m, s.tangent);
    }
    let nv = dot(n, v_ws);
    if (nv <= 0.0) {
        return pt_no_sample();
    }
    let w = pt_layered_lobe_weights(nv, base, metal, m);
    let cnv = max(dot(s.coat_n, v_ws), 1e-4);
    let coat = pt_coat_fresnel(cnv, m);
    let p = coat / (w.x + w.y + w.z + coat + 1e-6);
    if (rnd() < p) {
        let tbn = basis(s.coat_n);
        let v = transpose(tbn) * v_ws;
        if (v.z <= 0.0) {
            return pt_no_sample();
        }
        let a = pt_coat_alpha(m);
        let h = ggx_vndf_half(v, a, rnd2());
        let l = reflect(-v, h);
        let dir = normalize(tbn * l);
        if (l.z <= 0.0 || dot(dir, n) <= 0.0) {
            return pt_no_sample();
        }
        let cv = max(v.z, 1e-4);
        return brdf_sample_made(dir, vec3<f32>(pt_coat_fresnel(max(dot(v, h), 1e-4), m) * smith_vis(cv, l.z, a) *
                                               4.0 * cv * l.z / max(smith_g1(cv, a) * p, 1e-6)));
    }
    var under = pt_layered_undercoat_sample(n, v_ws, base, rough, metal, m, s.tangent);
    if (under.valid) {
        under.weight = under.weight * (1.0 - coat) * (1.0 - pt_coat_fresnel(max(dot(s.coat_n, under.dir), 0.0), m)) /
                       max(1.0 - p, 1e-6);
        if (u.cfg.x >= 2.0) {
            under.weight = min(under.weight, vec3<f32>(4.0));
        }
    }
    return under;
}
