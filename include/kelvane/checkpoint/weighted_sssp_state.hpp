// Checkpoint state of the weighted distances: source and distances.
#pragma once

#include <memory>

#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

template <class Graph>
struct AnalysisState<BasicIncrementalWeightedSSSP<Graph>> {
  using Analysis = BasicIncrementalWeightedSSSP<Graph>;
  static constexpr Tag tag{"wsssp"};
  static constexpr const char* name = "IncrementalWeightedSSSP";

  static std::uint64_t bytes(const Analysis& sssp) {
    return FieldBytes{}.scalar(1).template array<std::uint64_t>(sssp.distances().size()).total;
  }

  static void write(SectionWriter& writer, const Analysis& sssp) {
    writer.scalar(detail::Access::source(sssp));
    writer.array(as_span(sssp.distances()));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    const auto source = static_cast<VertexId>(section.bounded("source", 0xFFFFFFFFu));
    auto sssp = std::make_unique<Analysis>(detail::Unbuilt{}, graph, source);
    const auto distances = section.array<std::uint64_t>("distances");
    check_per_vertex(section, "distances", distances, graph.vertex_count());
    section.expect_end();
    assign_array(detail::Access::distances(*sssp), distances);
    return sssp;
  }
};

}  // namespace kelvane::checkpoint
