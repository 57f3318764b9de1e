// kelvane_ext.save / load / save_to / load_from: converts the Python objects and files to the
// checkpoint headers' graph, analyses, sinks and sources, and their errors to Python's:
// CheckpointError (a ValueError) for a refused file, OSError with the path for a failed system call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "ext/ext_bindings.hpp"
#include "kelvane/checkpoint/checkpoint.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

namespace ck = kelvane::checkpoint;

// The byte count a file method returned, which must be an int that fits.
py::ssize_t count_of(const py::object& result, const char* what) {
  // A bool passes this test, since Python's bool is a subclass of int.
  if (!py::isinstance<py::int_>(result)) throw py::type_error(std::string(what) + " must return an int");
  const py::ssize_t count = PyLong_AsSsize_t(result.ptr());
  // PyLong_AsSsize_t returns -1 both for the value -1 and for a failure, and only the pending
  // Python error tells them apart. A real -1 is returned, and the callers refuse it with their own
  // messages.
  if (count == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return count;
}

// Writes to a binary file object through a 4 MiB buffer; a short write is continued.
class PythonFileSink final : public ck::ByteSink {
 public:
  // Looks write up once, so an object without it fails here, before any graph is examined or byte
  // written.
  explicit PythonFileSink(py::object file) : write_(file.attr("write")) {}

  void write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    // Keeps the buffer at 4 MiB or less and the bytes in order. With 3 MiB buffered, a 2 MiB piece
    // first flushes the 3 and is then buffered; a 6 MiB piece flushes the 3 and then goes out
    // directly. A piece of exactly 4 MiB skips the flush only when the buffer is empty, so nothing
    // is overtaken.
    if (buffer_.size() + size > buffer_bytes) flush();
    if (size >= buffer_bytes) {
      write_all(bytes, size);
    } else {
      buffer_.append(bytes, size);
    }
  }

  // There is no flush on destruction, so whoever uses the sink must call this after the last write
  // or lose the buffered tail. With an empty buffer the file's write() is not called.
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr std::size_t buffer_bytes = std::size_t{4} << 20;

  void write_all(const char* bytes, std::size_t size) {
    while (size > 0) {
      // The memoryview refers to the bytes in place, without a copy. If write() takes 4 of 10
      // bytes, the next round offers the remaining 6.
      const py::object written = write_(py::memoryview::from_memory(bytes, static_cast<py::ssize_t>(size)));
      if (written.is_none()) throw py::value_error("save_to: the file's write() wrote nothing (a non-blocking file?)");
      const py::ssize_t count = count_of(written, "save_to: the file's write()");
      // A count of 0 is refused because the loop would otherwise repeat forever, and a count above
      // size because the subtraction below would wrap around.
      if (count <= 0 || static_cast<std::size_t>(count) > size) {
        throw py::value_error("save_to: the file's write() returned " + std::to_string(count));
      }
      bytes += count;
      size -= static_cast<std::size_t>(count);
    }
  }

  py::object write_;
  std::string buffer_;
};

// Reads from a binary file object with readinto() where it has one, else read().
class PythonFileSource final : public ck::ByteSource {
 public:
  // The lookups go through file_, because file has been moved from by the time the body runs. An
  // empty readinto_ tells read() to use the file's read().
  explicit PythonFileSource(py::object file) : file_(std::move(file)) {
    if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
    read_ = file_.attr("read");
  }

  // Fills the whole request unless the file ends first, continuing after short reads. The return
  // value is the number of bytes stored, so a result below size means that the end was reached.
  std::size_t read(void* data, std::size_t size) override {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
      // Asks for at most 64 MiB at a time: a request for 100 MiB becomes one of 64 and one of 36
      // if the file delivers in full.
      const std::size_t step = std::min(size - done, std::size_t{64} << 20);
      std::size_t got = 0;
      if (readinto_) {
        // The last argument, false, makes the view writable, so readinto() stores straight into
        // the caller's memory with no bytes object in between.
        const py::object count =
            readinto_(py::memoryview::from_memory(bytes + done, static_cast<py::ssize_t>(step), false));
        if (count.is_none()) throw py::value_error("load_from: the file's readinto() read nothing (a non-blocking file?)");
        const py::ssize_t value = count_of(count, "load_from: the file's readinto()");
        if (value < 0) throw py::value_error("load_from: the file's readinto() returned " + std::to_string(value));
        got = static_cast<std::size_t>(value);
      } else {
        const py::object chunk = read_(step);
        if (!py::isinstance<py::bytes>(chunk)) throw py::type_error("load_from: the file's read() must return bytes");
        const std::string_view view = chunk.cast<std::string_view>();
        // Has to come before the memcpy, which would otherwise write past the end of the caller's
        // memory.
        if (view.size() > step) throw py::value_error("load_from: the file's read() returned more than asked");
        std::memcpy(bytes + done, view.data(), view.size());
        got = view.size();
      }
      // Matters for the readinto() branch, since the other one has already checked. It keeps done
      // from passing size.
      if (got > step) throw py::value_error("load_from: the file's readinto() reported more than asked");
      // Zero bytes is how a binary file reports its end.
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  py::object file_;
  py::object readinto_;
  py::object read_;
};

// Finds which of the listed analysis classes item is. The tuple pointer carries only the type
// list, and its value is never used. The fold runs the lambda once per class; after the first
// match the remaining ones return at once. The ref points at the C++ object behind item and owns
// nothing.
template <class Graph, class... Analyses>
ck::AnalysisRef<Graph> analysis_of(py::handle item, std::size_t index, std::tuple<Analyses...>*) {
  ck::AnalysisRef<Graph> ref;
  bool found = false;
  (
      [&] {
        if (found) return;
        py::detail::make_caster<Analyses> caster;
        // The false forbids implicit conversions, so the pointer taken below refers to the object
        // the caller passed and not to a converted temporary.
        if (!py::isinstance<Analyses>(item) || !caster.load(item, false)) return;
        ref = &py::detail::cast_op<const Analyses&>(caster);
        found = true;
      }(),
      ...);
  if (!found) {
    // The names are gathered only on failure and joined with ", ", so the message lists exactly
    // the classes this graph kind accepts.
    std::string names;
    ((names += std::string(names.empty() ? "" : ", ") + ck::AnalysisState<Analyses>::name), ...);
    throw py::type_error("analyses[" + std::to_string(index) + "] must be one of " + names + " for this graph, not " +
                         std::string(py::str(py::type::handle_of(item).attr("__name__"))));
  }
  return ref;
}

template <class Graph>
std::vector<ck::AnalysisRef<Graph>> analyses_of(const Graph& graph, py::handle analyses) {
  std::vector<ck::AnalysisRef<Graph>> refs;
  std::size_t index = 0;
  for (py::handle item : py::iter(analyses)) {
    // The null pointer selects the type list that belongs to Graph, so an analysis of the other
    // graph kind is refused as a wrong type before its binding is looked at.
    refs.push_back(analysis_of<Graph>(item, index, static_cast<typename ck::AnalysisKinds<Graph>::types*>(nullptr)));
    std::visit(
        [&](const auto* analysis) {
          // Compares addresses, so the analysis must be bound to this very graph object; an equal
          // copy of the graph does not count.
          if (ck::bound_graph(*analysis) != static_cast<const void*>(&graph)) {
            throw py::value_error("analyses[" + std::to_string(index) + "] is bound to another graph than the one saved");
          }
        },
        refs.back());
    // Advanced after the checks, so the error messages give the position of the item being
    // examined, counted from 0.
    ++index;
  }
  return refs;
}

bool is_group(py::handle object) {
  // The C++ class behind AnalysisGroup sits in another file's unnamed namespace and cannot be
  // named here, so it is looked up through the module at run time.
  return py::isinstance(object, py::module_::import("kelvane_ext").attr("AnalysisGroup"));
}

// Calls save(graph, analyses, options) with the graph as the C++ class it is; an AnalysisGroup in place
// of the graph saves its graph and members, marked as one group.
template <class Save>
void with_graph(py::handle graph_or_group, py::handle given, Save&& save) {
  // Both are owned locals because a group's analyses property makes a new list on each read; this
  // variable keeps that list alive until save returns.
  py::object graph = py::reinterpret_borrow<py::object>(graph_or_group);
  py::object analyses = py::reinterpret_borrow<py::object>(given);
  ck::SaveOptions options;
  if (is_group(graph_or_group)) {
    // Refused instead of merged, so it is never unclear which analyses belong to the group. The
    // default empty tuple passes.
    if (py::len(given) != 0) throw py::value_error("save: a group is saved with its own members; give no analyses beside it");
    graph = graph_or_group.attr("graph");
    analyses = graph_or_group.attr("analyses");
    options.group = true;
  }
  // save is called with a different graph type in each branch, so it has to be a generic callable.
  // The analyses are checked against g before save runs, so a wrong one stops the call before
  // anything is written.
  if (py::isinstance<DynamicGraph>(graph)) {
    const auto& g = graph.cast<const DynamicGraph&>();
    save(g, analyses_of(g, analyses), options);
  } else if (py::isinstance<WeightedDynamicGraph>(graph)) {
    const auto& g = graph.cast<const WeightedDynamicGraph&>();
    save(g, analyses_of(g, analyses), options);
  } else {
    throw py::type_error("graph must be a kelvane.Graph, a kelvane.WeightedGraph or a kelvane_ext.AnalysisGroup, not " +
                         std::string(py::str(py::type::handle_of(graph).attr("__name__"))));
  }
}

// The loaded objects as Python objects, each analysis keeping its graph alive as kelvane's do.
py::tuple to_python(ck::LoadedCheckpoint&& loaded) {
  return std::visit(
      [](auto&& part) -> py::tuple {
        // The graph is converted first because each analysis is tied to its Python object below.
        // Moving the pointer hands ownership to Python.
        py::object graph = py::cast(std::move(part.graph));
        py::list analyses;
        for (auto& owned : part.analyses) {
          py::object analysis = std::visit([](auto&& pointer) { return py::cast(std::move(pointer)); }, owned);
          // The analysis is the object that keeps the graph alive, so a caller may drop the graph
          // and go on using the analysis.
          py::detail::keep_alive_impl(analysis, graph);
          analyses.append(analysis);
        }
        if (part.group) {
          // Goes through the Python constructor, so a loaded group passes the same membership
          // checks as one built by hand and holds its own references to the graph and analyses.
          py::object group = py::module_::import("kelvane_ext").attr("AnalysisGroup")(graph, analyses);
          return py::make_tuple(graph, group);
        }
        return py::make_tuple(graph, py::tuple(analyses));
      },
      std::move(loaded));
}

// A bytes-like object's bytes, held for as long as this lives: any object with the buffer protocol
// whose bytes are contiguous (bytes, bytearray, memoryview, NumPy arrays, pyarrow buffers, mmap).
class HeldBuffer {
 public:
  HeldBuffer(py::handle object, const char* what) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes, which an exporter with gaps between its
    // elements refuses.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      // Drops the error left by the failed request, since the TypeError below replaces it.
      // Throwing from the constructor means the destructor does not run, so a view that was not
      // obtained is not released.
      PyErr_Clear();
      throw py::type_error(std::string(what) + " takes a bytes-like object (bytes, memoryview or any contiguous buffer), not " +
                           std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    }
  }
  // A copy would release the same view a second time.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { PyBuffer_Release(&view_); }
  const void* data() const { return view_.buf; }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// The offsets of load_many: n + 1 ascending byte offsets, as unsigned 64-bit values.
std::vector<std::uint64_t> offsets_of(py::handle offsets) {
  // ensure() returns an empty array object and clears the Python error when the conversion fails,
  // so the failure is reported by the test below.
  const auto array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(offsets);
  if (!array || array.ndim() != 1) throw py::type_error("load_many: offsets must be a one-dimensional sequence of integers");
  // An empty sequence is refused because load_many reads bounds.back() and computes bounds.size()
  // - 1, and both need at least one value.
  if (array.size() == 0) throw py::value_error("load_many: offsets must hold at least one value (n checkpoints take n + 1)");
  std::vector<std::uint64_t> out(static_cast<std::size_t>(array.size()));
  const std::int64_t* values = array.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Checked before the cast to unsigned, which would turn -1 into a huge offset.
    if (values[i] < 0) throw py::value_error("load_many: offsets[" + std::to_string(i) + "] is negative");
    // Equal neighbours pass, so [0, 10, 10, 25] describes three checkpoints, the second over an
    // empty range of bytes. As the values do not descend, load_many needs to compare only the last
    // one with the buffer's size.
    if (i > 0 && values[i] < values[i - 1]) {
      throw py::value_error("load_many: offsets must ascend (offsets[" + std::to_string(i) + "] is below the one before)");
    }
    out[i] = static_cast<std::uint64_t>(values[i]);
  }
  return out;
}

// The classes load_many is told every checkpoint must hold: the C++ types behind the Python classes.
struct Expected {
  const std::type_info* graph = nullptr;  // nullptr: any
  // Tells analyses=None, which checks nothing, from an empty list, which demands a checkpoint
  // without analyses.
  bool check_analyses = false;
  std::vector<const std::type_info*> analyses;
  // Used only to word the refusal; entry i names the class of analyses[i].
  std::vector<std::string> names;
};

const std::type_info* cpp_type_of(py::handle cls, const char* what) {
  if (!PyType_Check(cls.ptr())) throw py::type_error(std::string("load_many: ") + what + " must be a class");
  // Asks pybind11 which C++ type it registered for the class. A class without one, such as int,
  // gives null and is refused.
  const py::detail::type_info* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (info == nullptr) throw py::type_error(std::string("load_many: ") + what + " must be a kelvane class");
  return info->cpptype;
}

// Resolves the classes to C++ types once, so that each checkpoint can be checked by comparing
// type_info without calling Python.
Expected expected_of(py::handle graph, py::handle analyses) {
  Expected expected;
  if (!graph.is_none()) expected.graph = cpp_type_of(graph, "graph");
  if (!analyses.is_none()) {
    expected.check_analyses = true;
    for (py::handle cls : py::iter(analyses)) {
      expected.analyses.push_back(cpp_type_of(cls, "analyses"));
      expected.names.push_back(py::str(cls.attr("__name__")).cast<std::string>());
    }
  }
  return expected;
}

// Refuses a loaded checkpoint whose graph or analyses are not the expected classes.
void check_expected(const ck::LoadedCheckpoint& loaded, const Expected& expected) {
  std::visit(
      [&](const auto& part) {
        using Graph = typename std::remove_cvref_t<decltype(*part.graph)>;
        if (expected.graph != nullptr && *expected.graph != typeid(Graph)) {
          throw ck::CheckpointError("graph section", "holds another kind of graph than expected");
        }
        if (!expected.check_analyses) return;
        // The sizes are compared first, which keeps expected.analyses[i] in range in the loop. The
        // loop stops at the first difference, and order counts: an expected BFS then k-core
        // refuses k-core then BFS.
        bool same = part.analyses.size() == expected.analyses.size();
        for (std::size_t i = 0; same && i < part.analyses.size(); ++i) {
          same = std::visit([&](const auto& pointer) { return typeid(*pointer) == *expected.analyses[i]; }, part.analyses[i]);
        }
        if (!same) {
          std::string names;
          for (const std::string& name : expected.names) names += (names.empty() ? "" : ", ") + name;
          throw ck::CheckpointError("", "holds other analyses than the expected (" + names + ")");
        }
      },
      loaded);
}

// load_many's result: every checkpoint loaded and checked, its Python objects made when first asked
// for (making them costs about as much as loading the state, and a recovering process touches most of
// its objects later, one by one).
class LoadedCheckpoints {
 public:
  // made_ and taken_ are sized from loaded_, which is declared before them and so already holds
  // the moved vector. Moving its declaration below theirs would break the sizes.
  explicit LoadedCheckpoints(std::vector<ck::LoadedCheckpoint>&& loaded)
      : loaded_(std::move(loaded)), made_(loaded_.size()), taken_(loaded_.size(), false) {}
  LoadedCheckpoints(const LoadedCheckpoints&) = delete;
  LoadedCheckpoints& operator=(const LoadedCheckpoints&) = delete;

  // Counts every checkpoint, including those already taken, so positions do not shift.
  std::size_t size() const { return loaded_.size(); }

  // The (graph, analyses) of checkpoint i, the same objects on every call.
  py::object item(py::ssize_t index) {
    const std::size_t i = position(index);
    // Tested before made_, because a taken slot is empty there too and would otherwise look like
    // one not converted yet.
    if (taken_[i]) throw py::value_error("load_many: checkpoint " + std::to_string(i) + " was taken");
    if (!made_[i]) {
      // The conversion moves the state out of loaded_[i], so it can happen once only; made_ keeps
      // the pair for later calls. The slot is then reset but stays in the vector, which keeps the
      // other indexes valid.
      made_[i] = to_python(std::move(loaded_[i]));
      loaded_[i] = ck::LoadedCheckpoint{};
    }
    return made_[i];
  }

  // As item(i), and forgotten here, so that the objects live only as long as the caller keeps them.
  py::object take(py::ssize_t index) {
    // item() makes the pair if needed and refuses a second take. The local reference keeps the
    // pair alive while the slot is cleared.
    py::object pair = item(index);
    const std::size_t i = position(index);
    made_[i] = py::object();
    taken_[i] = true;
    return pair;
  }

 private:
  std::size_t position(py::ssize_t index) const {
    const auto n = static_cast<py::ssize_t>(loaded_.size());
    // Negative indexes count from the end: of 3 checkpoints, -1 is the one at 2, while -4 becomes
    // -1 and is refused.
    if (index < 0) index += n;
    // Python also relies on this IndexError to end a for loop over the object, because the class
    // defines __getitem__ but no __iter__.
    if (index < 0 || index >= n) throw py::index_error("load_many: checkpoint index out of range");
    return static_cast<std::size_t>(index);
  }

  std::vector<ck::LoadedCheckpoint> loaded_;
  std::vector<py::object> made_;
  std::vector<bool> taken_;
};

std::string fspath(py::handle path) {
  // os.fspath accepts str, bytes and path objects and raises TypeError for anything else. A str
  // comes out as UTF-8.
  const py::object value = py::module_::import("os").attr("fspath")(path);
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  return value.cast<std::string>();
}

}  // namespace

void register_checkpoint(py::module_& module) {
  // Static because the translator below captures nothing and still needs the exception class long
  // after this function has returned.
  static py::exception<ck::CheckpointError> checkpoint_error(module, "CheckpointError", PyExc_ValueError);
  checkpoint_error.doc() = "A file refused by load: not a checkpoint, from a newer format, truncated, corrupt, or "
                           "holding lengths that disagree with its graph. The message names the section.";
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // An exception that matches no handler leaves the translator, and pybind11 then tries the
      // next one registered.
      if (error) std::rethrow_exception(error);
    } catch (const ck::IndexedCheckpointError& e) {
      // load_many: the error carries which checkpoint was refused.
      py::object raised = py::reinterpret_borrow<py::object>(checkpoint_error.ptr())(e.what());
      // The exception object is built by hand because set_error takes just a message, and the
      // index has to be attached to the instance.
      raised.attr("index") = e.index();
      PyErr_SetObject(checkpoint_error.ptr(), raised.ptr());
    } catch (const ck::CheckpointError& e) {
      py::set_error(checkpoint_error, e.what());
    } catch (const ck::FileError& e) {
      const int number = e.code().value();
      // OSError takes (errno, message, filename) and fills its attributes from them. Python also
      // picks the subclass by the number, so ENOENT arrives as FileNotFoundError.
      py::object args = py::make_tuple(number, e.action() + " (" + std::strerror(number) + ")", e.path());
      PyErr_SetObject(PyExc_OSError, args.ptr());
    }
  });

  module.def(
      "save",
      [](py::handle path, py::handle graph, py::handle analyses) {
        const std::string target = fspath(path);
        // The lambda is generic because with_graph calls it with either graph type and the
        // matching list of refs.
        with_graph(graph, analyses, [&](const auto& g, const auto& refs, ck::SaveOptions options) {
          ck::save(std::filesystem::path(target), g, std::span(refs.data(), refs.size()), options);
        });
      },
      py::arg("path"), py::arg("graph"), py::arg("analyses") = py::tuple(),
      "Write graph (Graph or WeightedGraph) and the analyses bound to it, in order, to one checkpoint at path "
      "(str or os.PathLike); an AnalysisGroup in place of graph (and no analyses) saves its graph and members "
      "as one group. Atomic: a temporary file in the same folder is written, flushed to disk and renamed "
      "over path, so path holds the old checkpoint or the new one whole; a failure raises OSError with the path "
      "and leaves the old file. O(vertices + edges + the analyses' state).");
  module.def(
      "load",
      [](py::handle path) {
        const std::string source = fspath(path);
        // The checkpoint is loaded completely before to_python makes any Python object, so a
        // refused file leaves none behind.
        return to_python(ck::load(std::filesystem::path(source)));
      },
      py::arg("path"),
      "Read the checkpoint at path and return (graph, analyses): new kelvane objects of the saved classes, the "
      "analyses (a tuple) bound to the new graph in the saved order, each holding the saved state, so nothing is "
      "recomputed; for a saved group, analyses is a new AnalysisGroup of them. A refused file raises CheckpointError naming the section and returns nothing. "
      "O(bytes of the file): one read per section, the checks and one copy of each array.");
  module.def(
      "save_to",
      [](py::object file, py::handle graph, py::handle analyses) {
        PythonFileSink sink(std::move(file));
        with_graph(graph, analyses, [&](const auto& g, const auto& refs, ck::SaveOptions options) {
          ck::save(sink, g, std::span(refs.data(), refs.size()), options);
        });
        // Sends what is still in the sink's buffer. It is not reached when with_graph throws, and
        // the buffered bytes are then dropped.
        sink.flush();
      },
      py::arg("file"), py::arg("graph"), py::arg("analyses") = py::tuple(),
      "Write the checkpoint of save() to a binary file object opened for writing (its write() is called with "
      "pieces of up to 4 MiB). Not atomic: the file holds what was written before a failure. O(vertices + edges + "
      "the analyses' state).");
  module.def(
      "load_from", [](py::object file) { return to_python(ck::load(*std::make_unique<PythonFileSource>(file))); },
      py::arg("file"),
      "Read a checkpoint from a binary file object (readinto() or read()), as load() does; the file is read up "
      "to the checkpoint's end and must end there. O(bytes of the checkpoint).");
  module.def(
      "loads",
      [](py::handle data) {
        // Held in a local until the return value is complete, because ck::load reads the caller's
        // bytes in place.
        const HeldBuffer buffer(data, "loads");
        return to_python(ck::load(buffer.data(), buffer.size()));
      },
      py::arg("data"),
      "Read a checkpoint from a bytes-like object (bytes, memoryview, a pyarrow Buffer, any contiguous buffer), "
      "which must hold exactly one checkpoint, as load() does: the same result, the same refusals. The bytes are "
      "checked and read in place, with no Python call on the way. O(bytes of the checkpoint).");
  py::class_<LoadedCheckpoints>(module, "LoadedCheckpoints",
                                "The checkpoints load_many loaded, all checked and their state in memory: a sequence "
                                "of (graph, analyses) pairs whose Python objects are made when first asked for.")
      .def("__len__", &LoadedCheckpoints::size)
      .def("__getitem__", &LoadedCheckpoints::item, py::arg("index"),
           "The (graph, analyses) of checkpoint index, as loads() gives them; the same objects on every call.")
      .def("take", &LoadedCheckpoints::take, py::arg("index"),
           "The (graph, analyses) of checkpoint index, which this sequence then forgets (a later access raises "
           "ValueError), so that they live only as long as the caller keeps them.");
  module.def(
      "load_many",
      [](py::handle data, py::handle offsets, py::handle graph, py::handle analyses) {
        // The expected classes are resolved first, so a wrong class is reported before the buffer
        // is requested or a checkpoint read.
        const Expected expected = expected_of(graph, analyses);
        const HeldBuffer buffer(data, "load_many");
        const std::vector<std::uint64_t> bounds = offsets_of(offsets);
        if (bounds.back() > buffer.size()) {
          throw py::value_error("load_many: the last offset (" + std::to_string(bounds.back()) + ") lies past the " +
                                std::to_string(buffer.size()) + " bytes given");
        }
        std::vector<ck::LoadedCheckpoint> loaded;
        // n + 1 offsets describe n checkpoints. offsets_of returns at least one value, so the
        // subtraction cannot wrap; a single offset gives an empty result.
        loaded.reserve(bounds.size() - 1);
        ck::load_each(buffer.data(), buffer.size(), std::span<const std::uint64_t>(bounds),
                      [&](std::size_t i, ck::LoadedCheckpoint&& one) {
                        try {
                          // check_expected does not know which checkpoint it was given, so its
                          // error is wrapped here with the index i and the total. The throw leaves
                          // load_each and discards the checkpoints collected so far.
                          check_expected(one, expected);
                        } catch (const ck::CheckpointError& error) {
                          throw ck::IndexedCheckpointError(i, bounds.size() - 1, error);
                        }
                        loaded.push_back(std::move(one));
                      });
        // The class cannot be copied, so it is built on the heap and its ownership passes to
        // Python.
        return std::make_unique<LoadedCheckpoints>(std::move(loaded));
      },
      py::arg("data"), py::arg("offsets"), py::kw_only(), py::arg("graph") = py::none(), py::arg("analyses") = py::none(),
      "Read many checkpoints laid end to end in one bytes-like object: checkpoint i is data[offsets[i]:offsets[i + 1]] "
      "(offsets: n + 1 ascending integers, e.g. the offsets of a pyarrow binary column). Every checkpoint is read, "
      "checked and loaded before this returns, in one call with no Python call per checkpoint or section; the result, "
      "a LoadedCheckpoints, is a sequence of n (graph, analyses) pairs as loads() gives them, whose Python objects are "
      "made when first asked for. graph (a class) and analyses (classes, in order), when given, are what every "
      "checkpoint must hold. A refused checkpoint raises CheckpointError naming it (its index in the attribute index) "
      "and the section, and nothing is returned. O(bytes) plus the objects made.");
}

}  // namespace kelvane::ext
