/*
 * Picks the renderer tier from the adapter's capabilities and an optional forced value, and checks
 * the adapter against the renderer's minimum limits. Selection detects the highest tier the
 * capabilities allow, then lets a request lower it but not raise it, and reports a refused request
 * as a warning. A process-wide atomic cell holds one tier value, separately from selection, which
 * does not write it. The quoting helpers at the end make text fit for JSON or for messages.
 */
#include "engine/renderer/core/render_tier.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os/os.hpp"
#include "engine/core/switches.hpp"

namespace alder {

const char* render_tier_name(uint8_t tier) {
    switch (tier) {
        case kTierBaseline: return "baseline";
        case kTierModern: return "modern";
        case kTierHighEnd: return "high-end";
        default: return "none";
    }
}

namespace {

// 0 means that no tier has been set yet.
std::atomic<uint8_t> g_tier_cell{0};

}  // namespace

// The high-end test comes first and does not look at the modern limits. Without binding arrays, 8
// sampled textures and 16 array layers give modern, while 7 textures give baseline.
uint8_t render_tier_detect(const TierCaps& c) {
    const bool high = c.texture_binding_array && c.non_uniform_indexing &&
                      c.max_binding_array_elements_per_shader_stage >= 2 &&
                      c.max_binding_array_sampler_elements_per_shader_stage >= 2;
    if (high) return kTierHighEnd;
    const bool modern = c.max_sampled_textures_per_shader_stage >= 8 && c.max_texture_array_layers >= 16;
    return modern ? kTierModern : kTierBaseline;
}

// Relies on tier numbers rising with capability. A modern request on a baseline adapter yields
// baseline and a warning, while a baseline request on a high-end adapter is honoured. The accepted
// request is filled in only when a request is honoured.
TierSelection render_tier_resolve(const TierCaps& c, uint8_t requested) {
    TierSelection s;
    const uint8_t detected = render_tier_detect(c);
    s.detected_tier = detected;
    s.requested_tier = requested;
    // 0 stands for no request, so the detected tier is used without a warning.
    if (requested == 0) {
        s.effective_tier = detected;
    } else if (requested > detected) {
        s.effective_tier = detected;
        s.warning = std::string("requested renderer tier ") + render_tier_name(requested) + " exceeds detected tier " +
                    render_tier_name(detected) + "; using " + render_tier_name(detected);
    } else {
        s.effective_tier = requested;
        s.accepted_request = requested;
    }
    s.caps = c;
    return s;
}

TierSelection select_render_tier(const TierCaps& caps) {
    const ForcedRenderTier& forced = forced_render_tier();
    if (!forced.text) return render_tier_resolve(caps, 0);
    TierSelection s = render_tier_resolve(caps, forced.tier);
    // Text that is present but parsed to tier 0 was not recognised. It resolves like no request,
    // and the warning is added here, quoted so that control characters show as escapes.
    if (forced.tier == 0) {
        s.warning = "invalid ALDER_FORCE_RENDER_TIER value " + debug_quote(*forced.text) + "; using detected tier " +
                    render_tier_name(s.detected_tier);
    }
    return s;
}

void render_tier_cell_set(uint8_t tier) {
    uint8_t expected = 0;
    // Only the first non-zero set takes effect, since the swap succeeds only while the cell is
    // still 0. Later calls leave the value alone.
    g_tier_cell.compare_exchange_strong(expected, tier);
}

uint8_t render_tier_cell_get() { return g_tier_cell.load(); }

// Replaces the value even when one is set and returns the old one, so a caller can put it back.
uint8_t render_tier_cell_exchange(uint8_t tier) { return g_tier_cell.exchange(tier); }

// Gathers every shortfall instead of stopping at the first, so one message can name them all. The
// folded mobile form needs 4 bind groups instead of 5 and 4 storage buffers instead of 8.
std::vector<std::string> adapter_contract_shortfalls_collect(const ContractLimits& a, bool folded_mobile) {
    struct Entry {
        const char* name;
        uint32_t required;
        uint32_t have;
    };
    const Entry entries[] = {
        {"max_bind_groups", folded_mobile ? 4u : 5u, a.max_bind_groups},
        {"max_color_attachments", 4, a.max_color_attachments},
        {"max_sampled_textures_per_shader_stage", 19, a.max_sampled_textures_per_shader_stage},
        {"max_samplers_per_shader_stage", 16, a.max_samplers_per_shader_stage},
        {"max_storage_buffers_per_shader_stage", folded_mobile ? 4u : 8u, a.max_storage_buffers_per_shader_stage},
    };
    std::vector<std::string> out;
    for (const Entry& e : entries) {
        // A limit exactly equal to the requirement passes.
        if (e.have < e.required) {
            out.push_back(std::string(e.name) + " requires " + std::to_string(e.required) + ", adapter has " +
                          std::to_string(e.have));
        }
    }
    if (a.max_uniform_buffer_binding_size < 65536) {
        out.push_back("max_uniform_buffer_binding_size requires 65536, adapter has " +
                      std::to_string(a.max_uniform_buffer_binding_size));
    }
    return out;
}

// No value means the contract is met. Otherwise the shortfalls are joined by semicolons into one
// message.
std::optional<std::string> adapter_contract_check(const ContractLimits& a, bool folded_mobile) {
    const auto shortfalls = adapter_contract_shortfalls_collect(a, folded_mobile);
    if (shortfalls.empty()) return std::nullopt;
    std::string text = "adapter is below Alder's active platform renderer contract: ";
    for (size_t i = 0; i < shortfalls.size(); ++i) {
        if (i) text += "; ";
        text += shortfalls[i];
    }
    return text;
}

namespace {

// Quotes and escapes the text; JSON writes other control characters as \u00XX, the debug form as
// \u{X} and also escapes NUL and DEL.
std::string quote_escaped(std::string_view text, bool json) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        // The unsigned form keeps bytes from 128 up out of the control-character test, so UTF-8
        // sequences pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: {
                char buf[12];
                if (!json && c == 0) {
                    out += "\\0";
                } else if (c < 32 || (!json && c == 127)) {
                    std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// The result already includes the surrounding quotes, so callers add none.
std::string json_string_escape(std::string_view text) { return quote_escaped(text, true); }

std::string debug_quote(std::string_view text) { return quote_escaped(text, false); }

}  // namespace alder
