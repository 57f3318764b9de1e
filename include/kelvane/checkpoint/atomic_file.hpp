// Replacing a file so that a reader sees the old file or the new one whole, never a part: the bytes
// go to a temporary file in the target's folder, which is flushed to disk (fsync), renamed over the
// target, and the folder flushed so the rename itself survives a crash. Any failure (no space, no
// permission, a write error surfacing at fsync or close) removes the temporary file, leaves the
// target as it was and throws std::system_error naming the path. Costs the bytes' write plus two fsyncs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "kelvane/checkpoint/byte_stream.hpp"

namespace kelvane::checkpoint {

template <class Write>
void write_file_atomically(const std::filesystem::path& target, Write&& write) {
  const std::string target_name = target.string();
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Named after the target and unique per attempt, so concurrent writers never share one.
  std::random_device entropy;
  const std::string temporary =
      (folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(entropy())))
          .string();
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) throw os_error(errno, target_name, "cannot create a temporary file beside");
  try {
    FdSink sink(file.get(), target_name, true);
    write(static_cast<ByteSink&>(sink));
    sink.flush();
    if (::fsync(file.get()) != 0) throw os_error(errno, target_name, "cannot flush to disk");
    if (file.close() != 0) throw os_error(errno, target_name, "cannot close");
    if (::rename(temporary.c_str(), target_name.c_str()) != 0) throw os_error(errno, target_name, "cannot replace");
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
    throw os_error(errno, target_name, "written, but cannot flush its folder to disk for");
  }
}

}  // namespace kelvane::checkpoint
