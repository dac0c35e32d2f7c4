// Index 0 of the texture store while the full store is not part of the build.
#include "renderer/mod.hpp"

namespace alder {

void texture_store_init(Renderer& r, gpu::Texture white_texture, gpu::BindGroup white_texture_bg) {
    r.texture_store.bind_groups.push_back(std::move(white_texture_bg));
    r.texture_store.textures.push_back(std::move(white_texture));
    r.texture_store.sizes.push_back({1, 1});
    r.texture_store.global_ids.push_back(0);
}

std::optional<TextureSize> texture_store_size(const TextureStore& store, uint32_t index) {
    if (index >= store.sizes.size()) return std::nullopt;
    return store.sizes[index];
}

}  // namespace alder
