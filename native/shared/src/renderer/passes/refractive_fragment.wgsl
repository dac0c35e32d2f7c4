
// ---------------------------------------------------------------------------------------------
// Physical refraction: the lit surface over the opaque scene seen through it.

struct RefractiveSceneOut {
    @location(0) color: vec4<f32>,
    @location(1) velocity: vec2<f32>,
};

fn physical_texture_uv(uv: vec2<f32>, offset_scale: vec4<f32>, rotation: vec4<f32>) -> vec2<f32> {
    let s = uv * offset_scale.zw;
    return offset_scale.xy + vec2<f32>(rotation.x * s.x - rotation.y * s.y, rotation.y * s.x + rotation.x * s.y);
}

fn refractive_scene_normal(in: VertexOutputScene, front_facing: bool, dp1: vec3<f32>, dp2: vec3<f32>,
                           duv1: vec2<f32>, duv2: vec2<f32>) -> vec3<f32> {
    let normal_uv = material_uv(in.uv, 1u);
    let bias = 1.0 + lighting.shadow_cascade_splits.w;
    var nm = material_sample_bias(normal_tex, normal_samp, normal_uv, bias).rgb * 2.0 - vec3<f32>(1.0);
    nm = nm * vec3<f32>(material.uv_transforms[2].w, material.uv_transforms[3].w, 1.0);
    nm = nm / max(length(nm), 1e-6);
    // Without a usable vertex normal, the face normal on the side the vertex normal would take
    // (outwards: towards the eye on front faces, away on back faces, which the flip below turns).
    let to_eye = lighting.camera_pos.xyz - in.world_pos;
    let geometric_n = surface_normal(in.normal, dp1, dp2, select(-to_eye, to_eye, front_facing));
    var n = geometric_n;
    let tlen2 = dot(in.tangent.xyz, in.tangent.xyz);
    let t_across = in.tangent.xyz - geometric_n * dot(geometric_n, in.tangent.xyz);
    if (tlen2 > 0.0001 && dot(t_across, t_across) > 1e-8) {
        let t = normalize(t_across);
        let b = cross(geometric_n, t) * in.tangent.w;
        n = normalize(t * nm.x + b * nm.y + geometric_n * nm.z);
    } else {
        n = normalize(compute_tbn(geometric_n, dp1, dp2, duv1, duv2) * nm);
    }
    if (!front_facing) {
        n = -n;
    }
    return n;
}

fn refractive_finite(c: vec3<f32>) -> vec3<f32> {
    return select(c, vec3<f32>(0.0), c != c);
}


// True when every fragment of the draw has weight 1 and no alpha cut-out, so the lit surface adds
// nothing. It reads uniforms only, which keeps the surface's texture reads in uniform control flow.
fn refractive_surface_hidden() -> bool {
    let tm = transmission_material;
    return tm.transmission.x >= 1.0 && tm.transmission.w < 0.5 && material.metal_rough.x <= 0.0 &&
        material.metal_rough.z <= 1.5 && material.metal_rough.w <= 0.0;
}

@fragment
fn fs_refractive_scene(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) -> RefractiveSceneOut {
    let dp1 = dpdx(in.world_pos);
    let dp2 = dpdy(in.world_pos);
    let duv1 = dpdx(material_uv(in.uv, 1u));
    let duv2 = dpdy(material_uv(in.uv, 1u));
    // Glass that lets all light through hides its lit surface: then only its motion is needed.
    var surface: SceneOut;
    surface.velocity = scene_velocity(in.curr_clip, in.prev_clip);
    if (!refractive_surface_hidden()) {
        surface = shade_main_scene(in, front_facing);
    }
    let n = refractive_scene_normal(in, front_facing, dp1, dp2, duv1, duv2);
    let v = normalize(lighting.camera_pos.xyz - in.world_pos);

    let base_tex = material_sample_bias(base_color_tex, base_color_samp, material_uv(in.uv, 0u),
                                        lighting.shadow_cascade_splits.w);
    var base_color = srgb_to_linear(base_tex.rgb) * in.color.rgb;
    let base_alpha = base_tex.a * in.color.a;
    let mr_sample = material_sample(mr_tex, mr_samp, material_uv(in.uv, 2u));
    let workflow = material.metal_rough.z;
    var metallic = clamp(material.metal_rough.x, 0.0, 1.0);
    var roughness = clamp(material.metal_rough.y, 0.045, 1.0);
    if (workflow > 1.5) {
        let converted = specular_glossiness_to_metallic(base_color, srgb_to_linear(mr_sample.rgb) * material.spec_gloss.rgb);
        base_color = converted.rgb;
        metallic = converted.w;
        roughness = clamp(1.0 - mr_sample.a * material.spec_gloss.a, 0.045, 1.0);
    } else if (workflow >= 0.5) {
        roughness = clamp(mr_sample.g * material.metal_rough.y, 0.045, 1.0);
        metallic = clamp(mr_sample.b * material.metal_rough.x, 0.0, 1.0);
    }

    let tm = transmission_material;
    var transmission = tm.transmission.x;
    if (tm.transmission.w > 0.5) {
        let t_uv = physical_texture_uv(in.uv, tm.transmission_uv, tm.transmission_rotation);
        transmission = transmission * material_sample(transmission_tex, transmission_samp, t_uv).r;
    }
    let weight = clamp(transmission * (1.0 - metallic), 0.0, 1.0);
    var thickness_factor = tm.transmission.z;
    if (tm.transmission_rotation.z > 0.5) {
        let k_uv = physical_texture_uv(in.uv, tm.thickness_uv, tm.thickness_rotation);
        thickness_factor = thickness_factor * material_sample(thickness_tex, thickness_samp, k_uv).g;
    }
    let thickness = max(thickness_factor * max(in.model_scale, 0.0), 0.0);
    let ior = max(tm.transmission.y, 1.0);
    var refracted = refract(-v, n, 1.0 / ior);
    if (dot(refracted, refracted) < 1e-6) {
        refracted = reflect(-v, n);
    }
    refracted = normalize(refracted);

    let seen = refractive_transmitted(in, n, refracted, thickness, roughness, dp1, dp2);
    var absorption = vec3<f32>(1.0);
    if (tm.attenuation.w > 0.0 && thickness > 0.0) {
        absorption = pow(max(tm.attenuation.rgb, vec3<f32>(1e-6)), vec3<f32>(thickness / tm.attenuation.w));
    }
    let transmitted = seen[0] * base_color * absorption;

    let f0 = pow((ior - 1.0) / (ior + 1.0), 2.0);
    let fresnel = f0 + (1.0 - f0) * pow(1.0 - clamp(dot(n, v), 0.0, 1.0), 5.0);
    let levels = f32(textureNumLevels(env_tex));
    let reflected = env_sample_lod(reflect(-v, n), roughness * (levels - 1.0));

    var hdr = surface.color.rgb * (1.0 - weight) + mix(transmitted, reflected, fresnel) * weight;
    if (material.metal_rough.w < 0.0) {
        hdr = mix(seen[1], hdr, clamp(base_alpha, 0.0, 1.0));
    }
    hdr = refractive_finite(hdr);
    return RefractiveSceneOut(vec4<f32>(hdr, 1.0), surface.velocity);
}
