// The one way into the private state of the graphs and analyses: their storage, scratch and the checks
// of their invariants. Each class with such state names Access its friend and nothing else; the tests,
// invariant checkers, serialization (checkpoints) and analysis groups reach that state only through
// the functions below, each returning one member by reference (const where the object is const) or
// running one private check. Add a function here for a member a new tool needs. Not part of the
// library's interface: these names follow the classes' internals and change with them.
#pragma once

namespace kelvane::detail {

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
};

}  // namespace kelvane::detail
