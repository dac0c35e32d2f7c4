// Low-tier shading: base colour only, vertex normals, the sun, point lights and diffuse
// irradiance. Replaces shade_main_scene of the scene shader.
fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {
    let lod_bias = lighting.shadow_cascade_splits.w;
    let cutoff = material.metal_rough.w;
    let base_uv = material_uv(in.uv, 0u);
    let geometric_n = surface_normal(in.normal, dpdx(in.world_pos), dpdy(in.world_pos), lighting.camera_pos.xyz - in.world_pos);
    var n = geometric_n;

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
    var roughness = clamp(material.metal_rough.y, 0.3, 1.0);
    if (workflow > 0.5) {
        roughness = clamp(0.7 * material.metal_rough.y, 0.3, 1.0);
    }
    var metallic = clamp(material.metal_rough.x, 0.0, 1.0);
    if (workflow > 1.5) {
        metallic = 0.0;
    }
    let light_diffuse = base_color * (1.0 - metallic);
    let light_f0 = mix(vec3<f32>(0.04), base_color, metallic);

    var emissive = vec3<f32>(0.0);
    let em_factor = material.emissive.rgb;
    if (em_factor.x + em_factor.y + em_factor.z > 0.0) {
        emissive = srgb_to_linear(textureSampleLevel(em_tex, em_samp, material_uv(in.uv, 3u), 0.0).rgb) * em_factor;
    }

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

    let irradiance = env_diffuse_sample(n) * lighting.camera_pos.w;
    let indirect_shadow = mix(0.35, 1.0, shadow);
    let hdr_raw = lit + irradiance * light_diffuse * indirect_shadow + emissive;
    let nan_lanes = (bitcast<vec3<u32>>(hdr_raw) & vec3<u32>(0x7fffffffu)) > vec3<u32>(0x7f800000u);
    let hdr = clamp(select(hdr_raw, vec3<f32>(0.0), nan_lanes), vec3<f32>(0.0), vec3<f32>(65504.0));

    var result: SceneOut;
    result.color = vec4<f32>(hdr, scene_alpha(in.color.a, base_alpha, cutoff));
    result.material = vec2<f32>(metallic, roughness);
    result.velocity = scene_velocity(in.curr_clip, in.prev_clip);
    result.albedo = vec4<f32>(base_color, 1.0 - direct_shadow);
    return result;
}

