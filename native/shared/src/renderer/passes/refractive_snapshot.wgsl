
@group(4) @binding(0) var refractive_scene_color_tex: texture_2d<f32>;
@group(4) @binding(1) var refractive_scene_color_samp: sampler;
@group(4) @binding(2) var refractive_scene_depth_tex: texture_depth_2d;

// The opaque scene behind the surface: the snapshot at the refracted pixel (blurred on rough
// glass), and the undistorted snapshot at the fragment's own pixel.
fn refractive_transmitted(in: VertexOutputScene, n: vec3<f32>, refracted: vec3<f32>, thickness: f32,
                          roughness: f32, dp1: vec3<f32>, dp2: vec3<f32>) -> array<vec3<f32>, 2> {
    let size = vec2<f32>(textureDimensions(refractive_scene_color_tex));
    let ndc = in.curr_clip.xy / in.curr_clip.w;
    let current = clamp(vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5), vec2<f32>(0.0001), vec2<f32>(0.9999));
    let distance = thickness / max(abs(dot(refracted, n)), 0.15);
    let lx = max(length(dp1), 1e-8);
    let ly = max(length(dp2), 1e-8);
    let offset = clamp(vec2<f32>(dot(refracted, dp1 / lx) * distance / lx, dot(refracted, dp2 / ly) * distance / ly),
                       vec2<f32>(-64.0), vec2<f32>(64.0));
    var uv = clamp(current + offset / size, vec2<f32>(0.0001), vec2<f32>(0.9999));
    let texel = vec2<i32>(clamp(uv * size, vec2<f32>(0.0), size - vec2<f32>(1.0)));
    // Geometry in front of the surface is not pulled into it.
    if (textureLoad(refractive_scene_depth_tex, texel, 0) + 0.0005 < in.clip_position.z) {
        uv = current;
    }
    var transmitted = textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv, 0.0).rgb;
    if (roughness > 0.08) {
        let r = 8.0 * roughness * roughness / size;
        var sum = transmitted * 4.0;
        sum = sum + textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv + vec2<f32>(r.x, 0.0), 0.0).rgb;
        sum = sum + textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv - vec2<f32>(r.x, 0.0), 0.0).rgb;
        sum = sum + textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv + vec2<f32>(0.0, r.y), 0.0).rgb;
        sum = sum + textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, uv - vec2<f32>(0.0, r.y), 0.0).rgb;
        transmitted = sum * 0.125;
    }
    let undistorted = textureSampleLevel(refractive_scene_color_tex, refractive_scene_color_samp, current, 0.0).rgb;
    return array<vec3<f32>, 2>(transmitted, undistorted);
}
