// Checkpoint state of the unweighted distances: source, fallback fraction, distances, and the last
// apply's affected set. The scratch is zero between calls and starts empty.
#pragma once

#include <memory>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

// Lets save and load carry a BFS analysis as one section. Saving calls bytes first to announce the
// payload length, then write emits the fields; loading picks this specialisation by its tag and
// calls read. The three functions must agree on field order and sizes, so a field added to one has
// to be added to all.
template <class Graph>
struct AnalysisState<BasicIncrementalBFS<Graph>> {
  using Analysis = BasicIncrementalBFS<Graph>;
  static constexpr Tag tag{"bfs"};
  static constexpr const char* name = "IncrementalBFS";

  static std::uint64_t bytes(const Analysis& bfs) {
    using detail::Access;
    return FieldBytes{}
        .scalar(3)
        .template array<std::uint32_t>(Access::distances(bfs).size())
        .template array<VertexId>(Access::affected_vertices(bfs).size())
        .scalar()
        .total + change_log_bytes(Access::change_log(bfs));
  }

  static void write(SectionWriter& writer, const Analysis& bfs) {
    using detail::Access;
    writer.scalar(Access::source(bfs));
    writer.scalar(Access::fallback_fraction(bfs));
    writer.scalar(Access::affected_count(bfs));
    writer.array(as_span(Access::distances(bfs)));
    writer.array(as_span(Access::affected_vertices(bfs)));
    writer.scalar(Access::last_seen(bfs));
    write_change_log(writer, Access::change_log(bfs));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    using detail::Access;
    const std::uint64_t n = graph.vertex_count();
    // Bounded by the 32-bit id range rather than by n, so a source that is not yet a vertex of the
    // graph still loads.
    const auto source = static_cast<VertexId>(section.bounded("source", 0xFFFFFFFFu));
    auto bfs = std::make_unique<Analysis>(detail::Unbuilt{}, graph, source);
    Access::fallback_fraction(*bfs) = section.f64("fallback_fraction");
    Access::affected_count(*bfs) = section.u64("affected_count");
    const auto distances = section.array<std::uint32_t>("distances");
    // Fewer entries than vertices are accepted: with n = 5, an array of 3 loads and one of 6 is
    // refused.
    check_per_vertex(section, "distances", distances, n);
    const auto affected = section.array<VertexId>("affected_vertices");
    check_ids(section, "affected_vertices", affected, n);
    Access::last_seen(*bfs) = section.u64("seen_version");
    read_change_log(section, Access::change_log(*bfs), n);
    // Leftover bytes are refused before either array is copied; a throw here or earlier destroys
    // the half-filled object with its unique_ptr.
    section.expect_end();
    assign_array(Access::distances(*bfs), distances);
    assign_array(Access::affected_vertices(*bfs), affected);
    return bfs;
  }
};

}  // namespace kelvane::checkpoint
