// PageRank of a DynamicGraph kept current across batches by local Jacobi sweeps around the changed
// edges, with a full power-iteration solve whenever the change is global or the repair grows too large.
// apply: O(b log b + out-degrees of the b records' endpoints) to seed, then per sweep
// O(a log a + in- and out-edges of its a active vertices), each source's out-degree read from the
// graph once per apply; sweeps over n/16 or more vertices add O(n) and share one O(n + m) in-row
// snapshot. A fallback is one full solve, O(n + m) per iteration. Validation adds a full solve.
// The in-row snapshot of the last full solve or dense sweep is kept with the analysis, with the vertices
// whose rows the applies since have changed, so that the next solve repairs those rows, O(their rows),
// instead of taking it again, O(n + m): kept, it costs its size between calls (4 bytes per in-edge and
// per padding entry, about 18 bytes per vertex; about 4.2 bytes per in-edge on R-MAT graphs). It is kept
// only while the graph keeps a version, while the analysis has seen every change since (same version),
// and while the memory left could hold it once more; set_keep_snapshot(false) keeps none.
// Since even the const operations (solve_full, validate_against_full) bring that snapshot up to date,
// no two calls on one analysis may overlap, const ones included.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/graph_version.hpp"
#include "kelvane/analytics/epoch_marks.hpp"
#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/analytics/pagerank_options.hpp"
#include "kelvane/analytics/pagerank_solve.hpp"
#include "kelvane/analytics/parallel_pagerank_solve.hpp"
#include "kelvane/analytics/pagerank_validation.hpp"
#include "kelvane/analytics/round_cache.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

struct DanglingSeed {
  VertexId vertex = 0;
  bool was_dangling = false;
};

template <class Graph>
class BasicIncrementalPageRank {
  friend struct detail::Access;
  static_assert(PageRankGraph<Graph>,
                "BasicIncrementalPageRank<Graph>: Graph must satisfy kelvane::PageRankGraph (vertex_count, "
                "directed, for_each_out_neighbor, for_each_in_neighbor, out_degree, in_degree, apply(const "
                "UpdateBatch&))");

 public:
  // A fallback always solves with these, whatever the running operation was given.
  static constexpr std::size_t fallback_max_iterations = 200;
  static constexpr double fallback_tol = 1e-12;
  // What growing the range writes per vertex beside a solve: the value and the repair's scratch.
  static constexpr std::size_t grown_bytes_per_vertex = sizeof(double) + 16;

  BasicIncrementalPageRank(Graph& graph, double damping) : graph_(graph), damping_(damping) {
    recompute(fallback_max_iterations, fallback_tol);
  }
  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalPageRank(detail::Unbuilt, Graph& graph, double damping) : graph_(graph), damping_(damping) {}
  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalPageRank(const BasicIncrementalPageRank&) = delete;
  BasicIncrementalPageRank& operator=(const BasicIncrementalPageRank&) = delete;

  // The same analysis, to the bit, with its full solves (this one and every later one) on `threads`.
  BasicIncrementalPageRank(Graph& graph, double damping, std::size_t threads)
      : graph_(graph), damping_(damping), threads_(threads) {
    recompute(fallback_max_iterations, fallback_tol);
  }

  // Threads of every later full solve: recompute, fallbacks and validation references.
  void set_threads(std::size_t threads) { threads_ = threads; }
  std::size_t threads() const { return threads_; }

  // Whether the in-row snapshot is kept between calls (by default yes); false frees it now.
  void set_keep_snapshot(bool keep) {
    keep_snapshot_ = keep;
    if (!keep) drop_snapshot();
  }
  bool keep_snapshot() const { return keep_snapshot_; }
  // Bytes of the snapshot kept now (0 without one).
  std::size_t kept_snapshot_bytes() const { return kept_rows_ ? kept_rows_->bytes() : 0; }


  [[nodiscard]] const std::vector<double>& values() const { return values_; }
  [[nodiscard]] std::span<const double> values_view() const { return values_; }
  [[nodiscard]] double damping() const { return damping_; }

  [[nodiscard]] std::size_t last_repaired_vertices() const { return last_repaired_vertices_; }
  [[nodiscard]] std::size_t last_repair_iterations() const { return last_repair_iterations_; }
  [[nodiscard]] double last_residual_l1() const { return last_residual_l1_; }
  [[nodiscard]] double last_residual_linf() const { return last_residual_linf_; }
  [[nodiscard]] bool last_full_recompute_converged() const { return last_full_recompute_converged_; }

  [[nodiscard]] PageRankSolve solve_full(std::size_t max_iterations, double tol) const {
    return solve_on(threads_, max_iterations, tol);
  }

  void install_solve(PageRankSolve solve) {
    values_ = std::move(solve.values);
    last_repaired_vertices_ = graph_.vertex_count();
    last_repair_iterations_ = solve.iterations;
    last_residual_l1_ = solve.residual_l1;
    last_residual_linf_ = solve.residual_linf;
    last_full_recompute_converged_ = solve.converged;
  }

  // The change set is unknown afterwards.
  void recompute(std::size_t max_iterations, double tol) {
    install_solve(solve_full(max_iterations, tol));
    seen_version_ = detail::graph_version(graph_);
    changes_.forget();
  }
  // The same on `threads` for this solve only.
  void recompute_on(std::size_t threads, std::size_t max_iterations, double tol) {
    install_solve(solve_on(threads, max_iterations, tol));
    seen_version_ = detail::graph_version(graph_);
    changes_.forget();
  }

  // Size of the affected or repaired set at which a repair gives way to a full solve. fmax drops a
  // NaN product, so NaN, zero and negative fractions give 1; products past 2^64 saturate.
  static std::uint64_t fallback_limit(double full_fallback_fraction, std::size_t vertex_count) {
    const double scaled = std::fmax(full_fallback_fraction * static_cast<double>(vertex_count), 1.0);
    if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
  }

  // Applies the batch to the graph and repairs the values around it. Falls back to a full solve
  // when a seed vertex gains its first or loses its last out-edge, when a vertex whose value moves
  // by more than tol is dangling, or when the affected or repaired set reaches the fallback limit.
  void apply(const UpdateBatch& batch, std::size_t local_iterations, double tol, double full_fallback_fraction) {
    if (batch.updates.empty()) {
      last_repaired_vertices_ = 0;
      last_repair_iterations_ = 0;
      last_residual_l1_ = 0.0;
      last_residual_linf_ = 0.0;
      changes_.begin(values_.size());
      changes_.finish(values_.size(), [&](VertexId v) { return values_[v]; });
      return;
    }
    begin_batch(batch);
    try {
      graph_.apply(batch);
    } catch (...) {
      group_fail(batch);
      throw;
    }
    finish_batch(batch, PageRankApplyOptions{local_iterations, tol, full_fallback_fraction});
  }

  // The arguments a group's apply repairs this analysis with (apply's defaults unless changed).
  PageRankApplyOptions group_repair;

  // The ids of the range before the last apply whose value it changed, ascending; every id it added
  // to the range, [added_vertices().first, added_vertices().second), changed too (it had no value).
  // Empty before the first apply and after recompute(), see changes_reported().
  std::span<const VertexId> changed_vertices() const { return changes_.changed(); }
  std::pair<std::size_t, std::size_t> added_vertices() const { return {changes_.known(), changes_.added_end()}; }
  bool changes_reported() const { return changes_.reported(); }
  // The graph version of the last construction, recompute or apply.
  std::uint64_t last_seen_version() const { return seen_version_; }
  const Graph& bound_graph() const { return graph_; }

 private:
  // The steps of apply around the graph's application of the batch, for AnalysisGroup, with
  // group_repair: begin before it (nothing changes if it throws), then finish after it, or fail if it
  // threw.
  void group_begin(const UpdateBatch& batch) { begin_batch(batch); }
  void group_cancel() noexcept {}
  bool group_steps_records() const { return false; }
  void group_before_record(const UpdateBatch&, std::size_t) {}
  void group_after_record(const UpdateBatch&, std::size_t) {}
  void group_finish(const UpdateBatch& batch) { finish_batch(batch, group_repair); }
  // The graph keeps the records it applied before failing, perhaps without a new version: the values
  // follow it by a full solve on a snapshot taken afresh.
  void group_fail(const UpdateBatch&) {
    drop_snapshot();
    fall_back();
  }

 public:

  [[nodiscard]] PageRankValidation validate_against_full(std::size_t reference_max_iterations, double reference_tol,
                                                         double l1_tolerance, double linf_tolerance) const {
    return compare_with(solve_full(reference_max_iterations, reference_tol), l1_tolerance, linf_tolerance);
  }
  [[nodiscard]] PageRankValidation validate_against_full(const PageRankReferenceOptions& options = {}) const {
    return validate_against_full(options.reference_max_iterations, options.reference_tol, options.l1_tolerance,
                                 options.linf_tolerance);
  }

  // The reference that failed the check is the full solve of the unchanged graph, so it is installed
  // as it stands rather than solved a second time.
  PageRankValidation apply_validated(const UpdateBatch& batch, std::size_t local_iterations, double local_tol,
                                     double full_fallback_fraction, std::size_t reference_max_iterations,
                                     double reference_tol, double l1_tolerance, double linf_tolerance) {
    std::vector<double> before = values_;
    apply(batch, local_iterations, local_tol, full_fallback_fraction);
    PageRankSolve reference = solve_full(reference_max_iterations, reference_tol);
    PageRankValidation record = compare_with(reference, l1_tolerance, linf_tolerance);
    if (!record.within_tolerance) {
      install_solve(std::move(reference));
      record.fallback_applied = true;
      // The change set is that of the whole call, against the values before it.
      const std::size_t known = before.size();
      changes_.begin(known);
      changes_.finish_by_comparison(before, values_);
    }
    return record;
  }

  // The same operations with their arguments in a struct, defaulted as in the Python module.
  void apply(const UpdateBatch& batch, const PageRankApplyOptions& options = {}) {
    apply(batch, options.local_iterations, options.tol, options.full_fallback_fraction);
  }
  PageRankValidation apply_validated(const UpdateBatch& batch, const PageRankValidatedApplyOptions& options = {}) {
    return apply_validated(batch, options.local_iterations, options.local_tol, options.full_fallback_fraction,
                           options.reference_max_iterations, options.reference_tol, options.l1_tolerance,
                           options.linf_tolerance);
  }

 private:
  void begin_batch(const UpdateBatch& batch) {
    const std::size_t before = graph_.vertex_count();
    snapshot_seen_before_ = kept_rows_ && kept_version_ == detail::graph_version(graph_);
    record_seeds(batch, before);
    reserve_for(batch, before);
    changes_.begin(values_.size());
  }

  void finish_batch(const UpdateBatch& batch, const PageRankApplyOptions& settings) {
    seen_version_ = detail::graph_version(graph_);
    note_batch_rows(batch);
    const std::size_t n = graph_.vertex_count();
    // Room was reserved above: from here on the value vector never reallocates.
    values_.resize(n, 1.0 / static_cast<double>(n));
    for (const DanglingSeed& seed : seeds_) {
      if ((graph_.out_degree(seed.vertex) == 0) != seed.was_dangling) return fall_back();
    }

    const std::uint64_t limit = fallback_limit(settings.full_fallback_fraction, n);
    if (collect_affected(batch) >= limit) return fall_back();

    last_repair_iterations_ = 0;
    last_residual_l1_ = 0.0;
    last_residual_linf_ = 0.0;
    last_full_recompute_converged_ = false;
    if (settings.local_iterations > 0) {
      dense_rows_ = nullptr;  // a sweep that threw may have left it set
      const bool repaired = sweep(settings.local_iterations, settings.tol, limit);
      dense_rows_ = nullptr;
      release_unwanted_snapshot();
      if (!repaired) return fall_back();
    }
    last_repaired_vertices_ = repaired_count_;
    changes_.finish(values_.size(), [&](VertexId v) { return values_[v]; });
  }

  // A full solve inside an apply reports the change by comparing with the values it replaces, as
  // they were before any sweep of this apply wrote them.
  void fall_back() {
    saved_all_ = values_;
    changes_.restore_into(saved_all_);
    recompute(fallback_max_iterations, fallback_tol);
    changes_.begin(changes_.known());
    changes_.finish_by_comparison(saved_all_, values_);
  }

  PageRankValidation compare_with(const PageRankSolve& reference, double l1_tolerance,
                                  double linf_tolerance) const {
    PageRankValidation record;
    record.reference_iterations = reference.iterations;
    record.reference_residual_l1 = reference.residual_l1;
    record.reference_residual_linf = reference.residual_linf;
    record.reference_converged = reference.converged;
    record.local_residual_l1 = last_residual_l1_;
    record.local_residual_linf = last_residual_linf_;
    const std::vector<double>& expected = reference.values;
    const std::size_t common = std::min(values_.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
      const double difference = std::fabs(values_[i] - expected[i]);
      record.l1_error += difference;
      record.linf_error = detail::max_change(record.linf_error, difference);
    }
    if (values_.size() != expected.size()) {
      record.l1_error = std::numeric_limits<double>::infinity();
      record.linf_error = std::numeric_limits<double>::infinity();
    }
    record.within_tolerance =
        record.l1_error <= l1_tolerance && record.linf_error <= linf_tolerance && record.reference_converged;
    return record;
  }

  // Each record's first endpoint, and its second in an undirected graph, with whether it was
  // dangling before the batch (ids at or past the old vertex count count as dangling).
  void record_seeds(const UpdateBatch& batch, std::size_t before) {
    seeds_.clear();
    seeds_.reserve(batch.updates.size() * (graph_.directed() ? 1 : 2));
    const auto seed = [&](VertexId x) {
      const bool was_dangling = x >= before || graph_.out_degree(x) == 0;
      seeds_.push_back(DanglingSeed{x, was_dangling});
    };
    const std::size_t records = batch.updates.size();
    if (threads_ <= 1 || records < parallel_seed_records) {
      for (const EdgeUpdate& update : batch.updates) {
        seed(update.u);
        if (!graph_.directed() && update.v != update.u) seed(update.v);
      }
      return;
    }
    // A large batch's out-degree reads (a few cache misses each) on the analysis's threads, each
    // member writing the seeds of its ascending piece of the records where the sequential loop would.
    WorkerTeam team(threads_);
    const std::size_t members = team.size();
    std::vector<std::size_t> first(members + 1, 0);
    const auto seeds_of = [&](const EdgeUpdate& update) {
      return std::size_t{1} + (!graph_.directed() && update.v != update.u ? 1 : 0);
    };
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(records, members, member);
      std::size_t own = 0;
      for (std::size_t k = begin; k < end; ++k) own += seeds_of(batch.updates[k]);
      first[member + 1] = own;
    });
    for (std::size_t member = 0; member < members; ++member) first[member + 1] += first[member];
    seeds_.resize(first[members]);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(records, members, member);
      std::size_t at = first[member];
      const auto write = [&](VertexId x) {
        seeds_[at++] = DanglingSeed{x, x >= before || graph_.out_degree(x) == 0};
      };
      for (std::size_t k = begin; k < end; ++k) {
        const EdgeUpdate& update = batch.updates[k];
        write(update.u);
        if (!graph_.directed() && update.v != update.u) write(update.v);
      }
    });
  }
  // Batches from this many records record their seeds on the analysis's threads.
  static constexpr std::size_t parallel_seed_records = 65536;

  // Allocates what must not fail once the graph has changed: room for the grown value vector and
  // the marks of every vertex the batch can name. The values of a grown range are written whole,
  // and its new vertices are likely to send the repair to a full solve at the new size, so the
  // memory for that solve is checked here, before anything changes.
  void reserve_for(const UpdateBatch& batch, std::size_t before) {
    std::size_t after = before;
    for (const EdgeUpdate& update : batch.updates) {
      after = std::max(after, std::size_t{std::max(update.u, update.v)} + 1);
    }
    // The grown values are written before the solve asks for its own vectors, so both are asked for
    // here, with the marks and caches that cover the grown range.
    if (after > before) ensure_memory_for(memory_times(after, detail::pagerank_solve_bytes_per_vertex + grown_bytes_per_vertex));
    values_.reserve(after);
    repaired_.cover(after);
    next_active_.cover(after);
    degrees_.cover(after);
    shares_.cover(after);
  }

  // Flags every batch endpoint and the out-neighbours of each first endpoint (and of each second
  // endpoint in an undirected graph), in the repaired marks. Returns the number flagged.
  std::size_t collect_affected(const UpdateBatch& batch) {
    repaired_.begin_round();
    repaired_count_ = 0;
    active_.clear();
    walked_.clear();
    const auto flag = [this](VertexId x) {
      if (repaired_.mark(x)) {
        active_.push_back(x);
        ++repaired_count_;
      }
    };
    for (const EdgeUpdate& update : batch.updates) {
      flag(update.u);
      flag(update.v);
      walked_.push_back(update.u);
      if (!graph_.directed()) walked_.push_back(update.v);
    }
    // Flagging is idempotent, so each distinct endpoint's out-row is walked once.
    std::sort(walked_.begin(), walked_.end());
    walked_.erase(std::unique(walked_.begin(), walked_.end()), walked_.end());
    for (const VertexId x : walked_) graph_.for_each_out_neighbor(x, flag);
    std::sort(active_.begin(), active_.end());
    return repaired_count_;
  }

  // Jacobi sweeps over the active vertices, ascending. New values go to a buffer parallel to the
  // active list and are written back when the sweep ends, so every value of a sweep reads the values
  // from before it without copying the whole vector. Returns false where the repair must fall back.
  bool sweep(std::size_t local_iterations, double tol, std::uint64_t limit) {
    const std::size_t n = graph_.vertex_count();
    const double teleport = (1.0 - damping_) / static_cast<double>(n);
    degrees_.begin_round();
    for (std::size_t k = 1;; ++k) {
      ++last_repair_iterations_;
      next_active_.begin_round();
      next_list_.clear();
      swept_values_.resize(active_.size());
      // Sweeps over a large share of the graph read the in-rows from a snapshot taken once per
      // repair; the sums, in the same order over the same shares, come out the same to the bit.
      const bool dense = active_.size() >= n / dense_sweep_divisor;
      if (dense) {
        if (!dense_rows_) dense_rows_ = &dense_snapshot();
        fill_dense_shares();
      } else {
        shares_.begin_round();
      }
      double l1 = 0.0;
      double linf = 0.0;
      for (std::size_t i = 0; i < active_.size(); ++i) {
        const VertexId v = active_[i];
        const double sum = dense ? dense_sum(v) : sparse_sum(v);
        const double value = sum * damping_ + teleport;
        const double change = std::fabs(value - values_[v]);
        swept_values_[i] = value;
        l1 += change;
        linf = detail::max_change(linf, change);
        if (!(change > tol)) continue;
        if (degree(v) == 0.0) return false;
        graph_.for_each_out_neighbor(v, [this](VertexId w) {
          if (!next_active_.mark(w)) return;
          next_list_.push_back(w);
          if (repaired_.mark(w)) ++repaired_count_;
        });
      }
      for (std::size_t i = 0; i < active_.size(); ++i) {
        changes_.note(active_[i], values_[active_[i]]);
        values_[active_[i]] = swept_values_[i];
      }
      last_residual_l1_ = l1;
      last_residual_linf_ = linf;
      if (repaired_count_ >= limit) return false;
      if (k >= local_iterations || next_list_.empty()) return true;
      std::sort(next_list_.begin(), next_list_.end());
      active_.swap(next_list_);
    }
  }

  // Sum over u in in(v), ascending, of values[u] / deg(u), reading the graph's merged rows.
  double sparse_sum(VertexId v) {
    double sum = 0.0;
    graph_.for_each_in_neighbor(v, [&](VertexId u) { sum += shares_.get(u, [&] { return values_[u] / degree(u); }); });
    return sum;
  }

  // The same sum over the snapshot's rows.
  double dense_sum(VertexId v) const { return dense_rows_->row_sum(v, dense_shares_.data()); }

  // values[u] / deg(u) for every vertex, in the snapshot's slots; dangling vertices and the padding
  // slot hold zero. O(n).
  void fill_dense_shares() {
    const auto& slots = dense_rows_->slots();
    const std::vector<double>& degrees = dense_rows_->out_degrees();
    dense_shares_.resize(dense_rows_->share_count());
    std::fill(dense_shares_.begin() + static_cast<std::ptrdiff_t>(slots.size()), dense_shares_.end(), 0.0);
    for (std::size_t u = 0; u < slots.size(); ++u) {
      dense_shares_[slots[u]] = degrees[u] == 0.0 ? 0.0 : values_[u] / degrees[u];
    }
  }

  // A graph type without a version cannot tell the analysis of changes it did not see.
  static constexpr bool versioned_graph = requires(const Graph& g) { g.version(); };

  void drop_snapshot() const {
    kept_rows_.reset();
    kept_changes_.clear();
    kept_changes_.shrink_to_fit();
  }

  // After the graph applied a batch: the rows of the batch's endpoints are the only ones it changed,
  // if the snapshot was current before it; otherwise, or with a grown range, the snapshot goes. Past
  // n/8 changed vertices a fresh snapshot costs about what the repair would.
  void note_batch_rows(const UpdateBatch& batch) {
    if (!kept_rows_) return;
    const std::size_t n = graph_.vertex_count();
    if (!snapshot_seen_before_ || n != kept_rows_->vertex_count() ||
        kept_changes_.size() + 2 * batch.updates.size() > n / 8) {
      drop_snapshot();
      return;
    }
    for (const EdgeUpdate& update : batch.updates) {
      kept_changes_.push_back(update.u);
      kept_changes_.push_back(update.v);
    }
    kept_version_ = detail::graph_version(graph_);
  }

  // The kept snapshot brought to the graph, or a fresh one (on `team`, or on this thread without one)
  // where it cannot be. Any failure leaves no snapshot kept.
  const detail::InRowSnapshot& current_rows(WorkerTeam* team) const {
    const std::uint64_t version = detail::graph_version(graph_);
    if (kept_rows_ && (kept_version_ != version || kept_rows_->vertex_count() != graph_.vertex_count())) {
      drop_snapshot();
    }
    if (kept_rows_ && !kept_changes_.empty()) {
      std::sort(kept_changes_.begin(), kept_changes_.end());
      kept_changes_.erase(std::unique(kept_changes_.begin(), kept_changes_.end()), kept_changes_.end());
      bool repaired = false;
      try {
        repaired = kept_rows_->repair(graph_, kept_changes_);
      } catch (...) {
        drop_snapshot();
        throw;
      }
      kept_changes_.clear();
      if (!repaired) drop_snapshot();
    }
    if (!kept_rows_) {
      const std::size_t n = graph_.vertex_count();
      ensure_memory_for(memory_times(n, detail::pagerank_solve_bytes_per_vertex));
      if (team != nullptr && team->size() > 1 && n >= parallel_pagerank_min_vertices) {
        kept_rows_.emplace(graph_, *team);
      } else {
        kept_rows_.emplace(graph_);
      }
      kept_version_ = version;
    }
    return *kept_rows_;
  }

  // A dense sweep's snapshot, brought to the graph on the analysis's threads where it is taken afresh.
  const detail::InRowSnapshot& dense_snapshot() const {
    if (threads_ > 1 && graph_.vertex_count() >= parallel_pagerank_min_vertices) {
      WorkerTeam team(threads_);
      return current_rows(&team);
    }
    return current_rows(nullptr);
  }

  // A full solve on `threads` over the kept snapshot.
  PageRankSolve solve_on(std::size_t threads, std::size_t max_iterations, double tol) const {
    const std::size_t n = graph_.vertex_count();
    if (n == 0 || max_iterations == 0) return solve_pagerank(graph_, damping_, max_iterations, tol);
    PageRankSolve solve;
    if (threads > 1 && n >= parallel_pagerank_min_vertices) {
      WorkerTeam team(threads);
      solve = solve_pagerank_on(current_rows(&team), damping_, max_iterations, tol, team);
    } else {
      solve = solve_pagerank_on(current_rows(nullptr), damping_, max_iterations, tol);
    }
    release_unwanted_snapshot();
    return solve;
  }

  // Frees the snapshot unless it is wanted, can be told of changes, and could be held once more.
  void release_unwanted_snapshot() const {
    if (!kept_rows_) return;
    if (!keep_snapshot_ || !versioned_graph || !memory_fits(kept_rows_->bytes(), memory_headroom())) drop_snapshot();
  }

  double degree(VertexId u) {
    return degrees_.get(u, [&] { return static_cast<double>(graph_.out_degree(u)); });
  }

  Graph& graph_;
  double damping_;
  std::size_t threads_ = 1;
  std::vector<double> values_;
  std::size_t last_repaired_vertices_ = 0;
  std::size_t last_repair_iterations_ = 0;
  double last_residual_l1_ = 0.0;
  double last_residual_linf_ = 0.0;
  bool last_full_recompute_converged_ = false;
  std::uint64_t seen_version_ = 0;
  detail::ChangeLog<double> changes_;
  std::vector<double> saved_all_;

  // Scratch reused across calls; between calls it holds nothing the next call reads.
  std::vector<DanglingSeed> seeds_;
  std::vector<VertexId> walked_;
  std::vector<VertexId> active_;
  std::vector<VertexId> next_list_;
  std::vector<double> swept_values_;
  detail::EpochMarks repaired_;
  detail::EpochMarks next_active_;
  // deg(u) for the current repair, and values[u] / deg(u) for the current sweep: hubs sit in many
  // of the rows a sweep sums, and each is then read from the graph once.
  detail::RoundCache<double> degrees_;
  detail::RoundCache<double> shares_;
  // A sweep is dense once it covers 1/dense_sweep_divisor of the vertices.
  static constexpr std::size_t dense_sweep_divisor = 16;
  // The kept snapshot while a repair's dense sweeps read it.
  const detail::InRowSnapshot* dense_rows_ = nullptr;
  std::vector<double> dense_shares_;
  // The kept in-row snapshot: that of the graph at version kept_version_, but for the rows and
  // out-degrees of the vertices in kept_changes_. Only a cache: every solve over it equals one over a
  // snapshot taken afresh, so const operations bring it up to date.
  mutable std::optional<detail::InRowSnapshot> kept_rows_;
  mutable std::uint64_t kept_version_ = 0;
  mutable std::vector<VertexId> kept_changes_;
  bool snapshot_seen_before_ = false;
  bool keep_snapshot_ = true;
  std::size_t repaired_count_ = 0;
};

}  // namespace kelvane
