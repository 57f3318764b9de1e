// The one way into the private state of the graphs and analyses: their storage, scratch and the checks
// of their invariants. Each class with such state names Access its friend and nothing else; the tests,
// invariant checkers, serialization (checkpoints) and analysis groups reach that state only through
// the functions below, each returning one member by reference (const where the object is const) or
// running one private check. Add a function here for a member a new tool needs. Not part of the
// library's interface: these names follow the classes' internals and change with them.
#pragma once

#include <cstddef>
#include <type_traits>

namespace kelvane::detail {

// Picks the analyses' constructor that binds to a graph and computes nothing, for a checkpoint's load
// to fill in the state it saved.
struct Unbuilt {};

struct Access {
  // DynamicGraph and WeightedDynamicGraph.
  static auto& is_directed(auto& graph) { return graph.is_directed; }
  static auto& current_version(auto& graph) { return graph.current_version; }
  static auto& out_base(auto& graph) { return graph.out_base; }
  static auto& in_base(auto& graph) { return graph.in_base; }
  static auto& out_rewritten(auto& graph) { return graph.out_rewritten; }
  static auto& in_rewritten(auto& graph) { return graph.in_rewritten; }
  static auto& out_delta(auto& graph) { return graph.out_delta; }
  static auto& in_delta(auto& graph) { return graph.in_delta; }
  static auto& out_dirty(auto& graph) { return graph.out_dirty; }
  static auto& in_dirty(auto& graph) { return graph.in_dirty; }
  static auto& out_base_edges(auto& graph) { return graph.out_base_edges; }
  static auto& in_base_edges(auto& graph) { return graph.in_base_edges; }
  static auto out_reads(const auto& graph) { return graph.out_reads(); }
  static auto in_reads(const auto& graph) { return graph.in_reads(); }
  static auto out_side(auto& graph) { return graph.out_side(); }
  static auto in_side(auto& graph) { return graph.in_side(); }
  static auto& adjacency(auto& graph) { return graph.adjacency; }

  // BasicIncrementalBFS.
  static bool scratch_is_clear(const auto& bfs) { return bfs.scratch_is_clear(); }

  // BasicIncrementalComponents (parent, rank, next_member, local_index also of the k-core).
  static auto& parent(auto& analysis) { return analysis.parent; }
  static auto& rank(auto& analysis) { return analysis.rank; }
  static auto& next_member(auto& analysis) { return analysis.next_member; }
  static auto& local_index(auto& analysis) { return analysis.local_index; }
  static auto& affected_roots(auto& analysis) { return analysis.affected_roots; }
  static auto& marked_bits(auto& analysis) { return analysis.marked_bits; }
  static auto& marked_vertices(auto& analysis) { return analysis.marked_vertices; }
  static auto& local_parent(auto& analysis) { return analysis.local_parent; }

  // BasicIncrementalKCore.
  static bool follows_graph(const auto& kcore) { return kcore.follows_graph(); }
  static auto& local_work_factor(auto& kcore) { return kcore.local_work_factor; }
  static auto& last_apply_repeeled(auto& kcore) { return kcore.last_apply_repeeled; }
  static auto& last_local_work(auto& kcore) { return kcore.last_local_work; }
  static auto& core_numbers(auto& kcore) { return kcore.core_numbers; }
  static auto& cores(auto& kcore) { return kcore.cores; }
  static auto& components(auto& kcore) { return kcore.components; }
  static auto& candidate_list(auto& kcore) { return kcore.candidate_list; }
  static auto& local_targets(auto& kcore) { return kcore.local_targets; }
  static auto& peel_slots(auto& kcore) { return kcore.peel_slots; }
  static auto& order(auto& kcore) { return kcore.order; }
  static auto& label_marks(auto& kcore) { return kcore.label_marks; }

  // AnalysisGroup: the steps of every analysis's apply around the graph's application of a batch.
  static void group_begin(auto& analysis, const auto& batch) { analysis.group_begin(batch); }
  static void group_cancel(auto& analysis) noexcept { analysis.group_cancel(); }
  static bool group_steps_records(const auto& analysis) { return analysis.group_steps_records(); }
  static void group_before_record(auto& analysis, const auto& batch, std::size_t index) {
    analysis.group_before_record(batch, index);
  }
  static void group_after_record(auto& analysis, const auto& batch, std::size_t index) {
    analysis.group_after_record(batch, index);
  }
  static void group_finish(auto& analysis, const auto& batch) { analysis.group_finish(batch); }
  static void group_fail(auto& analysis, const auto& batch) { analysis.group_fail(batch); }
  static void group_dropped(auto& analysis) {
    if constexpr (requires { analysis.group_dropped(); }) analysis.group_dropped();
  }
  // Checkpoints: the graph an analysis is bound to, and the members that make up each analysis's
  // state beyond those above.
  static const void* bound_graph(const auto& analysis) {
    if constexpr (requires { analysis.graph_; }) {
      if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(analysis.graph_)>>) {
        return analysis.graph_;
      } else {
        return &analysis.graph_;
      }
    } else {
      return analysis.graph;
    }
  }
  static auto& source(auto& analysis) { return analysis.source_; }
  static auto& distances(auto& analysis) { return analysis.distances_; }
  static auto& fallback_fraction(auto& bfs) { return bfs.fallback_fraction_; }
  static auto& affected_count(auto& bfs) { return bfs.affected_count_; }
  static auto& affected_vertices(auto& bfs) { return bfs.affected_vertices_; }
  static auto& repaired_vertices(auto& analysis) { return analysis.repaired_vertices; }
  static auto& seen_version(auto& components) { return components.seen_version; }
  static auto& rows_seen_by_forest(auto& components) { return components.rows_seen_by_forest; }
  static auto& synced_version(auto& kcore) { return kcore.synced_version_; }
  static auto& local_valid(auto& kcore) { return kcore.local_valid_; }
  static auto& exact(auto& sssp) { return sssp.exact_; }
  static auto& last_seen(auto& analysis) { return analysis.seen_version_; }
  static auto& change_log(auto& analysis) { return analysis.changes_; }
  // ChangeLog: what an analysis reports as changed by its last batch.
  static auto& log_known(auto& log) { return log.known_; }
  static auto& log_added_end(auto& log) { return log.added_end_; }
  static auto& log_reported(auto& log) { return log.reported_; }
  static auto& log_changed(auto& log) { return log.changed_; }
  static auto& last_affected(auto& sssp) { return sssp.last_affected_; }
  static auto& last_full_run(auto& sssp) { return sssp.last_full_run_; }
  static auto& values(auto& pagerank) { return pagerank.values_; }
  static auto& last_repaired_vertices(auto& pagerank) { return pagerank.last_repaired_vertices_; }
  static auto& last_repair_iterations(auto& pagerank) { return pagerank.last_repair_iterations_; }
  static auto& last_residual_l1(auto& pagerank) { return pagerank.last_residual_l1_; }
  static auto& last_residual_linf(auto& pagerank) { return pagerank.last_residual_linf_; }
  static auto& last_full_recompute_converged(auto& pagerank) { return pagerank.last_full_recompute_converged_; }
  static auto& triangle_count(auto& triangles) { return triangles.triangle_count; }
  static auto& out_degrees(auto& triangles) { return triangles.out_degrees; }
  static auto& in_degrees(auto& triangles) { return triangles.in_degrees; }
  static auto& degrees_version(auto& triangles) { return triangles.degrees_version; }
  // CoreOrder, SizedComponents and EpochMarks inside the k-core.
  static auto& nodes(auto& core_order) { return core_order.nodes_; }
  static auto& heads(auto& core_order) { return core_order.head_; }
  static auto& tails(auto& core_order) { return core_order.tail_; }
  static auto& search_round(auto& sized_components) { return sized_components.search_round_; }
  static auto& relabel_round(auto& sized_components) { return sized_components.relabel_round_; }
  static auto& stamps(auto& marks) { return marks.stamps_; }
  static auto& round(auto& marks) { return marks.round_; }
};

}  // namespace kelvane::detail
