// Scene compose: lit scene + reflections + GI x albedo + glow, aerial perspective, height fog,
// sun shafts, NaN flush and a luma cap; alpha carries the indirect-light weight.
struct SceneComposeParams {
    misc: vec4<f32>,
    inv_vp: mat4x4<f32>,
    fog_color_density: vec4<f32>,
    fog_params: vec4<f32>,  // height, falloff, reflections on, indirect weight read
    sun_shaft_uv_strength: vec4<f32>,
    sun_shaft_color: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SceneComposeParams;
@group(0) @binding(1) var hdr_tex: texture_2d<f32>;
@group(0) @binding(2) var hdr_samp: sampler;
@group(0) @binding(3) var ssr_tex: texture_2d<f32>;
@group(0) @binding(4) var ssr_samp: sampler;
@group(0) @binding(5) var ssgi_tex: texture_2d<f32>;
@group(0) @binding(6) var ssgi_samp: sampler;
@group(0) @binding(7) var glow_tex: texture_2d<f32>;
@group(0) @binding(8) var glow_samp: sampler;
@group(0) @binding(9) var albedo_tex: texture_2d<f32>;
@group(0) @binding(10) var albedo_samp: sampler;
@group(0) @binding(11) var depth_tex: texture_depth_2d;
@group(0) @binding(12) var depth_samp: sampler;
@group(0) @binding(13) var aerial_tex: texture_3d<f32>;
@group(0) @binding(14) var aerial_samp: sampler;

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let uv = in.uv;
    // The scene targets have the composed image's size: their texel is the pixel's own (the one
    // under uv). The reflections, GI and glow are smaller and filtered, and read only when on.
    let pixel = vec2<i32>(in.position.xy);
    let hdr = textureLoad(hdr_tex, pixel, 0).rgb;
    // The albedo feeds the GI and the alpha (the indirect-light weight), when either is read.
    var albedo = vec4<f32>(0.0);
    if (u.fog_params.w != 0.0 || u.misc.w != 0.0) {
        albedo = textureLoad(albedo_tex, pixel, 0);
    }
    var color = hdr;
    if (u.fog_params.z != 0.0) {
        color = color + textureSampleLevel(ssr_tex, ssr_samp, uv, 0.0).rgb;
    }
    if (u.misc.w != 0.0) {
        color = color + textureSampleLevel(ssgi_tex, ssgi_samp, uv, 0.0).rgb * u.misc.w * albedo.rgb;
    }
    if (u.misc.x != 0.0) {
        color = color + textureSampleLevel(glow_tex, glow_samp, uv, 0.0).rgb * u.misc.x;
    }
    let indirect = albedo.a;

    let depth = textureLoad(depth_tex, pixel, 0);
    let ndc = vec4<f32>(uv.x * 2.0 - 1.0, (1.0 - uv.y) * 2.0 - 1.0, depth, 1.0);
    let wp = u.inv_vp * ndc;
    let world = wp.xyz / wp.w;
    let cam4 = u.inv_vp[3];
    let cam = cam4.xyz / cam4.w;

    if (u.misc.y > 0.5 && depth < 1.0) {
        let d = distance(world, cam) * 0.001;
        let slice = clamp(d / u.misc.z, 0.0, 1.0);
        let a = textureSampleLevel(aerial_tex, aerial_samp, vec3<f32>(uv, slice), 0.0);
        let slices = f32(textureDimensions(aerial_tex).z);
        let first = 0.5 * u.misc.z / slices;
        let near = clamp(d / first, 0.0, 1.0);
        color = color * mix(1.0, a.a, near) + a.rgb * near;
    }

    let density = u.fog_color_density.w;
    if (density > 0.0 && depth < 1.0) {
        let ray = world - cam;
        let dist = length(ray);
        let dir = ray / max(dist, 1e-6);
        let step = dist / 16.0;
        var transmittance = 1.0;
        var inscatter = vec3<f32>(0.0);
        for (var i = 0; i < 16; i = i + 1) {
            let t = (f32(i) + 0.5) * step;
            let p = cam + dir * t;
            let local = density * exp(-u.fog_params.y * max(p.y - u.fog_params.x, 0.0));
            inscatter = inscatter + u.fog_color_density.rgb * local * step * transmittance;
            transmittance = transmittance * exp(-local * step);
        }
        color = color * transmittance + inscatter;
    }

    let strength = u.sun_shaft_uv_strength.z;
    if (strength > 0.0) {
        let delta = (u.sun_shaft_uv_strength.xy - uv) / 32.0;
        var p = uv;
        var weight = 1.0;
        var accum = 0.0;
        for (var i = 0; i < 32; i = i + 1) {
            p = p + delta;
            if (all(p >= vec2<f32>(0.0)) && all(p <= vec2<f32>(1.0))) {
                let sky = smoothstep(0.998, 1.0, depth_at(depth_tex, p));
                accum = accum + sky * weight;
            }
            weight = weight * u.sun_shaft_uv_strength.w;
        }
        color = color + u.sun_shaft_color.rgb * (accum / 32.0) * strength;
    }

    color = finite3(color);
    let luma = dot(color, LUMA709);
    if (luma > 50.0) {
        color = color * (50.0 / luma);
    }
    return vec4<f32>(color, indirect);
}
