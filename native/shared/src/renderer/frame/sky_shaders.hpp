// WGSL of the sky, the sky-view and aerial-perspective tables, the procedural sky and its
// image-based-lighting bakes. Distances are in kilometres; the tables are addressed as the CPU
// bakes lay them out (x: cosine of the zenith angle from -1 to 1, y: altitude over 100 km).
#pragma once

namespace alder {

// Atmosphere constants and table lookups shared by the sky texts.
inline constexpr const char* kSkyCommonWgsl = R"(const SKY_PI: f32 = 3.14159265;
const SKY_GROUND: f32 = 6360.0;
const SKY_TOP: f32 = 6460.0;
const SKY_RAYLEIGH: vec3<f32> = vec3<f32>(0.005802, 0.013558, 0.0331);
const SKY_MIE: f32 = 0.003996;

fn sky_table_uv(r: f32, mu: f32) -> vec2<f32> {
    return vec2<f32>(clamp((mu + 1.0) * 0.5, 0.0, 1.0), clamp((r - SKY_GROUND) / (SKY_TOP - SKY_GROUND), 0.0, 1.0));
}

// Direction of an equirectangular coordinate: u is the longitude, v runs from the zenith down.
fn sky_direction(uv: vec2<f32>) -> vec3<f32> {
    let phi = (uv.x * 2.0 - 1.0) * SKY_PI;
    let theta = uv.y * SKY_PI;
    return vec3<f32>(sin(theta) * sin(phi), cos(theta), -sin(theta) * cos(phi));
}

fn sky_equirect_uv(dir: vec3<f32>) -> vec2<f32> {
    let d = normalize(dir);
    return vec2<f32>(atan2(d.x, -d.z) / (2.0 * SKY_PI) + 0.5, acos(clamp(d.y, -1.0, 1.0)) / SKY_PI);
}

fn rayleigh_phase(c: f32) -> f32 {
    return 3.0 / (16.0 * SKY_PI) * (1.0 + c * c);
}

fn mie_phase(c: f32) -> f32 {
    let g = 0.8;
    let k = 1.0 + g * g - 2.0 * g * c;
    return (1.0 - g * g) / (4.0 * SKY_PI * k * sqrt(k));
}
)";

// One triangle covers the screen without a vertex buffer, so the draw must use three vertices.
// Indices 0, 1 and 2 give xy (0,0), (2,0) and (0,2), hence clip corners (-1,-1), (3,-1) and
// (-1,3); the parts outside the screen are clipped away. Across the visible part uv runs from 0 to
// 1 with v pointing down, which matches the equirectangular convention of v starting at the
// zenith. Depth is 1. Both sky fragment texts take SkyVsOut as input, so this text has to be
// joined to them in the same module.
inline constexpr const char* kFullscreenSkyVertexWgsl = R"(struct SkyVsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn sky_vs(@builtin(vertex_index) index: u32) -> SkyVsOut {
    let xy = vec2<f32>(f32((index << 1u) & 2u), f32(index & 2u));
    var out: SkyVsOut;
    out.clip = vec4<f32>(xy * 2.0 - 1.0, 1.0, 1.0);
    out.uv = vec2<f32>(xy.x, 1.0 - xy.y);
    return out;
}
)";

// The sky behind the scene: the environment seen through each pixel into the four scene targets.
inline constexpr const char* kSkyWgsl = R"(struct SkyUniforms {
    inv_view_proj: mat4x4<f32>,
    sun_dir: vec4<f32>,
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> sky: SkyUniforms;
@group(0) @binding(1) var sky_tex: texture_2d<f32>;
@group(0) @binding(2) var sky_samp: sampler;

struct SkyOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) velocity: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

@fragment
fn sky_fs(in: SkyVsOut) -> SkyOut {
    let ndc = vec2<f32>(in.uv.x * 2.0 - 1.0, 1.0 - in.uv.y * 2.0);
    let far = sky.inv_view_proj * vec4<f32>(ndc, 1.0, 1.0);
    let near = sky.inv_view_proj * vec4<f32>(ndc, 0.0, 1.0);
    let dir = far.xyz / far.w - near.xyz / near.w;
    var out: SkyOut;
    let radiance = textureSampleLevel(sky_tex, sky_samp, sky_equirect_uv(dir), 0.0).rgb * sky.params.x;
    out.color = vec4<f32>(radiance, 1.0);
    out.material = vec2<f32>(0.0, 1.0);
    out.velocity = vec2<f32>(0.0);
    out.albedo = vec4<f32>(0.0);
    return out;
}
)";

// The sky-view table: single scattering of the sun along each view direction from the camera
// altitude, with the multiple-scattering table as the ambient term.
inline constexpr const char* kSkyViewComputeWgsl = R"(struct SkyViewUniforms {
    sun_dir: vec4<f32>,
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> sv: SkyViewUniforms;
@group(0) @binding(1) var transmittance_tex: texture_2d<f32>;
@group(0) @binding(2) var multi_scattering_tex: texture_2d<f32>;
@group(0) @binding(3) var lut_samp: sampler;
@group(0) @binding(4) var sky_view_out: texture_storage_2d<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let size = textureDimensions(sky_view_out);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let uv = (vec2<f32>(id.xy) + 0.5) / vec2<f32>(size);
    let dir = sky_direction(uv);
    let sun = normalize(sv.sun_dir.xyz);
    let r0 = SKY_GROUND + max(sv.params.x, 0.001);
    var radiance = vec3<f32>(0.0);
    let steps = 16;
    let length_km = select(SKY_TOP - SKY_GROUND, 20.0, dir.y < 0.0);
    let dt = length_km / f32(steps);
    var optical = vec3<f32>(0.0);
    for (var i = 0; i < steps; i = i + 1) {
        let t = (f32(i) + 0.5) * dt;
        let p = vec3<f32>(0.0, r0, 0.0) + dir * t;
        let r = length(p);
        if (r < SKY_GROUND) {
            break;
        }
        let up = p / r;
        let h = r - SKY_GROUND;
        let density_r = exp(-h / 8.0);
        let density_m = exp(-h / 1.2);
        let scatter = SKY_RAYLEIGH * density_r * rayleigh_phase(dot(dir, sun)) + vec3<f32>(SKY_MIE * density_m) * mie_phase(dot(dir, sun));
        let sun_t = textureSampleLevel(transmittance_tex, lut_samp, sky_table_uv(r, dot(up, sun)), 0.0).rgb;
        let ms = textureSampleLevel(multi_scattering_tex, lut_samp, sky_table_uv(r, dot(up, sun)), 0.0).rgb;
        let view_t = exp(-optical);
        radiance = radiance + view_t * (scatter * sun_t + ms * (SKY_RAYLEIGH * density_r + vec3<f32>(SKY_MIE * density_m))) * dt;
        optical = optical + (SKY_RAYLEIGH * density_r + vec3<f32>(SKY_MIE * 1.11 * density_m)) * dt;
    }
    textureStore(sky_view_out, vec2<i32>(id.xy), vec4<f32>(radiance * sv.sun_dir.w, 1.0));
}
)";

// The procedural sky: the sky-view table with the sun disc, drawn over the equirectangular map.
inline constexpr const char* kProceduralSkyWgsl = R"(struct ProceduralSkyUniforms {
    inv_view_proj: mat4x4<f32>,
    sun_dir: vec4<f32>,
    params: vec4<f32>,
};

struct SunUniforms {
    direction: vec4<f32>,
    color: vec4<f32>,
};

@group(0) @binding(0) var<uniform> ps: ProceduralSkyUniforms;
@group(0) @binding(1) var sky_view_tex: texture_2d<f32>;
@group(0) @binding(2) var sky_samp: sampler;
@group(0) @binding(3) var<uniform> sun: SunUniforms;
@group(0) @binding(4) var transmittance_tex: texture_2d<f32>;

struct SkyOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) velocity: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

@fragment
fn sky_fs(in: SkyVsOut) -> SkyOut {
    let dir = sky_direction(in.uv);
    var radiance = textureSampleLevel(sky_view_tex, sky_samp, in.uv, 0.0).rgb;
    let s = normalize(sun.direction.xyz);
    if (dot(dir, s) > 0.99996 && dir.y > 0.0) {
        let t = textureSampleLevel(transmittance_tex, sky_samp, sky_table_uv(SKY_GROUND + 0.001, dir.y), 0.0).rgb;
        radiance = radiance + sun.color.rgb * sun.color.w * t;
    }
    var out: SkyOut;
    out.color = vec4<f32>(radiance, 1.0);
    out.material = vec2<f32>(0.0, 1.0);
    out.velocity = vec2<f32>(0.0);
    out.albedo = vec4<f32>(0.0);
    return out;
}
)";

// The diffuse environment: cosine-weighted irradiance of the equirectangular sky.
inline constexpr const char* kProceduralIblWgsl = R"(struct IblUniforms {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> ibl: IblUniforms;
@group(0) @binding(1) var env_tex: texture_2d<f32>;
@group(0) @binding(2) var env_samp: sampler;

struct IblVsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> IblVsOut {
    let xy = vec2<f32>(f32((index << 1u) & 2u), f32(index & 2u));
    var out: IblVsOut;
    out.clip = vec4<f32>(xy * 2.0 - 1.0, 0.0, 1.0);
    out.uv = vec2<f32>(xy.x, 1.0 - xy.y);
    return out;
}

@fragment
fn fs_main(in: IblVsOut) -> @location(0) vec4<f32> {
    let n = sky_direction(in.uv);
    var sum = vec3<f32>(0.0);
    var weight = 0.0;
    for (var j = 0; j < 8; j = j + 1) {
        for (var i = 0; i < 16; i = i + 1) {
            let uv = vec2<f32>((f32(i) + 0.5) / 16.0, (f32(j) + 0.5) / 8.0);
            let d = sky_direction(uv);
            let w = max(dot(n, d), 0.0) * sin(uv.y * SKY_PI);
            sum = sum + textureSampleLevel(env_tex, env_samp, uv, 3.0).rgb * w;
            weight = weight + w;
        }
    }
    return vec4<f32>(sum / max(weight, 1e-4), 1.0);
}
)";

// The specular prefilter (a widening cone per roughness) and its diffuse form.
inline constexpr const char* kPrefilterWgsl = R"(struct PrefilterUniforms {
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> pf: PrefilterUniforms;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var src_samp: sampler;

struct PrefilterVsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> PrefilterVsOut {
    let xy = vec2<f32>(f32((index << 1u) & 2u), f32(index & 2u));
    var out: PrefilterVsOut;
    out.clip = vec4<f32>(xy * 2.0 - 1.0, 0.0, 1.0);
    out.uv = vec2<f32>(xy.x, 1.0 - xy.y);
    return out;
}

fn cone(n: vec3<f32>, spread: f32, level: f32) -> vec3<f32> {
    let t = normalize(select(vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.y) > 0.9) - n * dot(n, select(vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.y) > 0.9)));
    let b = cross(n, t);
    var sum = vec3<f32>(0.0);
    var weight = 0.0;
    for (var i = 0; i < 16; i = i + 1) {
        let a = f32(i) * 2.39996;
        let rr = spread * sqrt((f32(i) + 0.5) / 16.0);
        let d = normalize(n + (t * cos(a) + b * sin(a)) * rr);
        let w = max(dot(n, d), 0.0);
        sum = sum + textureSampleLevel(src_tex, src_samp, sky_equirect_uv(d), level).rgb * w;
        weight = weight + w;
    }
    return sum / max(weight, 1e-4);
}

@fragment
fn fs_main(in: PrefilterVsOut) -> @location(0) vec4<f32> {
    let roughness = clamp(pf.params.x, 0.0, 1.0);
    return vec4<f32>(cone(sky_direction(in.uv), roughness * roughness * 1.5, pf.params.y), 1.0);
}

@fragment
fn fs_diffuse(in: PrefilterVsOut) -> @location(0) vec4<f32> {
    return vec4<f32>(cone(sky_direction(in.uv), 1.5, pf.params.y), 1.0);
}
)";

// The aerial-perspective volume: in-scattered light (rgb) and transmittance (a) from the camera
// to each froxel slice along the view rays.
inline constexpr const char* kAerialPerspectiveWgsl = R"(struct AerialUniforms {
    inv_view_proj: mat4x4<f32>,
    camera_pos: vec4<f32>,
    sun_dir: vec4<f32>,
    params: vec4<f32>,
};

@group(0) @binding(0) var<uniform> ap: AerialUniforms;
@group(0) @binding(1) var transmittance_tex: texture_2d<f32>;
@group(0) @binding(2) var multi_scattering_tex: texture_2d<f32>;
@group(0) @binding(3) var lut_samp: sampler;
@group(0) @binding(4) var aerial_out: texture_storage_3d<rgba16float, write>;

@compute @workgroup_size(4, 4, 4)
fn cs_main(@builtin(global_invocation_id) id: vec3<u32>) {
    let size = textureDimensions(aerial_out);
    if (id.x >= size.x || id.y >= size.y || id.z >= size.z) {
        return;
    }
    let uv = (vec2<f32>(id.xy) + 0.5) / vec2<f32>(size.xy);
    let ndc = vec2<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    let far = ap.inv_view_proj * vec4<f32>(ndc, 1.0, 1.0);
    let near = ap.inv_view_proj * vec4<f32>(ndc, 0.0, 1.0);
    let dir = normalize(far.xyz / far.w - near.xyz / near.w);
    let sun = normalize(ap.sun_dir.xyz);
    let slice_km = max(ap.params.x, 0.001) * (f32(id.z) + 1.0) / f32(size.z);
    let r = SKY_GROUND + max(ap.camera_pos.y * 0.001, 0.001);
    let density = SKY_RAYLEIGH + vec3<f32>(SKY_MIE);
    let transmittance = exp(-density * slice_km);
    let sun_t = textureSampleLevel(transmittance_tex, lut_samp, sky_table_uv(r, sun.y), 0.0).rgb;
    let ms = textureSampleLevel(multi_scattering_tex, lut_samp, sky_table_uv(r, sun.y), 0.0).rgb;
    let phase = SKY_RAYLEIGH * rayleigh_phase(dot(dir, sun)) + vec3<f32>(SKY_MIE) * mie_phase(dot(dir, sun));
    let inscatter = (phase * sun_t + ms * density) / density * (1.0 - transmittance) * ap.sun_dir.w;
    let t = (transmittance.r + transmittance.g + transmittance.b) / 3.0;
    textureStore(aerial_out, vec3<i32>(id), vec4<f32>(inscatter, t));
}
)";

}  // namespace alder
