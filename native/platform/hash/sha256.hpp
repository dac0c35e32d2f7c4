// SHA-256 digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace alder::hash {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

}  // namespace alder::hash
