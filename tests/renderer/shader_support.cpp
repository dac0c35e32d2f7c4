/*
 * Gives shader tests a shared GPU device, blocking reads of buffers and textures, a guard for
 * environment variables, a check from WGSL down to validated SPIR-V, and small matrix helpers. The
 * device is made on first use, and the fixture, run_compute and the short read overloads all go
 * through it. A read copies into a mappable buffer, submits, and polls until the map callback has
 * run, so work submitted earlier on the same queue is in the result. Matrices are column-major:
 * element (row, column) is at column * 4 + row.
 */
#include "shader_support.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <spirv-tools/libspirv.h>

#include "engine/core/switches.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace shader_test {

// The lambda runs once, on the first call, and the context is never deleted, so it outlives the
// statics that may still use it at exit. Without an adapter it returns early with an empty device,
// which callers must test for. The device asks for all the features and limits the adapter
// reports.
Gpu& gpu_context() {
    static Gpu* g = [] {
        auto* c = new Gpu;
        c->instance = gpu::Instance(gpu::InstanceDescriptor{.flags = gpu::InstanceFlags::Debug});
        c->adapter = c->instance.request_adapter().get();
        if (!c->adapter) return c;
        auto r = c->adapter
                     .request_device({.label = "shader test device",
                                      .required_features = c->adapter.features(),
                                      .required_limits = c->adapter.limits()})
                     .get();
        c->device = r.device;
        c->queue = r.queue;
        return c;
    }();
    return *g;
}

// The variable is set before the two resets, so a read that follows them sees "0". Nothing here
// puts the old value back, so it also holds for suites that run later in the process.
void ShaderGpuTest::SetUpTestSuite() {
    setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
    alder::switches_reset();
    alder::scene_local_light_shadows_reset();
}

// The message count is taken as a baseline, so messages from earlier tests do not fail this one.
void ShaderGpuTest::SetUp() {
    ASSERT_TRUE(gpu_context().device) << "no Vulkan device";
    messages_before_ = gpu::backend_validation_message_count();
}

void ShaderGpuTest::TearDown() {
    // Waits for submitted work first, so that messages it raises are counted against the test that
    // caused them.
    gpu_context().device.poll(gpu::PollType::Wait);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages_before_) << "validation messages";
}

const gpu::Device& ShaderGpuTest::device() { return gpu_context().device; }

namespace {
// The callback writes to a local by reference, so the function must not return before it has run;
// the polling loop sees to that. The bytes are copied out before unmap, after which the mapped
// pointer is no longer valid.
std::vector<uint8_t> map_read(const gpu::Device& d, gpu::Buffer& rb) {
    bool done = false;
    rb.map_async(gpu::MapMode::Read, 0, rb.size(), [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) d.poll(gpu::PollType::Wait);
    const uint8_t* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    std::vector<uint8_t> out(p, p + rb.size());
    rb.unmap();
    return out;
}
}  // namespace

// Buffer k goes to binding k of group 0, and the layout comes from the pipeline, so the order of
// the vector must follow the shader's binding numbers. The x argument counts workgroups, not
// invocations. The call returns after the submit without waiting; a later read_buffer does the
// waiting.
void run_compute(std::string_view code, std::string_view entry, const std::vector<gpu::Buffer>& buffers, uint32_t x) {
    const gpu::Device& d = gpu_context().device;
    gpu::ShaderModule m = d.create_shader_module({.label = "compute test", .code = std::string(code)});
    gpu::ComputePipeline pipe =
        d.create_compute_pipeline({.label = "compute test", .module = m, .entry_point = std::string(entry)});
    std::vector<gpu::BindGroupEntry> entries;
    for (uint32_t k = 0; k < buffers.size(); ++k) entries.push_back({.binding = k, .buffer = buffers[k]});
    gpu::BindGroup bg =
        d.create_bind_group({.label = "compute test", .layout = pipe.get_bind_group_layout(0), .entries = entries});
    gpu::CommandEncoder e = d.create_command_encoder({});
    gpu::ComputePassEncoder pass = e.begin_compute_pass({});
    pass.set_pipeline(pipe);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(x);
    pass.end();
    gpu_context().queue.submit({e.finish()});
}

std::vector<uint8_t> read_buffer(const gpu::Buffer& b) {
    return read_buffer(gpu_context().device, gpu_context().queue, b);
}

std::vector<uint8_t> read_buffer(const gpu::Device& device, const gpu::Queue& queue, const gpu::Buffer& b) {
    // Rounds up to a multiple of 4, the unit of buffer copies: 10 gives 13 with the low two bits
    // cleared, so 12. The resize below takes the result back to the buffer's own size.
    uint64_t size = (b.size() + 3) & ~uint64_t(3);
    gpu::Buffer rb = device.create_buffer(
        {.label = "readback", .size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    auto enc = device.create_command_encoder({.label = "readback"});
    enc.copy_buffer_to_buffer(b, 0, rb, 0, size);
    queue.submit(enc.finish());
    std::vector<uint8_t> out = map_read(device, rb);
    out.resize(b.size());
    return out;
}

std::vector<uint8_t> read_texture(const gpu::Texture& t, uint32_t bpt) {
    return read_texture(gpu_context().device, gpu_context().queue, t, bpt);
}

std::vector<uint8_t> read_texture(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& t,
                                  uint32_t bpt) {
    uint32_t w = t.width(), h = t.height();
    // Rows in a texture copy must start at multiples of 256 bytes. With 4 bytes per texel, a width
    // of 64 gives 256, and a width of 65 gives 260, rounded up to 512.
    uint32_t bpr = (w * bpt + 255) / 256 * 256;
    gpu::Buffer rb = device.create_buffer({.label = "texture readback",
                                           .size = uint64_t(bpr) * h,
                                           .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    auto enc = device.create_command_encoder({.label = "texture readback"});
    enc.copy_texture_to_buffer({.texture = t}, {.buffer = rb, .layout = {.bytes_per_row = bpr, .rows_per_image = h}},
                               {w, h, 1});
    queue.submit(enc.finish());
    std::vector<uint8_t> raw = map_read(device, rb);
    std::vector<uint8_t> out;
    // Keeps only the texel bytes of each row, so the result is tightly packed and callers can
    // index it by y * w * bpt. That needs bpt to be the format's real texel size.
    for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), raw.begin() + y * bpr, raw.begin() + y * bpr + w * bpt);
    return out;
}

// Exponent 0 covers zero and the subnormals, in steps of 2^-24. Otherwise the hidden bit is added:
// 0x3C00 has exponent 15 and fraction 0, so 1024 * 2^(15 - 25) = 1. The sign comes last, so 0x8000
// gives negative zero.
float half_to_float(uint16_t h) {
    uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, frac = h & 1023;
    float v;
    if (exp == 0)
        v = std::ldexp(float(frac), -24);
    else if (exp == 31)
        v = frac ? NAN : INFINITY;
    else
        v = std::ldexp(float(frac | 1024), int(exp) - 25);
    return sign ? -v : v;
}

std::vector<float> halves_to_floats(const std::vector<uint8_t>& raw) {
    std::vector<float> out(raw.size() / 2);
    // Copies the two bytes with memcpy because the byte vector promises no uint16_t objects to
    // point at. An odd last byte is ignored.
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, raw.data() + i * 2, 2);
        out[i] = half_to_float(h);
    }
    return out;
}

EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer from getenv. An absent old value is remembered as such, so the destructor can unset
    // the variable instead of leaving it empty.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

EnvGuard::~EnvGuard() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {
// An empty result means valid. The diagnostic may be null even on failure, hence the fixed text,
// and its message is copied before it is destroyed.
std::string validate(const std::vector<uint32_t>& words) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_3);
    spv_const_binary_t bin{words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    spv_result_t r = spvValidate(ctx, &bin, &diag);
    std::string msg;
    if (r != SPV_SUCCESS) msg = diag && diag->error ? diag->error : "invalid SPIR-V";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return msg;
}
}  // namespace

// Returns an empty string when every entry point passes, else the first failure with the step that
// raised it. The count is written only once the check has passed. A module without entry points
// also returns an empty string, so the count is how a caller notices it.
std::string translate_all(const std::string& source, const std::string& label, size_t* entry_points) {
    auto module = wgsl::check(source, label);
    if (!module) return "check: " + module.error.text();
    if (entry_points) *entry_points = module->entry_points.size();
    for (const auto& e : module->entry_points) {
        auto t = wgsl::translate(source, label, e.name);
        if (!t) return e.name + ": translate: " + t.error.text();
        auto s = wgsl::compile_to_spirv(t->glsl, t->info.stage, label);
        if (!s) return e.name + ": compile: " + s.error.text();
        std::string v = validate(*s);
        if (!v.empty()) return e.name + ": spirv-val: " + v;
    }
    return "";
}

Mat4 mat_identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The product applies b first and then a to a column vector.
Mat4 mat_mul(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    return r;
}

// Right-handed view space with depth from 0 to 1: a point at z = -n gets depth 0, and one at z =
// -f gets clip z = f and w = f, so depth 1. The angle is in radians.
Mat4 mat_perspective(float fovy, float aspect, float n, float f) {
    float t = 1.0f / std::tan(fovy / 2);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1;
    m[14] = n * f / (n - f);
    return m;
}

// The camera looks down its own negative z, which is why the third row holds -fwd and its
// translation is +dot(fwd, eye). The eye must differ from the target and up must not be parallel
// to the view direction, or norm divides by zero.
Mat4 mat_look_at(std::array<float, 3> eye, std::array<float, 3> target, std::array<float, 3> up) {
    auto sub = [](auto a, auto b) { return std::array<float, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto cross = [](auto a, auto b) {
        return std::array<float, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto dot = [](auto a, auto b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto norm = [&](auto a) {
        float l = std::sqrt(dot(a, a));
        return std::array<float, 3>{a[0] / l, a[1] / l, a[2] / l};
    };
    auto fwd = norm(sub(target, eye));
    auto s = norm(cross(fwd, up));
    auto u = cross(s, fwd);
    return {s[0], u[0], -fwd[0], 0, s[1],         u[1],         -fwd[1],       0,
            s[2], u[2], -fwd[2], 0, -dot(s, eye), -dot(u, eye), dot(fwd, eye), 1};
}

Mat4 mat_inverse(const Mat4& m) {
    // Gauss-Jordan on a row-major copy, in double.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = m[c * 4 + r];
            a[r][c + 4] = r == c ? 1.0 : 0.0;
        }
    for (int c = 0; c < 4; ++c) {
        // Takes the row with the largest value in this column as pivot, which copes with a zero on
        // the diagonal and limits rounding error. The matrix must be invertible, as no pivot is
        // checked for zero.
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[p][k]);
        double d = a[c][c];
        for (int k = 0; k < 8; ++k) a[c][k] /= d;
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                // The factor is saved first because the loop overwrites a[r][c] at k = c.
                double f = a[r][c];
                for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
            }
    }
    Mat4 out{};
    // The left half is now the identity and the right half the inverse, which goes back to
    // column-major order here.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[c * 4 + r] = float(a[r][c + 4]);
    return out;
}

}  // namespace shader_test
