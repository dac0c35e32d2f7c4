// Device negotiation, errors, buffers, copies, compute and queries.
#include "fixture.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>

using namespace gpu;

namespace {

// out[0] = inp.x + 1, with group 0 = {0: read-write storage out, 1: uniform inp}.
struct AddOne {
    // Kept beside the pipeline because group() makes its bind groups from this same layout.
    BindGroupLayout layout;
    ComputePipeline pipeline;
    // The bindings in the WGSL text and in the layout entries have to agree in number and type: 0
    // is writable storage, 1 is a uniform. All objects are made from the device passed in.
    explicit AddOne(const Device& d) {
        ShaderModule m = d.create_shader_module({.label = "add one", .code = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@group(0) @binding(1) var<uniform> inp: vec4u;
@compute @workgroup_size(1) fn main() { out[0] = inp.x + 1u; }
)"});
        layout = d.create_bind_group_layout(
            {.label = "add one layout",
             .entries = {
                 {.binding = 0, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Storage}},
                 {.binding = 1, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Uniform}}}});
        PipelineLayout pl = d.create_pipeline_layout({.label = "add one pl", .bind_group_layouts = {layout}});
        pipeline = d.create_compute_pipeline({.label = "add one", .layout = pl, .module = m, .entry_point = "main"});
    }
    // Binds the first 16 bytes of both buffers, the size of inp. The two arguments may be one and
    // the same buffer, which the conflict tests use to bind it as storage and uniform at once.
    BindGroup group(const Device& d, const Buffer& out, const Buffer& inp) const {
        return d.create_bind_group(
            {.label = "add one bg",
             .layout = layout,
             .entries = {{.binding = 0, .buffer = out, .size = 16}, {.binding = 1, .buffer = inp, .size = 16}}});
    }
};

}  // namespace

// The texture size and bind group counts are lower bounds, so the test holds on different drivers.
TEST_F(GpuTest, AdapterReportsWhatTheDriverHas) {
    Adapter& a = gpu_context().adapter;
    AdapterInfo info = a.info();
    EXPECT_EQ(info.backend, Backend::Vulkan);
    EXPECT_FALSE(info.name.empty());
    Limits l = a.limits();
    EXPECT_GE(l.max_texture_dimension_2d, 4096u);
    EXPECT_GE(l.max_bind_groups, 4u);
    EXPECT_GT(l.max_storage_buffer_binding_size, 0u);
    // Ray queries come with their structure limits.
    const bool rq = a.features().contains(Feature::RayQuery);
    // Checked in both directions: the limits are above 0 with ray queries and 0 without them, so
    // code can't see one and miss the other.
    EXPECT_EQ(rq, l.max_tlas_instance_count > 0);
    EXPECT_EQ(rq, l.max_blas_primitive_count > 0);
    // The flags are given with timestamps first, but the text starts with the compressed formats:
    // the order in which they were combined does not show.
    EXPECT_EQ(Features(Feature::TimestampQuery | Feature::TextureCompressionBc).to_string(),
              "texture-compression-bc | timestamp-query");
    // An empty set still has a printable form.
    EXPECT_EQ(Features().to_string(), "none");
}

// A request beyond the adapter must fail with a text that names the feature or limit, and a plain
// request must then still succeed on the same adapter.
TEST_F(GpuTest, DeviceRequestNamesTheFirstOffendingFeatureOrLimit) {
    Adapter& a = gpu_context().adapter;
    struct Case {
        DeviceDescriptor desc;
        std::string text;
    };
    // One more bind group than the adapter has, the smallest step past an upper limit.
    Limits too_many = Limits{};
    too_many.max_bind_groups = a.limits().max_bind_groups + 1;
    // An alignment is a limit that gets stricter as it shrinks. Half the adapter's value therefore
    // asks for too much: where the adapter needs 64, this requests 32.
    Limits too_fine = Limits{};
    too_fine.min_uniform_buffer_offset_alignment = a.limits().min_uniform_buffer_offset_alignment / 2;
    Feature missing = Feature::Count_;
    // Finds the lowest-numbered feature the adapter lacks. Count_ serves both as the end of the
    // range and as the mark for nothing found, so an adapter with every feature fails the
    // assertion below.
    for (size_t i = 0; i < size_t(Feature::Count_) && missing == Feature::Count_; ++i)
        if (!a.features().contains(Feature(i))) missing = Feature(i);
    ASSERT_NE(missing, Feature::Count_) << "the adapter has every feature";
    // The first request also asks for timestamps. If the adapter lacks those too, the text must
    // still name the missing feature found above, which has the lower number or is the same one.
    std::vector<Case> cases = {
        {{.label = "missing", .required_features = missing | Feature::TimestampQuery},
         "Unsupported feature requested: " + std::string(feature_name(missing))},
        {{.label = "groups", .required_limits = too_many}, "Limit 'max_bind_groups' value"},
    };
    // An alignment of 1 can't be made finer: halving it would give 0. The case is added only where
    // half is still a real value.
    if (a.limits().min_uniform_buffer_offset_alignment > 1)
        cases.push_back(
            {{.label = "align", .required_limits = too_fine}, "Limit 'min_uniform_buffer_offset_alignment' value"});
    for (auto& c : cases) {
        // The failure comes back in the result's error text, so no error scope is needed here.
        auto r = a.request_device(c.desc).get();
        EXPECT_FALSE(r.ok()) << c.desc.label;
        EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
    }
    auto ok = a.request_device({.label = "plain"}).get();
    EXPECT_TRUE(ok.ok()) << ok.error;
    // A device gets the default limits unless it asks for more, even when the adapter offers
    // higher ones.
    EXPECT_EQ(ok.device.limits(), Limits{});
}

TEST_F(GpuTest, ErrorScopesCatchBadUsageWithTheLabel) {
    std::string e = validation_error([&] {
        // MapRead may not be combined with Storage, so this usage is refused.
        Buffer b = device().create_buffer(
            {.label = "bad usage", .size = 16, .usage = BufferUsage::MapRead | BufferUsage::Storage});
        // A refused creation still returns an object: the handle is set, but is_valid tells that
        // it can't be used. Testing the handle alone would miss the error.
        EXPECT_TRUE(b);
        EXPECT_FALSE(b.is_valid());
    });
    EXPECT_NE(e.find("'bad usage'"), std::string::npos) << e;

    // The innermost matching scope takes it; an out-of-memory scope does not.
    device().push_error_scope(ErrorFilter::Validation);
    // Now the out-of-memory scope is the inner one. The missing format is a validation error, so
    // it has to pass through this scope to the outer one.
    device().push_error_scope(ErrorFilter::OutOfMemory);
    device().create_texture({.label = "no format", .size = {4, 4, 1}, .usage = TextureUsage::CopyDst});
    EXPECT_FALSE(device().pop_error_scope().has_value());
    auto outer = device().pop_error_scope();
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->type, ErrorType::Validation);
    EXPECT_NE(outer->message.find("'no format'"), std::string::npos);
    // With no scope left, a pop returns an error and not an empty result, so an unbalanced pop is
    // noticed.
    EXPECT_TRUE(device().pop_error_scope().has_value());  // the stack is empty

    std::vector<std::string> seen;
    // Errors outside any scope go to this handler. It refers to the local seen, so it has to be
    // removed again before the test returns.
    device().set_uncaptured_error_handler([&](const Error& err) { seen.push_back(err.message); });
    // The lower clamp of 2 lies above the upper clamp of 1, and no scope is open to catch it.
    device().create_sampler({.label = "bad lod", .lod_min_clamp = 2, .lod_max_clamp = 1});
    device().set_uncaptured_error_handler(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("'bad lod'"), std::string::npos);
}

TEST_F(GpuTest, EncodingWithAnInvalidObjectRunsNothing) {
    uint32_t data[4] = {1, 2, 3, 4};
    Buffer src = upload(data, sizeof data, BufferUsage::CopySrc);
    Buffer dst = make_buffer(16, BufferUsage::CopyDst | BufferUsage::CopySrc, "dst");
    Buffer bad;
    // No usage is given, so the buffer is invalid. The handle is kept in bad to be used in the
    // copy below.
    std::string e1 = validation_error([&] { bad = device().create_buffer({.label = "broken", .size = 16}); });
    EXPECT_FALSE(e1.empty());
    CommandBuffer cb;
    std::string e2 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "enc"});
        enc.copy_buffer_to_buffer(src, 0, dst, 0, 16);  // valid, but must not run
        // One bad command spoils the whole encoder: finish returns an invalid command buffer, and
        // the good copy before it is lost too.
        enc.copy_buffer_to_buffer(bad, 0, dst, 0, 16);
        cb = enc.finish();
    });
    EXPECT_NE(e2.find("'broken'"), std::string::npos) << e2;
    EXPECT_FALSE(cb.is_valid());
    // Submitting the invalid command buffer is an error of its own, reported separately from the
    // one at encoding.
    std::string e3 = validation_error([&] { queue().submit(cb); });
    EXPECT_NE(e3.find("invalid"), std::string::npos) << e3;
    auto got = read_buffer(dst);
    // New buffers read as zeros, so 16 zero bytes show that the first copy did not run; it would
    // have left 1, 2, 3, 4.
    EXPECT_EQ(got, std::vector<uint8_t>(16, 0));
}

// Each case makes one mistake and must lead to exactly one error. Follow-up errors from the
// objects it spoils would bury the cause, so the count matters as much as the text.
TEST_F(GpuTest, MisuseTableGivesOneErrorNamingTheLabel) {
    Buffer vb = make_buffer(64, BufferUsage::Vertex, "vb");
    Buffer u = make_buffer(64, BufferUsage::Uniform | BufferUsage::CopyDst, "ub");
    AddOne add_one(device());
    ASSERT_TRUE(add_one.pipeline.is_valid());
    // Encodes one AddOne dispatch and finishes without a submit, so conflicts must be found while
    // encoding. A null indirect means a direct dispatch; otherwise the workgroup counts are taken
    // from offset 0 of that buffer.
    auto one_dispatch = [&](const Buffer& out, const Buffer& inp, const Buffer* indirect) {
        auto enc = device().create_command_encoder({.label = "dispatch"});
        auto pass = enc.begin_compute_pass();
        pass.set_pipeline(add_one.pipeline);
        pass.set_bind_group(0, add_one.group(device(), out, inp));
        if (indirect)
            pass.dispatch_workgroups_indirect(*indirect, 0);
        else
            pass.dispatch_workgroups(1);
        pass.end();
        enc.finish();
    };
    struct Case {
        const char* name;
        std::function<void()> fn;
        const char* needle;
    };
    // The needle is a part of the message, in many cases the label of the object at fault, so
    // labels must stay distinct enough to tell the cases apart.
    std::vector<Case> cases = {
        {"write to a non-copy-dst buffer",
         [&] {
             uint32_t x = 0;
             // vb has Vertex usage alone; a queue write needs CopyDst.
             queue().write_buffer(vb, 0, &x, 4);
         },
         "'vb'"},
        {"unaligned write",
         [&] {
             uint32_t x = 0;
             // The size of 4 is fine, but the offset of 2 is not a multiple of 4.
             queue().write_buffer(u, 2, &x, 4);
         },
         "multiples of 4"},
        {"write past the end",
         [&] {
             uint8_t x[8] = {};
             // Offset and size are both aligned, but 60 + 8 = 68 runs past the 64 bytes.
             queue().write_buffer(u, 60, x, 8);
         },
         "'ub'"},
        {"copy with bad row pitch",
         [&] {
             Texture t = device().create_texture({.label = "tex",
                                                  .size = {4, 4, 1},
                                                  .format = TextureFormat::Rgba8Unorm,
                                                  .usage = TextureUsage::CopySrc});
             // Large enough for four rows at any pitch up to 1024, so the buffer size can't be the
             // cause.
             Buffer b = make_buffer(4096, BufferUsage::CopyDst, "rb");
             auto enc = device().create_command_encoder({.label = "pitch"});
             // 16 bytes per row fits four texels exactly, yet a copy between texture and buffer
             // needs a pitch that is a multiple of 256. write_texture has no such rule, as
             // EveryCopyKind shows.
             enc.copy_texture_to_buffer({.texture = t},
                                        {.buffer = b, .layout = {.bytes_per_row = 16, .rows_per_image = 4}}, {4, 4, 1});
             enc.finish();
         },
         "multiple of 256"},
        {"buffer of another device",
         [&] {
             // A second device from the same adapter: its buffer is valid there, with the right
             // usage and size, and wrong just because of its owner.
             auto other = gpu_context().adapter.request_device({.label = "other"}).get();
             Buffer foreign =
                 other.device.create_buffer({.label = "foreign", .size = 64, .usage = BufferUsage::CopySrc});
             Buffer mine = make_buffer(64, BufferUsage::CopyDst, "mine");
             auto enc = device().create_command_encoder({.label = "cross"});
             // No finish follows, so the error has to be raised without one.
             enc.copy_buffer_to_buffer(foreign, 0, mine, 0, 64);
         },
         "another device"},
        {"pop of an empty debug stack",
         [&] {
             auto enc = device().create_command_encoder({.label = "dbg"});
             // Nothing was pushed, so the pop has no group to close. Here too the encoder is not
             // finished.
             enc.pop_debug_group();
         },
         "'dbg'"},
        {"bind group against the wrong layout",
         [&] {
             // The layout asks for a storage buffer, while u was made with Uniform and CopyDst
             // usage.
             auto l =
                 device().create_bind_group_layout({.label = "l",
                                                    .entries = {{.binding = 0,
                                                                 .visibility = ShaderStage::Compute,
                                                                 .buffer = {.type = BufferBindingType::Storage}}}});
             device().create_bind_group({.label = "bg", .layout = l, .entries = {{.binding = 0, .buffer = u}}});
         },
         "'bg'"},
        {"binding number past max_bindings_per_bind_group",
         [&] {
             // The driver sizes its tables by the largest binding number; this one crashed it.
             device().create_bind_group_layout({.label = "far binding",
                                                .entries = {{.binding = 0xFFFFFFFFu,
                                                             .visibility = ShaderStage::Compute,
                                                             .buffer = {.type = BufferBindingType::Uniform}}}});
         },
         "'far binding'"},
        {"derived layout that cannot be built",
         [&] {
             // The layout's own error is part of the pipeline's one error.
             ShaderModule m = device().create_shader_module({.label = "sint storage", .code = R"(
@group(0) @binding(0) var t: texture_storage_2d<rgba8sint, write>;
@compute @workgroup_size(1) fn main() { textureStore(t, vec2i(0), vec4i(1)); }
)"});
             // With no layout given, the pipeline builds one from the shader's declarations. Its
             // failure must arrive as one error that carries both labels, the pipeline's and the
             // derived group's.
             device().create_compute_pipeline({.label = "derived", .module = m});
         },
         "'derived': the derived layout is invalid: BindGroupLayout 'derived group 0'"},
        {"storage buffer also a vertex buffer in one render pass",
         [&] {
             // Both usages are allowed for one buffer; the mistake is to use them together. A
             // render pass counts as one scope, and writable storage can't share a scope with
             // another use.
             Buffer sv = make_buffer(64, BufferUsage::Storage | BufferUsage::Vertex, "sv");
             auto l =
                 device().create_bind_group_layout({.label = "sv layout",
                                                    .entries = {{.binding = 0,
                                                                 .visibility = ShaderStage::Fragment,
                                                                 .buffer = {.type = BufferBindingType::Storage}}}});
             BindGroup bg =
                 device().create_bind_group({.label = "sv bg", .layout = l, .entries = {{.binding = 0, .buffer = sv}}});
             Texture t = target(4, 4);
             auto enc = device().create_command_encoder({.label = "sv"});
             auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
             // No draw is made: setting the vertex buffer and the bind group is already enough to
             // count as use in the pass.
             pass.set_vertex_buffer(0, sv);
             pass.set_bind_group(0, bg);
             pass.end();
             enc.finish();
         },
         "buffer 'sv' is used in conflicting ways"},
        {"texture sampled by two bind groups while it is the pass's attachment",
         [&] {
             // Repeated read-only uses are recorded once; the attachment still conflicts.
             Texture t = target(4, 4);
             auto l = device().create_bind_group_layout(
                 {.label = "tx layout",
                  .entries = {{.binding = 0,
                               .visibility = ShaderStage::Fragment,
                               .texture = {.sample_type = TextureSampleType::Float}}}});
             BindGroup a = device().create_bind_group(
                 {.label = "tx a", .layout = l, .entries = {{.binding = 0, .texture_view = t.create_view()}}});
             BindGroup b = device().create_bind_group(
                 {.label = "tx b", .layout = l, .entries = {{.binding = 0, .texture_view = t.create_view()}}});
             auto enc = device().create_command_encoder({.label = "tx"});
             auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
             // Group a is set twice and b samples the same texture, so it is recorded for reading
             // three times while also being drawn to. One error is expected and not one per use.
             pass.set_bind_group(0, a);
             pass.set_bind_group(1, b);
             pass.set_bind_group(0, a);
             pass.end();
             enc.finish();
         },
         "texture 'target' is used in conflicting ways"},
        {"storage and uniform in one dispatch",
         [&] {
             Buffer su = make_buffer(64, BufferUsage::Storage | BufferUsage::Uniform, "su");
             // One buffer goes in as output and as input, so a single dispatch would write it as
             // storage and read it as a uniform.
             one_dispatch(su, su, nullptr);
         },
         "buffer 'su' is used in conflicting ways"},
        {"indirect buffer written as storage by its own dispatch",
         [&] {
             Buffer si = make_buffer(64, BufferUsage::Storage | BufferUsage::Indirect, "si");
             // The dispatch would read its workgroup counts from the buffer that its own shader
             // writes.
             one_dispatch(si, u, &si);
         },
         "buffer 'si' is used in conflicting ways"},
    };
    for (auto& c : cases) {
        int count = 0;
        std::string first;
        // No scope is open here, so every error reaches this handler. It counts them all and keeps
        // the first text, which is the one that should name the cause.
        device().set_uncaptured_error_handler([&](const Error& e) {
            if (count++ == 0) first = e.message;
        });
        c.fn();
        // Removed before count and first go out of scope, since the handler refers to both.
        device().set_uncaptured_error_handler(nullptr);
        EXPECT_EQ(count, 1) << c.name;
        EXPECT_NE(first.find(c.needle), std::string::npos) << c.name << ": " << first;
    }
}

TEST_F(GpuTest, CompressedFormatsNeedTheirFeature) {
    // The shared device has every feature of the adapter, so a second one without any is needed to
    // see the refusal.
    auto plain = gpu_context().adapter.request_device({.label = "plain"}).get();
    ASSERT_TRUE(plain.ok());
    plain.device.push_error_scope(ErrorFilter::Validation);
    // 4x4 is one whole BC7 block, so the size is in order and the missing feature is what remains
    // to complain about.
    Texture t = plain.device.create_texture({.label = "bc",
                                             .size = {4, 4, 1},
                                             .format = TextureFormat::Bc7RgbaUnorm,
                                             .usage = TextureUsage::TextureBinding});
    auto e = plain.device.pop_error_scope();
    EXPECT_FALSE(t.is_valid());
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->message.find("texture-compression-bc"), std::string::npos) << e->message;
    EXPECT_NE(e->message.find("'bc'"), std::string::npos) << e->message;
}

TEST_F(GpuTest, MapAsyncReadAndWrite) {
    Buffer w = make_buffer(64, BufferUsage::MapWrite | BufferUsage::CopySrc, "w");
    EXPECT_EQ(w.map_state(), MapState::Unmapped);
    bool mapped = false;
    // Asks for the map; the callback is called later, from poll. Until then the buffer is pending
    // and gives no access.
    w.map_async(MapMode::Write, 0, 64,
                [&](MapAsyncStatus s, std::string_view) { mapped = s == MapAsyncStatus::Success; });
    EXPECT_FALSE(mapped);  // only inside poll
    device().poll(PollType::Wait);
    ASSERT_TRUE(mapped);
    auto* p = static_cast<uint32_t*>(w.get_mapped_range(0, 64));
    ASSERT_NE(p, nullptr);
    // Fills the 16 words with 100 to 115, which the readback below checks at both ends.
    std::iota(p, p + 16, 100u);
    w.unmap();
    // After unmap the pointer is gone: asking again returns null and raises a validation error
    // naming the buffer.
    std::string unmapped = validation_error([&] { EXPECT_EQ(w.get_mapped_range(), nullptr); });
    EXPECT_NE(unmapped.find("'w'"), std::string::npos) << "unmapped buffers give no pointer";
    // w has to be unmapped at this point, because read_buffer submits a copy from it.
    auto got = read_buffer(w);
    uint32_t v[16];
    std::memcpy(v, got.data(), 64);
    EXPECT_EQ(v[0], 100u);
    EXPECT_EQ(v[15], 115u);

    // Wrong mode: the callback reports an error and so does the device.
    MapAsyncStatus status = MapAsyncStatus::Success;
    // w was made for MapWrite, so a map for reading is refused. status starts as Success, so the
    // check below can't pass unless the callback really ran.
    std::string e = validation_error(
        [&] { w.map_async(MapMode::Read, 0, 64, [&](MapAsyncStatus s, std::string_view) { status = s; }); });
    device().poll();
    EXPECT_EQ(status, MapAsyncStatus::Error);
    EXPECT_NE(e.find("'w'"), std::string::npos);

    // Unmapping a pending map aborts it.
    MapAsyncStatus aborted = MapAsyncStatus::Success;
    w.map_async(MapMode::Write, 0, 64, [&](MapAsyncStatus s, std::string_view) { aborted = s; });
    // The unmap comes before any poll, so the map is still pending. The callback is not dropped:
    // the next poll delivers it with Aborted.
    w.unmap();
    device().poll();
    EXPECT_EQ(aborted, MapAsyncStatus::Aborted);

    // A mapped buffer cannot be used by a submit.
    Buffer m = make_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst, "mapped");
    Buffer s2 = make_buffer(16, BufferUsage::CopySrc, "src");
    // A callback is optional; the wait on the next line is enough to complete the map.
    m.map_async(MapMode::Read, 0, 16, nullptr);
    device().poll(PollType::Wait);
    auto enc = device().create_command_encoder();
    enc.copy_buffer_to_buffer(s2, 0, m, 0, 16);
    // Encoding a copy into the mapped buffer succeeds. Whether a buffer is mapped can change until
    // the submit, so that is where it is checked.
    auto cb = enc.finish();
    std::string e2 = validation_error([&] { queue().submit(cb); });
    EXPECT_NE(e2.find("'mapped'"), std::string::npos) << e2;
    m.unmap();
}

// Both command buffers are recorded before either is submitted, and both copy from a. The
// different results can therefore come just from the order of writes and submits on the queue.
TEST_F(GpuTest, QueueWritesLandBetweenSubmits) {
    Buffer a = make_buffer(4, BufferUsage::CopyDst | BufferUsage::CopySrc, "a");
    Buffer b = make_buffer(4, BufferUsage::CopyDst | BufferUsage::CopySrc, "b");
    Buffer c = make_buffer(4, BufferUsage::CopyDst | BufferUsage::CopySrc, "c");
    uint32_t x = 7, y = 9;
    queue().write_buffer(a, 0, &x, 4);
    auto e1 = device().create_command_encoder();
    e1.copy_buffer_to_buffer(a, 0, b, 0, 4);
    auto cb1 = e1.finish();
    auto e2 = device().create_command_encoder();
    e2.copy_buffer_to_buffer(a, 0, c, 0, 4);
    auto cb2 = e2.finish();
    SubmissionIndex i1 = queue().submit(cb1);
    // This write falls between the two submits: the first copy must still see 7 and the second
    // must see 9. Applying the writes together ahead of both copies would give 9 twice.
    queue().write_buffer(a, 0, &y, 4);
    SubmissionIndex i2 = queue().submit(cb2);
    // Submission numbers grow, so a later submit can be recognised by its larger index.
    EXPECT_LT(i1, i2);
    bool done = false;
    // The callback is run by the waiting poll below, once the work submitted before it is
    // finished.
    queue().on_submitted_work_done([&] { done = true; });
    device().poll(PollType::Wait);
    EXPECT_TRUE(done);
    auto rb = read_buffer(b), rc = read_buffer(c);
    uint32_t vb, vc;
    std::memcpy(&vb, rb.data(), 4);
    std::memcpy(&vc, rc.data(), 4);
    EXPECT_EQ(vb, 7u);
    EXPECT_EQ(vc, 9u);
}

TEST_F(GpuTest, WaitIdleFinishesWorkWhoseObjectsWereDropped) {
    // Declared outside the block because the callback that sets it runs in wait_idle, after the
    // block has ended.
    bool done = false;
    {
        Buffer a = make_buffer(1 << 20, BufferUsage::CopyDst | BufferUsage::CopySrc, "a");
        Buffer b = make_buffer(1 << 20, BufferUsage::CopyDst | BufferUsage::CopySrc, "b");
        auto enc = device().create_command_encoder();
        enc.copy_buffer_to_buffer(a, 0, b, 0, 1 << 20);
        auto cb = enc.finish();
        // The block ends right after this, dropping the buffers, the encoder and the command
        // buffer while the 1 MiB copy may still run. The device has to keep alive what the GPU is
        // using.
        queue().submit(cb);
        queue().on_submitted_work_done([&] { done = true; });
    }
    device().wait_idle();
    EXPECT_TRUE(done);
    // poll returns true when no submitted work is left.
    EXPECT_TRUE(device().poll());  // nothing left in flight
}

TEST_F(GpuTest, BufferDroppedWhileInFlight) {
    // 65536 words, 256 KiB, filled with their own index so that a missing or shifted part shows.
    std::vector<uint32_t> data(1 << 16);
    std::iota(data.begin(), data.end(), 0u);
    Buffer dst = make_buffer(data.size() * 4, BufferUsage::CopyDst | BufferUsage::CopySrc, "dst");
    {
        Buffer src = upload(data.data(), data.size() * 4, BufferUsage::CopySrc);
        auto enc = device().create_command_encoder();
        enc.copy_buffer_to_buffer(src, 0, dst, 0, data.size() * 4);
        queue().submit(enc.finish());
    }  // the last handle goes while the copy may still run
    device().poll(PollType::Wait);
    auto got = read_buffer(dst);
    // Had the source been freed at the end of the block, the copy could have read memory that no
    // longer belonged to it.
    EXPECT_EQ(std::memcmp(got.data(), data.data(), got.size()), 0);
    // Destroy while in flight: later use is an error, the running work finishes.
    Buffer d2 = make_buffer(16, BufferUsage::CopyDst, "destroyed");
    auto enc = device().create_command_encoder();
    enc.clear_buffer(d2);
    queue().submit(enc.finish());
    // Destroying differs from dropping the handle: d2 still exists and keeps its label, but its
    // contents are given up, so the write below has to be refused by name.
    d2.destroy();
    std::string e = validation_error([&] {
        uint32_t v = 0;
        queue().write_buffer(d2, 0, &v, 4);
    });
    EXPECT_NE(e.find("'destroyed'"), std::string::npos);
}

TEST_F(GpuTest, DestroyedOrForeignQuerySetsAreErrors) {
    // Two query results of 8 bytes need 16 bytes, so 256 leaves the buffer out of the possible
    // causes.
    Buffer res = make_buffer(256, BufferUsage::QueryResolve, "results");
    Texture t = target(4, 4);
    struct Case {
        const char* label;
        QueryType type;
        // Each case refers to the query set in a different way: resolving it, naming it for
        // occlusion queries in a render pass, or writing timestamps from a compute pass. All of
        // these must keep track of the set.
        std::function<void(CommandEncoder&, const QuerySet&)> encode;
    };
    std::vector<Case> cases = {
        {"resolved", QueryType::Occlusion,
         [&](CommandEncoder& enc, const QuerySet& q) { enc.resolve_query_set(q, 0, 2, res, 0); }},
        {"occlusion", QueryType::Occlusion,
         [&](CommandEncoder& enc, const QuerySet& q) {
             enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}, .occlusion_query_set = q}).end();
         }},
    };
    // Timestamp sets need a feature of their own, so the third case joins in only where the device
    // has it.
    if (device().features().contains(Feature::TimestampQuery))
        cases.push_back(
            {"timestamps", QueryType::Timestamp, [&](CommandEncoder& enc, const QuerySet& q) {
                 enc.begin_compute_pass(
                        {.timestamp_writes = PassTimestampWrites{.query_set = q, .beginning_of_pass_write_index = 0}})
                     .end();
             }});
    for (const Case& c : cases) {
        QuerySet q = device().create_query_set({.label = c.label, .type = c.type, .count = 2});
        auto enc = device().create_command_encoder();
        c.encode(enc, q);
        CommandBuffer cb = enc.finish();
        ASSERT_TRUE(cb.is_valid()) << c.label;
        // The set is destroyed after encoding ended well, so just the submit can notice it.
        q.destroy();
        std::string e = validation_error([&] { queue().submit(cb); });
        // Labels equal the case names, so the message must name the very set that was destroyed.
        EXPECT_NE(e.find(std::string("query set '") + c.label + "'"), std::string::npos) << c.label << ": " << e;
    }
    // Asks for the same features as the shared device, or the timestamp set could not be created
    // on it.
    auto other =
        gpu_context().adapter.request_device({.label = "other", .required_features = device().features()}).get();
    ASSERT_TRUE(other.ok()) << other.error;
    for (const Case& c : cases) {
        QuerySet q = other.device.create_query_set({.label = c.label, .type = c.type, .count = 2});
        std::string e = validation_error([&] {
            auto enc = device().create_command_encoder();
            c.encode(enc, q);
            // Unlike a destroyed set, a foreign one is wrong from the start, so the error must be
            // there by the end of encoding, without a submit.
            enc.finish();
        });
        EXPECT_NE(e.find("another device"), std::string::npos) << c.label << ": " << e;
    }
}

TEST_F(GpuTest, AnOversizedQuerySetIsRefusedBeforeAllocating) {
    // With the address space capped near what the process uses, a per-query table for 2^32
    // queries cannot be allocated; the count must be refused before any is.
    long pages = 0;
    // The first number in statm is the size of the process's address space, counted in pages.
    FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
    std::fclose(f);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit cap = old;
    // Leaves 1 GiB above the present size. That is room for ordinary allocations, but a table with
    // even one byte per query would need about 4 GiB.
    cap.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    // If a lower limit was already in force it is kept, so the cap can't loosen it.
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < cap.rlim_cur) cap.rlim_cur = old.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
    QuerySet q;
    std::string e;
    bool threw = false;
    // The exception is caught here so that the old limit is put back on this path too. Nothing
    // between the two setrlimit calls may leave the test early, or later tests would run under the
    // cap.
    try {
        e = validation_error([&] {
            q = device().create_query_set({.label = "huge", .type = QueryType::Occlusion, .count = UINT32_MAX});
        });
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    setrlimit(RLIMIT_AS, &old);
    // Running out of memory would mean that the table was attempted before the count was checked.
    EXPECT_FALSE(threw);
    EXPECT_FALSE(q.is_valid());
    EXPECT_NE(e.find("'huge'"), std::string::npos) << e;
}

TEST_F(GpuTest, EveryCopyKind) {
    // buffer -> texture with a padded row pitch, texture -> texture, texture -> buffer.
    const uint32_t w = 8, h = 4;
    // Each row has 8 * 4 = 32 bytes of texels in a pitch of 256. The rest stays 0, so a copy that
    // ignores the pitch gives wrong rows.
    std::vector<uint8_t> pixels(256 * h, 0);
    // Byte x of row y is y * 40 + x. The largest, 3 * 40 + 31 = 151, fits a byte, so no value
    // wraps.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * 4; ++x) pixels[y * 256 + x] = uint8_t(y * 40 + x);
    Buffer src = upload(pixels.data(), pixels.size(), BufferUsage::CopySrc);
    // Used for both textures; only the label is changed before the second is created.
    TextureDescriptor td{.label = "a",
                         .size = {w, h, 1},
                         .format = TextureFormat::Rgba8Unorm,
                         .usage = TextureUsage::CopyDst | TextureUsage::CopySrc};
    Texture a = device().create_texture(td);
    td.label = "b";
    Texture b = device().create_texture(td);
    auto enc = device().create_command_encoder({.label = "copies"});
    enc.copy_buffer_to_texture({.buffer = src, .layout = {.bytes_per_row = 256, .rows_per_image = h}}, {.texture = a},
                               {w, h, 1});
    // Only the right half; the left half of b must read as zeros.
    enc.copy_texture_to_texture({.texture = a, .origin = {4, 0, 0}}, {.texture = b, .origin = {4, 0, 0}}, {4, h, 1});
    queue().submit(enc.finish());
    auto got = read_texture(b);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * 4; ++x)
            ASSERT_EQ(got[y * w * 4 + x], x >= 16 ? uint8_t(y * 40 + x) : 0) << x << "," << y;

    // write_texture takes any row pitch; buffer-to-buffer and clear_buffer.
    std::vector<uint8_t> odd(10 * 2, 0);
    // Two rows of two texels, 8 bytes each, at a pitch of 10. The last 2 bytes of a row are
    // padding and must not reach the texture.
    for (int i = 0; i < 8; ++i) odd[i] = uint8_t(i + 1), odd[10 + i] = uint8_t(i + 11);
    // Starts at row 1, so the data lands in the first two texels of rows 1 and 2 and the rest
    // keeps the earlier copy.
    queue().write_texture({.texture = a, .origin = {0, 1, 0}}, odd.data(), odd.size(),
                          {.bytes_per_row = 10, .rows_per_image = 2}, {2, 2, 1});
    got = read_texture(a);
    EXPECT_EQ(got[1 * w * 4 + 0], 1);
    EXPECT_EQ(got[1 * w * 4 + 7], 8);
    EXPECT_EQ(got[2 * w * 4 + 0], 11);
    EXPECT_EQ(got[2 * w * 4 + 8], uint8_t(2 * 40 + 8));  // untouched texel

    uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Buffer s = upload(words, sizeof words, BufferUsage::CopySrc | BufferUsage::CopyDst);
    Buffer d = make_buffer(sizeof words, BufferUsage::CopyDst | BufferUsage::CopySrc, "d");
    auto e2 = device().create_command_encoder();
    // Skips 8 bytes, two words, so d begins 3, 4, 5, 6, 7, 8 and its last two words are not
    // written.
    e2.copy_buffer_to_buffer(s, 8, d, 0, 24);
    // Clears bytes 4 to 11, the words at 1 and 2. The result is 3, 0, 0, 6, 7, 8, 0, 0.
    e2.clear_buffer(d, 4, 8);
    queue().submit(e2.finish());
    auto rd = read_buffer(d);
    uint32_t out[8];
    std::memcpy(out, rd.data(), sizeof out);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[3], 6u);
    EXPECT_EQ(out[6], 0u);
}

// In a 3D texture the third size is depth, in a 2D one it is the number of layers. Copies between
// the two have to translate one into the other in both directions.
TEST_F(GpuTest, CopiesBetweenA3dTextureAndLayersTakeEverySlice) {
    // Slice z of the 3D texture holds bytes 64 z .. 64 z + 63.
    auto texture = [&](const char* label, TextureDimension dim) {
        return device().create_texture({.label = label,
                                        .size = {4, 4, 4},
                                        .dimension = dim,
                                        .format = TextureFormat::Rgba8Unorm,
                                        .usage = TextureUsage::CopySrc | TextureUsage::CopyDst});
    };
    Texture volume = texture("volume", TextureDimension::D3), layers = texture("layers", TextureDimension::D2),
            back = texture("volume again", TextureDimension::D3);
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // 16 bytes per row and 4 rows make 64 bytes per slice, tightly packed, so the 256 values are
    // all different and any swapped slice shows.
    queue().write_texture({.texture = volume}, data.data(), data.size(), {.bytes_per_row = 16, .rows_per_image = 4},
                          {4, 4, 4});
    auto enc = device().create_command_encoder({.label = "slices"});
    enc.copy_texture_to_texture({.texture = volume}, {.texture = layers}, {4, 4, 4});
    // Reads what the copy before it wrote, in the same command buffer, so the two copies must run
    // in order.
    enc.copy_texture_to_texture({.texture = layers}, {.texture = back}, {4, 4, 4});
    queue().submit(enc.finish());
    // Checking both textures tells which direction went wrong: layers covers the way out, back
    // covers the return.
    for (const Texture* t : {&layers, &back}) {
        // 4 slices of 4 rows at the 256-byte pitch that copies into a buffer need. CopySrc is
        // there because read_buffer copies it once more.
        Buffer rb = make_buffer(256 * 16, BufferUsage::CopyDst | BufferUsage::CopySrc, "slices readback");
        auto e2 = device().create_command_encoder();
        e2.copy_texture_to_buffer({.texture = *t},
                                  {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 4}}, {4, 4, 4});
        queue().submit(e2.finish());
        auto got = read_buffer(rb);
        for (uint32_t z = 0; z < 4; ++z)
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(got[(z * 4 + y) * 256 + x], data[(z * 4 + y) * 16 + x]) << t->label() << " slice " << z;
    }
}

TEST_F(GpuTest, CompressedTextureCopiesUseWholeBlocks) {
    if (!device().features().contains(Feature::TextureCompressionBc)) GTEST_SKIP() << "no BC";
    // 8x8 BC7 with 3 mips: mip 2 is 2x2 texels but one whole 4x4 block.
    TextureDescriptor td{.label = "bc7",
                         .size = {8, 8, 1},
                         .mip_level_count = 3,
                         .format = TextureFormat::Bc7RgbaUnorm,
                         .usage = TextureUsage::CopyDst | TextureUsage::CopySrc | TextureUsage::TextureBinding};
    // A block takes 16 bytes. Mip 0 has four blocks, mips 1 and 2 have one each, so the data is 64
    // + 16 + 16 = 96 bytes with the mips in order.
    std::vector<uint8_t> blocks(4 * 16 + 16 + 16);
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 7 + 1);
    Texture t = device().create_texture_with_data(queue(), td, blocks.data(), blocks.size());
    ASSERT_TRUE(t.is_valid());
    Buffer rb = make_buffer(256, BufferUsage::CopyDst | BufferUsage::CopySrc, "bc readback");
    auto enc = device().create_command_encoder();
    // The size is given as 4x4, the whole block, although mip 2 measures 2x2 texels.
    // rows_per_image is 1 because it counts rows of blocks.
    enc.copy_texture_to_buffer({.texture = t, .mip_level = 2},
                               {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 1}}, {4, 4, 1});
    queue().submit(enc.finish());
    auto got = read_buffer(rb);
    // Mip 2 starts after 64 + 16 = 80 bytes.
    EXPECT_EQ(std::memcmp(got.data(), blocks.data() + 80, 16), 0);
}

TEST_F(GpuTest, UnwrittenTexturesReadZero) {
    Texture t = device().create_texture({.label = "fresh",
                                         .size = {4, 4, 1},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::CopySrc | TextureUsage::RenderAttachment});
    // Nothing wrote to the texture or rendered to it, so the zeros must come from the library
    // itself; fresh GPU memory could hold anything.
    auto got = read_texture(t);
    EXPECT_EQ(got, std::vector<uint8_t>(64, 0));
}

TEST_F(GpuTest, ViewsOfCopyOnlyTexturesAreValidButCannotBeBound) {
    // The teardown fails the test if the back end reports the view.
    Texture t = device().create_texture({.label = "copy only",
                                         .size = {4, 4, 1},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::CopySrc | TextureUsage::CopyDst});
    TextureView v;
    // None of the texture's usages needs a view, but creating one is still allowed. The mistake is
    // reported when it is used.
    EXPECT_EQ(validation_error([&] { v = t.create_view({.label = "copy view"}); }), "");
    EXPECT_TRUE(v.is_valid());
    auto l = device().create_bind_group_layout({.label = "sampled",
                                                .entries = {{.binding = 0,
                                                             .visibility = ShaderStage::Fragment,
                                                             .texture = {.sample_type = TextureSampleType::Float}}}});
    // The view is valid, so the refusal has to come from the usage: the message names the one that
    // the texture lacks.
    std::string e = validation_error([&] {
        device().create_bind_group({.label = "bg", .layout = l, .entries = {{.binding = 0, .texture_view = v}}});
    });
    EXPECT_NE(e.find("texture-binding"), std::string::npos) << e;
}

TEST_F(GpuTest, ViewFormatsMustSuitTheViewsUses) {
    // The teardown fails the test if a view reaches the back end with a use its format lacks.
    Texture t = device().create_texture({.label = "storage rgba8",
                                         .size = {4, 4, 1},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::StorageBinding | TextureUsage::TextureBinding,
                                         .view_formats = {TextureFormat::Rgba8UnormSrgb}});
    ASSERT_TRUE(t.is_valid());
    TextureView v;
    std::string e = validation_error([&] {
        // The texture allows storage and lists the sRGB format for views, but that format can't be
        // used for storage. Asking for exactly this use must therefore fail.
        v = t.create_view(
            {.label = "srgb storage", .format = TextureFormat::Rgba8UnormSrgb, .usage = TextureUsage::StorageBinding});
    });
    EXPECT_FALSE(v.is_valid());
    EXPECT_NE(e.find("'srgb storage'"), std::string::npos) << e;
    // Without an explicit usage the view keeps the uses its format has.
    e = validation_error(
        [&] { v = t.create_view({.label = "srgb sampled", .format = TextureFormat::Rgba8UnormSrgb}); });
    // Here the storage use is dropped without an error and sampling remains.
    EXPECT_EQ(e, "");
    EXPECT_TRUE(v.is_valid());

    // One aspect of a depth-stencil texture views in that aspect's format only (a uint view of the
    // depth would bind as a uint texture).
    Texture ds = device().create_texture({.label = "depth stencil",
                                          .size = {4, 4, 1},
                                          .format = TextureFormat::Depth24PlusStencil8,
                                          .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    struct Case {
        TextureFormat format;
        TextureAspect aspect;
        bool ok;
    };
    // Undefined stands for the aspect's own format. The last two cases name a format that doesn't
    // belong to the aspect: a plain integer format for depth, and the depth format for the
    // stencil.
    const Case cases[] = {
        {TextureFormat::Undefined, TextureAspect::DepthOnly, true},
        {TextureFormat::Depth24Plus, TextureAspect::DepthOnly, true},
        {TextureFormat::Stencil8, TextureAspect::StencilOnly, true},
        {TextureFormat::R32Uint, TextureAspect::DepthOnly, false},
        {TextureFormat::Depth24Plus, TextureAspect::StencilOnly, false},
    };
    for (const Case& c : cases) {
        e = validation_error(
            [&] { v = ds.create_view({.label = "aspect view", .format = c.format, .aspect = c.aspect}); });
        EXPECT_EQ(v.is_valid(), c.ok) << format_name(c.format);
        // Compares two yes-or-no values: the label must be in the message when the case is
        // refused, and must be absent when it is allowed.
        EXPECT_EQ(e.find("'aspect view'") != std::string::npos, !c.ok) << format_name(c.format) << ": " << e;
    }
}

TEST_F(GpuTest, ComputeWritesStorageBufferAndTexture) {
    // fill writes the square of its index and one texel; twice doubles what is in the buffer. A
    // wrong order or a lost dispatch changes the numbers.
    const char* code = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@group(0) @binding(1) var img: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(8) fn fill(@builtin(global_invocation_id) id: vec3u) {
    data[id.x] = id.x * id.x;
    textureStore(img, vec2i(i32(id.x % 4u), i32(id.x / 4u)), vec4f(f32(id.x) / 255.0, 0.0, 1.0, 1.0));
}
@compute @workgroup_size(8) fn twice(@builtin(global_invocation_id) id: vec3u) {
    data[id.x] = data[id.x] * 2u;
}
)";
    ShaderModule m = wgsl(code, "compute shader");
    ASSERT_TRUE(m.is_valid());
    // Shared by both pipelines, so one bind group serves both, even though twice does not touch
    // the image.
    BindGroupLayout l = device().create_bind_group_layout(
        {.label = "compute layout",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Storage}},
             {.binding = 1,
              .visibility = ShaderStage::Compute,
              .storage_texture = {.access = StorageTextureAccess::WriteOnly, .format = TextureFormat::Rgba8Unorm}}}});
    PipelineLayout pl = device().create_pipeline_layout({.label = "compute pl", .bind_group_layouts = {l}});
    ComputePipeline fill =
        device().create_compute_pipeline({.label = "fill", .layout = pl, .module = m, .entry_point = "fill"});
    ComputePipeline twice =
        device().create_compute_pipeline({.label = "twice", .layout = pl, .module = m, .entry_point = "twice"});
    ASSERT_TRUE(fill.is_valid());
    ASSERT_TRUE(twice.is_valid());
    Buffer data = make_buffer(16 * 4, BufferUsage::Storage | BufferUsage::CopySrc, "data");
    Texture img = device().create_texture({.label = "img",
                                           .size = {4, 4, 1},
                                           .format = TextureFormat::Rgba8Unorm,
                                           .usage = TextureUsage::StorageBinding | TextureUsage::CopySrc});
    BindGroup bg = device().create_bind_group(
        {.label = "compute bg",
         .layout = l,
         .entries = {{.binding = 0, .buffer = data}, {.binding = 1, .texture_view = img.create_view()}}});
    auto enc = device().create_command_encoder();
    auto pass = enc.begin_compute_pass({.label = "compute"});
    // Set before any pipeline, and kept when the pipeline changes below, because both were made
    // with the same layout.
    pass.set_bind_group(0, bg);
    pass.set_pipeline(fill);
    // Two workgroups of 8 make 16 invocations, one for each word and for each texel of the 4x4
    // image.
    pass.dispatch_workgroups(2);
    pass.set_pipeline(twice);  // reads what the first dispatch wrote
    pass.dispatch_workgroups(2);
    pass.end();
    queue().submit(enc.finish());
    auto got = read_buffer(data);
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t v;
        std::memcpy(&v, got.data() + i * 4, 4);
        // Index 5 gets 25 from the first dispatch and 50 from the second. Without a barrier
        // between them, the second could read old values.
        EXPECT_EQ(v, i * i * 2) << i;
    }
    auto px = read_texture(img);
    // Texel 5 lies at x = 1, y = 1. Its red was written as 5 / 255 and comes back as 5; its blue
    // was 1.0 and comes back as 255.
    EXPECT_EQ(px[5 * 4 + 0], 5);
    EXPECT_EQ(px[5 * 4 + 2], 255);

    // Indirect dispatch of the second pipeline once more.
    uint32_t args[3] = {2, 1, 1};
    Buffer ind = upload(args, sizeof args, BufferUsage::Indirect);
    auto e2 = device().create_command_encoder();
    auto p2 = e2.begin_compute_pass();
    p2.set_pipeline(twice);
    p2.set_bind_group(0, bg);
    p2.dispatch_workgroups_indirect(ind, 0);
    p2.end();
    queue().submit(e2.finish());
    got = read_buffer(data);
    uint32_t v3;
    std::memcpy(&v3, got.data() + 3 * 4, 4);
    // Word 3 was 9, then 18 after the first doubling, and is 36 after this one.
    EXPECT_EQ(v3, 36u);
}

TEST_F(GpuTest, WorkgroupsMustFitTheDeviceLimits) {
    // `count` workgroup arrays of `elems` vec4f, all used by one entry point.
    auto shader = [](const Device& d, uint32_t count, uint32_t elems) {
        std::string code = "@group(0) @binding(0) var<storage, read_write> o: array<f32>;\n";
        std::string body;
        for (uint32_t k = 0; k < count; ++k) {
            code += "var<workgroup> w" + std::to_string(k) + ": array<vec4f, " + std::to_string(elems) + ">;\n";
            // Each array is read in main: one that the entry point doesn't use might not count
            // towards its storage.
            body += " o[i] += w" + std::to_string(k) + "[i].x;";
        }
        code += "@compute @workgroup_size(1) fn main(@builtin(local_invocation_index) i: u32) {" + body + " }\n";
        return d.create_shader_module({.label = "workgroup arrays", .code = code});
    };
    // Works like validation_error but on the device passed in, as the fixture's helper knows just
    // the shared one. Returns whether the pipeline is valid, and the message.
    auto build = [](const Device& d, const ShaderModule& m) {
        d.push_error_scope(ErrorFilter::Validation);
        ComputePipeline p = d.create_compute_pipeline({.label = "workgroup pipeline", .module = m});
        auto e = d.pop_error_scope();
        return std::make_pair(p.is_valid(), e ? e->message : std::string());
    };
    // Each array fits on its own; together they pass the device's limit (which the driver enforces too).
    uint32_t limit = device().limits().max_compute_workgroup_storage_size;
    // An array of 1024 vec4f is 16384 bytes. With a limit of 32768 this makes 32768 / 16384 + 1 =
    // 3 arrays, 49152 bytes, so it goes over whatever the limit is.
    auto [ok, e] = build(device(), shader(device(), limit / 16384 + 1, 1024));
    EXPECT_FALSE(ok);
    EXPECT_NE(e.find("max_compute_workgroup_storage_size"), std::string::npos) << e;
    EXPECT_NE(e.find("'workgroup pipeline'"), std::string::npos) << e;
    // The limits are the device's as requested, below the driver's.
    Limits small;
    // 16352 is 1022 * 16, so an array of 1022 vec4f fits exactly.
    small.max_compute_workgroup_storage_size = 16352;
    auto r = gpu_context().adapter.request_device({.label = "small workgroups", .required_limits = small}).get();
    ASSERT_TRUE(r.ok()) << r.error;
    std::tie(ok, e) = build(r.device, shader(r.device, 1, 1022));
    EXPECT_TRUE(ok) << e;
    // 1024 * 16 = 16384 is 32 bytes too many for this device. The driver could well run it, so the
    // refusal must come from the requested limit.
    std::tie(ok, e) = build(r.device, shader(r.device, 1, 1024));
    EXPECT_FALSE(ok);
    EXPECT_NE(e.find("16352"), std::string::npos) << e;
    // So is the workgroup's shape (a depth of 64 here), which the shader compiler does not decide.
    auto deep = [](const Device& d, uint32_t z) {
        return d.create_shader_module(
            {.label = "deep", .code = "@compute @workgroup_size(1, 1, " + std::to_string(z) + ") fn main() {}"});
    };
    // One past the depth of 64 that this device was given by default.
    std::tie(ok, e) = build(r.device, deep(r.device, 65));
    EXPECT_FALSE(ok);
    EXPECT_NE(e.find("workgroup size exceeds the device limits"), std::string::npos) << e;
    const Limits& big = device().limits();
    // A shape of 1 x 1 x 128 also means 128 invocations, so both limits have to allow it before
    // the larger device can be expected to accept it.
    if (big.max_compute_workgroup_size_z >= 128 && big.max_compute_invocations_per_workgroup >= 128) {
        std::tie(ok, e) = build(device(), deep(device(), 128));
        EXPECT_TRUE(ok) << e;
    }
}

TEST_F(GpuTest, TextureBindingsMustMatchTheShaderDeclaration) {
    // A mismatched view dimension reached the draw, where the validation layer rejected the view; a
    // read-only layout for a shader that writes would also have left the writes without barriers.
    using A = StorageTextureAccess;
    using D = TextureViewDimension;
    // declaration and use are pasted into a small shader, and entry is the one layout entry it is
    // checked against.
    struct Case {
        const char* name;
        const char* declaration;
        const char* use;
        BindGroupLayoutEntry entry;
        bool ok;
    };
    auto sampled = [](TextureSampleType t, D d) {
        return BindGroupLayoutEntry{
            .binding = 0, .visibility = ShaderStage::Compute, .texture = {.sample_type = t, .view_dimension = d}};
    };
    auto storage = [](A a, TextureFormat f, D d) {
        return BindGroupLayoutEntry{.binding = 0,
                                    .visibility = ShaderStage::Compute,
                                    .storage_texture = {.access = a, .format = f, .view_dimension = d}};
    };
    const char* load = "_ = textureLoad(t, vec2i(0), 0);";
    const char* store = "textureStore(t, vec2i(0), vec4f(1.0));";
    // Each refused case differs from its shader in one property, be it dimension, format or
    // access, so a check left out for one of them shows up by name.
    const Case cases[] = {
        {"2d as 2d", "texture_2d<f32>", load, sampled(TextureSampleType::Float, D::D2), true},
        {"2d as cube", "texture_2d<f32>", load, sampled(TextureSampleType::Float, D::Cube), false},
        {"depth 2d as 2d array", "texture_depth_2d", load, sampled(TextureSampleType::Depth, D::D2Array), false},
        {"storage as declared", "texture_storage_2d<r32float, write>", store,
         storage(A::WriteOnly, TextureFormat::R32Float, D::D2), true},
        {"storage of another format", "texture_storage_2d<rgba8unorm, write>", store,
         storage(A::WriteOnly, TextureFormat::R32Float, D::D2), false},
        {"written storage as read-only", "texture_storage_2d<r32float, write>", store,
         storage(A::ReadOnly, TextureFormat::R32Float, D::D2), false},
        {"storage 2d as 2d array", "texture_storage_2d<r32float, write>", store,
         storage(A::WriteOnly, TextureFormat::R32Float, D::D2Array), false},
    };
    for (const Case& c : cases) {
        // The texture is bound at group 0, binding 0, which has to agree with the entries made by
        // the two helpers above.
        ShaderModule m = wgsl(std::string("@group(0) @binding(0) var t: ") + c.declaration +
                                  ";\n@compute @workgroup_size(1) fn main() { " + c.use + " }",
                              c.name);
        // The layout and the module are made outside the scope: each is valid alone, and the clash
        // appears when the pipeline joins them.
        BindGroupLayout l = device().create_bind_group_layout({.label = c.name, .entries = {c.entry}});
        PipelineLayout pl = device().create_pipeline_layout({.label = c.name, .bind_group_layouts = {l}});
        ComputePipeline p;
        std::string e = validation_error(
            [&] { p = device().create_compute_pipeline({.label = c.name, .layout = pl, .module = m}); });
        EXPECT_EQ(p.is_valid(), c.ok) << c.name << ": " << e;
        if (!c.ok) {
            EXPECT_NE(e.find("does not match the layout entry"), std::string::npos) << c.name << ": " << e;
        }
    }
}

TEST_F(GpuTest, BuffersSmallerThanTheShaderNeedsAreRefusedAtDispatch) {
    // The layout leaves the size to the shader (min_binding_size 0), which reads 256 bytes.
    ShaderModule m = wgsl(R"(
struct U { a: array<vec4f, 16> }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read_write> o: array<vec4f>;
@compute @workgroup_size(1) fn main() { o[0] = u.a[15]; }
)",
                          "reads 256 bytes");
    BindGroupLayout l = device().create_bind_group_layout(
        {.label = "sizeless",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Uniform}},
             {.binding = 1, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Storage}}}});
    PipelineLayout pl = device().create_pipeline_layout({.label = "sizeless pl", .bind_group_layouts = {l}});
    ComputePipeline p = device().create_compute_pipeline({.label = "reader", .layout = pl, .module = m});
    ASSERT_TRUE(p.is_valid());
    // The buffer itself is large enough in both rounds. What changes is the size of the bound
    // range, which is the number that has to be checked.
    Buffer ub = make_buffer(256, BufferUsage::Uniform, "ub");
    Buffer o = make_buffer(16, BufferUsage::Storage, "o");
    for (uint64_t size : {uint64_t(16), uint64_t(256)}) {
        BindGroup g = device().create_bind_group(
            {.label = "bound " + std::to_string(size),
             .layout = l,
             .entries = {{.binding = 0, .buffer = ub, .size = size}, {.binding = 1, .buffer = o}}});
        // Valid even with 16 bytes: the bind group knows just the layout, which states no minimum.
        // The shader's need is known once a pipeline and a group meet in a dispatch.
        ASSERT_TRUE(g.is_valid());
        std::string e = validation_error([&] {
            auto enc = device().create_command_encoder({.label = "dispatch " + std::to_string(size)});
            auto pass = enc.begin_compute_pass();
            pass.set_pipeline(p);
            pass.set_bind_group(0, g);
            pass.dispatch_workgroups(1);
            pass.end();
            enc.finish();
        });
        if (size == 256)
            EXPECT_EQ(e, "");
        else
            EXPECT_NE(e.find("'bound 16' binds 16 bytes at binding 0, less than the shader's minimum of 256"),
                      std::string::npos)
                << e;
    }
}

TEST_F(GpuTest, BufferReadsShareAScopeAndWritesGetTheirOwnDispatch) {
    // Vertex, index, uniform and read-only storage uses of one buffer in one render pass.
    Buffer multi = make_buffer(
        256, BufferUsage::Vertex | BufferUsage::Index | BufferUsage::Uniform | BufferUsage::Storage, "multi");
    // Both entries are read-only. Writable storage in this place would conflict with the vertex
    // and index uses.
    auto rl = device().create_bind_group_layout(
        {.label = "read layout",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Fragment, .buffer = {.type = BufferBindingType::Uniform}},
             {.binding = 1,
              .visibility = ShaderStage::Fragment,
              .buffer = {.type = BufferBindingType::ReadOnlyStorage}}}});
    BindGroup rbg = device().create_bind_group(
        {.label = "read bg",
         .layout = rl,
         .entries = {{.binding = 0, .buffer = multi, .size = 16}, {.binding = 1, .buffer = multi}}});
    Texture t = target(4, 4);
    std::string e = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "reads"});
        auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
        pass.set_vertex_buffer(0, multi);
        pass.set_index_buffer(multi, IndexFormat::Uint32);
        pass.set_bind_group(0, rbg);
        pass.end();
        // Submitted as well, so that the validation layer can judge the combined state and
        // TearDown can report its messages.
        queue().submit(enc.finish());
    });
    EXPECT_EQ(e, "");

    // A dispatch writes relay as storage; the next one reads it as a uniform (after a barrier).
    AddOne add_one(device());
    ASSERT_TRUE(add_one.pipeline.is_valid());
    uint32_t seed_value[4] = {40, 0, 0, 0};
    Buffer seed = upload(seed_value, sizeof seed_value, BufferUsage::Uniform);
    Buffer relay = make_buffer(16, BufferUsage::Storage | BufferUsage::Uniform, "relay");
    Buffer result = make_buffer(16, BufferUsage::Storage | BufferUsage::CopySrc, "result");
    // Two dispatches in one compute pass, submitted; returns the validation error, if any.
    auto two_dispatches = [&](const BindGroup& first, const BindGroup& second) {
        return validation_error([&] {
            auto enc = device().create_command_encoder({.label = "two dispatches"});
            auto pass = enc.begin_compute_pass();
            pass.set_pipeline(add_one.pipeline);
            pass.set_bind_group(0, first);
            pass.dispatch_workgroups(1);
            pass.set_bind_group(0, second);
            pass.dispatch_workgroups(1);
            pass.end();
            queue().submit(enc.finish());
        });
    };
    // 40 from seed becomes 41 in relay and 42 in result. Reading relay too early would give
    // another number. Its change from storage to uniform is allowed because each dispatch is a
    // scope of its own.
    EXPECT_EQ(two_dispatches(add_one.group(device(), relay, seed), add_one.group(device(), result, relay)), "");
    auto got = read_buffer(result);
    uint32_t v = 0;
    std::memcpy(&v, got.data(), 4);
    EXPECT_EQ(v, 42u);

    // A conflicting dispatch makes the whole command buffer run nothing, earlier dispatches included.
    e = two_dispatches(add_one.group(device(), result, seed), add_one.group(device(), relay, relay));
    EXPECT_NE(e.find("buffer 'relay' is used in conflicting ways"), std::string::npos) << e;
    got = read_buffer(result);
    std::memcpy(&v, got.data(), 4);
    // Still 42 and not 41, so the valid first dispatch did not run either.
    EXPECT_EQ(v, 42u);
}

TEST_F(GpuTest, TimestampsAreNonZeroAndOrdered) {
    if (!device().features().contains(Feature::TimestampQuery)) GTEST_SKIP() << "no timestamps";
    QuerySet qs = device().create_query_set({.label = "ts", .type = QueryType::Timestamp, .count = 4});
    // Four timestamps of 8 bytes each.
    Buffer resolve = make_buffer(32, BufferUsage::QueryResolve | BufferUsage::CopySrc, "resolve");
    Texture t = target(16, 16);
    auto enc = device().create_command_encoder();
    // Writes query 0 at the start of the pass and query 1 at its end; the compute pass below takes
    // 2 and 3. Both passes are empty, since their boundaries are what gets timed.
    auto rp = enc.begin_render_pass({.label = "timed render",
                                     .color_attachments = {{.view = t.create_view()}},
                                     .timestamp_writes = PassTimestampWrites{qs, 0u, 1u}});
    rp.end();
    auto cp = enc.begin_compute_pass({.label = "timed compute", .timestamp_writes = PassTimestampWrites{qs, 2u, 3u}});
    cp.end();
    enc.resolve_query_set(qs, 0, 4, resolve, 0);
    queue().submit(enc.finish());
    auto got = read_buffer(resolve);
    uint64_t ts[4];
    std::memcpy(ts, got.data(), 32);
    EXPECT_GT(ts[0], 0u);
    // Equal values are accepted, as an empty pass may be shorter than one tick of the clock.
    EXPECT_LE(ts[0], ts[1]);
    EXPECT_LE(ts[1], ts[2]);
    EXPECT_LE(ts[2], ts[3]);
    // The factor that turns ticks into nanoseconds; a 0 would make every duration 0.
    EXPECT_GT(queue().timestamp_period(), 0.0f);
}

TEST_F(GpuTest, DebugGroupsAndMarkers) {
    Texture t = target(4, 4);
    auto enc = device().create_command_encoder({.label = "labelled"});
    enc.push_debug_group("outer");
    enc.insert_debug_marker("mark");
    auto pass = enc.begin_render_pass({.label = "labelled pass", .color_attachments = {{.view = t.create_view()}}});
    pass.push_debug_group("inner");
    pass.insert_debug_marker("inner mark");
    pass.pop_debug_group();
    // The pass closes the group it opened itself. The encoder's group "outer" stays open across
    // the pass and is closed after it.
    pass.end();
    enc.pop_debug_group();
    CommandBuffer cb = enc.finish();
    EXPECT_TRUE(cb.is_valid());
    queue().submit(cb);
    // A pass left with an open group fails the encoder.
    std::string e = validation_error([&] {
        auto enc2 = device().create_command_encoder({.label = "unbalanced"});
        auto p2 = enc2.begin_compute_pass({.label = "open group"});
        p2.push_debug_group("never closed");
        p2.end();
        // The open group belongs to the pass, but the error shows in the encoder: its finish gives
        // an invalid command buffer and the message carries its label.
        EXPECT_FALSE(enc2.finish().is_valid());
    });
    EXPECT_NE(e.find("'unbalanced'"), std::string::npos) << e;
}

TEST_F(GpuTest, CreationIsThreadSafe) {
    const char* code = "@compute @workgroup_size(1) fn main() {}";
    // The threads count successes here and the check is made once they are joined.
    std::atomic<int> valid{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The threads share one device, and the shader text and pipeline label are the same in
            // all of them, so anything the library keeps for reuse is hit by several threads at
            // once.
            for (int i = 0; i < 20; ++i) {
                Buffer b =
                    device().create_buffer({.label = "thread buffer", .size = 256, .usage = BufferUsage::Uniform});
                ShaderModule m = device().create_shader_module({.label = "warm " + std::to_string(t), .code = code});
                ComputePipeline p = device().create_compute_pipeline({.label = "warm", .module = m});
                if (b.is_valid() && p.is_valid()) valid++;
            }
        });
    // Joined before the test returns, because the threads refer to its local variables. Each has
    // its own copy of t, which the loop goes on changing.
    for (auto& th : threads) th.join();
    // 4 threads times 20 rounds.
    EXPECT_EQ(valid.load(), 80);
}
