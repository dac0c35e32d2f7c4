// A small scene-pipeline rig for render tests: the four scene layouts, lighting inputs with black
// environment maps, one-texel material textures, the four scene targets and a depth buffer.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "shader_support.hpp"

namespace shader_test {

inline constexpr uint32_t kRigSize = 64;

struct RigVertex {
    float position[3];
    float normal[3];
    float color[4];
    float uv[2];
    float joints[4];
    float weights[4];
    float tangent[4];
};
static_assert(sizeof(RigVertex) == 96);

struct RigMaterial {
    std::array<float, 4> metal_rough{0.0f, 0.5f, 0.0f, 0.0f};
    std::array<float, 4> emissive{0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> spec_gloss{1.0f, 1.0f, 1.0f, 1.0f};
    float occlusion_strength = 0.0f;
    float occlusion_texel = 1.0f;  // red channel of the occlusion texture
    std::array<float, 4> normal_texel{0.5f, 0.5f, 1.0f, 0.0f};  // tangent space, rgba16float
};

struct RigTargets {
    gpu::Texture color, material, velocity, albedo, depth;
};

// One pixel of the four targets.
struct RigPixel {
    std::array<float, 4> color;
    std::array<uint8_t, 2> material;
    std::array<float, 2> velocity;
    std::array<uint8_t, 4> albedo;
};

class SceneRig {
public:
    // With `local_shadows` the lighting group has the local-light shadow maps (8 x 8, six layers)
    // and their parameters when the scene local-light shadow switch is on.
    // With `vsm` it also has the virtual-shadow page table, four physical pages and their
    // parameter block (bindings 13 to 15).
    explicit SceneRig(bool froxel, bool local_shadows = false, bool vsm = false);

    gpu::Device device;
    gpu::Queue queue;
    gpu::BindGroupLayout draw_layout, lighting_layout, material_layout, joint_layout;
    gpu::PipelineLayout pipeline_layout;
    gpu::Buffer lighting_buffer, uniforms, joints, joints_prev;
    gpu::BindGroup draw_bg, lighting_bg, joint_bg;
    std::optional<alder::FroxelResources> froxel;
    alder::LightingBlock lighting;

    void write_lighting();
    // Rebinds the lighting group over other environment maps, and fills the split-sum table with
    // one (scale, bias) texel.
    void use_environment(const gpu::TextureView& specular, const gpu::TextureView& diffuse);
    void fill_brdf(uint8_t scale, uint8_t bias);
    // Fills every cascade layer of the shadow map with one depth.
    void clear_shadow(float depth);
    // Writes cascade 0's 16 x 16 depths (row-major, top row first).
    void write_shadow_layer0(const std::vector<float>& depths);
    // Fills every layer of the local-light shadow maps with one depth.
    void clear_local_shadow(float depth);
    // Virtual shadows: the 3,072 page-table words, one depth in every physical page, the
    // 6,384-byte parameter block.
    void write_page_table(const std::vector<uint32_t>& words);
    void clear_vsm_pages(float depth);
    gpu::Buffer vsm_params;
    gpu::Buffer local_shadow_params;  // 5,712 bytes
    void write_uniforms(const Mat4& mvp, const Mat4& model, std::array<float, 4> misc = {0, 0, 0, 0});
    // Sets joint matrix `slot` of this frame's and the previous frame's palette.
    void write_joint(uint32_t slot, const Mat4& current, const Mat4& previous);
    gpu::BindGroup material(const RigMaterial& m);
    gpu::RenderPipeline main_pipeline(const gpu::ShaderModule& module, gpu::CompareFunction compare, bool depth_write);
    RigTargets targets();
    gpu::Buffer vertex_buffer(const std::vector<RigVertex>& vertices);
    gpu::Buffer index_buffer(const std::vector<uint32_t>& indices);

    // Clears the targets and draws once with the pipeline; a depth-only draw binds no colour.
    void draw(const RigTargets& t, const gpu::RenderPipeline& pipeline, const gpu::BindGroup& material,
              const gpu::Buffer& vb, const gpu::Buffer& ib, uint32_t index_count, bool clear_depth = true,
              bool depth_only = false);
    struct Images {
        std::vector<uint8_t> color, material, velocity, albedo;
        RigPixel at(uint32_t x, uint32_t y) const;
    };
    Images read(const RigTargets& t);
    std::vector<float> depth_image(const RigTargets& t);

private:
    std::function<gpu::BindGroup(const gpu::TextureView&, const gpu::TextureView&)> lighting_group_;
    gpu::Texture env_, env_diffuse_, brdf_, shadow_, local_shadow_, vsm_table_, vsm_pages_;
    gpu::Sampler linear_, comparison_;
    gpu::Texture white_;
    std::vector<gpu::Texture> keep_;
};

// A full-screen quad in the plane z = 0 (world x, y in [-1, 1]), facing +z, uv (0, 0) top left.
std::vector<RigVertex> rig_quad(std::array<float, 4> color, std::array<float, 4> tangent);
// Maps world (x, y, z) to clip (x, y, 0.5, 1).
Mat4 rig_flat_mvp();

}  // namespace shader_test
