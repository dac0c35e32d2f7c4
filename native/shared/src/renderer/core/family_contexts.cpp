// The families' views of the renderer record.
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/draw2d/text_target.hpp"

namespace alder {

// Delegates to the constructor taking the separate parts, so both ways of building a context set
// it up identically.
TextureContext::TextureContext(Renderer& r)
    : TextureContext(r.texture_store, r.device, r.queue, r.texture_layout, r.alder_sampler, r.alder_nearest_sampler) {}

Draw2DContext::Draw2DContext(Renderer& r)
    : batch_2d(r.batch_2d),
      camera_2d(r.camera_2d),
      texture_store(r.texture_store),
      queue(r.queue),
      camera_buffers(r.camera_buffers),
      logical_width(r.logical_width),
      logical_height(r.logical_height) {}

// Runs both constructors above on the same renderer; the width comes from the surface
// configuration, not from the logical size Draw2DContext takes.
RendererTextGpu::RendererTextGpu(Renderer& renderer)
    : textures(renderer), draw(renderer), surface_width(renderer.surface_config.width) {}

}  // namespace alder
