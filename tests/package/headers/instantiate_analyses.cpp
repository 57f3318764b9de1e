// Every analysis instantiated in full over the graph type the module binds it to, so that the
// warnings reach the templates' code and not only their declarations.
#include <kelvane/analytics/incremental_bfs.hpp>
#include <kelvane/analytics/incremental_components.hpp>
#include <kelvane/analytics/incremental_kcore.hpp>
#include <kelvane/analytics/incremental_pagerank.hpp>
#include <kelvane/analytics/incremental_triangle_count.hpp>
#include <kelvane/analytics/incremental_weighted_sssp.hpp>
#include <kelvane/graph/dynamic_graph.hpp>
#include <kelvane/graph/weighted_dynamic_graph.hpp>

// Forces the compiler to generate code for the analysis templates and the checkpoint functions;
// nothing here is meant to run. An explicit instantiation definition emits every ordinary member
// of its class, used or not, while member templates still need a call of their own. The checkpoint
// functions are reached through calls in the body of one ordinary function instead.
template class kelvane::BasicIncrementalBFS<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalComponents<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalKCore<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalPageRank<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalTriangleCount<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph>;

// Checkpoints of both graphs with every analysis they hold, saved and loaded.
#include <kelvane/checkpoint/checkpoint.hpp>

#include <span>

// Declared ahead of its definition because no header does so, which -Wmissing-declarations would
// report. External linkage makes the compiler emit the body although nothing here calls it.
void instantiate_checkpoints(kelvane::checkpoint::ByteSink& sink, kelvane::checkpoint::ByteSource& source,
                             const kelvane::DynamicGraph& graph, const kelvane::WeightedDynamicGraph& weighted,
                             std::span<const kelvane::checkpoint::AnalysisRef<kelvane::DynamicGraph>> analyses,
                             std::span<const kelvane::checkpoint::AnalysisRef<kelvane::WeightedDynamicGraph>> paths);
void instantiate_checkpoints(kelvane::checkpoint::ByteSink& sink, kelvane::checkpoint::ByteSource& source,
                             const kelvane::DynamicGraph& graph, const kelvane::WeightedDynamicGraph& weighted,
                             std::span<const kelvane::checkpoint::AnalysisRef<kelvane::DynamicGraph>> analyses,
                             std::span<const kelvane::checkpoint::AnalysisRef<kelvane::WeightedDynamicGraph>> paths) {
  kelvane::checkpoint::save(sink, graph, analyses);
  kelvane::checkpoint::save(sink, weighted, paths);
  // A file name in place of the sink selects the other form of save. The loads below mirror both
  // forms, and their results are cast to void so that discarding them raises no warning.
  kelvane::checkpoint::save("checkpoint.kvc", graph, analyses);
  (void)kelvane::checkpoint::load(source);
  (void)kelvane::checkpoint::load("checkpoint.kvc");
}
