// Saving a graph with analyses bound to it to one checkpoint, and loading it back as new objects that
// behave exactly as the saved ones from then on. The file holds the graph's summary, its rows, then
// one section per analysis in the order given; see format.hpp for the bytes and graph_state.hpp and
// the *_state.hpp files for what each section holds.
//
//   kelvane::checkpoint::save("graph.kvc", graph, {&bfs, &pagerank});
//   auto loaded = std::get<kelvane::checkpoint::Loaded<kelvane::DynamicGraph>>(kelvane::checkpoint::load("graph.kvc"));
//   auto& bfs2 = *std::get<std::unique_ptr<kelvane::IncrementalBFS>>(loaded.analyses[0]);
//
// save() to a path is atomic (atomic_file.hpp): the old file stays whole until the new one is on disk.
// It costs one pass over the rows and the analyses' arrays plus the write; load() one read per
// section, the checks, and one copy of each array into its object. load(data, size) reads a
// checkpoint in memory in place, and load_each many laid end to end in one buffer (a column of them). A refused file throws
// CheckpointError naming the section, before any object escapes; I/O failures throw std::system_error.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kelvane/checkpoint/atomic_file.hpp"
#include "kelvane/checkpoint/bfs_state.hpp"
#include "kelvane/checkpoint/byte_stream.hpp"
#include "kelvane/checkpoint/components_state.hpp"
#include "kelvane/checkpoint/graph_state.hpp"
#include "kelvane/checkpoint/kcore_state.hpp"
#include "kelvane/checkpoint/pagerank_state.hpp"
#include "kelvane/checkpoint/section_reader.hpp"
#include "kelvane/checkpoint/section_writer.hpp"
#include "kelvane/checkpoint/triangle_count_state.hpp"
#include "kelvane/checkpoint/weighted_sssp_state.hpp"

namespace kelvane::checkpoint {

// The analysis classes a checkpoint of each graph type holds.
template <class Graph>
struct AnalysisKinds;
template <>
struct AnalysisKinds<DynamicGraph> {
  using types = std::tuple<BasicIncrementalBFS<DynamicGraph>, BasicIncrementalComponents<DynamicGraph>,
                           BasicIncrementalKCore<DynamicGraph>, BasicIncrementalPageRank<DynamicGraph>,
                           IncrementalTriangleCount>;
};
template <>
struct AnalysisKinds<WeightedDynamicGraph> {
  using types = std::tuple<BasicIncrementalWeightedSSSP<WeightedDynamicGraph>>;
};

template <class Tuple>
struct RefsOf;
template <class... Analyses>
struct RefsOf<std::tuple<Analyses...>> {
  using ref = std::variant<const Analyses*...>;
  using owned = std::variant<std::unique_ptr<Analyses>...>;
};

// An analysis to save (a pointer to any class the graph type holds), and one loaded.
template <class Graph>
using AnalysisRef = typename RefsOf<typename AnalysisKinds<Graph>::types>::ref;
template <class Graph>
using OwnedAnalysis = typename RefsOf<typename AnalysisKinds<Graph>::types>::owned;

template <class Graph>
struct Loaded {
  std::unique_ptr<Graph> graph;
  std::vector<OwnedAnalysis<Graph>> analyses;
  bool group = false;  // saved as one group (SaveOptions::group)
};

struct SaveOptions {
  // Marks the analyses as one group kept current together (an AnalysisGroup in Python), so that a load
  // hands them back as a group.
  bool group = false;
};
using LoadedCheckpoint = std::variant<Loaded<DynamicGraph>, Loaded<WeightedDynamicGraph>>;

template <class Analysis>
const void* bound_graph(const Analysis& analysis) {
  return detail::Access::bound_graph(analysis);
}

// Writes the checkpoint to a sink. Every analysis must be bound to `graph` (std::invalid_argument
// before anything is written otherwise).
template <class Graph>
void save(ByteSink& sink, const Graph& graph, std::span<const AnalysisRef<Graph>> analyses, SaveOptions options = {}) {
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    std::visit(
        [&](const auto* analysis) {
          if (analysis == nullptr || bound_graph(*analysis) != static_cast<const void*>(&graph)) {
            throw std::invalid_argument("analysis " + std::to_string(i) + " is not bound to the graph being saved");
          }
        },
        analyses[i]);
  }
  SectionWriter writer(sink, 1 + graph_row_sections(graph) + static_cast<std::uint32_t>(analyses.size()));
  write_graph_summary(writer, summarize(graph, analyses.size(), options.group));
  write_graph_rows(writer, graph);
  for (const AnalysisRef<Graph>& ref : analyses) {
    std::visit(
        [&writer](const auto* analysis) {
          using State = AnalysisState<std::remove_cvref_t<decltype(*analysis)>>;
          writer.begin(State::tag, State::bytes(*analysis));
          State::write(writer, *analysis);
          writer.end();
        },
        ref);
  }
}

template <class Graph>
void save(ByteSink& sink, const Graph& graph, std::initializer_list<AnalysisRef<Graph>> analyses = {}) {
  save(sink, graph, std::span<const AnalysisRef<Graph>>(analyses.begin(), analyses.size()));
}

// Replaces the file at path atomically.
template <class Graph>
void save(const std::filesystem::path& path, const Graph& graph, std::span<const AnalysisRef<Graph>> analyses,
          SaveOptions options = {}) {
  write_file_atomically(path, [&](ByteSink& sink) { save(sink, graph, analyses, options); });
}

template <class Graph>
void save(const std::filesystem::path& path, const Graph& graph, std::initializer_list<AnalysisRef<Graph>> analyses = {}) {
  save(path, graph, std::span<const AnalysisRef<Graph>>(analyses.begin(), analyses.size()));
}

namespace load_detail {

// Reads the next analysis section as whichever class its tag names.
template <class Graph, class... Analyses>
OwnedAnalysis<Graph> read_analysis(SectionReader& reader, Graph& graph, std::size_t index, std::tuple<Analyses...>*) {
  Section section = reader.next_any({AnalysisState<Analyses>::tag...}, "analysis", static_cast<std::int64_t>(index));
  OwnedAnalysis<Graph> result;
  bool found = false;
  (
      [&] {
        using State = AnalysisState<Analyses>;
        if (found || !(reader.last_tag() == State::tag)) return;
        found = true;
        result = State::read(section, graph);
      }(),
      ...);
  return result;
}

template <class Graph>
Loaded<Graph> read_checkpoint(SectionReader& reader, const GraphSummary& summary) {
  Loaded<Graph> loaded;
  loaded.graph = read_graph<Graph>(reader, summary);
  loaded.group = summary.group;
  if (reader.section_count() != 1 + graph_row_sections(*loaded.graph) + summary.analysis_count) {
    throw CheckpointError("file header", "its section count disagrees with the graph section");
  }
  loaded.analyses.reserve(summary.analysis_count);
  for (std::size_t i = 0; i < summary.analysis_count; ++i) {
    loaded.analyses.push_back(
        read_analysis(reader, *loaded.graph, i, static_cast<typename AnalysisKinds<Graph>::types*>(nullptr)));
  }
  reader.expect_end();
  return loaded;
}

}  // namespace load_detail

inline LoadedCheckpoint load(ByteSource& source) {
  SectionReader reader(source);
  Section first = reader.next(graph_tag, "graph");
  const GraphSummary summary = read_graph_summary(first);
  if (summary.kind == GraphKind::weighted) return load_detail::read_checkpoint<WeightedDynamicGraph>(reader, summary);
  return load_detail::read_checkpoint<DynamicGraph>(reader, summary);
}

// A checkpoint held in memory (size bytes at data), which must end there. Sections whose payload
// starts on an 8-byte boundary are checked and read in place, without a copy.
inline LoadedCheckpoint load(const void* data, std::size_t size) {
  MemorySource source(data, size);
  return load(source);
}

// A refusal of one checkpoint among many (load_each): which one, and why.
class IndexedCheckpointError : public CheckpointError {
 public:
  IndexedCheckpointError(std::size_t index, std::size_t count, const CheckpointError& error)
      : CheckpointError("checkpoint " + std::to_string(index) + " of " + std::to_string(count) +
                            (error.section().empty() ? "" : ", " + error.section()),
                        strip_where(error)),
        index_(index) {}
  std::size_t index() const { return index_; }

 private:
  static std::string strip_where(const CheckpointError& error) {
    const std::string what = error.what();
    const std::size_t cut = error.section().empty() ? 0 : error.section().size() + 2;
    return what.substr(std::min(cut, what.size()));
  }
  std::size_t index_;
};

// Checkpoint i of many laid end to end in memory: bytes [offsets[i], offsets[i + 1]) of data, for
// i < offsets.size() - 1 (offsets ascending, the last at most size). Each goes to `take(i, loaded)`
// as it is loaded; a refused one throws IndexedCheckpointError naming it, after the ones before it
// were taken. O(bytes) plus the objects made, with no call per section to anything but the checks.
template <class Take>
void load_each(const void* data, std::size_t size, std::span<const std::uint64_t> offsets, Take&& take) {
  const std::size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t begin = offsets[i];
    const std::uint64_t end = offsets[i + 1];
    if (begin > end || end > size) {
      throw IndexedCheckpointError(i, count, CheckpointError("", "its offsets fall outside the buffer or out of order"));
    }
    LoadedCheckpoint loaded = [&] {
      try {
        return load(bytes + begin, static_cast<std::size_t>(end - begin));
      } catch (const CheckpointError& error) {
        throw IndexedCheckpointError(i, count, error);
      }
    }();
    take(i, std::move(loaded));
  }
}

inline LoadedCheckpoint load(const std::filesystem::path& path) {
  const std::string name = path.string();
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw os_error(errno, name, "cannot open");
  FdSource source(file.get(), name);
  return load(source);
}

}  // namespace kelvane::checkpoint
