// Checkpoint state of PageRank: damping, values, and the record of the last operation (repaired
// vertices, iterations, both residuals, convergence). The sweep scratch starts empty; its round marks
// read as unmarked, as they do between batches.
#pragma once

#include <memory>

#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

// Saves and restores a PageRank analysis as one section payload. bytes() gives the length to
// declare, write() streams the fields, and read() takes them back in the same order, since fields
// carry no names or offsets in the payload. A change to one of the three needs the matching change
// in the others.
template <class Graph>
struct AnalysisState<BasicIncrementalPageRank<Graph>> {
  using Analysis = BasicIncrementalPageRank<Graph>;
  static constexpr Tag tag{"pagerank"};
  static constexpr const char* name = "IncrementalPageRank";

  static std::uint64_t bytes(const Analysis& pagerank) {
    // Seven scalars: the six written before the values, plus last_seen after them. With 10 values
    // this gives 56 + (8 + 80) = 144 bytes before the change log. The writer throws if the fields
    // written come to more or less than the length declared.
    return FieldBytes{}.scalar(7).template array<double>(pagerank.values().size()).total +
           change_log_bytes(detail::Access::change_log(pagerank));
  }

  static void write(SectionWriter& writer, const Analysis& pagerank) {
    writer.scalar(pagerank.damping());
    writer.scalar(pagerank.last_repaired_vertices());
    writer.scalar(pagerank.last_repair_iterations());
    writer.scalar(pagerank.last_residual_l1());
    writer.scalar(pagerank.last_residual_linf());
    writer.scalar(pagerank.last_full_recompute_converged());
    writer.array(as_span(pagerank.values()));
    writer.scalar(detail::Access::last_seen(pagerank));
    write_change_log(writer, detail::Access::change_log(pagerank));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    using detail::Access;
    const double damping = section.f64("damping");
    // Damping is read first because the constructor takes it.
    auto pagerank = std::make_unique<Analysis>(detail::Unbuilt{}, graph, damping);
    Access::last_repaired_vertices(*pagerank) = section.u64("last_repaired_vertices");
    Access::last_repair_iterations(*pagerank) = section.u64("last_repair_iterations");
    Access::last_residual_l1(*pagerank) = section.f64("last_residual_l1");
    Access::last_residual_linf(*pagerank) = section.f64("last_residual_linf");
    Access::last_full_recompute_converged(*pagerank) = section.flag("last_full_recompute_converged");
    // A view into the section's payload, so it must be copied before the section goes away.
    const auto values = section.array<double>("values");
    check_per_vertex(section, "values", values, graph.vertex_count());
    Access::last_seen(*pagerank) = section.u64("seen_version");
    read_change_log(section, Access::change_log(*pagerank), graph.vertex_count());
    section.expect_end();
    assign_array(Access::values(*pagerank), values);
    return pagerank;
  }
};

}  // namespace kelvane::checkpoint
