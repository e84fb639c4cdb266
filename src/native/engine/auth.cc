#include "auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace kolvek_engine {

std::string new_token(std::string* error) {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot make a token: ") + std::strerror(errno);
      return "";
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

bool same_token(const std::string& expected, std::string_view given) {
  if (expected.empty()) return false;
  // Every byte of the expected token is looked at, whatever `given` holds.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = given.empty() ? '\0' : given[i % given.size()];
    diff |= static_cast<unsigned char>(expected[i] ^ g);
  }
  return diff == 0;
}

bool is_auth_command(std::string_view command) {
  return command == "auth" || command.substr(0, 5) == "auth ";
}

std::string_view auth_token_of(std::string_view command) {
  return command.size() > 5 ? command.substr(5) : std::string_view();
}

bool write_token_file(const std::string& token, std::string* path, std::string* dir,
                      std::string* error) {
  *dir = make_private_dir(4096);
  if (dir->empty()) {
    *error = std::string("cannot make a private directory for the token: ") + std::strerror(errno);
    return false;
  }
  *path = *dir + "/token";
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string line = token + "\n";
  const bool ok =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    *error = "cannot write the token to " + *path + ": " + std::strerror(err);
    ::unlink(path->c_str());
    ::rmdir(dir->c_str());
  }
  return ok;
}

}  // namespace kolvek_engine
