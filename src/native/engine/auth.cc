/*
 * Creates the shared token, leaves it in a file for clients, clears up such files once their
 * process is gone, and runs the engine's half of the handshake. Handshake::take gets one command
 * at a time: a hello makes it store the client's awaited proof in expected_ and answer with a
 * nonce and the engine's own proof, and the next command is measured against that stored text. The
 * process id in the token file's name links write_token_file to remove_stale_token_files, which
 * reads it back to ask whether the writer still runs.
 */
#include "auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "hmac.h"

namespace kolvek_engine {

namespace {

constexpr char kTokenFilePrefix[] = "token.";
constexpr char kPrivateDirPrefix[] = "kolvek-engine-";

// The process a token file is named after; 0 when the name is no such name.
pid_t token_owner(const char* name) {
  // sizeof counts the terminating zero, which must stay out of the comparison.
  const std::size_t prefix = sizeof kTokenFilePrefix - 1;
  if (std::strncmp(name, kTokenFilePrefix, prefix) != 0) return 0;
  const char* digits = name + prefix;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(digits, &end, 10);
  // strtol by itself takes leading blanks, a sign or no digits at all, so the first character must
  // be 1 to 9. This matters to gone(), because kill() reads zero and negative numbers as process
  // groups. "token.4711" gives 4711; "token.-1", "token.0" and "token.4711x" give 0.
  if (*digits < '1' || *digits > '9' || *end != '\0' || errno != 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it runs under another
// user, so just ESRCH counts as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the directory `name` in `base` when it is a private directory of
// this user holding nothing but the token file of an engine that is gone.
bool remove_if_stale(int base, const char* name) {
  // A symbolic link is not followed, and the checks below go through this descriptor, so they hold
  // for the directory opened here even if the name is pointed elsewhere meanwhile.
  const int dir = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  DIR* d = nullptr;
  std::string stale;
  int entries = 0;
  // fdopendir comes last: `d` stays null when an earlier check fails, and that tells the end of
  // the function who has to close `dir`.
  if (::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700 &&
      (d = ::fdopendir(dir)) != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // Counted before it is judged, so that an unknown file beside the token file keeps the
      // directory from being removed.
      ++entries;
      const pid_t pid = token_owner(e->d_name);
      struct stat f;
      if (pid != 0 && ::fstatat(dir, e->d_name, &f, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(f.st_mode) && f.st_uid == ::geteuid() && gone(pid))
        stale = e->d_name;
    }
  }
  bool removed = false;
  // Two entries rule the directory out even if both are stale. The rmdir fails when something was
  // added after the listing, and the directory is then not counted as removed.
  if (entries == 1 && !stale.empty() && ::unlinkat(dir, stale.c_str(), 0) == 0)
    removed = ::unlinkat(base, name, AT_REMOVEDIR) == 0;
  if (d != nullptr)
    ::closedir(d);  // closes `dir` too
  else
    ::close(dir);
  return removed;
}

}  // namespace

int remove_stale_token_files(const std::vector<std::string>& bases) {
  int removed = 0;
  std::vector<std::string> seen;
  for (const auto& path : bases) {
    const int base = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) continue;
    struct stat st;
    // Device and inode identify a directory whatever path leads to it, so a base given twice, once
    // through a link, is scanned once.
    const std::string id = ::fstat(base, &st) == 0
                               ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                               : path;
    // A null `d` means a base already seen or a failed fdopendir; in both cases `base` still
    // belongs to this function and is closed here.
    DIR* d = std::find(seen.begin(), seen.end(), id) == seen.end() ? ::fdopendir(base) : nullptr;
    if (d == nullptr) {
      ::close(base);
      continue;
    }
    seen.push_back(id);
    // The names are gathered first and the directories removed afterwards, so that the listing
    // does not run over a directory that is changing.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, kPrivateDirPrefix, sizeof kPrivateDirPrefix - 1) == 0)
        names.emplace_back(e->d_name);
    }
    for (const auto& name : names) removed += remove_if_stale(::dirfd(d), name.c_str()) ? 1 : 0;
    ::closedir(d);
  }
  return removed;
}

namespace {

bool random_bytes(unsigned char* raw, std::size_t size, std::string* error) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may be interrupted or hand over fewer bytes than asked, so the loop goes on from
    // `got` until the buffer is full.
    const ssize_t n = ::getrandom(raw + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("no random bytes from the system: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string proof(std::string_view token, std::string_view label, std::string_view first,
                  std::string_view second, std::string_view port) {
  std::string message;
  message.append(label).append(" ").append(first).append(" ").append(second).append(" ").append(
      port);
  return to_hex(hmac_sha256(token, message));
}

// A port as the handshake carries it: 1 to 65535 in decimal, no sign, no
// leading zero, so that each port has one text.
bool is_port(std::string_view s) {
  // At most five digits keep the value within 99999, so it cannot overflow. "65535" passes;
  // "65536" and "080" do not.
  if (s.empty() || s.size() > 5 || s[0] < '1' || s[0] > '9') return false;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

constexpr std::string_view kHello = "auth hmac-sha256 ";
constexpr std::string_view kProof = "auth proof ";

}  // namespace

std::string new_token(std::string* error) {
  unsigned char raw[32];
  if (!random_bytes(raw, sizeof raw, error)) {
    *error = "cannot make a token: " + *error;
    return "";
  }
  return to_hex(raw, sizeof raw);
}

std::string new_nonce(std::string* error) {
  unsigned char raw[kNonceHex / 2];
  return random_bytes(raw, sizeof raw, error) ? to_hex(raw, sizeof raw) : std::string();
}

bool is_nonce(std::string_view s) {
  return s.size() == kNonceHex && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string engine_proof(std::string_view token, std::string_view client_nonce,
                         std::string_view engine_nonce, std::string_view port) {
  return proof(token, "kolvek-engine", client_nonce, engine_nonce, port);
}

std::string client_proof(std::string_view token, std::string_view engine_nonce,
                         std::string_view client_nonce, std::string_view port) {
  return proof(token, "kolvek-client", engine_nonce, client_nonce, port);
}

bool same_token(const std::string& expected, std::string_view given) {
  if (expected.empty()) return false;
  // Every byte of the expected token is looked at, whatever `given` holds.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  // A shorter `given` is read round and round, so "ab" matches "abab" byte for byte; only the
  // length difference already in `diff` rejects it.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = given.empty() ? '\0' : given[i % given.size()];
    diff |= static_cast<unsigned char>(expected[i] ^ g);
  }
  return diff == 0;
}

bool is_auth_command(std::string_view command) {
  return command == "auth" || command.substr(0, 5) == "auth ";
}

Handshake::Step Handshake::take(const std::string& token, std::string_view port,
                                std::string_view command, std::string* answer) {
  // A moved-from string has no specified content, so the clear() is what ends the challenge.
  // Whatever the command turns out to be, the stored proof is used up.
  const std::string expected = std::move(expected_);
  expected_.clear();  // one proof per challenge
  const std::string_view hello = command.substr(0, kHello.size()) == kHello
                                     ? command.substr(kHello.size())
                                     : std::string_view();
  const std::string_view client = hello.substr(0, kNonceHex);
  const std::string_view dialled =
      hello.size() > kNonceHex && hello[kNonceHex] == ' ' ? hello.substr(kNonceHex + 1) : "";
  // A hello sent while a proof is awaited does not start over: it falls through to the last
  // refusal, and the hello after that can begin a new challenge.
  if (expected.empty() && is_nonce(client) && is_port(dialled)) {
    // Comparing text is enough because is_port() admits one spelling for each number.
    if (dialled != port) {
      // What answered the client at its port passes the handshake on to
      // this engine: a proof made there must serve nowhere else.
      *answer = "authentication failed: the client dialled port " + std::string(dialled) +
                ", but this engine listens on port " + std::string(port) +
                ": whatever took the connection there relays it here";
      return Step::kRefused;
    }
    std::string error;
    const std::string nonce = new_nonce(&error);
    if (nonce.empty()) {
      *answer = "authentication failed: " + error;
      return Step::kRefused;
    }
    // Worked out now because the client's nonce is only a view into this command and is not kept
    // for the next call.
    expected_ = client_proof(token, nonce, client, port);
    *answer =
        std::string(kAuthScheme) + " " + nonce + " " + engine_proof(token, client, nonce, port);
    return Step::kChallenge;
  }
  if (!expected.empty() && command.substr(0, kProof.size()) == kProof) {
    if (same_token(expected, command.substr(kProof.size()))) {
      *answer = "ok";
      return Step::kDone;
    }
    *answer = std::string(kWrongToken);
    return Step::kRefused;
  }
  *answer = expected.empty()
                ? "authentication failed: this engine takes \"auth hmac-sha256 NONCE PORT\" "
                  "(NONCE: 64 hex digits; PORT: the port the client dialled) and never the "
                  "token itself (see kolvek-engine --help)"
                : "authentication failed: \"auth proof PROOF\" expected after the challenge";
  return Step::kRefused;
}

bool write_token_file(const std::string& token, std::string* path, std::string* dir,
                      std::string* error) {
  *dir = make_private_dir(4096);
  if (dir->empty()) {
    *error = std::string("cannot make a private directory for the token: ") + std::strerror(errno);
    return false;
  }
  *path = *dir + "/" + kTokenFilePrefix + std::to_string(::getpid());
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string line = token + "\n";
  // A short write counts as failure too: a client must not find half a token.
  const bool ok =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close(), which may overwrite errno.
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
