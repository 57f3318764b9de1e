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

template class kelvane::BasicIncrementalBFS<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalComponents<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalKCore<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalPageRank<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalTriangleCount<kelvane::DynamicGraph>;
template class kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph>;
