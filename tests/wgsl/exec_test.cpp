// Execution on the software Vulkan driver: each WGSL semantic rule against CPU-computed values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support.hpp"
#include "vk_harness.hpp"

namespace {

using namespace wgsl_test;

// Copies the raw object bytes of the elements, so T must be trivially copyable and laid out the
// way the shader declares the buffer. Nothing is converted or padded: a float NaN reaches the
// shader with the bit pattern it has here.
template <typename T>
std::vector<uint8_t> bytes(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Builds `src` and runs its "main" over `bufs`; skips when no device exists.
#define RUN(src, bufs, groups)                        \
    do {                                              \
        Compute* gpu = Compute::get();                \
        if (!gpu) GTEST_SKIP() << "no Vulkan device"; \
        std::vector<uint32_t> spv;                    \
        std::string err = build(src, "main", &spv);   \
        ASSERT_EQ(err, "");                           \
        ASSERT_EQ(gpu->run(spv, bufs, groups), "");   \
    } while (0)

// CPU model of i32(f32). The value is clamped before the cast because casting an out-of-range
// float is undefined in C++. The upper bound is the largest float below 2^31, so 3e9 gives
// 2147483520 rather than 2147483647. NaN has to be caught first: fmax returns its other operand
// for NaN, which would yield -2147483648 instead of 0.
int32_t wgsl_f2i(float x) {
    if (std::isnan(x)) return 0;
    return static_cast<int32_t>(std::fmin(std::fmax(x, -2147483648.0f), 2147483520.0f));
}
// CPU model of u32(f32), clamped for the same reason. Negative inputs such as -0.5 become 0, and
// the upper bound 4294967040 is 2^32 - 256, the largest float below 2^32, so 5e9 gives 4294967040.
uint32_t wgsl_f2u(float x) {
    if (std::isnan(x)) return 0;
    return static_cast<uint32_t>(std::fmin(std::fmax(x, 0.0f), 4294967040.0f));
}

// Each input is converted twice in the shader: as a scalar into elements 0..15 and as part of a
// vec4 into 16..31. Both halves must match the same CPU model, so a rule applied to scalars but
// not to vectors shows up as a failure in the second half.
TEST(Exec, FloatToIntSaturatesAndNanIsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    // The values sit on both sides of each limit. 2147483520 is the last float that fits i32,
    // 2147483648 the first that does not, and -2147483904 the first float below the i32 minimum.
    // The list must keep 16 entries, a multiple of four, to match the shader's array size and its
    // vec4 loop.
    std::vector<float> in = {std::nanf(""), inf,           -inf,           3e9f,          -3e9f,         1.9f,
                             -1.9f,         2147483520.0f, 2147483648.0f,  4294967040.0f, 4294967296.0f, -0.5f,
                             0.0f,          16777217.0f,   -2147483904.0f, 5e9f};
    const char* src = R"(
@group(0) @binding(0) var<storage, read> inp: array<f32, 16>;
@group(0) @binding(1) var<storage, read_write> oi: array<i32, 32>;
@group(0) @binding(2) var<storage, read_write> ou: array<u32, 32>;
@compute @workgroup_size(1) fn main() {
    for (var k = 0; k < 16; k++) {
        oi[k] = i32(inp[k]);
        ou[k] = u32(inp[k]);
    }
    for (var k = 0; k < 16; k += 4) {
        let v = vec4(inp[k], inp[k + 1], inp[k + 2], inp[k + 3]);
        let vi = vec4<i32>(v);
        let vu = vec4<u32>(v);
        for (var c = 0; c < 4; c++) {
            oi[16 + k + c] = vi[c];
            ou[16 + k + c] = vu[c];
        }
    }
})";
    // Each output holds 32 four-byte integers: 16 scalar results followed by 16 vector results.
    std::vector<BufferSpec> bufs = {{bytes(in)}, {std::vector<uint8_t>(128)}, {std::vector<uint8_t>(128)}};
    RUN(src, bufs, 1);
    auto oi = as<int32_t>(bufs[1].data);
    auto ou = as<uint32_t>(bufs[2].data);
    for (size_t k = 0; k < in.size(); ++k) {
        EXPECT_EQ(oi[k], wgsl_f2i(in[k])) << "i32(" << in[k] << ")";
        EXPECT_EQ(ou[k], wgsl_f2u(in[k])) << "u32(" << in[k] << ")";
        EXPECT_EQ(oi[16 + k], wgsl_f2i(in[k])) << "vec i32(" << in[k] << ")";
        EXPECT_EQ(ou[16 + k], wgsl_f2u(in[k])) << "vec u32(" << in[k] << ")";
    }
}

// Checks quotient and remainder through the plain operators, the compound assignments and the
// vector forms, signed and unsigned. The vec3 results are compared inside the shader; a mismatch
// overwrites o[k].x with 12345, a value no expected quotient has, so the ordinary quotient check
// then fails.
TEST(Exec, IntegerDivisionByZeroAndOverflow) {
    const int32_t mn = std::numeric_limits<int32_t>::min();
    // Read by the shader as 16 vec2 values, dividend first. Besides the zero divisors and the
    // minimum divided by -1, the mixed signs pin truncation toward zero: -7 / 2 is -3 with
    // remainder -1.
    std::vector<int32_t> pairs = {7,  2, -7, 2, 7, -2, -7, -2, 5,   0, -5,   0, 0,          0,  mn, -1,
                                  mn, 1, mn, 0, 1, mn, 3,  3,  100, 7, -100, 7, 2147483647, -1, mn, 2};
    const char* src = R"(
@group(0) @binding(0) var<storage, read> p: array<vec2<i32>, 16>;
@group(0) @binding(1) var<storage, read_write> o: array<vec4<i32>, 16>;
@group(0) @binding(2) var<storage, read_write> ou: array<vec4<u32>, 16>;
@compute @workgroup_size(1) fn main() {
    for (var k = 0; k < 16; k++) {
        let a = p[k].x;
        let b = p[k].y;
        var c = a;
        c /= b;
        var d = a;
        d %= b;
        o[k] = vec4(a / b, a % b, c, d);
        let av = vec3(a, a, a) / vec3(b, b, b);
        let rv = vec3(a, a, a) % vec3(b, b, b);
        if (any(av != vec3(a / b)) || any(rv != vec3(a % b))) { o[k].x = 12345; }
        let ua = u32(a);
        let ub = u32(b);
        ou[k] = vec4(ua / ub, ua % ub, (vec2(ua) / vec2(ub)).y, (vec2(ua) % ub).x);
    }
})";
    std::vector<BufferSpec> bufs = {{bytes(pairs)}, {std::vector<uint8_t>(256)}, {std::vector<uint8_t>(256)}};
    RUN(src, bufs, 1);
    auto o = as<int32_t>(bufs[1].data);
    auto ou = as<uint32_t>(bufs[2].data);
    for (size_t k = 0; k < 16; ++k) {
        int32_t a = pairs[2 * k], b = pairs[2 * k + 1];
        // These two cases are undefined in C++ and must not reach the CPU operators. WGSL defines
        // them: the quotient is the dividend and the remainder is 0, so 5 / 0 gives 5 and the
        // minimum divided by -1 gives the minimum again.
        bool special = b == 0 || (a == mn && b == -1);
        int32_t q = special ? a : a / b;
        int32_t r = special ? 0 : a % b;
        EXPECT_EQ(o[4 * k + 0], q) << a << " / " << b;
        EXPECT_EQ(o[4 * k + 1], r) << a << " % " << b;
        EXPECT_EQ(o[4 * k + 2], q) << a << " /= " << b;
        EXPECT_EQ(o[4 * k + 3], r) << a << " %= " << b;
        // The shader's u32(a) keeps the bits of a signed value, as this cast does, so -7 / 2
        // becomes 4294967289 / 2 = 2147483644 with remainder 1.
        uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
        // Unsigned division has no overflow case, so only a zero divisor needs the special result.
        // The pair of the minimum and -1 is ordinary here: quotient 0, remainder 0x80000000.
        uint32_t uq = ub == 0 ? ua : ua / ub, ur = ub == 0 ? 0 : ua % ub;
        EXPECT_EQ(ou[4 * k + 0], uq);
        EXPECT_EQ(ou[4 * k + 1], ur);
        // Components 2 and 3 come from vector / vector and vector % scalar, so they must repeat
        // the scalar results.
        EXPECT_EQ(ou[4 * k + 2], uq);
        EXPECT_EQ(ou[4 * k + 3], ur);
    }
}

// The amounts come from a buffer so that the shifts happen at run time; WGSL rejects a constant
// amount of 32 or more for a 32-bit value. A vector shift that disagrees with the scalar one
// stores 7 in component w, which matches none of the expected values.
TEST(Exec, ShiftAmountsAreMasked) {
    std::vector<uint32_t> amounts = {0, 1, 5, 31, 32, 33, 63, 100};
    const char* src = R"(
@group(0) @binding(0) var<storage, read> s: array<u32, 8>;
@group(0) @binding(1) var<storage, read_write> o: array<vec4<u32>, 8>;
@compute @workgroup_size(1) fn main() {
    for (var k = 0; k < 8; k++) {
        let n = s[k];
        let a = -123456789;
        var x = 0x80000001u;
        x <<= n;
        o[k] = vec4(0xF0F0F0F1u << n, 0x80000001u >> n, u32(a >> n), x);
        if (any((vec2(1u, 2u) << vec2(n)) != vec2(1u << n, 2u << n))) { o[k].w = 7u; }
    }
})";
    std::vector<BufferSpec> bufs = {{bytes(amounts)}, {std::vector<uint8_t>(128)}};
    RUN(src, bufs, 1);
    auto o = as<uint32_t>(bufs[1].data);
    for (size_t k = 0; k < amounts.size(); ++k) {
        // Only the low five bits of the amount count: 32 becomes 0, 33 becomes 1 and 100 becomes
        // 4. Masking here also keeps the C++ shifts below defined, since they need an amount under
        // 32.
        uint32_t n = amounts[k] & 31;
        EXPECT_EQ(o[4 * k + 0], 0xF0F0F0F1u << n) << amounts[k];
        EXPECT_EQ(o[4 * k + 1], 0x80000001u >> n) << amounts[k];
        // The left operand is a signed int, so the sign bit is copied in from the left; an amount
        // of 31 gives -1, stored as 0xFFFFFFFF. Making the constant unsigned would shift in zeros
        // and break the comparison.
        EXPECT_EQ(o[4 * k + 2], static_cast<uint32_t>(-123456789 >> n)) << amounts[k];
        EXPECT_EQ(o[4 * k + 3], 0x80000001u << n) << amounts[k];
    }
}

// One index is used for a private array read, a function-local array write, a vector component
// read and a matrix column read. Each must land on an element inside its own object, and the write
// must not disturb other elements.
TEST(Exec, FixedArrayIndicesAreClamped) {
    std::vector<int32_t> idx = {-1, 0, 2, 3, 4, 1000, std::numeric_limits<int32_t>::min(), 7};
    const char* src = R"(
@group(0) @binding(0) var<storage, read> ix: array<i32, 8>;
@group(0) @binding(1) var<storage, read_write> o: array<vec4<i32>, 8>;
var<private> table: array<i32, 4> = array(10, 20, 30, 40);
@compute @workgroup_size(1) fn main() {
    for (var k = 0; k < 8; k++) {
        let i = ix[k];
        var arr = array<i32, 4>(1, 2, 3, 4);
        arr[i] = 99;
        let v = vec4(5, 6, 7, 8);
        let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0);
        o[k] = vec4(table[i], arr[3] * 1000 + arr[0], v[i], i32(m[i].y));
    }
})";
    std::vector<BufferSpec> bufs = {{bytes(idx)}, {std::vector<uint8_t>(128)}};
    RUN(src, bufs, 1);
    auto o = as<int32_t>(bufs[1].data);
    int32_t table[4] = {10, 20, 30, 40};
    int32_t vec[4] = {5, 6, 7, 8};
    for (size_t k = 0; k < idx.size(); ++k) {
        // Converting to unsigned before the minimum sends negative indices to the last element,
        // not the first: -1 becomes 4294967295 and then 3. Clamping as signed would give 0 and a
        // different expected value.
        uint32_t c4 = std::min<uint32_t>(static_cast<uint32_t>(idx[k]), 3u);
        // The matrix has two columns, so its limit is 1 while the arrays and the vector use 3.
        // Index 2 therefore reads element 2 of the table but column 1 of the matrix.
        uint32_t c2 = std::min<uint32_t>(static_cast<uint32_t>(idx[k]), 1u);
        int32_t arr[4] = {1, 2, 3, 4};
        // The same clamp applies to stores. The shader reports arr[3] * 1000 + arr[0], so index 0
        // gives 4099, index 2 leaves 4001, and index 3 or anything clamped to it gives 99001.
        arr[c4] = 99;
        EXPECT_EQ(o[4 * k + 0], table[c4]) << idx[k];
        EXPECT_EQ(o[4 * k + 1], arr[3] * 1000 + arr[0]) << idx[k];
        EXPECT_EQ(o[4 * k + 2], vec[c4]) << idx[k];
        // The columns of m are (1, 2) and (3, 4), so component y is 2 for column 0 and 4 for
        // column 1.
        EXPECT_EQ(o[4 * k + 3], c2 == 0 ? 2 : 4) << idx[k];
    }
}

// A compiler that assumes there are no NaNs may turn v == v into true and v != v into false.
// Reading the operand from a buffer keeps its value unknown at compile time, so wrong results here
// point to such a simplification.
TEST(Exec, NanComparisonsAreNotFolded) {
    std::vector<float> in = {std::nanf(""), 1.0f};
    const char* src = R"(
@group(0) @binding(0) var<storage, read> x: array<f32, 2>;
@group(0) @binding(1) var<storage, read_write> o: array<u32, 16>;
fn is_nan(v: f32) -> bool { return v != v; }
@compute @workgroup_size(1) fn main() {
    for (var k = 0; k < 2; k++) {
        let v = x[k];
        let w = vec2(v, v);
        o[k * 8 + 0] = u32(v == v);
        o[k * 8 + 1] = u32(v != v);
        o[k * 8 + 2] = u32(is_nan(v));
        o[k * 8 + 3] = u32(v < v || v > v);
        o[k * 8 + 4] = u32(all(w == w));
        o[k * 8 + 5] = select(0u, 1u, !(v == v));
        o[k * 8 + 6] = u32(v <= v);
        o[k * 8 + 7] = u32(any(w != w));
    }
})";
    std::vector<BufferSpec> bufs = {{bytes(in)}, {std::vector<uint8_t>(64)}};
    RUN(src, bufs, 1);
    auto o = as<uint32_t>(bufs[1].data);
    // Entries follow the shader's slots 0..7. With NaN the ordered comparisons and equality are
    // false and only != is true. The 1.0 row below is the control: it differs in each slot except
    // 3, where v < v || v > v is false for both inputs.
    std::vector<uint32_t> nan_expect = {0, 1, 1, 0, 0, 1, 0, 1};
    std::vector<uint32_t> one_expect = {1, 0, 0, 0, 1, 0, 1, 0};
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(o[k], nan_expect[k]) << "NaN test " << k;
        EXPECT_EQ(o[8 + k], one_expect[k]) << "1.0 test " << k;
    }
}

// Four groups of 64 give 256 invocations that share the counters, while tile and wg_hits exist
// once per group. The first barrier separates the reads of the initial contents from the writes,
// and the second makes the other invocations' tile entries and the full hit count visible before
// they are read.
TEST(Exec, AtomicsAndWorkgroupMemory) {
    const char* src = R"(
struct Counters { count: atomic<u32>, maxv: atomic<i32>, cas: atomic<u32>, xorv: atomic<u32> }
@group(0) @binding(0) var<storage, read_write> c: Counters;
@group(0) @binding(1) var<storage, read_write> o: array<u32, 256>;
var<workgroup> tile: array<u32, 64>;
var<workgroup> wg_hits: atomic<u32>;
@compute @workgroup_size(64) fn main(@builtin(local_invocation_index) li: u32,
                                     @builtin(global_invocation_id) gid: vec3<u32>) {
    let before = tile[li] + atomicLoad(&wg_hits);
    workgroupBarrier();
    tile[li] = li + 1u;
    atomicAdd(&wg_hits, 1u);
    workgroupBarrier();
    o[gid.x] = tile[63u - li] * 1000u + before + atomicLoad(&wg_hits) * 1000000u;
    atomicAdd(&c.count, 1u);
    atomicMax(&c.maxv, i32(gid.x) - 100);
    atomicXor(&c.xorv, gid.x);
    loop {
        let old = atomicLoad(&c.cas);
        let r = atomicCompareExchangeWeak(&c.cas, old, old + 2u);
        if (r.exchanged) { break; }
    }
})";
    // The counters start at zero because the shader only adds to them. The output starts as 0xAB
    // bytes, so an element that no invocation wrote cannot pass for a zero or a correct result.
    std::vector<BufferSpec> bufs = {{std::vector<uint8_t>(16)}, {std::vector<uint8_t>(1024, 0xAB)}};
    RUN(src, bufs, 4);
    auto c = as<uint32_t>(bufs[0].data);
    auto o = as<uint32_t>(bufs[1].data);
    EXPECT_EQ(c[0], 256u);
    // The largest global index is 255, and 255 - 100 = 155, which beats the initial 0.
    EXPECT_EQ(static_cast<int32_t>(c[1]), 155);
    // Each of the 256 invocations adds 2 exactly once. The exchange can fail through contention or
    // spuriously, so the shader retries until one succeeds.
    EXPECT_EQ(c[2], 512u);
    uint32_t x = 0;
    for (uint32_t k = 0; k < 256; ++k) x ^= k;
    EXPECT_EQ(c[3], x);
    for (uint32_t g = 0; g < 256; ++g) {
        // The local index repeats every 64 elements. For li = 0 the invocation reads tile[63] =
        // 64, which gives 64 * 1000 + 64 * 1000000 = 64064000. The value read before the first
        // barrier adds nothing, because workgroup variables start at zero.
        uint32_t li = g % 64;
        EXPECT_EQ(o[g], (64 - li) * 1000u + 64u * 1000000u) << g;  // zeroed workgroup memory, barrier order
    }
}

TEST(Exec, PackingBitcastAndBitFields) {
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<u32, 26>;
@group(0) @binding(1) var<storage, read> f: array<f32, 4>;
@compute @workgroup_size(1) fn main() {
    let v = vec4(f[0], f[1], f[2], f[3]);
    o[0] = pack4x8unorm(v);
    o[1] = pack4x8snorm(v);
    o[2] = pack2x16float(v.xy);
    o[3] = bitcast<u32>(f[2]);
    o[4] = bitcast<u32>(unpack4x8unorm(0x80FF0040u).z);
    o[5] = extractBits(0xF0F0F0F0u, 4u, 8u);
    o[6] = extractBits(0xF0F0F0F0u, 30u, 5u);
    o[7] = u32(extractBits(i32(0x80000000u), 28u, 4u));
    o[8] = insertBits(0u, 0xFFu, 28u, 8u);
    o[9] = insertBits(0xFFFFFFFFu, 0u, 40u, 4u);
    o[10] = countLeadingZeros(0u) + countTrailingZeros(0u) * 100u;
    o[11] = firstLeadingBit(0u);
    o[12] = u32(firstLeadingBit(-1));
    o[13] = u32(firstLeadingBit(-8));
    o[14] = countOneBits(0xF00Fu) + reverseBits(1u);
    o[15] = pack4xI8(vec4(-1, 127, -128, 300));
    o[16] = pack4xU8Clamp(vec4(1u, 255u, 256u, 1000u));
    o[17] = u32(dot4I8Packed(0xFF02FE01u, 0x01010101u));
    o[18] = bitcast<u32>(unpack4xI8(0x80u).x);
    o[19] = u32(countLeadingZeros(-1) + countTrailingZeros(8));
    o[20] = bitcast<u32>(quantizeToF16(f[3]));
    o[21] = bitcast<u32>(select(f[0], f[1], f[2] > 0.5));
    o[22] = bitcast<u32>(frexp(f[2]).fract) + u32(frexp(f[2]).exp);
    o[23] = bitcast<u32>(modf(-2.5 * f[2]).fract);
    let k = i32(f[2]);
    o[24] = pack4xI8Clamp(vec4(-k, 200 * k, -300 * k, 5 * k));
    o[25] = pack4xU8Clamp(vec4(u32(k), 255u, 256u * u32(k), 0u));
})";
    // Taking the operands from a buffer makes much of the work happen at run time. The last value
    // is one binary16 step above 1.0 plus a small excess, far less than half a step, so quantizing
    // must drop the excess and return 1.0009765625.
    std::vector<float> in = {0.0f, 0.5f, 1.0f, 1.0009765625f + 0.00001f};
    std::vector<BufferSpec> bufs = {{std::vector<uint8_t>(104)}, {bytes(in)}};
    RUN(src, bufs, 1);
    auto o = as<uint32_t>(bufs[0].data);
    // Returns the bit pattern of x, so the float results are compared exactly, sign of zero
    // included.
    auto fbits = [](float x) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        return u;
    };
    EXPECT_EQ(o[0], (0u) | (128u << 8) | (255u << 16) | (255u << 24));  // 0.5 -> 128 (round half up of 127.5)
    // The scale for snorm is 127: 0.5 * 127 = 63.5, and adding 0.5 before taking the floor gives
    // 64.
    EXPECT_EQ(o[1], (0u) | (64u << 8) | (127u << 16) | (127u << 24));
    EXPECT_EQ(o[2], 0x38000000u);  // (0.0, 0.5) as halves: 0x0000, 0x3800
    EXPECT_EQ(o[3], 0x3F800000u);
    EXPECT_EQ(o[4], fbits(1.0f));
    EXPECT_EQ(o[5], 0x0Fu);
    // Offset and count are limited to the 32 available bits: from bit 30 only two of the five
    // requested bits remain, both set, giving 3.
    EXPECT_EQ(o[6], 0x3u);
    // The signed form extends the top extracted bit: the field 1000 is -8.
    EXPECT_EQ(o[7], 0xFFFFFFF8u);
    // Only four of the eight requested bits fit above bit 28, so the low four bits of 0xFF land
    // there and the rest are dropped.
    EXPECT_EQ(o[8], 0xF0000000u);
    // Offset 40 is limited to 32, which leaves a width of zero and returns the original value
    // unchanged.
    EXPECT_EQ(o[9], 0xFFFFFFFFu);
    EXPECT_EQ(o[10], 32u + 3200u);
    EXPECT_EQ(o[11], 0xFFFFFFFFu);
    EXPECT_EQ(o[12], 0xFFFFFFFFu);
    // For negative input the function finds the highest bit that differs from the sign bit. -8
    // ends in 11111000, so that is bit 2; -1 has no such bit and gives 0xFFFFFFFF above.
    EXPECT_EQ(o[13], 2u);
    EXPECT_EQ(o[14], 8u + 0x80000000u);
    // The form without Clamp keeps the low byte of each component: 300 is 0x12C and becomes 0x2C,
    // where the clamping form would give 0x7F.
    EXPECT_EQ(o[15], 0xFFu | (0x7Fu << 8) | (0x80u << 16) | (0x2Cu << 24));
    EXPECT_EQ(o[16], 1u | (255u << 8) | (255u << 16) | (255u << 24));
    // Lowest byte first, 0xFF02FE01 holds 1, -2, 2 and -1 as signed bytes, and each is multiplied
    // by 1.
    EXPECT_EQ(o[17], static_cast<uint32_t>(1 - 2 + 2 - 1));
    EXPECT_EQ(o[18], static_cast<uint32_t>(-128));
    EXPECT_EQ(o[19], 3u);
    EXPECT_EQ(o[20], fbits(1.0009765625f));
    EXPECT_EQ(o[21], fbits(0.5f));
    // 1.0 splits into 0.5 * 2^1. The shader adds the exponent to the fraction's bit pattern as
    // integers, so one word checks both parts.
    EXPECT_EQ(o[22], fbits(0.5f) + 1u);
    // modf truncates toward zero, so -2.5 splits into -2 and -0.5; a floor-based split would give
    // 0.5.
    EXPECT_EQ(o[23], fbits(-0.5f));
    EXPECT_EQ(o[24], 0xFFu | (0x7Fu << 8) | (0x80u << 16) | (0x05u << 24));  // clamped to -128..127
    EXPECT_EQ(o[25], 1u | (255u << 8) | (255u << 16));
}

// Nearest binary16 value of x (ties to even), from a table of every finite binary16 value.
float nearest_half(float x) {
    // Built once, in ascending order as the binary search needs. An entry's index equals the bit
    // pattern of that non-negative half: 1.0 is at index 15 * 1024 = 15360, or 0x3C00. The tie
    // rule below relies on this, so entries must not be reordered, skipped or repeated. Doubles
    // hold all of these values exactly.
    static const std::vector<double> halves = [] {
        std::vector<double> v;
        for (int m = 0; m < 1024; ++m) v.push_back(std::ldexp(m, -24));  // subnormals and zero
        // Exponent field 31 is left out because it encodes infinity and NaN. The last entry is
        // 2047 * 2^5 = 65504, and the first entry here, 2^-14, directly follows the largest
        // subnormal.
        for (int e = 1; e < 31; ++e)
            for (int m = 0; m < 1024; ++m) v.push_back(std::ldexp(1024 + m, e - 25));
        return v;
    }();
    double a = std::fabs(static_cast<double>(x));
    // Finds the first table value not below a, so a value between two halves has its neighbours at
    // hi - 1 and hi.
    size_t hi = static_cast<size_t>(std::lower_bound(halves.begin(), halves.end(), a) - halves.begin());
    double r;
    if (hi == halves.size())
        r = std::numeric_limits<double>::infinity();
    else if (hi == 0 || halves[hi] == a)
        r = halves[hi];
    else {
        double dl = a - halves[hi - 1], dh = halves[hi] - a;
        // On a tie the even index wins, which is the half with an even last mantissa bit. 1 +
        // 0.5/1024 lies between indices 15360 and 15361 and goes down to 1.0; 1 + 1.5/1024 lies
        // between 15361 and 15362 and goes up to 1 + 2/1024.
        r = dl < dh ? halves[hi - 1] : dh < dl ? halves[hi] : (hi % 2 == 0 ? halves[hi] : halves[hi - 1]);
    }
    // signbit also recognises -0.0, which a test for x < 0 would miss, so negative zero and tiny
    // negative values that round to zero keep their sign.
    return static_cast<float>(std::signbit(x) ? -r : r);
}

// Rounding to binary16 survives the driver's compiler: ties, subnormals, the largest values, zeros.
TEST(Exec, HalfRoundTripsRound) {
    const char* src = R"(
@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read_write> q: array<f32>;
@group(0) @binding(2) var<storage, read_write> p: array<vec2<f32>>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let v = x[id.x];
    q[id.x] = quantizeToF16(v);
    p[id.x] = unpack2x16float(pack2x16float(vec2(v, -v * 0.5)));
})";
    // The hand-picked part holds exact ties and their neighbours. 2.98023223876953125e-08 is
    // 2^-25, halfway between 0 and the smallest subnormal half, and goes to 0; the next entry is
    // just above the tie and must go up.
    std::vector<float> in = {
        0.0f,           -0.0f,         1.0f,      1.0f + 0.5f / 1024, 1.0f + 1.5f / 1024,      1.0f + 0.5001f / 1024,
        65504.0f,       65519.0f,      -65504.0f, 6.103515625e-05f,   5.9604644775390625e-08f, 2.98023223876953125e-08f,
        2.9802326e-08f, 8.940697e-08f, 1.0e-10f,  3.14159265f,        -2.718281828f,           0.1f,
        1000.3f,        4.5e-6f};
    // A fixed seed makes the filler values the same on each run, so a reported failure can be
    // reproduced.
    uint32_t seed = 12345;
    while (in.size() < 256) {
        seed = seed * 1664525u + 1013904223u;
        // The mask keeps the random sign and mantissa and clears the exponent, which is then set
        // to 100..144. Fields 0 and 255 cannot occur, so the filler holds no infinities, NaNs or
        // subnormal floats.
        uint32_t bits = (seed & 0x807FFFFFu) | ((100u + (seed >> 8) % 45u) << 23);  // exponents 2^-27 .. 2^17
        float f;
        std::memcpy(&f, &bits, 4);
        in.push_back(f);
    }
    std::vector<BufferSpec> bufs = {
        {bytes(in)}, {std::vector<uint8_t>(in.size() * 4)}, {std::vector<uint8_t>(in.size() * 8)}};
    // The workgroup size is 64, so 256 inputs need 4 groups. The input count must stay a multiple
    // of 64; otherwise this division would drop the last partial group and leave its results
    // unwritten.
    RUN(src, bufs, static_cast<uint32_t>(in.size() / 64));
    auto q = as<float>(bufs[1].data);
    auto p = as<float>(bufs[2].data);
    for (size_t k = 0; k < in.size(); ++k) {
        if (std::fabs(in[k]) > 65504.0f) continue;  // WGSL leaves out-of-range values open
        float want = nearest_half(in[k]);
        // EXPECT_EQ on floats treats 0.0 and -0.0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(q[k]), std::signbit(want)) << in[k];
        EXPECT_EQ(q[k], want) << "quantizeToF16(" << in[k] << ")";
        EXPECT_EQ(p[2 * k], want) << "pack/unpack of " << in[k];
        // Halving is exact for the inputs used here, so the CPU and the shader round the same
        // operand.
        EXPECT_EQ(p[2 * k + 1], nearest_half(-in[k] * 0.5f)) << "pack/unpack of " << -in[k] * 0.5f;
    }
}

}  // namespace

namespace {

// Every member of a structure with WGSL's awkward cases, filled from the CPU at WGSL offsets.
const char* kLayoutStruct = R"(
struct Inner { a: f32, b: vec3<f32> }
struct Small { x: f32 }
struct Outer { s: Small, @align(16) y: f32 }
struct Inner2 { m: mat2x2<f32>, z: f32 }
struct L {
    f: f32,
    v2: vec2<f32>,
    v3: vec3<f32>,
    s: f32,
    m3: mat3x3<f32>,
    m2: mat2x2<f32>,
    arr3: array<vec3<f32>, 2>,
    inner: Inner,
    @align(16) small: Small,
    @align(16) t: u32,
    @size(12) q: i32,
    last: vec2<u32>,
    @align(16) m2s: array<mat2x2<f32>, 2>,
    i4: vec4<i32>,
    outer: Outer,
    in2: Inner2,
    @align(16) tail: f32,
}
)";

// One leaf in bytes. Matrices are listed column by column and arrays element by element, so the
// gaps after three-component columns stay outside the fields.
struct Field {
    uint32_t offset, size;
};
// WGSL offsets and sizes of every leaf member of L (padding excluded).
const Field kFields[] = {
    {0, 4},    {8, 8},    {16, 12},  {28, 4},  {32, 12}, {48, 12}, {64, 12}, {80, 8},  {88, 8},  {96, 12},
    {112, 12}, {128, 4},  {144, 12}, {160, 4}, {176, 4}, {180, 4}, {192, 8}, {208, 8}, {216, 8}, {224, 8},
    {232, 8},  {240, 16}, {256, 4},  {272, 4}, {288, 8}, {296, 8}, {304, 4}, {320, 4},
};
// tail ends at 324, and the structure's alignment of 16 rounds the size up to 336. This is also
// the stride of array<L, 2>.
constexpr uint32_t kLayoutSize = 336;

// Gives each four-byte word a value derived from its own offset, so data moved to a wrong place
// cannot match by chance: the second component of the field at 16 holds 20.25. Padding stays zero.
std::vector<uint8_t> pattern() {
    std::vector<uint8_t> b(kLayoutSize, 0);
    for (const Field& f : kFields)
        for (uint32_t k = 0; k < f.size; k += 4) {
            float v = static_cast<float>(f.offset + k) + 0.25f;
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            // These offsets are the integer members t, q, last and i4, which get plain integers
            // instead of float bits; the second word of last holds 7000 + 192 + 4 = 7196. The list
            // must follow any change to the layout.
            if (f.offset == 176 || f.offset == 180 || f.offset == 192 || f.offset == 240) bits = 7000 + f.offset + k;
            std::memcpy(&b[f.offset + k], &bits, 4);
        }
    return b;
}

// Needs no device, since it only inspects the translator's reflection data. The uniform and the
// storage binding use the same structure and must report the same size.
TEST(Layout, ReflectionSizeIsWgslSize) {
    std::string src = std::string(kLayoutStruct) + R"(
@group(0) @binding(0) var<uniform> u: L;
@group(0) @binding(1) var<storage, read_write> s: L;
@compute @workgroup_size(1) fn main() { s = u; })";
    wgsl::Translation t;
    ASSERT_EQ(build(src, "main", nullptr, &t), "");
    ASSERT_EQ(t.info.bindings.size(), 2u);
    EXPECT_EQ(t.info.bindings[0].min_binding_size, kLayoutSize);
    EXPECT_EQ(t.info.bindings[1].min_binding_size, kLayoutSize);
}

TEST(Layout, UniformAndStorageMembersAreByteExact) {
    // Whole-structure copy, member-wise copy, and copies through function values.
    std::string src = std::string(kLayoutStruct) + R"(
@group(0) @binding(0) var<uniform> u: L;
@group(0) @binding(1) var<storage, read_write> whole: L;
@group(0) @binding(2) var<storage, read_write> parts: L;
@group(0) @binding(3) var<storage, read_write> nested: array<L, 2>;
fn copy_inner(x: Inner2) -> Inner2 { return x; }
@compute @workgroup_size(1) fn main() {
    whole = u;
    parts.f = u.f; parts.v2 = u.v2; parts.v3 = u.v3; parts.s = u.s;
    parts.m3 = u.m3; parts.m2[0] = u.m2[0]; parts.m2[1].y = u.m2[1].y; parts.m2[1].x = u.m2[1][0];
    parts.arr3 = u.arr3; parts.inner = u.inner; parts.small = u.small; parts.t = u.t; parts.q = u.q;
    parts.last = u.last;
    for (var i = 0; i < 2; i++) { parts.m2s[i] = u.m2s[i]; }
    parts.i4 = u.i4; parts.outer.s.x = u.outer.s.x; parts.outer.y = u.outer.y;
    parts.in2 = copy_inner(u.in2); parts.tail = u.tail;
    let l = u;
    nested[1] = l;
    nested[0].m2s = u.m2s;
})";
    Compute* gpu = Compute::get();
    if (!gpu) GTEST_SKIP() << "no Vulkan device";
    std::vector<uint32_t> spv;
    ASSERT_EQ(build(src, "main", &spv), "");
    std::vector<uint8_t> pat = pattern();
    // Only binding 0 sets the second field; it is the one the shader declares as uniform. The
    // outputs start at zero, while each leaf word of the pattern is nonzero, so a member that was
    // not copied is detected.
    std::vector<BufferSpec> bufs = {{pat, true},
                                    {std::vector<uint8_t>(kLayoutSize)},
                                    {std::vector<uint8_t>(kLayoutSize)},
                                    {std::vector<uint8_t>(2 * kLayoutSize)}};
    ASSERT_EQ(gpu->run(spv, bufs, 1), "");
    // Compares leaf bytes only, because a structure copy need not preserve the padding between
    // members.
    for (const Field& f : kFields)
        for (uint32_t k = 0; k < f.size; ++k) {
            uint32_t at = f.offset + k;
            EXPECT_EQ(bufs[1].data[at], pat[at]) << "whole copy, byte " << at;
            EXPECT_EQ(bufs[2].data[at], pat[at]) << "member copy, byte " << at;
            EXPECT_EQ(bufs[3].data[kLayoutSize + at], pat[at]) << "array element copy, byte " << at;
        }
    // nested[0] received only m2s, two 16-byte matrices at offsets 208 to 239.
    for (uint32_t at = 208; at < 240; ++at) EXPECT_EQ(bufs[3].data[at], pat[at]) << "matrix array, byte " << at;
}

}  // namespace

namespace {

// Ray queries against three triangles: T0 at z = 5 over (0..1, 0..1); T1 at z = 3 and T2 at z = 8,
// both over (2..4, 0..2).
TEST(Exec, RayQueriesHitMissCandidatesAndInvalidRays) {
    Compute* gpu = Compute::get();
    if (!gpu) GTEST_SKIP() << "no Vulkan device";
    if (!gpu->ray_queries) GTEST_SKIP() << "the driver has no ray queries";
    // The enable line comes first because WGSL requires such directives before any declaration.
    // Each ray writes three vec4 values: the committed hit, its geometry, then the candidate count
    // with the farthest candidate distance. Mode 1 confirms only triangle 2 and mode 2 terminates
    // the query at a candidate.
    std::string src = std::string(wgsl::kRayQueryEnableLine) + R"(
struct Ray { o: vec4f, d: vec4f, f: vec4u }  // origin and t_min, direction and t_max, flags and mode
@group(0) @binding(0) var<storage, read> rays: array<Ray>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;
@group(0) @binding(2) var scene: acceleration_structure;
@compute @workgroup_size(16) fn main(@builtin(global_invocation_id) id: vec3u) {
    let i = id.x;
    if (i >= arrayLength(&rays)) { return; }
    let r = rays[i];
    var q: ray_query;
    rayQueryInitialize(&q, scene, RayDesc(r.f.x, 0xFFu, r.o.w, r.d.w, r.o.xyz, r.d.xyz));
    var seen = 0u;
    var far = 0.0;
    while (rayQueryProceed(&q)) {
        let c = rayQueryGetCandidateIntersection(&q);
        seen += 1u;
        far = max(far, c.t);
        if (r.f.y == 1u && c.kind == 1u && c.primitive_index == 2u) { rayQueryConfirmIntersection(&q); }
        if (r.f.y == 2u) { rayQueryTerminate(&q); }
    }
    let h = rayQueryGetCommittedIntersection(&q);
    out[3u * i] = vec4(f32(h.kind), h.t, f32(h.primitive_index), f32(h.instance_custom_data));
    out[3u * i + 1u] = vec4(h.barycentrics, select(0.0, 1.0, h.front_face), h.object_to_world[3].x + h.object_to_world[0].x);
    out[3u * i + 2u] = vec4(f32(seen), far, 0.0, 0.0);
})";
    // Nine floats per triangle, three vertices each. The order matters, since the checks expect
    // primitive indices 0, 1 and 2 for T0, T1 and T2.
    std::vector<float> tris = {0, 0, 5, 1, 0, 5, 0, 1, 5, 2, 0, 3, 4, 0, 3, 2, 2, 3, 2, 0, 8, 4, 0, 8, 2, 2, 8};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Must match the shader's Ray: three 16-byte vectors, 48 bytes without padding. Only the first
    // two elements of f are given below; the others become zero.
    struct Ray {
        float o[4], d[4];
        uint32_t f[4];
    };
    // Treats the triangles as non-opaque, so the query reports them as candidates and commits none
    // until the shader confirms it.
    const uint32_t kNoOpaque = 2;
    std::vector<Ray> rays = {
        {{0.25f, 0.25f, 0, 0.001f}, {0, 0, 1, 100}, {0, 0}},        // 0: T0 from below
        {{0.25f, 0.25f, 10, 0.001f}, {0, 0, -1, 100}, {0, 0}},      // 1: T0 from above
        {{5, 5, 0, 0.001f}, {0, 0, 1, 100}, {0, 0}},                // 2: miss
        {{0.25f, 0.25f, 0, 0.001f}, {0, 0, 1, 4}, {0, 0}},          // 3: T0 beyond t_max
        {{nan, 0.25f, 0, 0.001f}, {0, 0, 1, 100}, {0, 0}},          // 4: NaN origin
        {{0.25f, 0.25f, 0, 2}, {0, 0, 1, 1}, {0, 0}},               // 5: t_min above t_max
        {{2.5f, 0.5f, 0, 0.001f}, {0, 0, 1, 100}, {0, 0}},          // 6: T1 before T2
        {{2.5f, 0.5f, 0, 0.001f}, {0, 0, 1, 100}, {kNoOpaque, 1}},  // 7: candidates; only T2 confirmed
        {{2.5f, 0.5f, 0, 0.001f}, {0, 0, 1, 100}, {kNoOpaque, 2}},  // 8: terminated at the first candidate
        {{0.25f, 0.25f, 0, 0.001f}, {0, 0, 1, 100}, {0x30, 0}},     // 9: both facings culled: conflicting flags
    };
    std::vector<uint8_t> rb(rays.size() * sizeof(Ray));
    std::memcpy(rb.data(), rays.data(), rb.size());
    std::vector<BufferSpec> bufs = {{rb}, {std::vector<uint8_t>(rays.size() * 48)}};
    std::vector<uint32_t> spv;
    ASSERT_EQ(build(src, "main", &spv), "");
    ASSERT_EQ(gpu->run(spv, bufs, 1, &tris), "");
    auto o = as<float>(bufs[1].data);
    // Each ray owns 12 floats: 0..3 hit, 4..7 geometry, 8 candidate count, 9 farthest candidate.
    // at(7, 9) is element 93.
    auto at = [&](size_t ray, size_t k) { return o[ray * 12 + k]; };
    // kind, t, primitive, custom index
    EXPECT_EQ(at(0, 0), 1.0f);
    EXPECT_NEAR(at(0, 1), 5.0f, 1e-5);
    EXPECT_EQ(at(0, 2), 0.0f);
    EXPECT_EQ(at(0, 3), 7.0f);
    EXPECT_NEAR(at(0, 4), 0.25f, 1e-5);  // barycentrics
    EXPECT_NEAR(at(0, 5), 0.25f, 1e-5);
    EXPECT_EQ(at(0, 7), 1.0f);  // identity instance transform: column 0 x plus translation x
    EXPECT_EQ(at(1, 0), 1.0f);
    EXPECT_NEAR(at(1, 1), 5.0f, 1e-5);
    EXPECT_NE(at(0, 6), at(1, 6)) << "the two sides of T0 face differently";
    // Rays without a committed hit must report zero in the first eight values, including ray 8,
    // which met a candidate but never confirmed it. The count at 8 is left out because ray 8 has
    // one.
    for (size_t ray : {2, 3, 4, 5, 8, 9}) {
        for (size_t k = 0; k < 8; ++k) EXPECT_EQ(at(ray, k), 0.0f) << "ray " << ray << " value " << k;
    }
    EXPECT_EQ(at(6, 0), 1.0f);
    EXPECT_NEAR(at(6, 1), 3.0f, 1e-5);
    EXPECT_EQ(at(6, 2), 1.0f);
    EXPECT_EQ(at(6, 8), 0.0f);  // opaque geometry gives no candidates
    // T1 is nearer but unconfirmed, so the committed hit is T2 at distance 8. Both are counted in
    // whichever order they arrive, since a hit at 8 does not exclude one at 3.
    EXPECT_EQ(at(7, 0), 1.0f);
    EXPECT_NEAR(at(7, 1), 8.0f, 1e-5);
    EXPECT_EQ(at(7, 2), 2.0f);
    EXPECT_EQ(at(7, 8), 2.0f);
    EXPECT_NEAR(at(7, 9), 8.0f, 1e-5);
    EXPECT_EQ(at(8, 8), 1.0f);
}

}  // namespace
