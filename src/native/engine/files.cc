#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace kolvek_engine {

bool nul_in(const std::string& path, const char* action, std::string* error) {
  const auto at = path.find('\0');
  if (at == std::string::npos) return false;
  *error = std::string("cannot ") + action + " " + path.substr(0, at) +
           "\\0...: the path holds a NUL byte";
  return true;
}

bool regular_file(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

FileReader::~FileReader() {
  limited_.reset();
  file_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string& path, std::uint64_t max, std::string* error) {
  // Only a regular file is opened, and it is checked again on the open
  // descriptor, opened without waiting: a pipe or a device named here, or
  // put in the file's place meanwhile, must neither block the engine nor be
  // read.
  if (nul_in(path, "load", error)) return false;
  path_ = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot load " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if ((fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0)
    why = std::strerror(errno);
  else if (::fstat(fd_, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (static_cast<std::uint64_t>(st.st_size) > max)
    why = "file too large (" + std::to_string(st.st_size) + " bytes)";
  else if (st.st_size == 0)
    why = "empty file";
  if (!why.empty()) {
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtime_sec_ = st.st_mtim.tv_sec;
  mtime_nsec_ = st.st_mtim.tv_nsec;
  file_ = std::make_unique<google::protobuf::io::FileInputStream>(fd_, 1 << 16);
  // The size said is what is read, and no more: a file still being
  // written, or a kernel file whose size means nothing, would otherwise
  // load in part without a word.
  limited_ = std::make_unique<google::protobuf::io::LimitingInputStream>(
      file_.get(), static_cast<std::int64_t>(size_));
  return true;
}

bool FileReader::finish(std::string* error) {
  // What the reader left of the size said is read too: a file that ended
  // before it, or goes on past it, changed while it was read (whatever
  // the reader made of the bytes that came).
  const void* data = nullptr;
  int n = 0;
  while (limited_->Next(&data, &n)) {
  }
  const auto came = static_cast<std::uint64_t>(limited_->ByteCount());
  int err = file_->GetErrno();
  bool more = static_cast<std::uint64_t>(file_->ByteCount()) > size_;
  while (err == 0 && !more && came == size_ && file_->Next(&data, &n)) more = n > 0;
  if (err == 0) err = file_->GetErrno();
  struct stat after;
  if (err == 0 && ::fstat(fd_, &after) != 0) err = errno;
  std::string why;
  if (err != 0) {
    why = std::strerror(err);
  } else if (more || came != size_ || static_cast<std::uint64_t>(after.st_size) != size_ ||
             after.st_mtim.tv_sec != mtime_sec_ || after.st_mtim.tv_nsec != mtime_nsec_) {
    why = "the file changed while it was read";
    if (more || came != size_)
      why += ": its size said " + std::to_string(size_) + " bytes, " +
             (more ? std::string("more") : std::to_string(came)) + " came";
  }
  if (why.empty()) return true;
  *error = "cannot load " + path_ + ": " + why;
  return false;
}

namespace {

bool usable_dir(const char* d) {
  struct stat st;
  return d != nullptr && *d != '\0' && ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(d, W_OK | X_OK) == 0;
}

}  // namespace

std::vector<std::string> private_dir_bases() {
  std::vector<std::string> bases;
  for (const char* env : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(env);
    if (v != nullptr && *v != '\0') bases.emplace_back(v);
  }
  bases.emplace_back("/tmp");
  return bases;
}

std::string make_private_dir(std::size_t max_length) {
  for (const auto& base : private_dir_bases()) {
    if (!usable_dir(base.c_str())) continue;
    std::string tmpl = base + "/kolvek-engine-XXXXXX";
    if (tmpl.size() > max_length) continue;
    if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;  // made 0700
  }
  return "";
}

namespace {

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// ".kolvek-HASH." of a target file name: what every temporary file for it
// begins with.
std::string temporary_prefix(const std::string& name) {
  char h[17];
  std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
  return std::string(".kolvek-") + h + ".";
}

// The process id in "PID.RANDOM.tmp" (RANDOM at most 16 hex digits), or
// 0 when `rest` is not of that form.
pid_t temporary_owner(const std::string& rest) {
  static const std::string kEnd = ".tmp";
  std::size_t i = 0;
  long long pid = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && pid <= INT_MAX)
    pid = pid * 10 + (rest[i++] - '0');
  if (i == 0 || pid <= 0 || pid > INT_MAX || i >= rest.size() || rest[i] != '.') return 0;
  const std::size_t r_at = ++i;
  while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || (rest[i] >= 'a' && rest[i] <= 'f')))
    ++i;
  if (i == r_at || i - r_at > 16 || rest.compare(i, std::string::npos, kEnd) != 0) return 0;
  return static_cast<pid_t>(pid);
}

std::uint64_t random_64() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Temporary files of a save to `name` that a process killed in the middle
// of writing left behind: ours (by name, owner and kind) and their writer
// gone.  A writer still running keeps its file.
void remove_stale_temporaries(int dirfd, const std::string& name) {
  const int scan = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  const std::string prefix = temporary_prefix(name);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = temporary_owner(entry.substr(prefix.size()));
    if (pid == 0 || !process_gone(pid)) continue;
    struct stat st;
    if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.push_back(entry);
  }
  ::closedir(d);
  for (const auto& entry : stale) ::unlinkat(dirfd, entry.c_str(), 0);
}

}  // namespace

std::string temporary_name(const std::string& name, long pid, std::uint64_t random) {
  char r[17];
  std::snprintf(r, sizeof r, "%016llx", static_cast<unsigned long long>(random));
  return temporary_prefix(name) + std::to_string(pid) + "." + r + ".tmp";
}

std::string directory_must_be_writable(const std::string& dir) {
  return " (the file is replaced whole, so its directory " + dir + " must be writable)";
}

bool write_file_atomically(const std::string& path, const char* action,
                           const std::function<bool(int fd, std::string* error)>& fill,
                           std::string* error) {
  // Written beside the target and renamed over it, so a failed write never
  // leaves a half-written file where a good one was.  Every step works in
  // the target's directory, opened once.
  if (nul_in(path, action, error)) return false;
  const std::string cannot = std::string("cannot ") + action + " " + path + ": ";
  const auto fail = [&](const std::string& why) {
    *error = cannot + why;
    return false;
  };
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = ".";
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory we may write in but not list still takes the file.
  if (dirfd < 0 && errno == EACCES) dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fail(std::strerror(errno));
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dirfd};

  // The scene may hold the user's data: a new file is the user's alone,
  // and a file replaced keeps the permissions it had.  Only a file is
  // replaced: a device, a pipe or a socket there (the engine's own) is
  // someone's, and a link is replaced, never followed.
  mode_t mode = 0600;
  struct stat old;
  if (::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(old.st_mode))
      mode = old.st_mode & 0777;
    else if (!S_ISLNK(old.st_mode))
      return fail("not a regular file");
  }
  remove_stale_temporaries(dirfd, name);

  // A new file of our own, with a short name (the target's may be as long
  // as a name can be) nobody can tell beforehand: whatever already has
  // that name (a link put there to make us overwrite another file, a pipe)
  // is left alone.
  std::string tmp;
  int fd = -1;
  for (int n = 0; n < 100; ++n) {
    tmp = temporary_name(name, ::getpid(), random_64());
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    std::string why = std::strerror(err);
    // The directory was opened, so it is there: a file system that makes
    // no file in it (/proc) answers "No such file or directory".
    if (err == ENOENT) why = "no new file can be made in " + dir;
    if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT)
      why += directory_must_be_writable(dir);
    return fail(why);
  }
  bool ok = true;
  const auto failed = [&](int err) {
    ok = false;
    *error = cannot + std::strerror(err);
  };
  if (mode != 0600 && ::fchmod(fd, mode) != 0) failed(errno);
  ok = ok && fill(fd, error);
  // On the disk before it takes the target's name: a crash then leaves the
  // old file or the new one, never an empty one.
  if (ok && ::fsync(fd) != 0) failed(errno);
  if (::close(fd) != 0 && ok) failed(errno);
  if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) failed(errno);
  if (!ok) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return false;
  }
  // And the rename itself on the disk.  A directory opened only as a path
  // (EBADF) or a file system without directory syncs (EINVAL) cannot.
  if (::fsync(dirfd) != 0 && errno != EBADF && errno != EINVAL) return fail(std::strerror(errno));
  return true;
}

void DescriptorReserve::hold() {
  while (count_ < kCount) {
    // A path of the root: it always opens, and reads and writes nothing.
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) break;
    fds_[count_++] = fd;
  }
}

void DescriptorReserve::release() {
  while (count_ > 0) ::close(fds_[--count_]);
}

std::string object_count_field(std::uint64_t count) {
  std::string field(1, static_cast<char>(kObjectCountField << 3));  // wire type 0
  do {
    const auto low = static_cast<unsigned char>(count & 0x7F);
    count >>= 7;
    field.push_back(static_cast<char>(count ? low | 0x80 : low));
  } while (count);
  return field;
}

}  // namespace kolvek_engine
