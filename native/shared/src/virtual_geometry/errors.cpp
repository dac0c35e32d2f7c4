/*
 * Builds the virtual-geometry error values and turns them into sentences when message() is called.
 * The factories store a kind and raw numbers in a small fixed array; message() then picks a
 * pattern by kind and passes those numbers by position to fmt, which inserts them through the text
 * overloads. Whoever creates an error must therefore list its numbers in the order its pattern
 * prints them. An error that wraps another keeps a full copy of it and returns the inner text
 * unchanged.
 */
#include "engine/virtual_geometry/errors.hpp"

#include <algorithm>
#include <string_view>

namespace alder {
namespace {

// Narrower unsigned fields widen to uint64_t here, so fmt takes 32-bit and 64-bit counts alike. A
// negative argument would wrap and print as a huge number.
std::string text(uint64_t v) { return std::to_string(v); }
std::string text(const std::string& v) { return v; }

// Replaces each "{}" of the pattern by the next argument, in decimal for numbers.
template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
    // With no arguments this would be an array without elements, which does not compile, so kinds
    // with fixed text return their literal without calling fmt.
    const std::string parts[] = {text(args)...};
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The bound on i + 1 is tested before the read, so a '{' at the very end is copied as
        // text. Once the arguments run out, further "{}" pairs are copied literally; arguments
        // without a "{}" are dropped.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(A)) {
            out += parts[next++];
            // Steps past the '}', while the loop's own increment steps past the '{'. In "cluster
            // {} does not exist" with 7, the match is at i = 8, "7" is appended, i becomes 9 and
            // the loop goes on at 10. Inserted text is not scanned again, so braces inside a name
            // stay as they are.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Keeps an absent source distinct from source 0: the first prints "None", the second "Some(0)".
std::string source_text(const std::optional<uint32_t>& s) {
    return s ? "Some(" + std::to_string(*s) + ")" : std::string("None");
}

// Copies at most N numbers and silently drops the rest. A shorter list leaves the tail untouched,
// which is zero because the factories call this on a freshly made error.
template <size_t N>
void fill(std::array<uint64_t, N>& n, std::initializer_list<uint64_t> args) {
    std::copy_n(args.begin(), std::min(args.size(), N), n.begin());
}

}  // namespace

std::string VirtualResidencyError::message() const {
    switch (kind) {
    case Kind::ClusterMissing: return fmt("cluster {} does not exist", first);
    case Kind::CoarseRootsOverBudget:
        return fmt("coarse roots require {} bytes but the residency budget is {}", bytes, available);
    // The group is printed as first+count without adding them: first 8 and count 4 read "cluster
    // group 8+4".
    case Kind::GroupOverBudget:
        return fmt("cluster group {}+{} requires {} streamable bytes but only {} are available", first, count,
                           bytes, available);
    }
    // Each enumerator returns inside the switch, so only a kind outside the enum gets here.
    // Leaving out a default case lets compilers warn when a new enumerator has no message.
    return {};
}

// Sets only the kind and the numbers. Kinds whose text also needs a name, a source or a residency
// error go through the factories below, which start from this one.
VirtualGeometryPoolError VirtualGeometryPoolError::make(Kind k, std::initializer_list<uint64_t> args) {
    VirtualGeometryPoolError e;
    e.kind = k;
    fill(e.n, args);
    return e;
}

VirtualGeometryPoolError VirtualGeometryPoolError::device_limit(std::string resource, uint64_t bytes, uint64_t limit) {
    // Slot 0 is the need and slot 1 the limit, as the message reads them: ("page buffer", 300,
    // 256) gives "virtual-geometry page buffer requires 300 bytes but the device limit is 256".
    VirtualGeometryPoolError e = make(Kind::DeviceLimit, {bytes, limit});
    e.name = std::move(resource);
    return e;
}

// Meant for the four Material kinds, since message() reads the source for no other kind. An empty
// source is a valid argument and prints as "None".
VirtualGeometryPoolError VirtualGeometryPoolError::material(Kind k, std::optional<uint32_t> source) {
    VirtualGeometryPoolError e = make(k);
    e.source = source;
    return e;
}

// The numbers of the outer error stay zero, because its message comes entirely from the copied
// residency error.
VirtualGeometryPoolError VirtualGeometryPoolError::wrap(const VirtualResidencyError& r) {
    VirtualGeometryPoolError e = make(Kind::Residency);
    e.residency = r;
    return e;
}

// Slots the creator did not supply print as 0, so a list that is too short gives a plausible but
// wrong sentence and no failure.
std::string VirtualGeometryPoolError::message() const {
    switch (kind) {
    case Kind::InvalidConfig: return "invalid virtual-geometry GPU pool config";
    case Kind::DeviceLimit:
        return fmt("virtual-geometry {} requires {} bytes but the device limit is {}", name, n[0], n[1]);
    case Kind::NoCoarseFallback: return "virtual mesh has no always-resident coarse fallback pages";
    case Kind::PageBudgetOverStride: return fmt("archive page budget {} exceeds pool stride {}", n[0], n[1]);
    case Kind::MeshTableFull: return "virtual mesh table is full";
    case Kind::PageTableFull: return "virtual page table is full";
    case Kind::ClusterTableFull: return "virtual cluster table is full";
    case Kind::MaterialBoundTwice:
        return fmt("virtual mesh material source {} was bound more than once", source_text(source));
    case Kind::MaterialBoundToZero:
        return fmt("virtual mesh material source {} was bound to fallback ID zero", source_text(source));
    case Kind::MaterialUnbound:
        return fmt("virtual mesh material source {} has no GPU material binding", source_text(source));
    case Kind::MaterialBindingUnused:
        return fmt("GPU material binding for virtual source {} is unused", source_text(source));
    case Kind::NoPayloadAddress: return fmt("virtual cluster {} has no page-local GPU payload address", n[0]);
    case Kind::TraversalLimits:
        return fmt("virtual cluster {} exceeds traversal limits: parents={}, children={}, lod={}", n[0], n[1],
                           n[2], n[3]);
    case Kind::PinnedRootsOverPool: return fmt("pinned roots require {} slots but the pool has {}", n[0], n[1]);
    case Kind::TooFewReplaceable:
        return fmt("virtual page request needs {} slots but only {} are replaceable", n[0], n[1]);
    // Uses all four slots, requested pages and bytes first, then what is left: {5, 640, 2, 256}
    // reads "requests 5 pages/640 bytes but this frame has 2 pages/256 bytes left".
    case Kind::UploadBudget:
        return fmt(
            "virtual page upload requests {} pages/{} bytes but this frame has {} pages/{} bytes left", n[0], n[1],
            n[2], n[3]);
    case Kind::EvictionBudget: return "virtual page eviction budget exhausted for this frame";
    case Kind::FallbackMesh: return "fallback virtual mesh has no archive";
    case Kind::StaleId: return fmt("virtual mesh ID {} is stale", n[0]);
    case Kind::RetiringId: return fmt("virtual mesh ID {} is retiring", n[0]);
    case Kind::NoSuchPage: return fmt("virtual mesh {} has no page {}", n[0], n[1]);
    case Kind::PageNotSupplied:
        return fmt("virtual mesh {} page {} was not supplied for an atomic upload", n[0], n[1]);
    case Kind::PageContract: return fmt("virtual mesh {} page {} failed its size or SHA-256 contract", n[0], n[1]);
    case Kind::Residency: return residency.message();
    }
    return {};
}

std::string VirtualArchiveError::message() const {
    // Any kind other than Invalid takes the identity prefix, so a new enumerator would get that
    // text without a compiler warning.
    return (kind == Kind::Invalid ? "invalid virtual-geometry archive: " : "virtual-geometry identity failure: ") +
           detail;
}

VirtualTraversalError VirtualTraversalError::make(Kind k, std::initializer_list<uint64_t> args) {
    VirtualTraversalError e;
    e.kind = k;
    fill(e.n, args);
    return e;
}

// Uses the same slot order as the pool's factory, but the sentence says "virtual-geometry
// traversal", which tells the two apart for the user.
VirtualTraversalError VirtualTraversalError::device_limit(std::string resource, uint64_t bytes, uint64_t limit) {
    VirtualTraversalError e = make(Kind::DeviceLimit, {bytes, limit});
    e.name = std::move(resource);
    return e;
}

// Taken by value and moved, so a caller that passes a temporary pool error does not pay for
// copying its name string.
VirtualTraversalError VirtualTraversalError::wrap(VirtualGeometryPoolError p) {
    VirtualTraversalError e = make(Kind::Pool);
    e.pool = std::move(p);
    return e;
}

std::string VirtualTraversalError::message() const {
    switch (kind) {
    case Kind::InvalidConfig: return "invalid virtual-geometry traversal config";
    case Kind::DeviceLacksLimits:
        return "device lacks the storage-buffer or compute limits required by virtual-geometry traversal";
    case Kind::DeviceLimit:
        return fmt("virtual-geometry traversal {} requires {} bytes but the device limit is {}", name, n[0],
                           n[1]);
    case Kind::DifferentPool: return "virtual-geometry selector was recorded with a different page pool";
    case Kind::TooManyInstances:
        return fmt("virtual-geometry traversal received {} instances but has capacity for {}", n[0], n[1]);
    case Kind::InvalidCamera: return "invalid virtual-geometry camera data";
    case Kind::BadTransform:
        return fmt("virtual-geometry instance {} has a non-finite or singular transform", n[0]);
    case Kind::NoMaterialBinding: return fmt("virtual mesh {} has no complete GPU material binding", n[0]);
    case Kind::NeedsSourceFilter:
        return fmt("multi-source virtual mesh {} requires an explicit source glTF mesh filter", n[0]);
    case Kind::NoEligibleClusters:
        return fmt("virtual mesh {} has no eligible clusters for source glTF mesh {}", n[0], n[1]);
    case Kind::TooManyWorkgroups:
        return fmt("virtual-geometry traversal needs {} workgroups in one dimension but the device limit is {}",
                           n[0], n[1]);
    // A Pool error built with make() instead of wrap() has no inner error; the test then yields an
    // empty string instead of reading an empty optional.
    case Kind::Pool: return pool ? pool->message() : std::string();
    }
    return {};
}

// This type has no factory, so its creator fills the array directly: slot 0 is what is needed,
// slot 1 the device limit.
std::string VirtualDrawEmissionError::message() const {
    switch (kind) {
    case Kind::DeviceLacksLimits: return "device lacks the compute limits required by virtual draw emission";
    case Kind::CommandBytes:
        return fmt("virtual indirect commands require {} bytes but the device limit is {}", n[0], n[1]);
    case Kind::TooManyWorkgroups:
        return fmt("virtual draw emission needs {} workgroups but one dimension is limited to {}", n[0], n[1]);
    case Kind::DifferentSelector: return "virtual draw emitter was recorded with a different hierarchy selector";
    }
    return {};
}

std::string VirtualVisibilityError::message() const {
    switch (kind) {
    case Kind::InvalidFrame: return "invalid virtual visibility frame transforms";
    case Kind::DeviceLacksFeatures: return "device lacks virtual visibility vertex-pulling or primitive-index support";
    case Kind::DifferentPool: return "virtual visibility pool does not match selector";
    case Kind::SelectorMismatch: return "virtual visibility selector/emitter mismatch";
    // The only visibility message with a number, hence the single field instead of an array.
    case Kind::CapacityTooLarge: return fmt("virtual draw capacity {} exceeds the packed visibility namespace", n);
    case Kind::NoIndirectCount: return "counted virtual submission requires indirect-count device support";
    case Kind::DeviceLimits: return "device limits cannot run virtual visibility PBR composition";
    case Kind::VisibilityTarget: return "virtual PBR requires an Rg32Uint texture-binding visibility target";
    }
    return {};
}

}  // namespace alder
