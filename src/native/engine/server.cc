#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "auth.h"
#include "dump.h"
#include "files.h"
#include "keyed_hash.h"
#include "memory.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

bool set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A printable form of a control command for error texts.
std::string printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s.substr(0, 60)) o += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  if (s.size() > 60) o += "...";
  return o;
}

// What an envelope is, for the text saying it was refused for want of
// memory: written into `out` (of `n` bytes) without allocating.
void refused_text(const kolvek::Kobj& env, char* out, std::size_t n) {
  const bool query = env.data_case() == kolvek::Kobj::kForm;
  // The type, printable and cut short.
  char type[65];
  std::size_t k = 0;
  for (const char ch : query ? env.form().type() : env.type()) {
    if (k + 1 == sizeof type) break;
    const auto b = static_cast<unsigned char>(ch);
    type[k++] = b >= 0x20 && b < 0x7f ? ch : '?';
  }
  type[k] = '\0';
  const auto id = static_cast<unsigned long long>(env.id());
  if (query)
    std::snprintf(out, n,
                  "form query for \"%s\" (id %llu) refused: the engine ran out of memory making "
                  "its answer; the scene is kept as it was",
                  type, id);
  else if (is_command(env))
    std::snprintf(out, n, "%s (id %llu) refused: the engine ran out of memory doing it",
                  k != 0 ? type : "command", id);
  else
    std::snprintf(out, n, "%s (id %llu) refused: the engine ran out of memory taking it",
                  k != 0 ? type : "object", id);
}

}  // namespace

std::uint64_t RepeatLimit::key_of(std::string_view text) {
  // Keyed with the process's secret: lines a client words (names, paths)
  // cannot be made to pass for another kind, and have its lines held back.
  KeyedHasher h;
  bool digits = false;
  for (const char ch : text) {
    const bool digit = ch >= '0' && ch <= '9';
    if (digit && digits) continue;
    digits = digit;
    h.add(static_cast<unsigned char>(digit ? '#' : ch));
  }
  return h.finish();
}

ErrorLog::ErrorLog(int fd) : fd_(fd) {
  // The room lines wait in is made now: a line logged once memory has run
  // out must not need more of it.
  waiting_.reserve(kWaitingMax);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    gone_ = true;
  } else if (S_ISSOCK(st.st_mode)) {
    how_ = How::kSend;  // each send says for itself not to wait
  } else if (!S_ISREG(st.st_mode)) {
    // A pipe or a terminal: opened again, its own description can be made
    // not to wait without changing the shared one.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat again;
    if (own_ >= 0 && ::fstat(own_, &again) == 0 && again.st_dev == st.st_dev &&
        again.st_ino == st.st_ino) {
      fd_ = own_;
    } else {
      how_ = How::kPoll;  // only what poll says fits, a pipe's atomic size at a time
    }
  }
}

ErrorLog::~ErrorLog() {
  drain(Millis(200));  // what waits gets a moment to go out
  if (own_ >= 0) ::close(own_);
}

long ErrorLog::put(const char* p, std::size_t n) {
  for (;;) {
    ssize_t w;
    if (how_ == How::kSend) {
      w = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (how_ == How::kPoll) {
        pollfd pf{fd_, POLLOUT, 0};
        if (::poll(&pf, 1, 0) != 1 || !(pf.revents & POLLOUT)) return 0;
        n = std::min<std::size_t>(n, PIPE_BUF);
      }
      w = ::write(fd_, p, n);
    }
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    // A file past its size limit or a full disk is a pipe nobody reads
    // for now: lines wait or are dropped and counted.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EFBIG || errno == ENOSPC ||
            errno == EDQUOT)
               ? 0
               : -1;
  }
}

void ErrorLog::write_waiting() {
  std::size_t done = 0;
  while (!gone_ && done < waiting_.size()) {
    const long w = put(waiting_.data() + done, waiting_.size() - done);
    if (w < 0) gone_ = true;  // nobody will read it: nothing more is kept for it
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (gone_)
    waiting_.clear();
  else
    waiting_.erase(0, done);
}

void ErrorLog::flush() {
  write_waiting();
  if (gone_) return;
  if (limit_.telling())
    limit_.tell_due(RepeatLimit::Clock::now(), [this](std::string_view summary) { add(summary); });
  if (waiting_.empty() && dropped_ != told_) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu log lines dropped: standard error took no more for a while",
                  static_cast<unsigned long long>(dropped_ - told_));
    told_ = dropped_;
    add(text);
  }
  write_waiting();
}

void ErrorLog::add(std::string_view text) {
  if (waiting_.size() + text.size() + 32 > kWaitingMax) {
    ++dropped_;
    return;
  }
  char stamp[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm;
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", ::localtime_r(&t, &tm));
  waiting_.append("kolvek-engine ").append(stamp).append(": ").append(text).append("\n");
}

void ErrorLog::line(std::string_view text) {
  if (gone_) return;
  flush();
  const auto say = [this](std::string_view summary) { add(summary); };
  if (limited_ && !limit_.admit(text, RepeatLimit::Clock::now(), say)) return;
  add(text);
  write_waiting();
}

void ErrorLog::drain(Millis most) {
  const auto end = std::chrono::steady_clock::now() + most;
  flush();
  while (!gone_ && !waiting_.empty()) {
    const auto left =
        std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pf{fd_, POLLOUT, 0};
    ::poll(&pf, 1, static_cast<int>(left));
    flush();
  }
}

namespace {

long long now_ms() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// A socket of `family` connected to `sa` within `timeout` seconds (below 0:
// as long as it takes); -1 and `error` (without the address) on failure.
// Not blocking while it connects, so that a listener that never accepts
// (its queue full) holds nobody past the time-out.
int connect_within(int family, const sockaddr* sa, socklen_t len, double timeout,
                   std::string* error) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // Past about 30 years it waits that long: the sum must fit.
  const long long deadline =
      timeout < 0 ? LLONG_MAX
                  : now_ms() + static_cast<long long>(std::ceil(std::min(timeout, 1e9) * 1000));
  int err = 0;
  for (;;) {
    if (::connect(fd, sa, len) == 0) break;
    err = errno;
    const long long left = deadline - now_ms();
    if (err == EINTR) continue;
    if (err == EAGAIN && left > 0) {
      // A Unix socket whose queue of new connections is full refuses at
      // once: its engine is busy, not gone, so try again.
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 5)));
      continue;
    }
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (long long wait; (wait = deadline - now_ms()) > 0;) {
        ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
        ready = 0;
      }
      socklen_t n = sizeof err;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0) break;
      if (ready <= 0) err = ETIMEDOUT;
    }
    ::close(fd);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", timeout);
    *error = err == ETIMEDOUT || err == EAGAIN
                 ? std::string("not accepted within ") + limit + " s (" + std::strerror(err) + ")"
                 : std::strerror(err);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int connect_address(const std::string& address, std::string* error, double timeout) {
  std::string a = address;
  if (!a.empty() && a[0] == '/') a = "unix:" + a;
  std::string why;
  if (a.rfind("unix:", 0) == 0) {
    const std::string path = a.substr(5);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
      *error = "bad unix socket path: " + path;
      return -1;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd =
        connect_within(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout, &why);
    if (fd < 0) *error = "cannot connect to " + a + ": " + why;
    return fd;
  }
  if (a.rfind("tcp:", 0) == 0) {
    const std::string rest = a.substr(4);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      *error = "bad tcp address (want tcp:HOST:PORT): " + a;
      return -1;
    }
    std::string host = rest.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    char* end = nullptr;
    const long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (*end != '\0' || port <= 0 || port > 65535 ||
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
      *error = "bad tcp address (want tcp:HOST:PORT): " + a;
      return -1;
    }
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd =
        connect_within(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout, &why);
    if (fd < 0) {
      *error = "cannot connect to " + a + ": " + why;
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  *error = "bad engine address (want unix:/path or tcp:127.0.0.1:PORT): " + address;
  return -1;
}

Server::Conn::Conn(std::uint64_t max, FrameBudget* budget, BufferPool* pool)
    : reader(max, kolvek::Kobj::descriptor(), budget, pool), out_held(budget, 0) {}

void MemoryReserve::release() noexcept {
  for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  count_ = 0;
}

bool MemoryReserve::refill() noexcept {
  while (count_ < kBlocks && (blocks_[count_] = ::operator new(kBlock, std::nothrow)) != nullptr)
    ++count_;
  void* beside[kBlocks];
  std::size_t room = 0;
  if (count_ == kBlocks) {
    while (room < kBlocks && (beside[room] = ::operator new(kBlock, std::nothrow)) != nullptr)
      ++room;
  }
  for (std::size_t i = 0; i < room; ++i) ::operator delete(beside[i]);
  if (room == kBlocks) return true;
  release();
  return false;
}

namespace {

// A quarter of the descriptors this process may open: what connections not
// yet authenticated may take, so that the rest stay for those with the
// token (and the engine's own files).
std::size_t quarter_of_descriptors() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<std::size_t>(1, static_cast<std::size_t>(r.rlim_cur) / 4);
}

std::string seconds(Millis ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return b;
}

}  // namespace

Server::Server(ServerOptions opts, LogFn log)
    : opts_(std::move(opts)),
      log_(std::move(log)),
      scene_(log_),
      budget_(opts_.max_buffered),
      unauth_cap_(std::max<std::size_t>(
          1, std::min(opts_.max_unauthenticated, quarter_of_descriptors()))) {
  if (opts_.max_scene == 0) opts_.max_scene = std::max<std::uint64_t>(1, usable_memory() / 2);
  scene_.set_limits({opts_.max_scene, opts_.max_files});
  scene_.set_answer_check([this](std::uint64_t bytes) { return reply_refusal(bytes); });
}

Server::~Server() {
  for (auto& c : conns_) close_conn(*c);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Only our own socket goes: a file put in its place since (a scene saved
  // there, another engine's socket) stays.
  struct stat st;
  if (!unix_path_.empty() && bound_known_ && ::lstat(unix_path_.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_dev == bound_dev_ && st.st_ino == bound_ino_)
    ::unlink(unix_path_.c_str());
  if (!private_dir_.empty()) ::rmdir(private_dir_.c_str());
}

bool Server::listen(std::string* error) {
  if (opts_.tcp && opts_.token.empty()) {
    *error = "a TCP engine needs a token for its clients";
    return false;
  }
  if (opts_.tcp) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never another interface
    sa.sin_port = htons(static_cast<std::uint16_t>(opts_.tcp_port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error =
          "cannot bind 127.0.0.1:" + std::to_string(opts_.tcp_port) + ": " + std::strerror(errno);
      return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = std::to_string(ntohs(sa.sin_port));
    address_ = "tcp:127.0.0.1:" + port_;
  } else {
    std::string path = opts_.socket_path;
    if (path.empty()) {
      // A fresh directory only we can enter; the socket inside it is 0600.
      private_dir_ = make_private_dir(sizeof(sockaddr_un::sun_path) - 13);
      if (private_dir_.empty()) {
        *error =
            std::string("cannot make a private directory for the socket: ") + std::strerror(errno);
        return false;
      }
      path = private_dir_ + "/engine.sock";
    } else {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
          *error = path + " exists and is not a socket";
          return false;
        }
        std::string ignored;
        int probe = connect_address("unix:" + path, &ignored);
        if (probe >= 0) {
          ::close(probe);
          *error = "an engine already listens at " + path;
          return false;
        }
        ::unlink(path.c_str());  // a stale socket of an engine that is gone
      }
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
      *error = "socket path too long: " + path;
      return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    const mode_t old = ::umask(0177);
    const int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int bind_errno = errno;
    ::umask(old);
    if (rc != 0) {
      *error = "cannot bind " + path + ": " + std::strerror(bind_errno);
      return false;
    }
    // The umask made it 0600 as it was made: no chmod by name after the
    // bind, which would follow a link put in its place meanwhile.
    unix_path_ = path;
    struct stat bound;
    if (::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode)) {
      bound_known_ = true;
      bound_dev_ = bound.st_dev;
      bound_ino_ = bound.st_ino;
    }
    address_ = "unix:" + path;
  }
  // A long queue: a burst of connections waits there for its turn instead
  // of having the system turn away the next ones (a client with the token
  // among them) for a second or more.
  if (::listen(listen_fd_, SOMAXCONN) != 0 || !set_nonblocking(listen_fd_)) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Server::adopt(int fd, bool authenticated) {
  set_nonblocking(fd);
  std::unique_ptr<Conn> c;
  try {
    c = std::make_unique<Conn>(authenticated ? opts_.max_frame : kAuthFrameMax, &budget_,
                               authenticated ? &pool_ : nullptr);
    conns_.reserve(conns_.size() + 1);
  } catch (const std::bad_alloc&) {
    // No room for the connection: its client learns so from the closed
    // socket at once, instead of waiting on one nobody serves.
    ::close(fd);
    throw;
  }
  c->fd = fd;
  c->authed = authenticated;
  c->number = next_conn_++;
  c->since = c->progress = Clock::now();
  if (!authenticated) ++unauthed_;
  conns_.push_back(std::move(c));
}

bool Server::evict_oldest(const std::string& why) {
  // The oldest goes whatever its stage: a peer that begins the handshake
  // and never ends it must not hold its place before a newcomer, which
  // may have the token.  A client with the token needs a few turns; the
  // oldest has had more than anyone.
  Conn* oldest = nullptr;
  for (auto& c : conns_) {
    if (c->authed || c->dead || c->closing) continue;
    if (!oldest || c->number < oldest->number) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  drop(*oldest, why);
  if (!oldest->dead) close_conn(*oldest);  // its descriptor is wanted now
  return true;
}

void Server::accept_some() {
  // Over TCP a quarter of what may wait to authenticate: however many
  // connect at once, a newcomer has four turns or more to end its
  // handshake before later ones make it the oldest.
  const int most =
      opts_.tcp ? static_cast<int>(std::min<std::size_t>(
                      kAcceptsPerTurn, std::max<std::size_t>(1, unauth_cap_ / 4)))
                : kAcceptsPerTurn;
  for (int taken = 0; taken < most; ++taken) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: one that waits to authenticate makes room
        // for the newcomer, which may have the token.
        const std::string why = std::string("no descriptor left (") + std::strerror(errno) +
                                ") for a new connection";
        if (errno != ENOBUFS && errno != ENOMEM && opts_.tcp && evict_oldest(why)) continue;
        // The pending connection stays in the backlog and keeps the
        // listener readable: look again a little later, not at once.
        if (!accept_paused_)
          log_(std::string("cannot take more connections for now: ") + std::strerror(errno));
        accept_paused_ = true;
        accept_resume_ = Clock::now() + Millis(100);
      }
      return;
    }
    accept_paused_ = false;
    if (opts_.tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    try {
      adopt(fd, !opts_.tcp);
    } catch (const std::bad_alloc&) {
      ran_out();
      return;  // the others wait in the queue for a turn with room
    }
    // Past the cap the oldest goes, not the newcomer: holding idle
    // connections then keeps no client with the token out.
    if (unauthed_ > unauth_cap_)
      evict_oldest("more than " + std::to_string(unauth_cap_) +
                   " connections waiting to authenticate; the oldest goes");
  }
}

std::size_t Server::queued_bytes() const {
  std::size_t n = 0;
  for (const auto& c : conns_) n += c->out.size() - c->out_off;
  return n;
}

std::size_t Server::held_stops() const {
  std::size_t n = 0;
  for (const auto& c : conns_) n += (c->held && !c->dead) ? 1 : 0;
  return n;
}

void Server::close_conn(Conn& c) {
  if (c.fd >= 0) {
    ::close(c.fd);
    if (!c.authed) --unauthed_;
    // Where the limit left too few for the engine's own files at first.
    if (own_files_.held() < DescriptorReserve::kCount) own_files_.hold();
  }
  c.fd = -1;
  c.dead = true;
  reap_ = true;
  // What it held of the budget goes back now, not when the loop erases it.
  c.reader.discard();
  std::string().swap(c.out);
  c.out_off = 0;
  c.out_held.reset();
}

void Server::queue(Conn& c, std::string frame) {
  if (c.dead) return;
  // Replies not yet taken count against --max-buffered with the frames
  // coming in: one the budget has no room for goes as an error text.
  const std::size_t waiting = c.out.size() - c.out_off;
  if (!c.out_held.resize(waiting + frame.size())) {
    const Header h = decode_header(frame.data());
    const std::string why = "reply of " + std::to_string(h.length) +
                            " bytes refused: the engine holds " +
                            std::to_string(budget_.used()) +
                            " bytes of frames and replies not yet taken, and at most " +
                            std::to_string(budget_.limit()) + " (--max-buffered)";
    log_(why);
    frame = encode_frame(kError | (h.flags & kControl), why);
    if (!c.out_held.resize(waiting + frame.size())) c.out_held.force(frame.size());
  }
  if (c.out_off == c.out.size()) {
    c.out = std::move(frame);
    c.out_off = 0;
  } else {
    c.out.erase(0, c.out_off);  // what went out already
    c.out_off = 0;
    c.out += frame;
  }
  flush(c);
}

void Server::flush(Conn& c) {
  const bool was_backlogged = backlogged(c);
  while (!c.dead && c.out_off < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      if (opts_.verbose) log_("connection " + std::to_string(c.number) + " closed by the client");
      close_conn(c);
      return;
    }
  }
  if (!c.dead) c.out_held.resize(c.out.size() - c.out_off);
  // A frame it sends meanwhile waited for the engine: its clock restarts.
  if (was_backlogged && !c.dead && !backlogged(c)) c.progress = Clock::now();
  if (!c.dead && c.out_off == c.out.size()) {
    // A large reply's storage goes with it.
    if (c.out.capacity() > FrameReader::kBufSize) std::string().swap(c.out);
    c.out.clear();
    c.out_off = 0;
    if (c.closing && !c.dead) {
      ::shutdown(c.fd, SHUT_WR);
      close_conn(c);
    }
  }
}

void Server::drop(Conn& c, std::string_view why) noexcept {
  if (c.dead) return;
  // First what needs no memory: nothing more of it is read or answered,
  // whatever fails below.  What it held of unfinished frames goes back at
  // once, whenever its client takes the text.
  c.closing = true;
  c.held = false;
  std::string().swap(c.held_frame);
  c.deferred.clear();
  c.reader.discard();
  try {
    log_("connection " + std::to_string(c.number) + ": " + std::string(why) +
         "; connection dropped");
  } catch (const std::bad_alloc&) {
  }
  // Said once, then the connection goes as soon as the text is out.  The
  // client learns why instead of finding a closed socket; with no room
  // even for that, the closed socket says it.
  try {
    queue(c, encode_frame(kError, why));
  } catch (const std::bad_alloc&) {
    close_conn(c);
  }
}

void Server::ran_out() noexcept {
  reserve_.release();
  pool_.clear();  // kept buffers are the first to go when room is short
}

void Server::out_of_memory(Conn& c, const char* why) noexcept {
  ran_out();
  drop(c, why);
}

bool Server::admitted_while_short(const kolvek::Kobj& env) {
  // What makes room, or changes nothing of the scene: removals, wipes,
  // syncs, queries, saves.  What adds to it (an object made or changed,
  // a load) waits until the reserve could be taken again.
  const bool load = env.type() == "Load" || env.data_case() == kolvek::Kobj::kLoad;
  const bool adds = is_command(env) ? load && env.opcode() != kolvek::REMOVE
                                    : env.id() != 0 && env.opcode() != kolvek::REMOVE;
  return !adds || reserve_.refill();
}

std::string Server::reply_frame(std::uint8_t flags, std::string payload) {
  if (payload.size() <= opts_.max_frame) {
    // In place when the payload was made with room for the header (a
    // load's answer), else copied once at its size.
    if (payload.capacity() - payload.size() < kHeaderSize) return encode_frame(flags, payload);
    payload.insert(0, encode_header(static_cast<std::uint32_t>(payload.size()), flags));
    return payload;
  }
  const std::string why = "reply of " + std::to_string(payload.size()) +
                          " bytes refused: over the frame limit of " +
                          std::to_string(opts_.max_frame) + " bytes (--max-frame)";
  log_(why);
  return encode_frame(kError | (flags & kControl), why);
}

std::size_t Server::release_all() {
  std::size_t n = 0;
  for (auto& c : conns_) {
    if (!c->held || c->dead) continue;
    c->held = false;
    c->progress = Clock::now();  // what it sends after the stop waited for us
    queue(*c, std::move(c->held_frame));
    c->held_frame.clear();
    c->pending = true;  // what came after the stop goes on now
    ++n;
  }
  return n;
}

std::string Server::control(const std::string& command, bool* error) {
  *error = false;
  if (command == "ping") return "pong";
  // Clients refuse an envelope over the limit themselves, keeping their
  // connection, where the engine would have to drop it.
  if (command == "limits") return "max-frame " + std::to_string(opts_.max_frame);
  if (command == "dump") return dump(0, error);
  if (command == "release") {
    const std::size_t n = release_all();
    return "released " + std::to_string(n);
  }
  if (command == "release-all") {
    opts_.release_stops = true;
    const std::size_t n = release_all();
    return "released " + std::to_string(n) + "; later debug stops go on at once";
  }
  *error = true;
  return "unknown control command: " + printable(command) +
         " (known: ping, dump, release, release-all, limits, auth)";
}

std::string Server::reply_refusal(std::uint64_t size) const {
  if (size > opts_.max_frame)
    return "over the frame limit of " + std::to_string(opts_.max_frame) + " bytes (--max-frame)";
  if (size + kHeaderSize > budget_.limit() - std::min(budget_.limit(), budget_.used()))
    return "the engine holds " + std::to_string(budget_.used()) +
           " bytes of frames and replies not yet taken, and at most " +
           std::to_string(budget_.limit()) + " (--max-buffered)";
  return {};
}

std::string Server::dump_refusal(std::uint64_t size, const char* least) {
  std::string why = reply_refusal(size);
  if (why.empty()) return why;
  why = std::string("dump refused: it would take ") + least + std::to_string(size) + " bytes, " +
        why;
  log_(why);
  return why;
}

std::string Server::dump(std::size_t header, bool* error) {
  // Refused before it is made when it cannot be sent: its least size is
  // known from the scene at once, its size from a pass that keeps nothing.
  const std::size_t stops = held_stops();
  std::string why = dump_refusal(scene_.dump_size_at_least(), "at least ");
  std::uint64_t size = 0;
  if (why.empty()) {
    size = scene_.dump_size(stops);
    why = dump_refusal(size, "");
  }
  if (!why.empty()) {
    *error = true;
    return why;
  }
  // Made at its size, in the frame that carries it when one is asked
  // for: the engine holds the scene and one copy of its dump, which the
  // budget for replies has room for.
  std::string text;
  text.reserve(header + size);
  if (header != 0) text += encode_header(static_cast<std::uint32_t>(size), kControl);
  DumpOut out(&text);
  scene_.dump_to(out, stops);
  return text;
}

bool Server::authenticate(Conn& c, std::uint8_t flags, const std::string& command) {
  // The token is never logged, never said back and never taken: a client
  // proves it holds it by answering the engine's challenge.  The first
  // frame of a TCP connection must be the handshake's first command, sent
  // wanting its answer; later, or on a Unix socket, it is one like others.
  const bool asked = (flags & kControl) && is_auth_command(command) &&
                     (c.authed || flags == (kControl | kWantReply));
  if (!asked) {
    drop(c, "authentication required: the first frame on a TCP connection must be the "
            "control command \"auth hmac-sha256 NONCE PORT\" that begins the handshake on the "
            "engine's token (see " +
                std::string(kTokenVariable) + " and kolvek-engine --help)");
    return false;
  }
  if (!opts_.tcp) {
    // A Unix socket is private by its directory: nothing to prove.
    queue(c, encode_frame(kControl, "ok"));
    return true;
  }
  std::string answer;
  switch (c.handshake.take(opts_.token, port_, command, &answer)) {
    case Handshake::Step::kChallenge:
      queue(c, encode_frame(kControl, answer));
      return true;
    case Handshake::Step::kDone:
      if (!c.authed) {
        c.authed = true;
        --unauthed_;
        c.reader.set_max_frame(opts_.max_frame);
        if (opts_.verbose) log_("connection " + std::to_string(c.number) + ": authenticated");
      }
      queue(c, encode_frame(kControl, answer));
      return true;
    case Handshake::Step::kRefused:
      break;
  }
  drop(c, answer);
  return false;
}

void Server::handle_frame(Conn& c, Frame& frame) {
  const std::uint8_t flags = frame.flags;
  const std::string command = (flags & kControl) ? frame.text() : std::string();
  if (!c.authed || is_auth_command(command)) {
    authenticate(c, flags, command);
    return;
  }
  if (flags & kControl) {
    answer_control(c, command);
    return;
  }
  if (scene_.shut()) {
    drop(c, "the engine's window is shut; it takes no more envelopes");
    return;
  }
  // Known before parsing: what the payload will take once parsed.
  // The walk stops once the payload is known to be refused.
  std::uint64_t most = scene_.limits().memory;
  if (opts_.max_expansion != 0 && frame.size() < UINT64_MAX / opts_.max_expansion)
    most = std::min<std::uint64_t>(most, frame.size() * opts_.max_expansion);
  const std::uint64_t cost =
      frame.parse_cost(kolvek::Kobj::descriptor(), std::max(most, kAlwaysParsed));
  if (const std::string why = parse_refusal(frame.size(), cost); !why.empty()) {
    refuse(c, flags, why);
    return;
  }
  // The payload member an earlier large envelope replaced, when this one
  // sets the same member: parsed into, its arrays fill the pages already
  // in place.  Counted with what the envelope brings, as it holds that
  // storage now, whatever of it the parse uses.
  const std::uint64_t room = scene_.limits().memory;
  std::uint64_t seeded = 0;
  int seed_field = 0;
  pb::Message* seed = frame.size() >= BufferPool::kFrom
                          ? pool_.take_message(frame.size(), &seed_field, &seeded)
                          : nullptr;
  if (seed != nullptr &&
      (!frame.sets_field(seed_field) || scene_.used() + cost + seeded > room)) {
    delete seed;
    seed = nullptr;
    seeded = 0;
  }
  kolvek::Kobj env;
  if (!frame.parse(&env, seed, seed_field)) {
    drop(c, "frame of " + std::to_string(frame.size()) +
                " bytes refused: the payload is not a kolvek.Kobj envelope");
    return;
  }
  const bool want = flags & kWantReply;
  const bool debug = flags & kDebug;
  const bool refused = !reserve_.held() && !admitted_while_short(env);
  std::string what;
  if (debug || opts_.verbose || refused) {
    what = (env.type().empty() ? std::string("object") : env.type()) + " " + env.name() + " (id " +
           std::to_string(env.id()) + ")";
  }
  if (refused) {
    refuse(c, flags,
           what + " refused: the engine ran out of memory; until objects are removed or the "
                  "scene is wiped it takes only removals, wipes, queries, saves and control "
                  "commands");
    return;
  }
  if (opts_.verbose) log_("connection " + std::to_string(c.number) + ": " + what);
  // Kept buffers count with the scene: they go first when it needs room.
  if (!pool_.empty() && scene_.used() + pool_.bytes() + frame.size() > room) pool_.clear();
  // What says it was refused, should memory run out on the way: made
  // now, so that saying so needs none.
  char failed[200];
  refused_text(env, failed, sizeof failed);
  const bool query = want && env.data_case() == kolvek::Kobj::kForm;
  // A save or a load opens files of its own with the descriptors kept
  // for them.
  std::optional<DescriptorReserve::Lend> lend;
  if (is_command(env) && !env.has_form()) lend.emplace(own_files_);
  Outcome o;
  try {
    o = scene_.handle(std::move(env), debug, want, cost + seeded);
  } catch (const std::bad_alloc&) {
    if (!query) {
      out_of_memory(c, failed);
      return;
    }
    // A query changes nothing: its client is told, and served on.
    ran_out();
    try {
      log_(failed);
      queue(c, encode_frame(kError, failed));
    } catch (const std::bad_alloc&) {
      drop(c, failed);
    }
    return;
  }
  lend.reset();
  // The arrays it replaced are kept for the object's next ones, and none
  // stays for an object that has gone.
  if (o.refusal.empty() && frame.size() >= BufferPool::kFrom && env.id() != 0 &&
      scene_.find(env.id()) != nullptr &&
      scene_.used() + pool_.bytes() + frame.size() <= room) {
    pool_.keep(env.id(), &env, Clock::now());
    // And the member itself, with the arrays it still holds.
    if (env.data_case() != kolvek::Kobj::DATA_NOT_SET) {
      const int field = static_cast<int>(env.data_case());
      const pb::FieldDescriptor* fd = kolvek::Kobj::descriptor()->FindFieldByNumber(field);
      pb::Message* member = env.GetReflection()->ReleaseMessage(&env, fd);
      const std::uint64_t bytes = heap_object(*member) + heap_bytes_excluding_self(*member);
      if (bytes >= BufferPool::kFrom &&
          scene_.used() + pool_.bytes() + bytes <= room)
        pool_.keep_message(env.id(), member, field, bytes, Clock::now());
      else
        delete member;
    }
    // And the pieces of its frame that the parse copied from: the next
    // frame of the object is read into them.
    frame.lend(&pool_, env.id(), Clock::now());
  }
  if (!pool_.empty())
    pool_.drop([this](std::uint64_t id) { return scene_.find(id) == nullptr; },
               Clock::time_point::min());
  if (!o.refusal.empty() && !want) {
    drop(c, o.refusal);
    return;
  }
  if (o.reply) {
    std::string answer = reply_frame(o.error ? kError : 0, std::move(o.payload));
    if (o.hold && !opts_.release_stops && !scene_.shut()) {
      c.held = true;
      c.held_frame = std::move(answer);
      log_("debug stop: " + what + " waits; let it go on with: kolvek-engine release --connect " +
           address_);
    } else {
      queue(c, std::move(answer));
    }
  }
  if (o.shut) {
    // A shut window offers no way to go on, so nothing stays held, and it
    // takes no more envelopes: every client learns it on its next call.
    release_all();
    for (auto& other : conns_) {
      if (!other->dead && !other->closing) {
        other->closing = true;
        queue(*other, encode_frame(kError, "the engine's window was shut"));
      }
    }
  }
}

void Server::refuse(Conn& c, std::uint8_t flags, const std::string& why) {
  if (flags & kWantReply) {
    log_(why);
    queue(c, encode_frame(kError, why));
  } else {
    // Nothing waits for an answer: going on would leave the client's later
    // envelopes naming what the engine never took.
    drop(c, why);
  }
}

std::string Server::parse_refusal(std::uint64_t size, std::uint64_t cost) const {
  if (cost <= kAlwaysParsed) return {};
  const std::string head =
      "frame of " + std::to_string(size) + " bytes refused: once parsed it would take more than ";
  if (opts_.max_expansion != 0 && cost / opts_.max_expansion > size)
    return head + std::to_string(opts_.max_expansion) + " times its size (--max-expansion)";
  // One that could never fit the scene; whether it fits the scene as it
  // is now is known once parsed (it may replace what is there).
  const std::uint64_t limit = scene_.limits().memory;
  if (cost > limit)
    return head + "the scene may hold, " + std::to_string(limit) + " bytes (--max-scene)";
  return {};
}

bool Server::answer_control(Conn& c, const std::string& command) {
  if (command == "dump" && !dumping_) {
    // Made at the end of the turn, one a turn: each may take a while to
    // make, and every other client is served first.
    c.deferred = command;
    return false;
  }
  bool err = false;
  try {
    if (command == "dump") {
      std::string framed = dump(kHeaderSize, &err);
      queue(c, err ? encode_frame(kControl | kError, framed) : std::move(framed));
      return true;
    }
    std::string answer = control(command, &err);
    queue(c, reply_frame(err ? (kControl | kError) : kControl, std::move(answer)));
  } catch (const std::bad_alloc&) {
    // What was made of the answer is gone by now: the scene stays, and
    // the client learns why it got nothing.
    ran_out();
    const std::string why = printable(command.substr(0, 16)) +
                            " refused: the engine ran out of memory making the answer; the "
                            "scene is kept";
    log_(why);
    queue(c, encode_frame(kControl | kError, why));
  }
  return true;
}

void Server::process(Conn& c, Share* share) {
  Frame frame;
  while (servable(c)) {
    if (share->spent()) {
      c.pending = true;  // the rest waits for the next turn
      return;
    }
    FrameReader::Status st;
    try {
      st = c.reader.next(&frame);
    } catch (const std::bad_alloc&) {
      char why[96];
      std::snprintf(why, sizeof why, "frame of %llu bytes refused: out of memory",
                    static_cast<unsigned long long>(c.reader.last_header().length));
      out_of_memory(c, why);
      return;
    }
    if (st == FrameReader::Status::kNeedMore) {
      c.pending = false;
      c.reader.release_idle();
      return;
    }
    if (!c.authed && st != FrameReader::Status::kFrame) {
      drop(c,
           "authentication required: the first frame on a TCP connection must be the control "
           "command \"auth hmac-sha256 NONCE PORT\"");
      return;
    }
    if (st == FrameReader::Status::kTooLarge) {
      drop(c, "frame of " + std::to_string(c.reader.last_header().length) +
                  " bytes refused: over the limit of " + std::to_string(opts_.max_frame) +
                  " bytes");
      return;
    }
    if (st == FrameReader::Status::kOverBudget) {
      const std::uint64_t length = c.reader.last_header().length;
      drop(c, "frame of " + std::to_string(length) + " bytes refused: " +
                  (length > budget_.limit()
                       ? std::string("larger than")
                       : "the engine holds " + std::to_string(budget_.used()) +
                             " bytes of unfinished frames, and at most") +
                  " " + std::to_string(budget_.limit()) + " (--max-buffered)");
      return;
    }
    if (st == FrameReader::Status::kBadFlags) {
      char b[8];
      std::snprintf(b, sizeof b, "0x%02x", c.reader.last_header().flags);
      drop(c, std::string("frame refused: unknown flags ") + b);
      return;
    }
    --share->frames;
    share->bytes -= std::min(share->bytes, frame.size());
    try {
      handle_frame(c, frame);
    } catch (const std::bad_alloc&) {
      // Whatever of it was done, nothing after it on this connection is:
      // its client is never told of a later envelope taken, nor a sync
      // answered, as though this one had been.
      char why[96];
      std::snprintf(why, sizeof why, "frame of %llu bytes refused: out of memory",
                    static_cast<unsigned long long>(frame.size()));
      out_of_memory(c, why);
      return;
    }
  }
  // Held, closing or behind with its replies: what is buffered waits.
  c.pending = !c.dead;
}

void Server::serve(Conn& c, bool readable) {
  Share share;
  // What is buffered goes first; then one share of new bytes.  A frame
  // that waited in the buffer waited for the engine: its clock restarts.
  if (c.pending) {
    c.progress = Clock::now();
    process(c, &share);
  }
  std::size_t taken = 0;
  while (readable && servable(c) && !c.eof && !share.spent() && taken < kBytesPerTurn) {
    std::size_t room = 0;
    char* p = nullptr;
    try {
      p = c.reader.read_target(&room);
    } catch (const std::bad_alloc&) {
      out_of_memory(c, "out of memory for its frames");
      return;
    }
    if (p == nullptr) {
      drop(c, "no room for its read buffer of " + std::to_string(FrameReader::kBufSize) +
                  " bytes: the engine holds " + std::to_string(budget_.used()) +
                  " bytes of frames and replies not yet taken, and at most " +
                  std::to_string(budget_.limit()) + " (--max-buffered)");
      return;
    }
    if (room == 0) break;
    const std::size_t ask = std::min(room, kBytesPerTurn - taken);
    const ssize_t n = ::recv(c.fd, p, ask, 0);
    if (n > 0) {
      c.reader.commit(static_cast<std::size_t>(n));
      c.progress = Clock::now();
      taken += static_cast<std::size_t>(n);
      c.pending = true;
      process(c, &share);
      if (static_cast<std::size_t>(n) < ask) break;  // the socket is drained
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.eof = true;  // end of stream, or an error that ends it
  }
  if (c.eof && !c.pending) finish(c);
}

void Server::finish(Conn& c) {
  if (c.dead || c.closing) return;
  if (c.held) {
    log_("connection " + std::to_string(c.number) + ": client gone while its debug stop was held");
    close_conn(c);
  } else if (c.out_off < c.out.size()) {
    // A client that only shut its sending side still reads: its replies
    // go out in full before the connection closes.
    c.closing = true;
  } else {
    close_conn(c);
  }
}

Millis Server::expire(Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.dead || c.closing) continue;
    // Bytes that came while the engine was busy elsewhere are no client's
    // delay: they are read first.
    auto waiting = [&c] {
      pollfd p{c.fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    if (!c.authed) {
      const auto end = c.since + opts_.auth_timeout;
      if (now >= end && !waiting()) {
        drop(c, "authentication required: no handshake within " +
                    seconds(opts_.auth_timeout) + " (see " + std::string(kTokenVariable) + ")");
        continue;
      }
      next = std::min(next, end);
    }
    // Only a frame the engine is waiting for can stall: one behind a held
    // stop or unread replies waits for the engine, and its clock restarts.
    if (!servable(c) || c.pending || c.eof || !c.reader.in_frame()) {
      c.progress = now;
      continue;
    }
    if (c.progress + opts_.frame_timeout <= now && waiting()) c.progress = now;
    const auto end = c.progress + opts_.frame_timeout;
    if (now >= end) {
      drop(c, "unfinished frame dropped: no byte of it came for " + seconds(opts_.frame_timeout) +
                  " (--frame-timeout)");
      continue;
    }
    next = std::min(next, end);
  }
  if (next == Clock::time_point::max()) return Millis::max();
  return std::chrono::ceil<Millis>(next - now);
}

void Server::chores(Clock::time_point now) {
  chores_at_ = now + kChoresEvery;
  if (!pool_.empty()) pool_.drop([](std::uint64_t) { return false; }, now - BufferPool::kIdle);
  if (parent_gone()) {
    log_("parent process gone; stopping");
    stopping_ = true;
  }
}

bool Server::parent_gone() const {
  // Watched by polling getppid(), not by a parent-death signal: that
  // signal fires when the thread that started us ends, not the process.
  return opts_.parent != 0 && ::getppid() != opts_.parent;
}

bool Server::run_once(int timeout_ms) {
  // No allocation failure ends the engine: what the turn was doing for a
  // client is refused or dropped where it happens; one that still gets
  // here costs the rest of this turn, and the next one begins as usual.
  try {
    return turn(timeout_ms);
  } catch (const std::bad_alloc&) {
    ran_out();
    try {
      log_("out of memory during a turn of the loop; the engine serves on");
    } catch (const std::bad_alloc&) {
    }
    return false;  // the next turn waits as usual: no spinning while memory is short
  }
}

bool Server::turn(int timeout_ms) {
  const auto now = Clock::now();
  // Deadlines are looked at when one may be due, not every turn.
  if (now >= expire_at_) {
    const Millis most = std::min(opts_.frame_timeout, opts_.auth_timeout);
    expire_at_ = now + std::clamp(expire(now), Millis(0), std::max(most, Millis(0)));
  }
  const long long until =
      std::clamp<long long>(std::chrono::ceil<Millis>(expire_at_ - now).count(), 0, INT_MAX);
  if (timeout_ms < 0 || until < timeout_ms) timeout_ms = static_cast<int>(until);
  std::vector<pollfd>& fds = fds_;
  fds.clear();
  bool listening = listen_fd_ >= 0;
  if (listening && accept_paused_) {
    const auto left = std::chrono::duration_cast<Millis>(accept_resume_ - now).count();
    if (left > 0) {
      listening = false;
      if (timeout_ms < 0 || timeout_ms > left) timeout_ms = static_cast<int>(left);
    }
  }
  if (listening) fds.push_back({listen_fd_, POLLIN, 0});
  const std::size_t base = fds.size();
  bool busy = false;
  for (auto& c : conns_) {
    // Only what the loop acts on is asked for: poll reports a half-closed
    // peer for as long as it lasts, and asking while not reading would spin.
    short ev = 0;
    if (c->held)
      ev |= POLLRDHUP;  // the client going away while it waits
    else if (servable(*c) && !c->eof)
      ev |= POLLIN | POLLRDHUP;
    if (c->out_off < c->out.size()) ev |= POLLOUT;
    if ((c->pending && servable(*c)) || !c->deferred.empty()) busy = true;
    fds.push_back({c->dead ? -1 : c->fd, ev, 0});
  }
  const int rc = ::poll(fds.data(), fds.size(), busy ? 0 : timeout_ms);
  const bool active = rc > 0 || busy;
  if (rc < 0 && errno != EINTR) log_(std::string("poll: ") + std::strerror(errno));
  // Round robin: every connection gets one share of this turn, starting
  // one further along each turn.
  const std::size_t n_conns = conns_.size();  // accept_some appends after these
  for (std::size_t k = 0; k < n_conns; ++k) {
    const std::size_t i = (turn_ + k) % n_conns;
    Conn& c = *conns_[i];
    const short re = rc > 0 ? fds[base + i].revents : 0;
    if (c.dead) continue;
    // Out of memory anywhere in serving a connection ends that connection:
    // nothing it sent after what failed is taken or answered.
    try {
      if (re & POLLOUT) flush(c);
      if (c.dead) continue;
      const bool hangup = re & (POLLHUP | POLLERR);
      if (c.held) {
        if (hangup || (re & POLLRDHUP)) finish(c);
      } else if (c.closing) {
        if (hangup) close_conn(c);  // gone before taking the rest
      } else if (servable(c)) {
        const bool readable = !c.eof && (hangup || (re & (POLLIN | POLLRDHUP)));
        if (readable || c.pending) serve(c, readable);
      } else if (hangup) {
        close_conn(c);  // gone with its replies unread
      }
    } catch (const std::bad_alloc&) {
      out_of_memory(c, "out of memory while serving it");
    }
  }
  // One waiting dump, the next in turn.
  for (std::size_t k = 0; k < n_conns; ++k) {
    Conn& c = *conns_[(turn_ + k) % n_conns];
    if (c.deferred.empty()) continue;
    // Taken off the connection first: a dump that fails is not made again.
    const std::string command = std::move(c.deferred);
    c.deferred.clear();
    if (!c.dead && !c.closing) {
      c.pending = true;  // what came after it goes on next turn
      dumping_ = true;
      struct Done {
        bool& flag;
        ~Done() { flag = false; }
      } done{dumping_};
      try {
        answer_control(c, command);
      } catch (const std::bad_alloc&) {
        out_of_memory(c, "out of memory while answering it");
      }
    }
    break;
  }
  if (n_conns > 0) turn_ = (turn_ + 1) % n_conns;
  // New connections are taken every turn, however busy the others are.
  if (rc > 0 && listening && (fds[0].revents & POLLIN)) accept_some();
  if (reap_) {
    reap_ = false;
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                [](const std::unique_ptr<Conn>& c) { return c->dead; }),
                 conns_.end());
  }
  // The parent is looked at on a timer, and after a wait with nothing to
  // do: a getppid() every turn cost each small update a tenth of its time.
  const bool waited = rc == 0 && !busy && timeout_ms != 0;
  if (waited || now >= chores_at_) chores(waited ? Clock::now() : now);
  if (opts_.on_turn) opts_.on_turn();
  return active;
}

void Server::run() {
  // While envelopes stream in, keep looking without sleeping for a moment
  // after each one: a script sending many small updates then never has to
  // wake a sleeping engine, which costs it more than the write itself.
  constexpr auto kStayAwake = std::chrono::microseconds(200);
  auto last_busy = std::chrono::steady_clock::now() - kStayAwake;
  while (!stopping_ && g_stop_signal == 0) {
    const bool awake = std::chrono::steady_clock::now() - last_busy < kStayAwake;
    if (run_once(awake ? 0 : (opts_.exit_with_parent ? 500 : 1000)))
      last_busy = std::chrono::steady_clock::now();
  }
}

}  // namespace kolvek_engine
