#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool read_file(const std::string& path, std::uint64_t max, std::string* data, std::string* error) {
  // Only a regular file is opened, and it is checked again on the open
  // descriptor, opened without waiting: a pipe or a device named here, or
  // put in the file's place meanwhile, must neither block the engine nor be
  // read.
  if (nul_in(path, "load", error)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot load " + path + ": " + std::strerror(errno);
    return false;
  }
  int fd = -1;
  std::string why;
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0)
    why = std::strerror(errno);
  else if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (static_cast<std::uint64_t>(st.st_size) > max)
    why = "file too large (" + std::to_string(st.st_size) + " bytes)";
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  data->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data->size()) {
    ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data->resize(got);
  return true;
}

namespace {

bool usable_dir(const char* d) {
  struct stat st;
  return d != nullptr && *d != '\0' && ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(d, W_OK | X_OK) == 0;
}

}  // namespace

std::string make_private_dir(std::size_t max_length) {
  std::vector<std::string> bases;
  for (const char* env : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(env);
    if (usable_dir(v)) bases.emplace_back(v);
  }
  bases.emplace_back("/tmp");
  for (const auto& base : bases) {
    std::string tmpl = base + "/kolvek-engine-XXXXXX";
    if (tmpl.size() > max_length) continue;
    if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;  // made 0700
  }
  return "";
}

bool write_file_atomically(const std::string& path, const char* action,
                           const std::function<bool(int fd, std::string* error)>& fill,
                           std::string* error) {
  // Written beside the target and renamed over it, so a failed write never
  // leaves a half-written file where a good one was.
  // A new file of our own: whatever already has that name (a link put
  // there to make us overwrite another file, a pipe) is left alone.
  if (nul_in(path, action, error)) return false;
  // The scene may hold the user's data: a new file is the user's alone,
  // and a file replaced keeps the permissions it had.
  mode_t mode = 0600;
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  const std::string base = path + ".tmp." + std::to_string(::getpid());
  std::string tmp = base;
  int fd = -1;
  for (int n = 1; n <= 100; ++n) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    tmp = base + "." + std::to_string(n);
  }
  const std::string cannot = std::string("cannot ") + action + " " + path + ": ";
  if (fd < 0) {
    *error = cannot + std::strerror(errno);
    return false;
  }
  bool ok = true;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    ok = false;
    *error = cannot + std::strerror(errno);
  }
  ok = ok && fill(fd, error);
  if (::close(fd) != 0 && ok) {
    ok = false;
    *error = cannot + std::strerror(errno);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = cannot + std::strerror(errno);
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace kolvek_engine
