// Checkpoint state of the triangle count: the count, the degrees it keeps per vertex and the graph
// version they describe.
#pragma once

#include <memory>
#include <type_traits>

#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

// Saves and restores a triangle count for any Analysis that is, or derives from, the incremental
// count over DynamicGraph. The payload is two scalars and then two degree arrays, with no change
// log. bytes(), write() and read() must agree on that order and size, as the payload holds no
// field names.
template <class Analysis>
  requires std::is_base_of_v<BasicIncrementalTriangleCount<DynamicGraph>, Analysis>
struct AnalysisState<Analysis> {
  using Graph = DynamicGraph;
  static constexpr Tag tag{"triangle"};
  static constexpr const char* name = "IncrementalTriangleCount";

  static std::uint64_t bytes(const Analysis& triangles) {
    using detail::Access;
    // Access is handed the base type, whichever derived type Analysis is.
    const BasicIncrementalTriangleCount<DynamicGraph>& base = triangles;
    // Each array costs an 8-byte count plus 8 bytes per element. With 10 vertices: 16 + 88 + 88 =
    // 192.
    return FieldBytes{}
        .scalar(2)
        .template array<std::uint64_t>(Access::out_degrees(base).size())
        .template array<std::uint64_t>(Access::in_degrees(base).size())
        .total;
  }

  static void write(SectionWriter& writer, const Analysis& triangles) {
    using detail::Access;
    const BasicIncrementalTriangleCount<DynamicGraph>& base = triangles;
    writer.scalar(Access::triangle_count(base));
    writer.scalar(Access::degrees_version(base));
    writer.array(as_span(Access::out_degrees(base)));
    writer.array(as_span(Access::in_degrees(base)));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    using detail::Access;
    auto triangles = std::make_unique<Analysis>(detail::Unbuilt{}, graph);
    BasicIncrementalTriangleCount<DynamicGraph>& base = *triangles;
    Access::triangle_count(base) = section.u64("triangle_count");
    Access::degrees_version(base) = section.u64("degrees_version");
    // Both arrays stay as views into the payload until expect_end() has passed, and only then are
    // copied into the analysis.
    const auto out_degrees = section.array<std::uint64_t>("out_degrees");
    const auto in_degrees = section.array<std::uint64_t>("in_degrees");
    check_per_vertex(section, "out_degrees", out_degrees, graph.vertex_count());
    check_per_vertex(section, "in_degrees", in_degrees, graph.vertex_count());
    section.expect_end();
    assign_array(Access::out_degrees(base), out_degrees);
    assign_array(Access::in_degrees(base), in_degrees);
    return triangles;
  }
};

}  // namespace kelvane::checkpoint
