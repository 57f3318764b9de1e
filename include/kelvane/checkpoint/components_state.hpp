// Checkpoint state of the connected components: the union-find forest (parents, ranks, member rings)
// exactly as it stands, so every root reads the same, and what the forest knows of the graph's
// version. The per-batch scratch starts empty and grows at the next batch with removals.
#pragma once

#include <memory>

#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"

namespace kelvane::checkpoint {

// Saves a union-find forest as one section and rebuilds it from one. The size is computed first by
// bytes, then write emits three scalars, three arrays with an entry per vertex and the change log,
// and read takes them back in that same order. Read checks lengths and ids before it fills the
// forest, so arrays that disagree with the graph or with each other are refused.
template <class Graph>
struct AnalysisState<BasicIncrementalComponents<Graph>> {
  using Analysis = BasicIncrementalComponents<Graph>;
  // Tag keeps at most 8 characters and drops the rest, so a longer name would be cut without an
  // error.
  static constexpr Tag tag{"comps"};
  static constexpr const char* name = "IncrementalComponents";

  // Must count exactly the fields that write emits, with the same element types. An array costs an
  // 8-byte count plus its elements, padded to 8: with 5 vertices the ranks take 8 + 5 = 13, so 16
  // bytes.
  static std::uint64_t bytes(const Analysis& components) {
    using detail::Access;
    const std::size_t n = Access::parent(components).size();
    return FieldBytes{}
        .scalar(3)
        .template array<VertexId>(n)
        .template array<std::uint8_t>(n)
        .template array<VertexId>(n)
        .total + change_log_bytes(Access::change_log(components));
  }

  static void write(SectionWriter& writer, const Analysis& components) {
    using detail::Access;
    writer.scalar(Access::repaired_vertices(components));
    writer.scalar(Access::seen_version(components));
    writer.scalar(Access::rows_seen_by_forest(components));
    writer.array(as_span(Access::parent(components)));
    writer.array(as_span(Access::rank(components)));
    writer.array(as_span(Access::next_member(components)));
    write_change_log(writer, Access::change_log(components));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    using detail::Access;
    const std::uint64_t n = graph.vertex_count();
    auto components = std::make_unique<Analysis>(detail::Unbuilt{}, graph);
    Access::repaired_vertices(*components) = section.u64("repaired_vertices");
    Access::seen_version(*components) = section.u64("seen_version");
    Access::rows_seen_by_forest(*components) = section.flag("rows_seen_by_forest");
    const auto parent = section.array<VertexId>("parent");
    check_per_vertex(section, "parent", parent, n);
    // The length of parent, already checked against the graph, becomes the length required of the
    // other two arrays.
    const auto rank = section.array<std::uint8_t>("rank", parent.size());
    const auto next_member = section.array<VertexId>("next_member", parent.size());
    // Both arrays hold vertex ids that serve as indices into arrays of this length, so an id equal
    // to the length is already out of range.
    check_ids(section, "parent", parent, parent.size());
    check_ids(section, "next_member", next_member, parent.size());
    read_change_log(section, Access::change_log(*components), n);
    section.expect_end();
    assign_array(Access::parent(*components), parent);
    assign_array(Access::rank(*components), rank);
    assign_array(Access::next_member(*components), next_member);
    return components;
  }
};

}  // namespace kelvane::checkpoint
