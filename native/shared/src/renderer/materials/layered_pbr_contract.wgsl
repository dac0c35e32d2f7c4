// The layered lobes over the scene's metallic-roughness base: authored specular and IOR, clear
// coat, sheen, anisotropy and thin-film iridescence. The scene shader provides PI, f_schlick,
// d_ggx, v_smith_ggx_correlated, srgb_to_linear, compute_tbn, env_sample_lod, VertexOutputScene,
// layered_secondary_uv and shade_layered_base_pbr.

struct LayeredPbrFactors {
    clearcoat_ior: vec4<f32>,
    specular: vec4<f32>,
    sheen: vec4<f32>,
    anisotropy: vec4<f32>,
    iridescence: vec4<f32>,
    clearcoat_factor_uv: vec4<f32>,
    clearcoat_factor_rotation: vec4<f32>,
    clearcoat_roughness_uv: vec4<f32>,
    clearcoat_roughness_rotation: vec4<f32>,
    clearcoat_normal_uv: vec4<f32>,
    clearcoat_normal_rotation: vec4<f32>,
    specular_factor_uv: vec4<f32>,
    specular_factor_rotation: vec4<f32>,
    specular_color_uv: vec4<f32>,
    specular_color_rotation: vec4<f32>,
    sheen_color_uv: vec4<f32>,
    sheen_color_rotation: vec4<f32>,
    sheen_roughness_uv: vec4<f32>,
    sheen_roughness_rotation: vec4<f32>,
    anisotropy_uv: vec4<f32>,
    anisotropy_texture_rotation: vec4<f32>,
    iridescence_factor_uv: vec4<f32>,
    iridescence_factor_rotation: vec4<f32>,
    iridescence_thickness_uv: vec4<f32>,
    iridescence_thickness_rotation: vec4<f32>,
};

struct LayeredSurface {
    dielectric_f0: vec3<f32>,
    dielectric_f90: f32,
    clearcoat_normal: vec3<f32>,
    clearcoat_factor: f32,
    clearcoat_roughness: f32,
    sheen_color: vec3<f32>,
    sheen_roughness: f32,
    anisotropic_tangent: vec3<f32>,
    anisotropy_strength: f32,
    iridescence_factor: f32,
    iridescence_ior: f32,
    iridescence_thickness_nm: f32,
};

fn layered_max3(c: vec3<f32>) -> f32 {
    return max(c.x, max(c.y, c.z));
}

fn layered_luma_cap(raw: vec3<f32>) -> f32 {
    return 1.0 / (1.0 + dot(raw, vec3<f32>(0.2126, 0.7152, 0.0722)) / 0.3);
}

fn layered_transform_uv(primary_uv: vec2<f32>, secondary_uv: vec2<f32>, params: vec4<f32>, rotation: vec4<f32>) -> vec2<f32> {
    let uv = select(primary_uv, secondary_uv, rotation.w > 0.5) * params.zw;
    let rotated = vec2<f32>(rotation.x * uv.x - rotation.y * uv.y, rotation.y * uv.x + rotation.x * uv.y);
    return rotated + params.xy;
}

fn layered_film(surface: LayeredSurface, cos_theta: f32, base_f0: vec3<f32>) -> vec3<f32> {
    return layered_eval_iridescence(1.0, surface.iridescence_ior, cos_theta, surface.iridescence_thickness_nm, base_f0);
}

fn layered_raw_iridescence_base_fresnel(surface: LayeredSurface, cos_theta: f32, base_color: vec3<f32>, metallic: f32) -> vec3<f32> {
    return mix(layered_film(surface, cos_theta, surface.dielectric_f0), layered_film(surface, cos_theta, base_color), metallic);
}

fn layered_base_fresnel(surface: LayeredSurface, cos_theta: f32, base_color: vec3<f32>, metallic: f32) -> vec3<f32> {
    let plain = mix(layered_fresnel_schlick_f90(cos_theta, surface.dielectric_f0, surface.dielectric_f90),
                    f_schlick(cos_theta, base_color), metallic);
    if (surface.iridescence_factor > 0.0) {
        return mix(plain, layered_raw_iridescence_base_fresnel(surface, cos_theta, base_color, metallic), surface.iridescence_factor);
    }
    return plain;
}

fn layered_dielectric_fresnel(surface: LayeredSurface, cos_theta: f32) -> vec3<f32> {
    let plain = layered_fresnel_schlick_f90(cos_theta, surface.dielectric_f0, surface.dielectric_f90);
    if (surface.iridescence_factor > 0.0) {
        return mix(plain, layered_film(surface, cos_theta, surface.dielectric_f0), surface.iridescence_factor);
    }
    return plain;
}

fn layered_dielectric_transmission(surface: LayeredSurface, cos_theta: f32) -> f32 {
    return max(1.0 - layered_max3(layered_dielectric_fresnel(surface, cos_theta)), 0.0);
}

fn layered_base_fresnel_roughness(surface: LayeredSurface, n_dot_v: f32, base_color: vec3<f32>, metallic: f32, roughness: f32) -> vec3<f32> {
    let m = clamp(1.0 - n_dot_v, 0.0, 1.0);
    let m5 = m * m * m * m * m;
    let f0 = surface.dielectric_f0;
    let dielectric = f0 + (max(vec3<f32>(surface.dielectric_f90 * (1.0 - roughness)), f0) - f0) * m5;
    let conductor = base_color + (max(vec3<f32>(1.0 - roughness), base_color) - base_color) * m5;
    let plain = mix(dielectric, conductor, metallic);
    if (surface.iridescence_factor > 0.0) {
        return mix(plain, layered_raw_iridescence_base_fresnel(surface, n_dot_v, base_color, metallic), surface.iridescence_factor);
    }
    return plain;
}

fn layered_ibl_f0(surface: LayeredSurface, n_dot_v: f32, base_color: vec3<f32>, metallic: f32) -> vec3<f32> {
    let base_f0 = mix(surface.dielectric_f0, base_color, metallic);
    if (surface.iridescence_factor <= 0.0) {
        return base_f0;
    }
    let f90 = mix(surface.dielectric_f90, 1.0, metallic);
    let m = clamp(1.0 - n_dot_v, 0.0, 1.0);
    let m5 = min(m * m * m * m * m, 0.9999);
    let raw = layered_raw_iridescence_base_fresnel(surface, n_dot_v, base_color, metallic);
    let film_f0 = clamp((raw - vec3<f32>(f90 * m5)) / (1.0 - m5), vec3<f32>(0.0), vec3<f32>(1.0));
    return mix(base_f0, film_f0, surface.iridescence_factor);
}

fn layered_clearcoat_fresnel(surface: LayeredSurface, cos_theta: f32) -> f32 {
    let m = clamp(1.0 - cos_theta, 0.0, 1.0);
    return surface.clearcoat_factor * (0.04 + 0.96 * m * m * m * m * m);
}

fn layered_clearcoat_transmission(surface: LayeredSurface, cos_theta: f32) -> f32 {
    return max(1.0 - layered_clearcoat_fresnel(surface, cos_theta), 0.0);
}

fn layered_clearcoat_ibl_attenuation(surface: LayeredSurface, view: vec3<f32>) -> f32 {
    let t = layered_clearcoat_transmission(surface, max(dot(surface.clearcoat_normal, view), 0.0));
    return t * t;
}

fn layered_sheen_directional_albedo(n_dot: f32, roughness: f32) -> f32 {
    let uv = vec2<f32>(clamp(n_dot, 0.0, 1.0), clamp(roughness, 0.0, 1.0));
    return textureSampleLevel(layered_sheen_albedo_tex, layered_sampler, uv, 0.0).r;
}

fn layered_sheen_scale(surface: LayeredSurface, n_dot_v: f32, n_dot_l: f32) -> f32 {
    let peak = layered_max3(surface.sheen_color);
    if (peak <= 0.0) {
        return 1.0;
    }
    let e = max(layered_sheen_directional_albedo(n_dot_v, surface.sheen_roughness),
                layered_sheen_directional_albedo(n_dot_l, surface.sheen_roughness));
    return clamp(1.0 - peak * e, 0.0, 1.0);
}

fn layered_sheen_ibl_scale(surface: LayeredSurface, n_dot_v: f32) -> f32 {
    let peak = layered_max3(surface.sheen_color);
    if (peak <= 0.0) {
        return 1.0;
    }
    return clamp(1.0 - peak * layered_sheen_directional_albedo(n_dot_v, surface.sheen_roughness), 0.0, 1.0);
}

fn layered_base_distribution(surface: LayeredSurface, n: vec3<f32>, h: vec3<f32>, n_dot_h: f32, alpha: f32) -> f32 {
    if (surface.anisotropy_strength <= 0.0) {
        return d_ggx(n_dot_h, alpha * alpha);
    }
    let t = surface.anisotropic_tangent;
    let b = normalize(cross(n, t));
    let s = surface.anisotropy_strength;
    let at = mix(alpha, 1.0, s * s);
    return layered_d_ggx_anisotropic(n_dot_h, dot(t, h), dot(b, h), at, alpha);
}

fn layered_base_visibility(surface: LayeredSurface, n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, n_dot_l: f32, n_dot_v: f32, alpha: f32) -> f32 {
    if (surface.anisotropy_strength <= 0.0) {
        return v_smith_ggx_correlated(n_dot_v, n_dot_l, alpha * alpha);
    }
    let t = surface.anisotropic_tangent;
    let b = normalize(cross(n, t));
    let s = surface.anisotropy_strength;
    let at = mix(alpha, 1.0, s * s);
    return layered_v_ggx_anisotropic(n_dot_l, n_dot_v, dot(t, v), dot(b, v), dot(t, l), dot(b, l), at, alpha);
}

fn layered_ibl_reflection(surface: LayeredSurface, n: vec3<f32>, v: vec3<f32>, roughness: f32) -> vec3<f32> {
    if (surface.anisotropy_strength <= 0.0) {
        return reflect(-v, n);
    }
    let b = normalize(cross(n, surface.anisotropic_tangent));
    let t_bent = cross(b, v);
    var n_bent = cross(t_bent, b);
    if (dot(n_bent, n_bent) > 1e-8) {
        n_bent = normalize(n_bent);
    } else {
        n_bent = n;
    }
    let bend = 1.0 - surface.anisotropy_strength * (1.0 - roughness);
    let bend2 = bend * bend;
    let bent = normalize(mix(n_bent, n, bend2 * bend2));
    return normalize(reflect(-v, bent));
}

fn layered_sheen_ibl(surface: LayeredSurface, n: vec3<f32>, v: vec3<f32>, max_spec_mip: f32, occlusion: f32) -> vec3<f32> {
    if (layered_max3(surface.sheen_color) <= 0.0) {
        return vec3<f32>(0.0);
    }
    let env = env_sample_lod(reflect(-v, n), surface.sheen_roughness * max_spec_mip);
    return env * surface.sheen_color * layered_sheen_directional_albedo(max(dot(n, v), 0.0), surface.sheen_roughness) * occlusion;
}

fn layered_safe_tangent(normal: vec3<f32>, candidate: vec3<f32>) -> vec3<f32> {
    let t = candidate - normal * dot(normal, candidate);
    if (dot(t, t) > 1e-8) {
        return normalize(t);
    }
    let axis = select(vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(0.0, 1.0, 0.0), abs(normal.x) > 0.9);
    return normalize(cross(normal, axis));
}

fn evaluate_layered_surface(in: VertexOutputScene, base_normal: vec3<f32>, lod_bias: f32) -> LayeredSurface {
    let m = layered_material;
    var s: LayeredSurface;
    let secondary_uv = layered_secondary_uv(in);

    var specular_factor = clamp(m.specular.w, 0.0, 1.0);
    if (m.specular_factor_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.specular_factor_uv, m.specular_factor_rotation);
        specular_factor = specular_factor * material_sample_bias(layered_specular_factor_tex, layered_sampler, uv, lod_bias).a;
    }
    var specular_color = max(m.specular.rgb, vec3<f32>(0.0));
    if (m.specular_color_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.specular_color_uv, m.specular_color_rotation);
        specular_color = specular_color * srgb_to_linear(material_sample_bias(layered_specular_color_tex, layered_sampler, uv, lod_bias).rgb);
    }
    s.dielectric_f0 = min(vec3<f32>(layered_ior_f0(m.clearcoat_ior.w)) * specular_color, vec3<f32>(1.0)) * specular_factor;
    s.dielectric_f90 = specular_factor;

    var coat_factor = clamp(m.clearcoat_ior.x, 0.0, 1.0);
    if (m.clearcoat_factor_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.clearcoat_factor_uv, m.clearcoat_factor_rotation);
        coat_factor = coat_factor * material_sample_bias(layered_clearcoat_factor_tex, layered_sampler, uv, lod_bias).r;
    }
    var coat_roughness = clamp(m.clearcoat_ior.y, 0.04, 1.0);
    if (m.clearcoat_roughness_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.clearcoat_roughness_uv, m.clearcoat_roughness_rotation);
        let g = material_sample_bias(layered_clearcoat_roughness_tex, layered_sampler, uv, lod_bias).g;
        coat_roughness = clamp(clamp(m.clearcoat_ior.y, 0.0, 1.0) * g, 0.04, 1.0);
    }
    var coat_normal = base_normal;
    if (m.clearcoat_normal_rotation.z > 0.5) {
        let source_uv = select(in.uv, secondary_uv, m.clearcoat_normal_rotation.w > 0.5);
        let uv = layered_transform_uv(in.uv, secondary_uv, m.clearcoat_normal_uv, m.clearcoat_normal_rotation);
        let texel = material_sample_bias(layered_clearcoat_normal_tex, layered_sampler, uv, 1.0 + lod_bias);
        var tn = (texel.xyz * 2.0 - vec3<f32>(1.0)) * vec3<f32>(m.clearcoat_ior.z, m.clearcoat_ior.z, 1.0);
        let len2 = clamp(dot(tn, tn), 0.01, 1.0);
        tn = tn / sqrt(len2);
        var frame = compute_tbn(base_normal, dpdx(in.world_pos), dpdy(in.world_pos), dpdx(source_uv), dpdy(source_uv));
        let t_across = in.tangent.xyz - base_normal * dot(base_normal, in.tangent.xyz);
        if (dot(t_across, t_across) > 1e-4) {
            let t = normalize(t_across);
            frame = mat3x3<f32>(t, cross(base_normal, t) * in.tangent.w, base_normal);
        }
        var mapped = frame * tn;
        if (dot(mapped, mapped) > 1e-8) {
            mapped = normalize(mapped);
        } else {
            mapped = base_normal;
        }
        coat_normal = normalize(mapped + base_normal * max(0.05 - dot(mapped, base_normal), 0.0));
        let sigma_t = (1.0 - len2) / len2;
        let baked = clamp(texel.a, 0.0, 0.999);
        let sigma_b = baked / max(1.0 - baked, 0.001);
        let dx = dpdx(coat_normal);
        let dy = dpdy(coat_normal);
        let kernel = min(2.0 * (dot(dx, dx) + dot(dy, dy)), 0.9);
        coat_roughness = sqrt(min(coat_roughness * coat_roughness + sigma_t + sigma_b + kernel, 1.0));
    }
    s.clearcoat_normal = coat_normal;
    s.clearcoat_factor = coat_factor;
    s.clearcoat_roughness = coat_roughness;

    var film_factor = clamp(m.iridescence.x, 0.0, 1.0);
    if (m.iridescence.x > 0.0 && m.iridescence_factor_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.iridescence_factor_uv, m.iridescence_factor_rotation);
        film_factor = film_factor * material_sample_bias(layered_iridescence_factor_tex, layered_sampler, uv, lod_bias).r;
    }
    var thickness = max(m.iridescence.w, 0.0);
    if (m.iridescence_thickness_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.iridescence_thickness_uv, m.iridescence_thickness_rotation);
        let g = material_sample_bias(layered_iridescence_thickness_tex, layered_sampler, uv, lod_bias).g;
        thickness = mix(max(m.iridescence.z, 0.0), max(m.iridescence.w, 0.0), g);
    }
    if (thickness <= 0.0) {
        film_factor = 0.0;
    }
    s.iridescence_factor = film_factor;
    s.iridescence_ior = max(m.iridescence.y, 1.0);
    s.iridescence_thickness_nm = thickness;

    var sheen_color = max(m.sheen.rgb, vec3<f32>(0.0));
    var strength = clamp(m.anisotropy.x, 0.0, 1.0);
    if (layered_max3(sheen_color) <= 0.0 && strength <= 0.0) {
        s.sheen_color = vec3<f32>(0.0);
        s.sheen_roughness = 0.04;
        s.anisotropic_tangent = base_normal;
        s.anisotropy_strength = 0.0;
        return s;
    }
    if (m.sheen_color_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.sheen_color_uv, m.sheen_color_rotation);
        sheen_color = sheen_color * srgb_to_linear(material_sample_bias(layered_sheen_color_tex, layered_sampler, uv, lod_bias).rgb);
    }
    var sheen_roughness = clamp(m.sheen.w, 0.04, 1.0);
    if (m.sheen_roughness_rotation.z > 0.5) {
        let uv = layered_transform_uv(in.uv, secondary_uv, m.sheen_roughness_uv, m.sheen_roughness_rotation);
        let a = material_sample_bias(layered_sheen_roughness_tex, layered_sampler, uv, lod_bias).a;
        sheen_roughness = clamp(clamp(m.sheen.w, 0.0, 1.0) * a, 0.04, 1.0);
    }
    s.sheen_color = sheen_color;
    s.sheen_roughness = sheen_roughness;

    var tangent = base_normal;
    if (m.anisotropy.x > 0.0) {
        var direction = vec2<f32>(1.0, 0.0);
        let source_uv = select(in.uv, secondary_uv, m.anisotropy_texture_rotation.w > 0.5);
        let frame = compute_tbn(base_normal, dpdx(in.world_pos), dpdy(in.world_pos), dpdx(source_uv), dpdy(source_uv));
        if (m.anisotropy_texture_rotation.z > 0.5) {
            let uv = layered_transform_uv(in.uv, secondary_uv, m.anisotropy_uv, m.anisotropy_texture_rotation);
            let texel = material_sample_bias(layered_anisotropy_tex, layered_sampler, uv, lod_bias);
            let d = texel.rg * 2.0 - vec2<f32>(1.0);
            if (dot(d, d) > 1e-6) {
                direction = normalize(d);
            }
            strength = strength * texel.b;
        }
        let c = m.anisotropy.y;
        let sn = m.anisotropy.z;
        direction = vec2<f32>(c * direction.x - sn * direction.y, sn * direction.x + c * direction.y);
        tangent = layered_safe_tangent(base_normal, frame * vec3<f32>(direction, 0.0));
        let t_across = in.tangent.xyz - base_normal * dot(base_normal, in.tangent.xyz);
        if (dot(t_across, t_across) > 1e-4) {
            let mesh_t = normalize(t_across);
            let mesh_b = cross(base_normal, mesh_t) * in.tangent.w;
            tangent = layered_safe_tangent(base_normal, mesh_t * direction.x + mesh_b * direction.y);
        }
        tangent = layered_safe_tangent(base_normal, tangent);
    } else {
        strength = 0.0;
    }
    s.anisotropic_tangent = tangent;
    s.anisotropy_strength = strength;
    return s;
}

fn shade_layered_pbr(surface: LayeredSurface, n: vec3<f32>, v: vec3<f32>, l_dir: vec3<f32>, light_color: vec3<f32>, intensity: f32, base_color: vec3<f32>, metallic: f32, roughness: f32) -> vec3<f32> {
    let base = shade_layered_base_pbr(surface, n, v, l_dir, light_color, intensity, base_color, metallic, roughness);
    var undercoat = base;
    if (layered_max3(surface.sheen_color) > 0.0 && intensity > 0.0) {
        let nl = max(dot(n, l_dir), 0.0);
        let nv = max(dot(n, v), 1e-4);
        if (nl > 0.0) {
            undercoat = base * layered_sheen_scale(surface, nv, nl);
        }
        let hv = l_dir + v;
        if (dot(hv, hv) > 1e-12) {
            let h = normalize(hv);
            let nh = clamp(dot(n, h), 0.0, 1.0);
            let raw = surface.sheen_color * layered_sheen_distribution(nh, surface.sheen_roughness) *
                layered_sheen_visibility(nl, nv, surface.sheen_roughness);
            undercoat = undercoat + raw * layered_luma_cap(raw) * light_color * intensity * nl;
        }
    }
    if (surface.clearcoat_factor <= 0.0 || intensity <= 0.0) {
        return undercoat;
    }
    let cn = surface.clearcoat_normal;
    let cnl = max(dot(cn, l_dir), 0.0);
    let cnv = max(dot(cn, v), 1e-4);
    let attenuation = layered_clearcoat_transmission(surface, cnv) * layered_clearcoat_transmission(surface, cnl);
    let hv = l_dir + v;
    if (cnl <= 0.0 || dot(hv, hv) <= 1e-12) {
        return undercoat * attenuation;
    }
    let h = normalize(hv);
    let nh = clamp(dot(cn, h), 0.0, 1.0);
    let vh = clamp(dot(v, h), 0.0, 1.0);
    let alpha = max(surface.clearcoat_roughness * surface.clearcoat_roughness, 0.001);
    let a2 = alpha * alpha;
    let raw = vec3<f32>(layered_clearcoat_fresnel(surface, vh) * d_ggx(nh, a2) * v_smith_ggx_correlated(cnv, cnl, a2));
    return undercoat * attenuation + raw * layered_luma_cap(raw) * light_color * intensity * cnl;
}
