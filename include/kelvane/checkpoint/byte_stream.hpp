// Where a checkpoint's bytes go and come from: an abstract sink and source, so one writer and one
// reader serve files, memory and foreign streams (a Python file object), plus the file-descriptor
// versions. Failures of the system calls throw std::system_error naming the path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace kelvane::checkpoint {

// A failed system call on a file: the error number, and the path apart so that callers can report it.
class FileError : public std::system_error {
 public:
  FileError(int error, std::string path, const char* what)
      : std::system_error(error, std::generic_category(), std::string(what) + " " + path),
        path_(std::move(path)),
        action_(what) {}
  const std::string& path() const { return path_; }
  // What failed, without the path: "cannot open", "cannot flush to disk", ...
  const std::string& action() const { return action_; }

 private:
  std::string path_;
  std::string action_;
};

inline FileError os_error(int error, const std::string& path, const char* what) { return FileError(error, path, what); }

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const void* data, std::size_t size) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes; fewer only at the end of the data.
  virtual std::size_t read(void* data, std::size_t size) = 0;
  // Bytes left to read, when the source knows (a regular file); lets a reader refuse a length that
  // runs past the end before allocating for it.
  virtual bool remaining(std::uint64_t&) const { return false; }
  // The next size bytes in place, consumed, when the source holds them in memory and they start on
  // an 8-byte boundary; nullptr (nothing consumed) otherwise, and the caller reads them instead.
  virtual const unsigned char* view(std::size_t) { return nullptr; }
};

// Gathers small writes in a 1 MiB buffer; pieces of 256 KiB or more go straight to the descriptor.
// With `start_writeback`, the disk is asked to start writing every 8 MiB as it is written (Linux
// sync_file_range, which does not wait), so that the fsync at the end finds little left to do and the
// device works while the caller produces the next bytes.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string path, bool start_writeback = false)
      : fd_(fd), path_(std::move(path)), start_writeback_(start_writeback) {
    buffer_.reserve(buffer_bytes);
  }

  void write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    if (size >= direct_bytes) {
      flush();
      write_all(bytes, size);
      return;
    }
    if (buffer_.size() + size > buffer_bytes) flush();
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }

  void flush() {
    if (buffer_.empty()) return;
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
  static constexpr std::size_t direct_bytes = std::size_t{256} << 10;

  void write_all(const char* bytes, std::size_t size) {
    while (size > 0) {
      const ::ssize_t written = ::write(fd_, bytes, std::min<std::size_t>(size, std::size_t{1} << 30));
      if (written < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, path_, "cannot write");
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset_ += static_cast<std::uint64_t>(written);
    }
#ifdef __linux__
    if (start_writeback_ && offset_ - flushed_ >= writeback_bytes) {
      // Advisory: a file system without it (or an error) leaves the work to the final fsync.
      (void)::sync_file_range(fd_, static_cast<::off_t>(flushed_), static_cast<::off_t>(offset_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
      flushed_ = offset_;
    }
#endif
  }

  static constexpr std::uint64_t writeback_bytes = std::uint64_t{8} << 20;

  int fd_;
  std::string path_;
  bool start_writeback_;
  std::uint64_t offset_ = 0;
  std::uint64_t flushed_ = 0;
  std::vector<char> buffer_;
};

class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      const ::off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at >= 0 && status.st_size >= at) {
        known_ = true;
        remaining_ = static_cast<std::uint64_t>(status.st_size - at);
      }
    }
  }

  std::size_t read(void* data, std::size_t size) override {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
      const ::ssize_t got = ::read(fd_, bytes + done, std::min<std::size_t>(size - done, std::size_t{1} << 30));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, path_, "cannot read");
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    remaining_ -= std::min<std::uint64_t>(remaining_, done);
    return done;
  }

  bool remaining(std::uint64_t& bytes) const override {
    bytes = remaining_;
    return known_;
  }

 private:
  int fd_;
  std::string path_;
  bool known_ = false;
  std::uint64_t remaining_ = 0;
};

// Bytes kept in memory, for tests and for handing a checkpoint on as a whole.
class MemorySink final : public ByteSink {
 public:
  void write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
  std::size_t read(void* data, std::size_t size) override {
    const std::size_t step = std::min(size, size_ - at_);
    if (step > 0) std::memcpy(data, data_ + at_, step);
    at_ += step;
    return step;
  }
  bool remaining(std::uint64_t& bytes) const override {
    bytes = size_ - at_;
    return true;
  }
  const unsigned char* view(std::size_t size) override {
    const unsigned char* at = data_ + at_;
    if (size > size_ - at_ || reinterpret_cast<std::uintptr_t>(at) % 8 != 0) return nullptr;
    at_ += size;
    return at;
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An open descriptor, closed on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write-back may surface only here.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace kelvane::checkpoint
