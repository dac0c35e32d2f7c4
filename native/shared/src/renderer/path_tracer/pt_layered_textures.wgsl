// Texture passes of the layered variant: each texture record of a hit instance scales its lobe's
// factors by texels on the first or the secondary UV set and clears the lobe's pending bit; the
// clearcoat normal map bends the coat normal and widens its roughness. The record accessors come
// before this text, full (bound in group 2) or stubs that return an invalid record.
const PT_LAYERED_ANY_TEXTURES: bool = PT_HAS_LAYERED_TEXTURES || PT_HAS_CLEARCOAT_TEXTURES ||
                                      PT_HAS_CLEARCOAT_NORMALS || PT_HAS_SHEEN_TEXTURES ||
                                      PT_HAS_IRIDESCENCE_TEXTURES || PT_HAS_ANISOTROPY_TEXTURES;
const PT_LAYERED_FIRST_UV1: u32 = 65536u;
const PT_LAYERED_SECOND_UV1: u32 = 131072u;

struct PtLayeredUvs {
    uv0: vec2<f32>,
    uv1: vec2<f32>,
}

struct PtClearcoatNormalSample {
    material: PtLayeredMaterial,
    normal: vec3<f32>,
}

fn pt_srgb_decode(c: vec3<f32>) -> vec3<f32> {
    return select(pow((max(c, vec3<f32>(0.0)) + 0.055) / 1.055, vec3<f32>(2.4)), c / 12.92, c <= vec3<f32>(0.04045));
}

// A valid record that carries its lobe.
fn pt_layered_carries(header: vec4<u32>, lobe: u32) -> bool {
    return header.x == 1u && (header.y & lobe) != 0u;
}

// The uv of a record's texture: its set and 2 x 2 transform and offset.
fn pt_layered_uv(uvs: PtLayeredUvs, second_set: bool, m: vec4<f32>, o: vec2<f32>) -> vec2<f32> {
    let uv = select(uvs.uv0, uvs.uv1, second_set);
    return vec2<f32>(m.x * uv.x + m.z * uv.y, m.y * uv.x + m.w * uv.y) + o;
}

// Both uv sets at a hit of an instance with a geometry window.
fn pt_layered_uvs(t: PtTriangle) -> PtLayeredUvs {
    var s: PtLayeredUvs;
    s.uv0 = vec2<f32>(vertex_word(t.v.x, 10u), vertex_word(t.v.x, 11u)) * t.w.x +
            vec2<f32>(vertex_word(t.v.y, 10u), vertex_word(t.v.y, 11u)) * t.w.y +
            vec2<f32>(vertex_word(t.v.z, 10u), vertex_word(t.v.z, 11u)) * t.w.z;
    s.uv1 = pt_layered_uv1_at(t.v.x) * t.w.x + pt_layered_uv1_at(t.v.y) * t.w.y + pt_layered_uv1_at(t.v.z) * t.w.z;
    return s;
}

// The ten textures a hit may read, in this order: specular factor and colour, clearcoat factor
// and roughness, sheen colour and roughness, iridescence factor and thickness, anisotropy, coat
// normal. Index 0 (no texture, or a record that does not apply) reads (1, 1, 1, 1).
const PT_LAYERED_TEXELS: u32 = 10u;

struct PtLayeredTexels {
    t: array<vec4<f32>, 10>,
}

fn pt_layered_request(header: vec4<u32>, lobe: u32, second: bool) -> u32 {
    if (!pt_layered_carries(header, lobe)) {
        return 0u;
    }
    return select(header.z, header.w, second);
}

// Every texel in one loop, so that the shader holds one texture-sampling site.
fn pt_layered_fetch(instance: u32, uvs: PtLayeredUvs) -> PtLayeredTexels {
    let sp = pt_specular_texture_record(instance);
    let cc = pt_clearcoat_texture_record(instance);
    let sh = pt_sheen_texture_record(instance);
    let ir = pt_iridescence_texture_record(instance);
    let an = pt_anisotropy_texture_record(instance);
    let cn = pt_clearcoat_normal_record(instance);
    let f1 = PT_LAYERED_FIRST_UV1;
    let f2 = PT_LAYERED_SECOND_UV1;
    var idx = array<u32, 10>(
        pt_layered_request(sp.header, PT_LAYERED_SPECULAR_IOR_LOBE, false),
        pt_layered_request(sp.header, PT_LAYERED_SPECULAR_IOR_LOBE, true),
        pt_layered_request(cc.header, PT_LAYERED_CLEARCOAT_LOBE, false),
        pt_layered_request(cc.header, PT_LAYERED_CLEARCOAT_LOBE, true),
        pt_layered_request(sh.header, PT_LAYERED_SHEEN_LOBE, false),
        pt_layered_request(sh.header, PT_LAYERED_SHEEN_LOBE, true),
        pt_layered_request(ir.header, PT_LAYERED_IRIDESCENCE_LOBE, false),
        pt_layered_request(ir.header, PT_LAYERED_IRIDESCENCE_LOBE, true),
        pt_layered_request(an.header, PT_LAYERED_ANISOTROPY_LOBE, false),
        pt_layered_request(cn.header, PT_LAYERED_CLEARCOAT_LOBE, false));
    var uv = array<vec2<f32>, 10>(
        pt_layered_uv(uvs, (sp.header.y & f1) != 0u, sp.specular_factor_matrix, sp.specular_offsets.xy),
        pt_layered_uv(uvs, (sp.header.y & f2) != 0u, sp.specular_color_matrix, sp.specular_offsets.zw),
        pt_layered_uv(uvs, (cc.header.y & f1) != 0u, cc.factor_matrix, cc.offsets.xy),
        pt_layered_uv(uvs, (cc.header.y & f2) != 0u, cc.roughness_matrix, cc.offsets.zw),
        pt_layered_uv(uvs, (sh.header.y & f1) != 0u, sh.color_matrix, sh.offsets.xy),
        pt_layered_uv(uvs, (sh.header.y & f2) != 0u, sh.roughness_matrix, sh.offsets.zw),
        pt_layered_uv(uvs, (ir.header.y & f1) != 0u, ir.factor_matrix, ir.offsets.xy),
        pt_layered_uv(uvs, (ir.header.y & f2) != 0u, ir.thickness_matrix, ir.offsets.zw),
        pt_layered_uv(uvs, (an.header.y & f1) != 0u, an.matrix, an.offset.xy),
        pt_layered_uv(uvs, (cn.header.y & f1) != 0u, cn.matrix, cn.params.xy));
    var out: PtLayeredTexels;
    for (var k = 0u; k < PT_LAYERED_TEXELS; k = k + 1u) {
        out.t[k] = vec4<f32>(1.0);
        if (idx[k] != 0u) {
            out.t[k] = pt_tex_sample_rgba(idx[k], uv[k]);
        }
    }
    return out;
}

fn pt_specular_texture_pass(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    if (!pt_layered_carries(pt_specular_texture_record(instance).header, PT_LAYERED_SPECULAR_IOR_LOBE)) {
        return m_in;
    }
    var m = m_in;
    m.header.z = m.header.z & ~PT_LAYERED_SPECULAR_IOR_LOBE;
    let factor = m.specular.w * tx.t[0].a;
    let colour = m.specular.rgb * pt_srgb_decode(tx.t[1].rgb);
    m.specular = vec4<f32>(max(colour, vec3<f32>(0.0)), clamp(factor, 0.0, 1.0));
    return m;
}

fn pt_clearcoat_texture_pass(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    if (!pt_layered_carries(pt_clearcoat_texture_record(instance).header, PT_LAYERED_CLEARCOAT_LOBE)) {
        return m_in;
    }
    var m = m_in;
    m.header.z = m.header.z & ~PT_LAYERED_CLEARCOAT_LOBE;
    m.clearcoat_ior.x = clamp(m.clearcoat_ior.x * tx.t[2].r, 0.0, 1.0);
    m.clearcoat_ior.y = clamp(m.clearcoat_ior.y * tx.t[3].g, 0.0, 1.0);
    return m;
}

fn pt_sheen_texture_pass(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    if (!pt_layered_carries(pt_sheen_texture_record(instance).header, PT_LAYERED_SHEEN_LOBE)) {
        return m_in;
    }
    var m = m_in;
    m.header.z = m.header.z & ~PT_LAYERED_SHEEN_LOBE;
    let colour = m.sheen.rgb * pt_srgb_decode(tx.t[4].rgb);
    m.sheen = vec4<f32>(max(colour, vec3<f32>(0.0)), clamp(m.sheen.w * tx.t[5].a, 0.0, 1.0));
    return m;
}

fn pt_anisotropy_texture_pass(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    let t = pt_anisotropy_texture_record(instance);
    if (!pt_layered_carries(t.header, PT_LAYERED_ANISOTROPY_LOBE)) {
        return m_in;
    }
    var m = m_in;
    m.header.z = m.header.z & ~PT_LAYERED_ANISOTROPY_LOBE;
    if (t.header.z != 0u) {
        let texel = tx.t[8];
        var d = texel.rg * 2.0 - 1.0;
        if (dot(d, d) <= 1e-6) {
            d = vec2<f32>(1.0, 0.0);
        } else {
            d = normalize(d);
        }
        // The texel's direction turned by the material's rotation (a complex product).
        let c = m.anisotropy.y;
        let s = m.anisotropy.z;
        m.anisotropy = vec4<f32>(clamp(m.anisotropy.x * texel.b, 0.0, 1.0), d.x * c - d.y * s, d.x * s + d.y * c, 0.0);
    }
    return m;
}

fn pt_iridescence_texture_pass(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    let t = pt_iridescence_texture_record(instance);
    if (!pt_layered_carries(t.header, PT_LAYERED_IRIDESCENCE_LOBE)) {
        return m_in;
    }
    var m = m_in;
    m.header.z = m.header.z & ~PT_LAYERED_IRIDESCENCE_LOBE;
    var factor = m.iridescence.x * tx.t[6].r;
    var thickness = m.iridescence.w;
    if (t.header.w != 0u) {
        thickness = mix(max(m.iridescence.z, 0.0), max(thickness, 0.0), tx.t[7].g);
    }
    if (thickness <= 0.0) {
        factor = 0.0;
    }
    m.iridescence.x = clamp(factor, 0.0, 1.0);
    m.iridescence.w = max(thickness, 0.0);
    return m;
}

// The texture passes in their order: specular / IOR, clearcoat, sheen, anisotropy, iridescence.
fn pt_layered_texture_passes(m_in: PtLayeredMaterial, instance: u32, tx: PtLayeredTexels) -> PtLayeredMaterial {
    var m = pt_specular_texture_pass(m_in, instance, tx);
    m = pt_clearcoat_texture_pass(m, instance, tx);
    m = pt_sheen_texture_pass(m, instance, tx);
    m = pt_anisotropy_texture_pass(m, instance, tx);
    return pt_iridescence_texture_pass(m, instance, tx);
}

// Whether the coat of this material takes its normal from a texture.
fn pt_layered_coat_mapped(m: PtLayeredMaterial, instance: u32) -> bool {
    let t = pt_clearcoat_normal_record(instance);
    return pt_layered_has_clearcoat(m) && pt_layered_carries(t.header, PT_LAYERED_CLEARCOAT_LOBE) && t.header.z != 0u;
}

// The coat normal of the normal map (tangent space, hemisphere of n), and the coat roughness
// widened by the map's shortened normals and its baked variance.
fn pt_layered_clearcoat_normal(m_in: PtLayeredMaterial, instance: u32, texel: vec4<f32>, n: vec3<f32>,
                               tangent: vec4<f32>) -> PtClearcoatNormalSample {
    let t = pt_clearcoat_normal_record(instance);
    var tn = texel.rgb * 2.0 - 1.0;
    tn = vec3<f32>(tn.xy * t.params.z, tn.z);
    let len2 = clamp(dot(tn, tn), 0.01, 1.0);
    tn = tn / sqrt(len2);
    var tbn = basis(n);
    let tt = tangent.xyz - n * dot(n, tangent.xyz);
    if (dot(tt, tt) > 1e-4) {
        let tu = normalize(tt);
        tbn = mat3x3<f32>(tu, normalize(cross(n, tu)) * select(-1.0, 1.0, tangent.w >= 0.0), n);
    }
    var mapped = tbn * tn;
    if (dot(mapped, mapped) <= 1e-8) {
        mapped = n;
    } else {
        mapped = normalize(mapped);
    }
    mapped = normalize(mapped + n * max(0.05 - dot(mapped, n), 0.0));
    var out: PtClearcoatNormalSample;
    out.material = m_in;
    let v = clamp(texel.a, 0.0, 0.999);
    let widen = (1.0 - len2) / len2 + v / max(1.0 - v, 0.001);
    let r = m_in.clearcoat_ior.y;
    out.material.clearcoat_ior.y = sqrt(min(r * r + widen, 1.0));
    out.normal = mapped;
    return out;
}
