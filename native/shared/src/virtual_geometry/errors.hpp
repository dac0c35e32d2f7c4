// Virtual-geometry errors: tagged values whose message() is the text shown to the user.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace alder {

// An aggregate that cluster_missing fills by position, so reordering the fields would change what
// it builds while still compiling.
struct VirtualResidencyError {
    enum class Kind : uint8_t { ClusterMissing, CoarseRootsOverBudget, GroupOverBudget };
    Kind kind = Kind::ClusterMissing;
    uint32_t first = 0;  // the cluster, or the group's first cluster
    // Read only for GroupOverBudget, as the number of clusters in the group.
    uint32_t count = 0;
    uint64_t bytes = 0;
    // The whole residency budget for CoarseRootsOverBudget, but the streamable bytes on offer for
    // GroupOverBudget.
    uint64_t available = 0;

    static VirtualResidencyError cluster_missing(uint32_t cluster) { return {Kind::ClusterMissing, cluster, 0, 0, 0}; }
    std::string message() const;
    bool operator==(const VirtualResidencyError&) const = default;
};

// One flat struct serves all kinds: each uses a few fields and leaves the others at their
// defaults. Equality compares every field, so two errors of one kind differ if even a field their
// message ignores differs.
struct VirtualGeometryPoolError {
    enum class Kind : uint8_t {
        InvalidConfig,          // 0
        DeviceLimit,            // 1: name, bytes, limit
        NoCoarseFallback,       // 2
        PageBudgetOverStride,   // 3: budget, stride
        MeshTableFull,          // 4
        PageTableFull,          // 5
        ClusterTableFull,       // 6
        MaterialBoundTwice,     // 7: source
        MaterialBoundToZero,    // 8: source
        MaterialUnbound,        // 9: source
        MaterialBindingUnused,  // 10: source
        NoPayloadAddress,       // 11: cluster
        TraversalLimits,        // 12: cluster, parents, children, lod
        PinnedRootsOverPool,    // 13: needed, slots
        TooFewReplaceable,      // 14: needed, available
        UploadBudget,           // 15: pages, bytes, pages left, bytes left
        EvictionBudget,         // 16
        FallbackMesh,           // 17
        StaleId,                // 18: id
        RetiringId,             // 19: id
        NoSuchPage,             // 20: mesh, page
        PageNotSupplied,        // 21: mesh, page
        PageContract,           // 22: mesh, page
        Residency,              // 23: wrapped
    };
    // A default-constructed value is already a real error, not "no error"; success has to be told
    // by the surrounding VgExpected or optional.
    Kind kind = Kind::InvalidConfig;
    // Four slots because TraversalLimits and UploadBudget print four numbers; a kind with more
    // would need a larger array, since extra arguments are dropped.
    std::array<uint64_t, 4> n{};  // the numeric arguments in message order
    std::string name;             // DeviceLimit's resource name
    // Empty is a real value for the Material kinds and merely the default for the others, so check
    // the kind before reading it.
    std::optional<uint32_t> source;
    // Has meaning only when the kind is Residency. Otherwise it holds its default, which looks
    // like a missing cluster 0.
    VirtualResidencyError residency;

    static VirtualGeometryPoolError make(Kind k, std::initializer_list<uint64_t> args = {});
    static VirtualGeometryPoolError device_limit(std::string resource, uint64_t bytes, uint64_t limit);
    static VirtualGeometryPoolError material(Kind k, std::optional<uint32_t> source);
    static VirtualGeometryPoolError wrap(const VirtualResidencyError& e);
    std::string message() const;
    bool operator==(const VirtualGeometryPoolError&) const = default;
};

struct VirtualArchiveError {
    enum class Kind : uint8_t { Invalid, Identity };
    Kind kind = Kind::Invalid;
    // Appended as it is after a prefix chosen by the kind, so it should read as the end of a
    // sentence.
    std::string detail;
    std::string message() const;
};

struct VirtualTraversalError {
    enum class Kind : uint8_t {
        InvalidConfig,        // 0
        DeviceLacksLimits,    // 1
        DeviceLimit,          // 2: name, bytes, limit
        DifferentPool,        // 3
        TooManyInstances,     // 4: instances, capacity
        InvalidCamera,        // 5
        BadTransform,         // 6: instance index
        NoMaterialBinding,    // 7: mesh
        NeedsSourceFilter,    // 8: mesh
        NoEligibleClusters,   // 9: mesh, source
        TooManyWorkgroups,    // 10: needed, limit
        Pool,                 // a wrapped pool error
    };
    Kind kind = Kind::InvalidConfig;
    std::array<uint64_t, 3> n{};
    std::string name;
    // Set by wrap() and empty for the other factories. Being optional, it lets message() detect a
    // Pool kind that carries no inner error.
    std::optional<VirtualGeometryPoolError> pool;

    static VirtualTraversalError make(Kind k, std::initializer_list<uint64_t> args = {});
    static VirtualTraversalError device_limit(std::string resource, uint64_t bytes, uint64_t limit);
    static VirtualTraversalError wrap(VirtualGeometryPoolError e);
    std::string message() const;
};

struct VirtualDrawEmissionError {
    enum class Kind : uint8_t { DeviceLacksLimits, CommandBytes, TooManyWorkgroups, DifferentSelector };
    Kind kind = Kind::DeviceLacksLimits;
    // Filled for CommandBytes and TooManyWorkgroups, need before limit; the other two kinds print
    // fixed text.
    std::array<uint64_t, 2> n{};
    std::string message() const;
};

struct VirtualVisibilityError {
    // The emission header refers to these errors by number, such as 1, 3, 4 and 5, so keep the
    // order and add new kinds at the end.
    enum class Kind : uint8_t {
        InvalidFrame,           // 0
        DeviceLacksFeatures,    // 1
        DifferentPool,          // 2
        SelectorMismatch,       // 3
        CapacityTooLarge,       // 4: capacity
        NoIndirectCount,        // 5
        DeviceLimits,           // 6
        VisibilityTarget,       // 7
    };
    Kind kind = Kind::InvalidFrame;
    uint64_t n = 0;
    std::string message() const;
    bool operator==(const VirtualVisibilityError&) const = default;
};

// A value or the error that stopped it.
template <class T, class E = VirtualGeometryPoolError>
class VgExpected {
public:
    // Both constructors are implicit, so a function can return either a value or an error
    // directly. T and E must be different types, or the two would have the same signature.
    VgExpected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    VgExpected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Explicit, so a result works in a condition but does not turn into a number in arithmetic or
    // comparisons.
    explicit operator bool() const { return v_.index() == 0; }
    // Test the result first: std::get throws std::bad_variant_access when an error is held. The
    // arrow operators behave the same way.
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // Throws likewise when a value is held, so call it only after the bool test has failed.
    const E& error() const { return std::get<1>(v_); }

private:
    // Index 0 is the value and index 1 the error; the constructors, the bool test and the
    // accessors all rely on this order.
    std::variant<T, E> v_;
};

}  // namespace alder
