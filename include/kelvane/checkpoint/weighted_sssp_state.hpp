// Checkpoint state of the weighted distances: source, distances, whether they are exact for the graph
// version they were synced to (so a loaded analysis repairs locally when the saved one would), and the
// last apply's statistics.
#pragma once

#include <memory>

#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

// Saves and restores weighted shortest distances with the state that goes with them. bytes() sizes
// the payload, write() streams it and read() consumes it in the same order, ending with the change
// log. A refusal while reading throws, and the partly filled analysis is freed with its
// unique_ptr.
template <class Graph>
struct AnalysisState<BasicIncrementalWeightedSSSP<Graph>> {
  using Analysis = BasicIncrementalWeightedSSSP<Graph>;
  static constexpr Tag tag{"wsssp"};
  static constexpr const char* name = "IncrementalWeightedSSSP";

  static std::uint64_t bytes(const Analysis& sssp) {
    // Five scalars come before the distances and last_seen follows them. With 5 distances: 48 + (8
    // + 40) = 96 bytes, plus the change log.
    return FieldBytes{}.scalar(6).template array<std::uint64_t>(sssp.distances().size()).total +
           change_log_bytes(detail::Access::change_log(sssp));
  }

  static void write(SectionWriter& writer, const Analysis& sssp) {
    using detail::Access;
    writer.scalar(Access::source(sssp));
    // A bool takes a full 8-byte word, and flag() refuses anything but 0 or 1 on reading.
    writer.scalar(Access::exact(sssp));
    writer.scalar(Access::synced_version(sssp));
    writer.scalar(Access::last_affected(sssp));
    writer.scalar(Access::last_full_run(sssp));
    writer.array(as_span(sssp.distances()));
    writer.scalar(Access::last_seen(sssp));
    write_change_log(writer, Access::change_log(sssp));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    // The limit is applied before the cast, so a stored 4294967296 is refused instead of being
    // converted. Source comes first because the constructor needs it.
    const auto source = static_cast<VertexId>(section.bounded("source", 0xFFFFFFFFu));
    auto sssp = std::make_unique<Analysis>(detail::Unbuilt{}, graph, source);
    using detail::Access;
    Access::exact(*sssp) = section.flag("exact");
    Access::synced_version(*sssp) = section.u64("synced_version");
    Access::last_affected(*sssp) = section.u64("last_affected");
    Access::last_full_run(*sssp) = section.flag("last_full_run");
    const auto distances = section.array<std::uint64_t>("distances");
    check_per_vertex(section, "distances", distances, graph.vertex_count());
    Access::last_seen(*sssp) = section.u64("seen_version");
    read_change_log(section, Access::change_log(*sssp), graph.vertex_count());
    section.expect_end();
    assign_array(detail::Access::distances(*sssp), distances);
    return sssp;
  }
};

}  // namespace kelvane::checkpoint
