// Mobile shading: the full texture set with cheaper lighting (analytic environment BRDF, no
// cloud shadows, caps or weather). Replaces shade_main_scene of the scene shader.
fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {
    let lod_bias = lighting.shadow_cascade_splits.w;
    let cutoff = material.metal_rough.w;
    let base_uv = material_uv(in.uv, 0u);
    let normal_uv = material_uv(in.uv, 1u);
    let mr_uv = material_uv(in.uv, 2u);
    let em_uv = material_uv(in.uv, 3u);
    let occ_uv = material_uv(in.uv, 4u);
    let tbn_dp1 = dpdx(in.world_pos);
    let tbn_dp2 = dpdy(in.world_pos);
    let geometric_n = surface_normal(in.normal, tbn_dp1, tbn_dp2, lighting.camera_pos.xyz - in.world_pos);
    let tbn_duv1 = dpdx(normal_uv);
    let tbn_duv2 = dpdy(normal_uv);

    let nm_sample4 = material_sample_bias(normal_tex, normal_samp, normal_uv, 0.25 + lod_bias);
    var nm = (nm_sample4.rgb * 2.0 - vec3<f32>(1.0)) * vec3<f32>(material.uv_transforms[2].w, material.uv_transforms[3].w, 1.0);
    nm = nm / sqrt(clamp(dot(nm, nm), 0.01, 1.0));
    var n = geometric_n;
    if (dot(in.tangent.xyz, in.tangent.xyz) > 0.0001) {
        let t = normalize(in.tangent.xyz - geometric_n * dot(geometric_n, in.tangent.xyz));
        let b = cross(geometric_n, t) * in.tangent.w;
        n = normalize(t * nm.x + b * nm.y + geometric_n * nm.z);
    } else {
        let tbn = compute_tbn(geometric_n, tbn_dp1, tbn_dp2, tbn_duv1, tbn_duv2);
        n = normalize(tbn * nm);
    }
    let shading_dn_x = dpdx(n);
    let shading_dn_y = dpdy(n);

    let base_tex = material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias);
    let base_color = srgb_to_linear(base_tex.rgb) * in.color.rgb;
    let base_alpha = base_tex.a * in.color.a;

    //PREPASS_STRIP_BEGIN
    if (cutoff > 0.0 && base_alpha < cutoff) {
        discard;
    }
    //PREPASS_STRIP_END

    let view_dir = normalize(lighting.camera_pos.xyz - in.world_pos);
    n = two_sided_normal(n, view_dir, cutoff, front_facing);

    let workflow = material.metal_rough.z;
    let spec_gloss = workflow > 1.5;
    let mr_sample = material_sample(mr_tex, mr_samp, mr_uv);
    var metallic = clamp(material.metal_rough.x, 0.0, 1.0);
    var roughness = clamp(material.metal_rough.y, 0.045, 1.0);
    var roughness_floor = 0.15;
    if (workflow >= 0.5 && !spec_gloss) {
        roughness = clamp(mr_sample.g * material.metal_rough.y, 0.045, 1.0);
        metallic = clamp(mr_sample.b * material.metal_rough.x, 0.0, 1.0);
    }
    if (spec_gloss) {
        metallic = 0.0;
        roughness = clamp(1.0 - mr_sample.a * material.spec_gloss.a, 0.045, 1.0);
        roughness_floor = 0.045;
    }
    roughness = max(roughness, roughness_floor * (1.0 - metallic));
    let kernel = min(0.5 * (dot(shading_dn_x, shading_dn_x) + dot(shading_dn_y, shading_dn_y)), 0.18);
    let r2 = roughness * roughness;
    roughness = sqrt(sqrt(clamp(r2 * r2 + kernel, 0.0, 1.0)));

    let light_diffuse = base_color * (1.0 - metallic);
    var light_f0 = mix(vec3<f32>(0.04), base_color, metallic);
    if (spec_gloss) {
        light_f0 = srgb_to_linear(mr_sample.rgb) * material.spec_gloss.rgb;
    }

    let em_tex_sample = material_sample_bias(em_tex, em_samp, em_uv, 0.0);
    let emissive = srgb_to_linear(em_tex_sample.rgb) * material.emissive.rgb;
    let occlusion = mix(1.0, material_sample(occ_tex, occ_samp, occ_uv).r, material.uv_transforms[8].w);

    let v = normalize(lighting.camera_pos.xyz - in.world_pos);
    var lit = lighting.ambient.rgb * lighting.ambient.a * base_color;
    // A sun without a usable direction adds no term and casts no shadow.
    let sun_l = light_direction(lighting.light_dir.xyz);
    let sun_on = dot(sun_l, sun_l) > 0.5;
    let sun_intensity = select(0.0, lighting.light_dir.w, sun_on);
    let sun_color = lighting.light_color.rgb;
    let shadow = select(1.0, sample_shadow(in.world_pos, geometric_n, in.clip_position.xy), sun_on);
    let direct_shadow = mix(0.03, 1.0, shadow);
    if (cutoff > 0.0) {
        lit += foliage_sun(n, v, sun_l, base_color, sun_color * sun_intensity) * direct_shadow;
    } else {
        lit += shade_pbr_f0(n, v, sun_l, sun_color, sun_intensity, light_diffuse, light_f0, roughness) * direct_shadow;
    }

    let dir_count = min(u32(lighting.dir_light_count.x), 8u);
    for (var d = 0u; d < dir_count; d = d + 1u) {
        let dl = lighting.dir_lights[d];
        let dl_l = light_direction(dl.direction.xyz);
        if (dot(dl_l, dl_l) > 0.5) {
            lit += shade_pbr_f0(n, v, dl_l, dl.color.rgb, dl.direction.w, light_diffuse, light_f0, roughness);
        }
    }

    // BEGIN-POINT-LIGHT-LOOP
    let point_count = min(u32(lighting.point_light_count.x), 256u);
    for (var i = 0u; i < point_count; i = i + 1u) {
        let pl = lighting.point_lights[i];
        let to_light = pl.position.xyz - in.world_pos;
        let dist = length(to_light);
        if (dist > 0.0 && dist < pl.position.w) {
            let falloff = 1.0 - dist / pl.position.w;
            let atten2 = falloff * falloff;
            lit += shade_pbr_f0(n, v, to_light / dist, pl.color.rgb, pl.color.w * atten2, light_diffuse, light_f0, roughness);
        }
    }
    // END-POINT-LIGHT-LOOP

    // Analytic split-sum fit in place of the BRDF table.
    let nv = clamp(dot(n, v), 1e-4, 1.0);
    let c0 = vec4<f32>(-1.0, -0.0275, -0.572, 0.022);
    let c1 = vec4<f32>(1.0, 0.0425, 1.04, -0.04);
    let rc = roughness * c0 + c1;
    let fit_a = min(rc.x * rc.x, exp2(-9.28 * nv)) * rc.x + rc.y;
    let fit_ab = vec2<f32>(-1.04, 1.04) * fit_a + rc.zw;
    let env_brdf = light_f0 * fit_ab.x + vec3<f32>(fit_ab.y);
    let e_ss = fit_ab.x + fit_ab.y;
    let f_avg = light_f0 + (vec3<f32>(1.0) - light_f0) / 21.0;
    let ms_contribution = f_avg * e_ss / (vec3<f32>(1.0) - f_avg * (1.0 - e_ss)) * (1.0 - e_ss);
    let irradiance = env_diffuse_sample(n) * lighting.camera_pos.w;
    let env_levels = f32(textureNumLevels(env_tex));
    let prefiltered_env = env_sample_lod(reflect(-v, n), roughness * (env_levels - 1.0));
    let spec_occlusion = clamp(pow(nv + occlusion, exp2(-16.0 * roughness - 1.0)) - 1.0 + occlusion, 0.0, 1.0);
    let ssr_ownership = clamp(lighting.dir_light_count.z * (1.0 - smoothstep(0.45, 0.70, roughness)), 0.0, 1.0);
    var foliage_specular = 1.0;
    if (cutoff > 0.0) {
        foliage_specular = 1.0 - lighting.frame_misc.w;
    }
    let env_diffuse = irradiance * light_diffuse * (vec3<f32>(1.0) - env_brdf) * occlusion;
    let env_specular = prefiltered_env * (env_brdf + ms_contribution) * spec_occlusion * (1.0 - ssr_ownership) * foliage_specular;

    let indirect_shadow = mix(0.35, 1.0, shadow);
    let hdr_raw = lit + (env_diffuse + env_specular) * indirect_shadow + emissive;
    let nan_lanes = (bitcast<vec3<u32>>(hdr_raw) & vec3<u32>(0x7fffffffu)) > vec3<u32>(0x7f800000u);
    let hdr = clamp(select(hdr_raw, vec3<f32>(0.0), nan_lanes), vec3<f32>(0.0), vec3<f32>(65504.0));

    var result: SceneOut;
    result.color = vec4<f32>(hdr, scene_alpha(in.color.a, base_alpha, cutoff));
    result.material = vec2<f32>(metallic, roughness);
    result.velocity = scene_velocity(in.curr_clip, in.prev_clip);
    result.albedo = vec4<f32>(base_color, 1.0 - direct_shadow);
    return result;
}

