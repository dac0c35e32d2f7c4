// Window surfaces (from the window layer's windows) and their swapchains.
#include "platform/gpu/internal.hpp"
#include "platform/window/window.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace gpu {
using namespace detail;

namespace detail {

// FIFO promises one present per display refresh. Some drivers (the software one under X among
// them) return from every present at once; when presents keep coming back quicker than the
// refresh, the surface itself holds each one back to the display's rate.
struct PresentPacing {
    using Clock = std::chrono::steady_clock;
    Clock::duration period{};    // zero: the present mode makes no such promise
    Clock::time_point last{};    // when the previous present returned
    Clock::time_point next{};    // earliest return of the next present while pacing
    uint32_t quick = 0;          // presents in a row that came back early, before pacing
    uint32_t quick_limit = 0;    // more than a queue of images can explain
    Clock::duration catch_up{};  // how far behind the cadence presents may catch up
    bool pacing = false;

    // Called for each new swapchain with its real image count. With 3 images, quick_limit is 5 and
    // catch_up is two periods; with 1 or 2 images, catch_up is one period. A zero period turns
    // pacing off.
    void reset(Clock::duration p, uint32_t images) {
        *this = PresentPacing{};
        period = p;
        quick_limit = images + 2;
        // Like a FIFO queue: after a late frame, the images still free may go out at once.
        catch_up = p * (images > 2 ? images - 1 : 1);
    }

    // After the driver's present returned: sleeps for what the driver did not wait.
    void after_present() {
        if (period == Clock::duration::zero()) return;
        Clock::time_point now = Clock::now();
        if (!pacing) {
            // Early means under nine tenths of a period, below about 15 ms at 60 Hz, which leaves
            // room for jitter. The first present after a reset has no predecessor and is not
            // counted as early.
            const bool early = last != Clock::time_point{} && now - last < period * 9 / 10;
            // One present on time starts the count again, so a short burst that merely fills free
            // images does not switch pacing on.
            quick = early ? quick + 1 : 0;
            last = now;
            if (quick < quick_limit) return;
            // Pacing stays on until the next reset. This present is not held back; it only sets
            // the time from which the cadence runs. With 3 images that is the sixth present at the
            // soonest: one uncounted, then five early.
            pacing = true;
            next = now + period;
            return;
        }
        if (now < next) {
            std::this_thread::sleep_until(next);
            now = next;
        }
        // Keep the cadence through a late frame; later than the queue could make up starts it anew.
        next = now > next + catch_up ? now + period : next + period;
    }
};

// State behind a Surface. images and present_semaphores run in parallel, both indexed by swapchain
// image, and current is the image acquired but not yet presented, or -1. dev stays null until a
// configure succeeds, and inst keeps the Vulkan instance alive until the surface is destroyed.
struct SurfaceObj {
    std::shared_ptr<InstanceObj> inst;
    std::string label;
    bool valid = false;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    std::shared_ptr<DeviceObj> dev;
    std::shared_ptr<void> dev_handle;  // a configured surface presents, so it can submit
    SurfaceConfiguration config;
    void* window = nullptr;  // the window layer's native handle
    PresentPacing pacing;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<TextureObj>> images;
    std::vector<VkSemaphore> present_semaphores;
    int32_t current = -1;

    // Tears down all that belongs to the swapchain but keeps the surface, so configure can go on
    // to build one for another device. Without a device no swapchain was ever made. Must be called
    // with queue_mu free, since it locks it here and again in run_callbacks.
    void drop_swapchain() {
        if (!dev) return;
        // Once the device is idle, retire can finish all submissions, which gives back the
        // references and semaphores they hold before the images go.
        vkDeviceWaitIdle(dev->device);
        {
            std::lock_guard<std::mutex> lock(dev->queue_mu);
            dev->retire();
        }
        dev->run_callbacks();
        // Users may still hold these textures. The VkImages belong to the swapchain, so the
        // objects are marked dead before it is destroyed.
        for (auto& t : images) {
            t->destroyed = true;
            t->valid = false;
            // Still set when the image was acquired but no submission waited for it, so no
            // in-flight record has this semaphore.
            if (t->acquire_wait) {
                vkDestroySemaphore(dev->device, t->acquire_wait, nullptr);
                t->acquire_wait = VK_NULL_HANDLE;
            }
        }
        images.clear();
        for (VkSemaphore s : present_semaphores) vkDestroySemaphore(dev->device, s, nullptr);
        present_semaphores.clear();
        if (swapchain) vkDestroySwapchainKHR(dev->device, swapchain, nullptr);
        swapchain = VK_NULL_HANDLE;
        current = -1;
    }

    // Vulkan wants a surface's swapchains destroyed before the surface, and the surface before its
    // instance.
    ~SurfaceObj() {
        drop_swapchain();
        if (surface && inst) vkDestroySurfaceKHR(inst->instance, surface, nullptr);
    }
};

}  // namespace detail

namespace {

// Undefined marks a format this layer does not offer; get_capabilities leaves those out.
TextureFormat from_vk(VkFormat f) {
    switch (f) {
        case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
        case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
        case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
        case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return TextureFormat::Rgb10a2Unorm;
        case VK_FORMAT_R16G16B16A16_SFLOAT: return TextureFormat::Rgba16Float;
        default: return TextureFormat::Undefined;
    }
}

// Fifo takes the default branch. It is the one mode Vulkan requires every presentable surface to
// support.
VkPresentModeKHR present_vk(PresentMode m) {
    switch (m) {
        case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
        case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
        default: return VK_PRESENT_MODE_FIFO_KHR;
    }
}

// One refresh of the display the window is on; 60 Hz when the display does not say.
std::chrono::steady_clock::duration refresh_period(void* window) {
    uint32_t hz = alder::window::refresh_rate(window);
    // A rate of 0 would divide by zero, and rates above 1000 are not believed. On a nanosecond
    // clock, 60 Hz gives 16,666,666 ticks.
    if (hz == 0 || hz > 1000) hz = 60;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / hz;
}

}  // namespace

bool Surface::is_valid() const { return impl_ && impl_->valid; }
const std::string& Surface::label() const {
    // The function returns a reference, so an empty handle needs a string that outlives the call.
    static const std::string empty;
    return impl_ ? impl_->label : empty;
}

// Every failure gives an empty Surface, with the reason in *error when error is not null. The
// window pointer is kept as it is and used again in configure to ask for the refresh rate, so the
// window must outlive those calls.
Surface Instance::create_surface(void* native_window, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Surface();
    };
    if (!impl_ || !impl_->instance) return fail("the Vulkan back end is not available");
    if (!native_window) return fail("no window");
    std::string why;
    const uint64_t bits = alder::window::create_vulkan_surface(native_window, impl_->instance, why);
    if (!bits) return fail(why);
    VkSurfaceKHR s = VK_NULL_HANDLE;
    // VkSurfaceKHR is a pointer on 64-bit targets and a 64-bit integer on others, so the bits are
    // copied rather than cast.
    static_assert(sizeof s == sizeof bits);
    std::memcpy(&s, &bits, sizeof s);
    auto obj = std::make_shared<SurfaceObj>();
    obj->inst = impl_;
    obj->surface = s;
    obj->window = native_window;
    obj->valid = true;
    return Surface(obj);
}

bool Adapter::is_surface_supported(const Surface& surface) const {
    if (!impl_ || !surface.is_valid()) return false;
    // Starts false, so a failed query reads as unsupported. The question is put for the adapter's
    // own queue family, as support can differ between families.
    VkBool32 ok = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(impl_->phys, impl_->queue_family, surface.impl_->surface, &ok);
    return ok == VK_TRUE;
}

// What configure checks a configuration against. An invalid surface or an adapter that cannot
// present to it gives empty lists, and so every configuration is refused.
SurfaceCapabilities Surface::get_capabilities(const Adapter& adapter) const {
    SurfaceCapabilities caps;
    if (!is_valid() || !adapter.is_valid() || !adapter.is_surface_supported(*this)) return caps;
    VkPhysicalDevice p = adapter.impl_->phys;
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(p, impl_->surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> fs(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(p, impl_->surface, &n, fs.data());
    // Keeps the driver's order. A format can be listed once per colour space; only the sRGB
    // non-linear one counts here, because configure creates swapchains in that space.
    for (const auto& f : fs) {
        TextureFormat t = from_vk(f.format);
        if (t != TextureFormat::Undefined && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
            std::find(caps.formats.begin(), caps.formats.end(), t) == caps.formats.end())
            caps.formats.push_back(t);
    }
    vkGetPhysicalDeviceSurfacePresentModesKHR(p, impl_->surface, &n, nullptr);
    std::vector<VkPresentModeKHR> pm(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(p, impl_->surface, &n, pm.data());
    // The result follows this fixed order, not the driver's.
    for (PresentMode m : {PresentMode::Fifo, PresentMode::FifoRelaxed, PresentMode::Mailbox, PresentMode::Immediate})
        if (std::find(pm.begin(), pm.end(), present_vk(m)) != pm.end()) caps.present_modes.push_back(m);
    VkSurfaceCapabilitiesKHR sc{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(p, impl_->surface, &sc);
    // The order of these tests matters: configure resolves Auto to the first mode found, so Opaque
    // wins wherever it is supported.
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::Opaque);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::PreMultiplied);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::PostMultiplied);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::Inherit);
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) caps.usages |= TextureUsage::RenderAttachment;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) caps.usages |= TextureUsage::CopySrc;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) caps.usages |= TextureUsage::CopyDst;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT) caps.usages |= TextureUsage::TextureBinding;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_STORAGE_BIT) caps.usages |= TextureUsage::StorageBinding;
    return caps;
}

// Checks the whole configuration before touching the current swapchain, so a request refused there
// leaves the surface working as before. Then it builds the new swapchain, retires the old one and
// wraps the new images as textures. Errors go to the device's report, not to the caller.
void Surface::configure(const Device& device, const SurfaceConfiguration& config) {
    if (!device) return;
    DeviceObj& d = *device.impl_;
    auto fail = [&](const std::string& why) { d.report(ErrorType::Validation, "Surface configure: " + why); };
    if (!is_valid()) return fail("the surface is invalid");
    if (d.recording) return fail("a recording device has no surfaces");
    SurfaceObj& s = *impl_;
    Adapter adapter(d.adapter);
    SurfaceCapabilities caps = get_capabilities(adapter);
    if (std::find(caps.formats.begin(), caps.formats.end(), config.format) == caps.formats.end())
        return fail("format " + std::string(format_name(config.format)) + " is not supported by the surface");
    if (std::find(caps.present_modes.begin(), caps.present_modes.end(), config.present_mode) ==
        caps.present_modes.end())
        return fail("the present mode is not supported by the surface");
    if (config.usage == TextureUsage::None || !contains(caps.usages, config.usage))
        return fail("usage is not supported by the surface");
    if (config.width == 0 || config.height == 0 || config.width > d.limits.max_texture_dimension_2d ||
        config.height > d.limits.max_texture_dimension_2d)
        return fail("size " + std::to_string(config.width) + "x" + std::to_string(config.height) + " is out of range");
    // With no alpha modes at all, Auto becomes Opaque and is then refused by the check below.
    CompositeAlphaMode alpha = config.alpha_mode;
    if (alpha == CompositeAlphaMode::Auto)
        alpha = caps.alpha_modes.empty() ? CompositeAlphaMode::Opaque : caps.alpha_modes[0];
    if (std::find(caps.alpha_modes.begin(), caps.alpha_modes.end(), alpha) == caps.alpha_modes.end())
        return fail("the alpha mode is not supported by the surface");
    // The surface's own format comes first, as list[0] becomes the image format. A Bgra8Unorm
    // surface with a Bgra8UnormSrgb view format ends up with two entries, and more than one entry
    // makes the swapchain mutable-format.
    std::vector<VkFormat> list{format_info(config.format).vk};
    for (TextureFormat vf : config.view_formats) {
        if (vf == config.format) continue;
        if (format_remove_srgb(vf) != format_remove_srgb(config.format))
            return fail("view format " + std::string(format_name(vf)) +
                        " is not the sRGB companion of the surface format");
        if (!d.swapchain_mutable_format) return fail("the device cannot view swapchain images in another format");
        list.push_back(format_info(vf).vk);
    }

    VkSwapchainKHR old = s.swapchain;
    // A swapchain of another device cannot be handed over as oldSwapchain, so it is dropped in
    // full first.
    if (s.dev && s.dev.get() != &d) {
        s.drop_swapchain();
        old = VK_NULL_HANDLE;
    }
    if (old) {
        // The old images and semaphores are destroyed further down, so the GPU must have finished
        // with them. retire then takes them out of the in-flight records.
        vkDeviceWaitIdle(d.device);
        std::lock_guard<std::mutex> lock(d.queue_mu);
        d.retire();
    }
    VkSurfaceCapabilitiesKHR sc{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d.phys, s.surface, &sc);
    VkExtent2D extent{config.width, config.height};
    // Vulkan uses 0xFFFFFFFF to say that the swapchain decides the size; otherwise the window's
    // size replaces the configured one. A surface configured as 800x600 in a 1000x700 window gets
    // 1000x700 images.
    if (sc.currentExtent.width != 0xFFFFFFFFu) extent = sc.currentExtent;
    // std::clamp needs its lower bound not above the upper one, which the inner max guarantees
    // even if the reported maximum is smaller than the minimum.
    extent.width =
        std::clamp(extent.width, sc.minImageExtent.width, std::max(sc.minImageExtent.width, sc.maxImageExtent.width));
    extent.height = std::clamp(extent.height, sc.minImageExtent.height,
                               std::max(sc.minImageExtent.height, sc.maxImageExtent.height));
    // Happens with a minimised window on some platforms. If the device is unchanged, the old
    // swapchain is still in place.
    if (extent.width == 0 || extent.height == 0) return fail("the window has no area");
    // One image more than the wanted latency, within the surface's limits: a minimum of 2 and a
    // latency of 2 ask for 3. A maxImageCount of 0 means no upper limit.
    uint32_t count = std::max(sc.minImageCount, config.desired_maximum_frame_latency + 1);
    if (sc.maxImageCount) count = std::min(count, sc.maxImageCount);
    VkImageFormatListCreateInfo fl{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    fl.viewFormatCount = uint32_t(list.size());
    fl.pViewFormats = list.data();
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    if (list.size() > 1) {
        ci.pNext = &fl;
        ci.flags = VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR;
    }
    ci.surface = s.surface;
    ci.minImageCount = count;
    ci.imageFormat = list[0];
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    const FormatInfo& fi = format_info(config.format);
    // Transfer destination is always requested, so CopyDst needs no line below.
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (any(config.usage & TextureUsage::RenderAttachment)) ci.imageUsage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (any(config.usage & TextureUsage::CopySrc)) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (any(config.usage & TextureUsage::TextureBinding)) ci.imageUsage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (any(config.usage & TextureUsage::StorageBinding)) ci.imageUsage |= VK_IMAGE_USAGE_STORAGE_BIT;
    (void)fi;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = sc.currentTransform;
    ci.compositeAlpha = alpha == CompositeAlphaMode::PreMultiplied    ? VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR
                        : alpha == CompositeAlphaMode::PostMultiplied ? VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR
                        : alpha == CompositeAlphaMode::Inherit        ? VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR
                                                                      : VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = present_vk(config.present_mode);
    ci.clipped = VK_TRUE;
    // Lets the driver pass resources on to the new swapchain. Vulkan retires the old one even when
    // creation fails, so it is taken down below in either case.
    ci.oldSwapchain = old;
    VkSwapchainKHR sw = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(d.device, &ci, nullptr, &sw);
    if (old) {
        // The old images go with the old swapchain.
        s.swapchain = VK_NULL_HANDLE;
        for (auto& t : s.images) {
            t->destroyed = true;
            t->valid = false;
            if (t->acquire_wait) vkDestroySemaphore(d.device, t->acquire_wait, nullptr);
            t->acquire_wait = VK_NULL_HANDLE;
        }
        s.images.clear();
        for (VkSemaphore sem : s.present_semaphores) vkDestroySemaphore(d.device, sem, nullptr);
        s.present_semaphores.clear();
        vkDestroySwapchainKHR(d.device, old, nullptr);
        s.current = -1;
    }
    // If an old swapchain existed it is gone by now, so the surface counts as unconfigured until a
    // later configure succeeds.
    if (r != VK_SUCCESS)
        return d.report(ErrorType::Internal,
                        "Surface configure: swapchain creation failed (VkResult " + std::to_string(int(r)) + ")");
    s.swapchain = sw;
    s.dev = device.impl_;
    s.dev_handle = device.handle_;
    s.config = config;
    // The driver may create more images than asked for, so pacing and the loop use the number it
    // returns.
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(d.device, sw, &n, nullptr);
    // Only the FIFO modes tie presents to the refresh; the others get a zero period, which makes
    // after_present return at once.
    const bool paced_mode = config.present_mode == PresentMode::Fifo || config.present_mode == PresentMode::FifoRelaxed;
    s.pacing.reset(paced_mode ? refresh_period(s.window) : std::chrono::steady_clock::duration::zero(), n);
    std::vector<VkImage> imgs(n);
    vkGetSwapchainImagesKHR(d.device, sw, &n, imgs.data());
    for (uint32_t i = 0; i < n; ++i) {
        TextureDescriptor td{.label = "surface texture",
                             .size = {extent.width, extent.height, 1},
                             .format = config.format,
                             .usage = config.usage,
                             .view_formats = config.view_formats};
        // Wraps an image the swapchain owns. It has one mip level and one layer, hence a single
        // UseState, and takes its size from extent rather than from the configuration.
        auto t = make_texture_obj(device.impl_, td);
        t->image = imgs[i];
        t->swapchain = true;
        t->sub.assign(1, UseState{});
        t->valid = true;
        s.images.push_back(t);
        // One semaphore per image rather than per frame: present signals the one that matches the
        // image index, and that index comes round again only when the image is reacquired.
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore sem = VK_NULL_HANDLE;
        vkCreateSemaphore(d.device, &sci, nullptr, &sem);
        s.present_semaphores.push_back(sem);
    }
}

// Acquires an image at most once per present: until present clears current, further calls return
// the same texture with Success, even if the acquire itself was Suboptimal.
SurfaceTexture Surface::get_current_texture() {
    SurfaceTexture out;
    if (!is_valid() || !impl_->dev || !impl_->swapchain) {
        if (impl_ && impl_->dev)
            impl_->dev->report(ErrorType::Validation, "Surface get_current_texture: the surface is not configured");
        out.status = SurfaceStatus::Other;
        return out;
    }
    SurfaceObj& s = *impl_;
    DeviceObj& d = *s.dev;
    if (s.current >= 0) {
        out.texture = Texture(s.images[size_t(s.current)]);
        out.status = SurfaceStatus::Success;
        return out;
    }
    VkSemaphore sem = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> lock(d.queue_mu);
        // Retiring first may free a semaphore from a finished submission and save creating one.
        d.retire();
        if (!d.free_semaphores.empty()) {
            sem = d.free_semaphores.back();
            d.free_semaphores.pop_back();
        }
    }
    if (!sem) {
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        vkCreateSemaphore(d.device, &sci, nullptr, &sem);
    }
    uint32_t index = 0;
    // Waits up to one second for an image. The semaphore, not this call, tells when the GPU may
    // write to it; the first submission that uses the image waits on it.
    VkResult r = vkAcquireNextImageKHR(d.device, s.swapchain, 1000000000ull, sem, VK_NULL_HANDLE, &index);
    switch (r) {
        case VK_SUCCESS: out.status = SurfaceStatus::Success; break;
        case VK_SUBOPTIMAL_KHR: out.status = SurfaceStatus::Suboptimal; break;
        case VK_TIMEOUT:
        case VK_NOT_READY: out.status = SurfaceStatus::Timeout; break;
        case VK_ERROR_OUT_OF_DATE_KHR: out.status = SurfaceStatus::Outdated; break;
        case VK_ERROR_SURFACE_LOST_KHR: out.status = SurfaceStatus::Lost; break;
        default: out.status = SurfaceStatus::Other; break;
    }
    // A suboptimal image is still acquired and has to be presented, so it goes on as a success. In
    // the other cases index means nothing and the semaphore was not used, so it goes back to the
    // pool.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        std::lock_guard<std::mutex> lock(d.queue_mu);
        d.free_semaphores.push_back(sem);
        return out;
    }
    auto& t = s.images[index];
    t->acquire_wait = sem;
    // Contents are undefined after a present; the first use waits (at every stage) for the acquire.
    t->sub[0] = UseState{};
    // Matches the stage mask that submit_lists gives the acquire wait, so the first barrier on the
    // image follows that wait.
    t->sub[0].write_stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // Undoes the mark that present left on this image in an earlier round.
    t->destroyed = false;
    s.current = int32_t(index);
    out.texture = Texture(t);
    return out;
}

// Ends the frame begun by get_current_texture. It submits the image's transition for presenting,
// queues the present behind it, and then, with the queue unlocked, runs callbacks and paces.
void Surface::present() {
    if (!is_valid() || !impl_->dev) return;
    SurfaceObj& s = *impl_;
    DeviceObj& d = *s.dev;
    if (s.current < 0) return d.report(ErrorType::Validation, "Surface present: no texture was acquired");
    uint32_t index = uint32_t(s.current);
    // Cleared before any work, so the next get_current_texture acquires a new image whatever
    // happens below.
    s.current = -1;
    s.images[index]->destroyed = true;  // usable again once acquired again
    VkSemaphore done = s.present_semaphores[index];
    {
        // Vulkan requires access to a queue to be serialised, so the lock covers both the submit
        // and the present.
        QueueLock lock(d);
        // With no lists, the submission holds just the staged writes still pending and the
        // transition of this image. keep holds the texture alive until retire, even if the surface
        // lets go of it.
        std::vector<CommandList*> none;
        std::vector<std::shared_ptr<void>> keep{s.images[index]};
        if (d.submit_lists(none, std::move(keep), s.images[index].get(), done) == 0) return;
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        // The present waits for the semaphore that the submission above signals, so the image is
        // not shown before its last writes and transition are done.
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done;
        pi.swapchainCount = 1;
        pi.pSwapchains = &s.swapchain;
        pi.pImageIndices = &index;
        vkQueuePresentKHR(d.queue, &pi);  // outdated or suboptimal shows at the next acquire
        d.retire();
    }
    d.run_callbacks();
    // May sleep, so it comes after the lock is released and the callbacks have run; other threads
    // can submit meanwhile.
    s.pacing.after_present();
}

}  // namespace gpu
