// Vertex identifiers and the kinds of edge update shared by every graph and analysis.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <cstdint>

namespace kelvane {

using VertexId = std::uint32_t;

enum class UpdateKind : std::uint8_t { remove = 0, add = 1 };

}  // namespace kelvane
