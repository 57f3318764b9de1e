// Several analyses kept current on one graph: a batch goes to the graph once, and every member does
// the work its own apply does before the graph changes, then (for members that follow the batch
// record by record: the triangle count, the undirected k-core) the work around each record, then
// the work after. Each member ends exactly as its own apply on a graph of its own would leave it:
// results, counters, change sets and seen versions. Cost of apply: one graph application (record by
// record when a member follows records, else the graph's own batch application) plus the members'
// repairs; no member copies the graph.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/detail/access.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {
namespace detail {

// One member of a group over Graph with batches of type Batch, behind one interface so that the
// group can hold analyses of any kind.
template <class Graph, class Batch>
class GroupMember {
 public:
  virtual ~GroupMember() = default;
  virtual const void* identity() const = 0;
  virtual const Graph& bound_graph() const = 0;
  virtual void apply_alone(const Batch& batch) = 0;
  virtual void begin(const Batch& batch) = 0;
  virtual void cancel() noexcept = 0;
  virtual bool steps_records() const = 0;
  virtual void before_record(const Batch& batch, std::size_t index) = 0;
  virtual void after_record(const Batch& batch, std::size_t index) = 0;
  virtual void finish(const Batch& batch) = 0;
  virtual void fail(const Batch& batch) = 0;
  virtual void dropped() = 0;
};

// The adapter for an analysis whose apply is split into the steps below, reached through Access.
template <class Graph, class Batch, class Analysis>
class AnalysisMember final : public GroupMember<Graph, Batch> {
 public:
  explicit AnalysisMember(Analysis& analysis) : analysis_(&analysis) {}
  const void* identity() const override { return analysis_; }
  const Graph& bound_graph() const override { return analysis_->bound_graph(); }
  void apply_alone(const Batch& batch) override { analysis_->apply(batch); }
  void begin(const Batch& batch) override { Access::group_begin(*analysis_, batch); }
  void cancel() noexcept override { Access::group_cancel(*analysis_); }
  bool steps_records() const override { return Access::group_steps_records(*analysis_); }
  void before_record(const Batch& batch, std::size_t index) override {
    Access::group_before_record(*analysis_, batch, index);
  }
  void after_record(const Batch& batch, std::size_t index) override {
    Access::group_after_record(*analysis_, batch, index);
  }
  void finish(const Batch& batch) override { Access::group_finish(*analysis_, batch); }
  void fail(const Batch& batch) override { Access::group_fail(*analysis_, batch); }
  void dropped() override { Access::group_dropped(*analysis_); }

 private:
  Analysis* analysis_;
};

}  // namespace detail

// Batch is UpdateBatch for a DynamicGraph and WeightedUpdateBatch for a WeightedDynamicGraph.
template <class Graph, class Batch = UpdateBatch>
class AnalysisGroup {
 public:
  using Member = std::unique_ptr<detail::GroupMember<Graph, Batch>>;

  // Wraps an analysis as a member; the analysis must outlive the group.
  template <class Analysis>
  static Member member(Analysis& analysis) {
    return std::make_unique<detail::AnalysisMember<Graph, Batch, Analysis>>(analysis);
  }

  // Refuses (std::invalid_argument) a member bound to another graph, and one given twice. O(k^2) for k members.
  AnalysisGroup(Graph& graph, std::vector<Member> members) : graph_(&graph), members_(std::move(members)) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i] == nullptr) throw std::invalid_argument("analysis group: a member is missing");
      if (&members_[i]->bound_graph() != graph_) {
        throw std::invalid_argument("analysis group: member " + std::to_string(i) + " is bound to another graph");
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (members_[j]->identity() == members_[i]->identity()) {
          throw std::invalid_argument("analysis group: member " + std::to_string(i) + " repeats member " +
                                      std::to_string(j));
        }
      }
    }
    steppers_.reserve(members_.size());
  }

  Graph& graph() const { return *graph_; }
  std::size_t size() const { return members_.size(); }

  // Applies the batch to the graph once and repairs every member. If a member cannot start (out of
  // memory before anything changed), nothing changes and the error propagates. If the graph fails
  // part-way, every member follows the records it kept, as its own apply does, and the error
  // propagates. If a member fails while following the records, the graph still takes the whole
  // batch, that member recomputes from it and the first such error propagates after all are done.
  void apply(const Batch& batch) {
    if (batch.updates.empty()) {
      for (const Member& m : members_) m->apply_alone(batch);
      return;
    }
    std::size_t begun = 0;
    try {
      for (; begun < members_.size(); ++begun) members_[begun]->begin(batch);
    } catch (...) {
      for (std::size_t i = 0; i < begun; ++i) members_[i]->cancel();
      throw;
    }
    steppers_.clear();
    for (const Member& m : members_) {
      if (m->steps_records()) steppers_.push_back(Stepper{m.get(), false});
    }
    std::exception_ptr member_error;
    try {
      if (steppers_.empty()) {
        graph_->apply(batch);
      } else {
        apply_by_records(batch, member_error);
      }
    } catch (...) {
      const std::exception_ptr graph_error = std::current_exception();
      for (const Member& m : members_) fail_quietly(*m, batch);
      std::rethrow_exception(graph_error);
    }
    for (const Member& m : members_) {
      if (is_dropped(m.get())) {
        fail_quietly(*m, batch, &member_error);
        continue;
      }
      try {
        m->finish(batch);
      } catch (...) {
        if (!member_error) member_error = std::current_exception();
      }
    }
    if (member_error) std::rethrow_exception(member_error);
  }

 private:
  struct Stepper {
    detail::GroupMember<Graph, Batch>* member;
    bool dropped;
  };

  void apply_by_records(const Batch& batch, std::exception_ptr& member_error) {
    if constexpr (!requires(Graph& g) {
                    g.apply_update(batch.updates[0]);
                    g.bump_version();
                  }) {
      graph_->apply(batch);  // no member of a graph without record-by-record updates follows records
      return;
    } else {
      apply_records(batch, member_error);
    }
  }

  void apply_records(const Batch& batch, std::exception_ptr& member_error) {
    const std::size_t records = batch.updates.size();
    for (std::size_t i = 0; i < records; ++i) {
      for (Stepper& s : steppers_) step(s, member_error, [&] { s.member->before_record(batch, i); });
      graph_->apply_update(batch.updates[i]);
      for (Stepper& s : steppers_) step(s, member_error, [&] { s.member->after_record(batch, i); });
    }
    graph_->bump_version();
    if constexpr (requires { graph_->maintain_storage(); }) graph_->maintain_storage();
  }

  template <class Step>
  static void step(Stepper& s, std::exception_ptr& member_error, Step&& run) {
    if (s.dropped) return;
    try {
      run();
    } catch (...) {
      s.dropped = true;
      if (!member_error) member_error = std::current_exception();
      s.member->dropped();
    }
  }

  bool is_dropped(const detail::GroupMember<Graph, Batch>* m) const {
    return std::any_of(steppers_.begin(), steppers_.end(), [&](const Stepper& s) { return s.member == m && s.dropped; });
  }

  static void fail_quietly(detail::GroupMember<Graph, Batch>& m, const Batch& batch, std::exception_ptr* error = nullptr) {
    try {
      m.fail(batch);
    } catch (...) {
      if (error != nullptr && !*error) *error = std::current_exception();
    }
  }

  Graph* graph_;
  std::vector<Member> members_;
  std::vector<Stepper> steppers_;
};

}  // namespace kelvane
