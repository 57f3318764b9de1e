// What each analysis class saves and how a load rebuilds it: AnalysisState<Analysis> gives the
// section tag, the class's name (used in errors and by the Python layer), the payload length, the
// writer and the reader. A reader constructs the analysis bound to the loaded graph without computing
// anything and fills in the state saved, checking every length against the graph and every id that
// would index an array. Specialisations live beside each analysis's state file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kelvane/checkpoint/section_reader.hpp"
#include "kelvane/checkpoint/section_writer.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::checkpoint {

template <class Analysis>
struct AnalysisState;

// Copies an array field into a vector-like container (std::vector or LazyZeroVector).
template <class Container, class T>
void assign_array(Container& into, std::span<const T> values) {
  into.resize(values.size());
  if (!values.empty()) std::memcpy(into.data(), values.data(), values.size_bytes());
}

template <class Container>
auto as_span(const Container& values) {
  return std::span<const typename Container::value_type>(values.data(), values.size());
}

// Refuses an array longer than the graph's vertex count.
template <class T>
void check_per_vertex(Section& section, const char* field, std::span<const T> values, std::uint64_t n) {
  if (values.size() > n) {
    section.refuse(std::string("array ") + field + " holds " + std::to_string(values.size()) +
                   " entries, more than the graph's " + std::to_string(n) + " vertices");
  }
}

// Refuses an id at or above limit other than `except`.
template <class T>
void check_ids(Section& section, const char* field, std::span<const T> ids, std::uint64_t limit,
               std::uint64_t except = ~std::uint64_t{0}) {
  for (const T id : ids) {
    if (std::uint64_t{id} >= limit && std::uint64_t{id} != except) {
      section.refuse(std::string("array ") + field + " holds id " + std::to_string(id) + ", out of range");
    }
  }
}

// What an analysis reports as changed by its last batch (a ChangeLog between calls): the vertices it
// knew, the end of the range added since, whether a batch reported, and the changed ids.
template <class Log>
std::uint64_t change_log_bytes(const Log& log) {
  return FieldBytes{}.scalar(3).template array<VertexId>(detail::Access::log_changed(log).size()).total;
}

template <class Log>
void write_change_log(SectionWriter& writer, const Log& log) {
  using detail::Access;
  writer.scalar(Access::log_known(log));
  writer.scalar(Access::log_added_end(log));
  writer.scalar(Access::log_reported(log));
  writer.array(as_span(Access::log_changed(log)));
}

template <class Log>
void read_change_log(Section& section, Log& log, std::uint64_t n) {
  using detail::Access;
  const std::uint64_t known = section.bounded("changes known", n);
  const std::uint64_t added_end = section.bounded("changes added end", n);
  const bool reported = section.flag("changes reported");
  const auto changed = section.array<VertexId>("changed vertices");
  check_ids(section, "changed vertices", changed, known);
  Access::log_known(log) = known;
  Access::log_added_end(log) = added_end;
  Access::log_reported(log) = reported;
  assign_array(Access::log_changed(log), changed);
}

}  // namespace kelvane::checkpoint
