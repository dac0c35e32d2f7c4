// Render graph dumps: the compiled plan as JSON and as Graphviz text, written on request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/renderer/graph/compiler.hpp"

namespace alder {

std::string graph_dump_json(const CompiledGraph& graph);
std::string graph_dump_dot(const CompiledGraph& graph);
std::string graph_dump_json_escape(std::string_view text);
std::string graph_dump_dot_escape(std::string_view text);

// Writes alder-frame-<plan id>.json and .dot into ALDER_GRAPH_DUMP_DIR once per plan; `dumped`
// holds the plans already written. Failures print one line and are retried on a later call.
void graph_dump_step(std::unordered_set<uint64_t>& dumped, const CompiledGraph& graph);

}  // namespace alder
