// Files the engine reads and writes itself: scene files to load, and the
// scene it saves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "wire_rules.h"

namespace kolvek_engine {

// The system calls end a path at its first NUL byte: a path holding one
// would name another file than the one the envelope names.  True (and
// `error` set to "cannot ACTION PATH...") when `path` holds one.
bool nul_in(const std::string& path, const char* action, std::string* error);

// An existing regular file (following links).
bool regular_file(const std::string& path);

// A regular file of at most `max` bytes read front to back, a piece at a
// time: a load holds one object of its file at once, not the whole file.
// An empty file is refused when opened; one whose size changed while it
// was read (still being written, or a kernel file whose size says
// nothing) is refused at its end.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Errors read "cannot load PATH: why".
  bool open(const std::string& path, std::uint64_t max, std::string* error);
  // The file's bytes, as many as its size said when opened and no more.
  google::protobuf::io::ZeroCopyInputStream* stream() { return limited_.get(); }
  std::uint64_t size() const { return size_; }
  // Once nothing more is wanted of stream() (whoever read it let go of
  // it): false (`error` set) when the file did not hold the size said, or
  // changed meanwhile.  Reads what is left of it.
  bool finish(std::string* error);

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0, mtime_nsec_ = 0;
  std::unique_ptr<google::protobuf::io::FileInputStream> file_;
  std::unique_ptr<google::protobuf::io::LimitingInputStream> limited_;
};

// A scene file the engine saves, and a snapshot the client's recorder
// writes, begins with the number of objects it holds, in a field its
// message does not declare (number kObjectCountField, a varint), which
// every parser skips: a copy cut at an object boundary still parses, and
// is refused for the objects it lacks instead of loading in part.  Older
// files lack the field and load as before.
constexpr std::uint32_t kObjectCountField = rules::OBJECT_COUNT_FIELD;

// The field for `count` objects, as it goes at the head of the file.
std::string object_count_field(std::uint64_t count);

// Where private directories are made: $XDG_RUNTIME_DIR, $TMPDIR and /tmp.
std::vector<std::string> private_dir_bases();

// The name of a temporary file of process `pid` for a target file named
// `name` (its last path component): ".kolvek-HASH.PID.RANDOM.tmp", HASH
// the 64-bit FNV-1a of `name` and RANDOM `random`, each in 16 hex digits.
// Writers draw RANDOM afresh for each file, so nobody can put something
// at the name beforehand.
std::string temporary_name(const std::string& name, long pid, std::uint64_t random);

// A new directory only this user can enter (mode 0700), under
// $XDG_RUNTIME_DIR, $TMPDIR or /tmp, whose path is at most `max_length`
// long; empty (errno set) when none could be made.
std::string make_private_dir(std::size_t max_length);

// What follows the system's text where a directory does not take a new
// file: "Permission denied (the file is replaced whole, so its directory
// DIR must be writable)".
std::string directory_must_be_writable(const std::string& dir);

// Writes `path` whole or not at all: `fill` writes the content to a new
// temporary file beside it, which is synced and then renamed over `path`.
// A target that exists and is neither a regular file nor a link is
// refused ("not a regular file"); a link is replaced, not followed.  A new
// file gets mode 0600, a replaced one keeps its mode.  Temporary files for
// the same target left by writers that are gone are removed first.
// Errors read "cannot ACTION PATH: why"; `fill` sets its own.  Where the
// directory refuses the new file, why says that it must be writable
// (`directory_must_be_writable`).
bool write_file_atomically(const std::string& path, const char* action,
                           const std::function<bool(int fd, std::string* error)>& fill,
                           std::string* error);

// Descriptors kept for the engine's own files (the scene it saves, the
// files it loads): connections may take every other one, and a save must
// not fail for want of a descriptor.  Given back for the moment such a
// file is open (see Lend) and taken again after; taken again, too, when a
// connection closes, where the limit left too few at first.
class DescriptorReserve {
 public:
  // A save holds its directory and one more file at once; a load one.
  static constexpr int kCount = 3;
  DescriptorReserve() { hold(); }
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes as many of kCount as it can.
  void hold();
  void release();
  int held() const { return count_; }

  // Gives the descriptors back while it lives.
  class Lend {
   public:
    explicit Lend(DescriptorReserve& r) : r_(r) { r_.release(); }
    ~Lend() { r_.hold(); }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    DescriptorReserve& r_;
  };

 private:
  int fds_[kCount] = {};
  int count_ = 0;
};

}  // namespace kolvek_engine
