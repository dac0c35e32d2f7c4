// The render graph compiler: validation, schedule, lifetimes, transient aliasing, transitions
// and the plan fingerprint. No GPU header here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/renderer/graph/model.hpp"

namespace alder {

struct CompiledAccess {
    GraphUsage usage;
    uint32_t resource = 0;
    uint32_t version = 0;
    GraphAccess kind = GraphAccess::Read;
};

struct CompiledPass {
    std::string name;
    std::vector<uint32_t> dependencies;  // predecessor pass ids by schedule position
    std::vector<CompiledAccess> accesses;
    uint32_t id = 0;
    SideEffects side_effects = 0;
    QueueClass queue = QueueClass::Graphics;
};

struct ResourcePlan {
    std::optional<uint64_t> first_use;
    std::optional<uint64_t> last_use;
    std::string name;
    ResourceDesc descriptor;
    std::optional<uint32_t> physical;
    GraphResourceOwnership ownership;
    uint32_t id = 0;
};

struct PhysicalAllocation {
    std::vector<uint32_t> resources;
    ResourceDesc descriptor;
    uint64_t first_use = 0;
    uint64_t last_use = 0;
    uint32_t id = 0;
};

inline constexpr uint8_t kNoQueue = 3;

struct UsageTransition {
    std::optional<uint32_t> pass;
    GraphUsage after;
    GraphUsage before;  // kind None: a transient not yet touched
    uint32_t resource = 0;
    uint8_t to_queue = 0;
    uint8_t from_queue = kNoQueue;
};

struct CompiledGraph {
    std::string label;
    std::vector<CompiledPass> passes;
    std::vector<ResourcePlan> resources;
    std::vector<PhysicalAllocation> allocations;
    std::vector<UsageTransition> transitions;
    std::unordered_map<std::string, uint32_t> pass_by_name;
    std::unordered_map<uint32_t, uint64_t> position_of_pass;
    std::unordered_map<std::string, uint32_t> resource_by_name;
    uint64_t plan_id = 0;
    bool aliasing_enabled = false;
};

enum class GraphCompileErrorKind : uint8_t {
    DuplicatePassName = 0,
    DuplicateResourceName = 1,
    UnknownPassId = 2,
    UnknownResourceId = 3,
    MissingVersion = 4,
    HandleKindMismatch = 5,
    ReadBeforeProducer = 6,
    DivergentWriters = 7,
    UsageNotPermitted = 8,
    ReadsOwnProduct = 9,
    Cycle = 10,
};

// Fields used by each kind: `pass` and `resource` names, `id` (unknown ids), `version`,
// `usage`, `names` (writers or the passes of a cycle).
struct GraphCompileError {
    GraphCompileErrorKind kind = GraphCompileErrorKind::DuplicatePassName;
    std::string pass;
    std::string resource;
    uint32_t id = 0;
    uint32_t version = 0;
    GraphUsage usage;
    std::vector<std::string> names;
};
std::string graph_compile_error_message(const GraphCompileError& error);

using GraphCompileResult = std::variant<std::shared_ptr<const CompiledGraph>, GraphCompileError>;
GraphCompileResult graph_compile(GraphModel model, bool aliasing_enabled);

// The fingerprint of a compiled plan (64-bit FNV-1a over its text).
uint64_t graph_plan_id(const CompiledGraph& graph);

}  // namespace alder
