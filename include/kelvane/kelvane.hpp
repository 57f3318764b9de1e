// The whole library in one include: the batches, both graphs, the graph concepts, every analysis, the
// bulk readers and writers of graphs and results, checkpoints, and the version macros.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/analytics/pagerank_options.hpp"
#include "kelvane/analytics/pagerank_solve.hpp"
#include "kelvane/analytics/pagerank_validation.hpp"
#include "kelvane/analytics/result_span.hpp"
#include "kelvane/checkpoint/checkpoint.hpp"
#include "kelvane/graph/batch_columns.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/edge_export.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_bulk_build.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "kelvane/version.hpp"
