// Checkpoint state of the core numbers: the numbers and, on an undirected graph, the k-order (each
// vertex's label and links, the list ends per level), its counts, and the component labels with their
// sizes, free list and round stamps, all as they stand, so the next batch takes the same repair path
// with the same work as in the saved process. The peel's scratch starts empty; it is sized before use.
#pragma once

#include <memory>
#include <vector>

#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/checkpoint/analysis_state.hpp"
#include "kelvane/checkpoint/staged_array.hpp"

namespace kelvane::checkpoint {

// Flattens the state of a core-number analysis into one section and rebuilds it from there. The
// bytes, write and read methods share one field order: nine scalars, twelve arrays, one more
// scalar, then the change log. Structs are packed by hand into 32-bit or 64-bit words, and read
// reverses each packing. Read first takes and checks the arrays, whose links and labels index one
// another, and only then fills the analysis's containers, so a field added or moved in one method
// has to change in all three.
template <class Graph>
struct AnalysisState<BasicIncrementalKCore<Graph>> {
  using Analysis = BasicIncrementalKCore<Graph>;
  static constexpr Tag tag{"kcore"};
  static constexpr const char* name = "IncrementalKCore";

  // Must total what write emits, field by field. Packed arrays are counted in words, not structs:
  // 10 order nodes are 30 words, so 8 bytes of count plus 240 of elements make 248. The lone
  // scalar near the end is last_seen, which write places after the arrays.
  static std::uint64_t bytes(const Analysis& kcore) {
    using detail::Access;
    const auto& cores = Access::cores(kcore);
    const auto& components = Access::components(kcore);
    const std::size_t nodes = Access::nodes(cores.order).size();
    return FieldBytes{}
        .scalar(9)
        .template array<std::uint32_t>(kcore.core().size())
        .template array<std::uint64_t>(3 * nodes)
        .template array<VertexId>(Access::heads(cores.order).size())
        .template array<VertexId>(Access::tails(cores.order).size())
        .template array<std::uint64_t>(cores.counts.size())
        .template array<std::uint32_t>(3 * components.member_of.size())
        .template array<std::uint64_t>(components.members.size())
        .template array<std::uint64_t>(components.entries.size())
        .template array<std::uint32_t>(components.free_labels.size())
        .template array<std::uint32_t>(components.search_stamp.size())
        .template array<std::uint32_t>(components.freed_in_round.size())
        .template array<std::uint32_t>(Access::stamps(Access::label_marks(kcore)).size())
        .scalar()
        .total + change_log_bytes(Access::change_log(kcore));
  }

  static void write(SectionWriter& writer, const Analysis& kcore) {
    using detail::Access;
    const auto& cores = Access::cores(kcore);
    const auto& components = Access::components(kcore);
    const auto& marks = Access::label_marks(kcore);
    writer.scalar(Access::repaired_vertices(kcore));
    writer.scalar(Access::synced_version(kcore));
    writer.scalar(Access::local_valid(kcore));
    writer.scalar(Access::local_work_factor(kcore));
    writer.scalar(Access::last_apply_repeeled(kcore));
    writer.scalar(Access::last_local_work(kcore));
    writer.scalar(Access::search_round(components));
    writer.scalar(Access::relabel_round(components));
    writer.scalar(Access::round(marks));
    writer.array(as_span(kcore.core()));
    // The order's nodes as three words each (label; prev and next; level): the struct has padding,
    // whose bytes are not part of the state.
    {
      const auto& nodes = Access::nodes(cores.order);
      // An array's count precedes its elements in the section, so the number of words is fixed
      // here and the pushes below must add up to exactly three per node.
      StagedArray<std::uint64_t> words(writer, 3 * nodes.size());
      for (const auto& node : nodes) {
        // The middle word holds prev in its low 32 bits and next in its high 32 bits: prev 5 and
        // next 7 give 7 * 2^32 + 5 = 30064771077. The widening to 64 bits comes before the shift,
        // since shifting a 32-bit value by 32 is undefined.
        const std::uint64_t fields[3] = {node.label, std::uint64_t{node.prev} | std::uint64_t{node.next} << 32,
                                         node.level};
        words.push(fields, 3);
      }
      words.finish();
    }
    writer.array(as_span(Access::heads(cores.order)));
    writer.array(as_span(Access::tails(cores.order)));
    {
      StagedArray<std::uint64_t> counts(writer, cores.counts.size());
      for (const auto& count : cores.counts) {
        // One word per vertex, forward_degree low and max_core_degree high: 2 and 3 become 3 *
        // 2^32 + 2 = 12884901890.
        counts.push(std::uint64_t{count.forward_degree} | std::uint64_t{count.max_core_degree} << 32);
      }
      counts.finish();
    }
    {
      StagedArray<std::uint32_t> members(writer, 3 * components.member_of.size());
      for (const auto& member : components.member_of) {
        // Member i takes elements 3i to 3i + 2 as label, next, prev. Next comes before prev here,
        // the reverse of the order nodes, and read relies on these positions both in its checks
        // and when it fills the structs.
        const std::uint32_t fields[3] = {member.label, member.next, member.prev};
        members.push(fields, 3);
      }
      members.finish();
    }
    writer.array(as_span(components.members));
    writer.array(as_span(components.entries));
    writer.array(as_span(components.free_labels));
    writer.array(as_span(components.search_stamp));
    writer.array(as_span(components.freed_in_round));
    writer.array(as_span(Access::stamps(marks)));
    writer.scalar(Access::last_seen(kcore));
    write_change_log(writer, Access::change_log(kcore));
  }

  static std::unique_ptr<Analysis> read(Section& section, Graph& graph) {
    using detail::Access;
    using detail::CoreOrder;
    const std::uint64_t n = graph.vertex_count();
    auto kcore = std::make_unique<Analysis>(detail::Unbuilt{}, graph);
    // These references point into the object that the unique_ptr owns, so they stay valid when the
    // pointer is returned. If a later check raises an error, the partly filled analysis is
    // destroyed with it and no caller sees it.
    auto& cores = Access::cores(*kcore);
    auto& components = Access::components(*kcore);
    auto& marks = Access::label_marks(*kcore);
    Access::repaired_vertices(*kcore) = section.u64("repaired_vertices");
    Access::synced_version(*kcore) = section.u64("synced_version");
    Access::local_valid(*kcore) = section.flag("local_valid");
    Access::local_work_factor(*kcore) = section.f64("local_work_factor");
    Access::last_apply_repeeled(*kcore) = section.flag("last_apply_repeeled");
    Access::last_local_work(*kcore) = section.u64("last_local_work");
    // The round counters are 32 bits wide but stored as 8-byte scalars. The bound refuses a larger
    // value before the cast, which would otherwise turn 2^32 into 0.
    Access::search_round(components) = static_cast<std::uint32_t>(section.bounded("search_round", 0xFFFFFFFFu));
    Access::relabel_round(components) = static_cast<std::uint32_t>(section.bounded("relabel_round", 0xFFFFFFFFu));
    Access::round(marks) = static_cast<std::uint32_t>(section.bounded("label_marks round", 0xFFFFFFFFu));

    const auto core = section.array<std::uint32_t>("core_numbers");
    check_per_vertex(section, "core_numbers", core, n);
    const auto node_words = section.array<std::uint64_t>("order nodes");
    // The word count must be a whole number of triples and give at most n nodes: 30 words are 10
    // nodes, while 31 are refused. Zero nodes pass, as fits a graph whose order is not kept.
    if (node_words.size() % 3 != 0 || node_words.size() / 3 > n) section.refuse("array order nodes disagrees with the graph");
    const std::size_t nodes = node_words.size() / 3;
    const auto heads = section.array<VertexId>("order heads");
    const auto tails = section.array<VertexId>("order tails", heads.size());
    // Links are indices into the nodes and levels are indices into heads, so each must be in range
    // or equal its marker, none or no_level. The level is compared as a whole 64-bit word, before
    // the fill loop narrows it to 32 bits.
    for (std::size_t i = 0; i < nodes; ++i) {
      const auto prev = static_cast<VertexId>(node_words[3 * i + 1]);
      const auto next = static_cast<VertexId>(node_words[3 * i + 1] >> 32);
      const std::uint64_t level = node_words[3 * i + 2];
      if ((prev >= nodes && prev != CoreOrder::none) || (next >= nodes && next != CoreOrder::none) ||
          (level >= heads.size() && level != CoreOrder::no_level)) {
        section.refuse("array order nodes holds a link or level out of range");
      }
    }
    // Heads and tails point at nodes, so their bound is the node count rather than n; the marker
    // none is accepted as well.
    check_ids(section, "order heads", heads, nodes, CoreOrder::none);
    check_ids(section, "order tails", tails, nodes, CoreOrder::none);
    const auto counts = section.array<std::uint64_t>("order counts");
    check_per_vertex(section, "order counts", counts, n);
    const auto member_fields = section.array<std::uint32_t>("component members");
    if (member_fields.size() % 3 != 0 || member_fields.size() / 3 > n) section.refuse("array component members disagrees with the graph");
    const std::size_t members_count = member_fields.size() / 3;
    const auto members = section.array<std::uint64_t>("component sizes");
    // Sizes and entries run in parallel, one of each per label, so their lengths must match. That
    // length is also the bound for the free labels and for the labels of members.
    const auto entries = section.array<std::uint64_t>("component entries", members.size());
    const auto free_labels = section.array<std::uint32_t>("free labels");
    check_ids(section, "free labels", free_labels, members.size());
    // A label may be no_label, but next and prev have no such marker: each has to be a real member
    // position, even for a member without a label.
    for (std::size_t i = 0; i < members_count; ++i) {
      const std::uint32_t label = member_fields[3 * i];
      if ((label >= members.size() && label != detail::SizedComponents<Graph>::no_label) ||
          member_fields[3 * i + 1] >= members_count || member_fields[3 * i + 2] >= members_count) {
        section.refuse("array component members holds an id out of range");
      }
    }
    const auto search_stamp = section.array<std::uint32_t>("search stamps");
    check_per_vertex(section, "search stamps", search_stamp, n);
    const auto freed_in_round = section.array<std::uint32_t>("freed in round");
    const auto label_stamps = section.array<std::uint32_t>("label marks");
    Access::last_seen(*kcore) = section.u64("seen_version");
    read_change_log(section, Access::change_log(*kcore), n);
    // Reaching the exact end shows that the fields were taken with the layout they were written
    // in. The remaining arrays and structs are filled only after this point.
    section.expect_end();

    assign_array(Access::core_numbers(*kcore), core);
    auto& order_nodes = Access::nodes(cores.order);
    order_nodes.resize(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
      // Undoes the packing of write: the cast keeps the low 32 bits as prev and the shift brings
      // down next, so 30064771077 gives back 5 and 7. The braces fill the struct by position, so
      // reordering its fields would silently swap values of like type.
      order_nodes[i] = {node_words[3 * i], static_cast<VertexId>(node_words[3 * i + 1]),
                        static_cast<VertexId>(node_words[3 * i + 1] >> 32), static_cast<std::uint32_t>(node_words[3 * i + 2])};
    }
    assign_array(Access::heads(cores.order), heads);
    assign_array(Access::tails(cores.order), tails);
    cores.counts.resize(counts.size());
    // The section holds nothing for scan; it only gets the same length as counts, which was
    // checked to be one per vertex.
    cores.scan.resize(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      cores.counts[i] = {static_cast<std::uint32_t>(counts[i]), static_cast<std::uint32_t>(counts[i] >> 32)};
    }
    components.member_of.resize(members_count);
    for (std::size_t i = 0; i < members_count; ++i) {
      // Also filled by position, from the label, next, prev order that write used.
      components.member_of[i] = {member_fields[3 * i], member_fields[3 * i + 1], member_fields[3 * i + 2]};
    }
    assign_array(components.members, members);
    assign_array(components.entries, entries);
    assign_array(components.free_labels, free_labels);
    assign_array(components.search_stamp, search_stamp);
    assign_array(components.freed_in_round, freed_in_round);
    assign_array(Access::stamps(marks), label_stamps);
    return kcore;
  }
};

}  // namespace kelvane::checkpoint
