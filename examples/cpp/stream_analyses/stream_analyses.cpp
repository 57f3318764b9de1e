// Replays an edge stream in batches while BFS distances, connected components and PageRank stay
// current: the C++ side of examples/replay_stream.py, on the installed header library.
//
//   stream_analyses STREAM [BATCH_SIZE [SOURCE]]      (defaults: 50 records a batch, source 0)
//
// A line of the stream is `u v` or `u v +` (insert) or `u v -` (remove), optionally followed by a
// timestamp; blank lines and lines starting with '#' are skipped.
#include <kelvane/analytics/incremental_bfs.hpp>
#include <kelvane/analytics/incremental_components.hpp>
#include <kelvane/analytics/incremental_pagerank.hpp>
#include <kelvane/graph/dynamic_graph.hpp>
#include <kelvane/graph/update_batch.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kelvane::VertexId;

struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class Integer>
Integer parse_integer(const std::string& token, const std::string& what) {
  Integer value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc::result_out_of_range) throw StreamError(what + " " + token + " is too large");
  if (error != std::errc{} || end != token.data() + token.size()) {
    throw StreamError(what + " '" + token + "' is not a non-negative integer");
  }
  return value;
}

// Appends the record of one line to the batch; returns false for a blank or comment line.
bool parse_line(const std::string& text, std::size_t line, kelvane::UpdateBatch& batch) {
  std::istringstream words(text);
  std::vector<std::string> tokens;
  for (std::string token; words >> token;) tokens.push_back(token);
  if (tokens.empty() || tokens[0][0] == '#') return false;
  bool add = true;
  std::size_t next = 2;
  if (tokens.size() > 2 && (tokens[2] == "+" || tokens[2] == "-")) {
    add = tokens[2] == "+";
    next = 3;
  }
  const std::string where = "line " + std::to_string(line) + ":";
  if (tokens.size() < 2 || tokens.size() > next + 1) throw StreamError(where + " expected 'u v [+|-] [timestamp]'");
  const auto u = parse_integer<VertexId>(tokens[0], where + " vertex id");
  const auto v = parse_integer<VertexId>(tokens[1], where + " vertex id");
  const auto timestamp = tokens.size() > next ? parse_integer<std::uint64_t>(tokens[next], where + " timestamp") : 0;
  if (add) {
    batch.add(u, v, timestamp);
  } else {
    batch.remove(u, v, timestamp);
  }
  return true;
}

// Every analysis changes the graph it is bound to, so each one gets its own graph: on a shared graph
// the second analysis to apply a batch would find its changes already made.
struct Analyses {
  explicit Analyses(VertexId source)
      : bfs(bfs_graph, source), components(components_graph), pagerank(pagerank_graph, 0.85) {}

  void apply(const kelvane::UpdateBatch& batch) {
    bfs.apply(batch);
    components.apply(batch);
    pagerank.apply(batch, 24, 1e-9, 0.6);  // the Python defaults
  }

  kelvane::DynamicGraph bfs_graph;
  kelvane::BasicIncrementalBFS<kelvane::DynamicGraph> bfs;
  kelvane::DynamicGraph components_graph;
  kelvane::BasicIncrementalComponents<kelvane::DynamicGraph> components;
  kelvane::DynamicGraph pagerank_graph;
  kelvane::BasicIncrementalPageRank<kelvane::DynamicGraph> pagerank;
};

std::size_t edge_count(const kelvane::DynamicGraph& graph) {
  std::size_t edges = 0;
  for (std::size_t u = 0; u < graph.vertex_count(); ++u) {
    graph.for_each_out_neighbor(static_cast<VertexId>(u), [&](VertexId v) { edges += u <= v ? 1 : 0; });
  }
  return edges;
}

void report(std::size_t number, std::size_t records, Analyses& analyses) {
  const auto& distances = analyses.bfs.distances();
  std::size_t reached = 0;
  std::uint32_t farthest = 0;
  for (const std::uint32_t d : distances) {
    if (d == analyses.bfs.unreachable) continue;
    ++reached;
    farthest = std::max(farthest, d);
  }
  std::set<VertexId> roots;
  for (std::size_t v = 0; v < analyses.components_graph.vertex_count(); ++v) {
    roots.insert(analyses.components.component(static_cast<VertexId>(v)));
  }
  const auto& values = analyses.pagerank.values();
  std::size_t top = 0;
  for (std::size_t v = 1; v < values.size(); ++v) top = values[v] > values[top] ? v : top;
  char top_value[32];
  std::snprintf(top_value, sizeof top_value, "%.4f", values.empty() ? 0.0 : values[top]);
  std::cout << "batch " << number << ": " << records << " records, " << edge_count(analyses.bfs_graph)
            << " edges, " << reached << " vertices reached from " << analyses.bfs.source() << " (farthest at "
            << farthest << " hops), " << roots.size() << (roots.size() == 1 ? " component" : " components")
            << ", top PageRank " << top << " (" << top_value << ")\n";
}

int replay(const char* path, std::size_t batch_size, VertexId source) {
  std::ifstream stream(path);
  if (!stream) {
    std::cerr << "stream_analyses: cannot read " << path << "\n";
    return 2;
  }
  Analyses analyses(source);
  kelvane::UpdateBatch batch;
  std::size_t batches = 0;
  std::size_t line = 0;
  for (std::string text; std::getline(stream, text);) {
    if (parse_line(text, ++line, batch) && batch.updates.size() == batch_size) {
      analyses.apply(batch);
      report(++batches, batch.updates.size(), analyses);
      batch.updates.clear();
    }
  }
  if (!batch.updates.empty()) {
    analyses.apply(batch);
    report(++batches, batch.updates.size(), analyses);
  }

  std::cout << "distances from " << source << ":";
  const auto& distances = analyses.bfs.distances();
  for (std::size_t v = 0; v < distances.size(); ++v) {
    if (distances[v] != analyses.bfs.unreachable) std::cout << " " << v << ":" << distances[v];
  }
  // The Python defaults of validate_against_full: 500 iterations to 1e-12, then l1 1e-6 and linf 1e-7.
  const kelvane::PageRankValidation check = analyses.pagerank.validate_against_full(500, 1e-12, 1e-6, 1e-7);
  std::cout << "\nPageRank against a full solve: " << (check.within_tolerance ? "within" : "outside")
            << " tolerance\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: stream_analyses STREAM [BATCH_SIZE [SOURCE]]\n";
    return 2;
  }
  try {
    const std::size_t batch_size = argc > 2 ? parse_integer<std::size_t>(argv[2], "batch size") : 50;
    const VertexId source = argc > 3 ? parse_integer<VertexId>(argv[3], "source") : 0;
    if (batch_size == 0) throw StreamError("the batch size must be at least 1");
    return replay(argv[1], batch_size, source);
  } catch (const StreamError& error) {
    std::cerr << "stream_analyses: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {  // std::bad_alloc or std::length_error from the library
    std::cerr << "stream_analyses: " << error.what() << "\n";
    return 1;
  }
}
