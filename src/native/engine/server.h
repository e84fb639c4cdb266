// The engine's socket server: one thread, one poll loop, any number of
// client connections.  Listens on a private Unix socket (default) or on a
// loopback TCP port, never on another interface.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "scene.h"

namespace kolvek_engine {

struct ServerOptions {
  std::string socket_path;  // empty: engine.sock in a new private directory
  bool tcp = false;         // loopback TCP instead of a Unix socket
  int tcp_port = 0;         // 0: any free port
  std::string token;        // what TCP clients authenticate with (required)
  std::uint64_t max_frame = kDefaultMaxFrame;
  // What all connections together may hold of frames still coming in.
  std::uint64_t max_buffered = kDefaultMaxBuffered;
  bool release_stops = false;  // let every debug stop go on at once
  bool exit_with_parent = false;
  bool verbose = false;
};

class Server {
 public:
  Server(ServerOptions opts, LogFn log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; sets address() ("unix:/path" or "tcp:127.0.0.1:N").
  bool listen(std::string* error);
  const std::string& address() const { return address_; }
  Scene& scene() { return scene_; }

  // Serves until stop() or a stop signal.
  void run();
  // One round of the loop; waits at most `timeout_ms` for something to do.
  // True when there was something to do.
  bool run_once(int timeout_ms);
  void stop() { stopping_ = true; }

  // Serves an already connected socket (tests use one end of a socketpair).
  // A connection not `authenticated` must present the token first.
  void adopt(int fd, bool authenticated = true);

  // Frames a connection may send before it has authenticated.
  static constexpr std::uint64_t kAuthFrameMax = 4096;

  std::size_t held_stops() const;
  std::size_t connections() const { return conns_.size(); }
  // Reply bytes waiting to go out, over all connections.
  std::size_t queued_bytes() const;

  // Past this many unsent reply bytes the engine reads no more from a
  // connection until its client has taken some: a client that never reads
  // its replies cannot make the engine hold ever more of them.
  static constexpr std::size_t kMaxBacklog = std::size_t{4} << 20;

  // A control command's answer; `error` set when it is an error text.
  std::string control(const std::string& command, bool* error);

  // One connection's share of a turn of the loop: past it the others are
  // served first, so a client that floods the engine delays the others by
  // a turn at most.
  static constexpr int kFramesPerTurn = 256;
  static constexpr std::size_t kBytesPerTurn = std::size_t{1} << 20;
  // New connections taken in one turn.
  static constexpr int kAcceptsPerTurn = 64;

  // Bytes of unfinished large frames held now, over all connections.
  std::uint64_t buffered_bytes() const { return budget_.used(); }

 private:
  struct Conn {
    int fd = -1;
    std::uint64_t number = 0;
    FrameReader reader;
    std::string out;
    std::size_t out_off = 0;
    bool held = false;
    std::string held_frame;
    bool dead = false;
    bool closing = false;  // close once the queued frames are out
    bool eof = false;      // the client sends nothing more
    bool pending = false;  // frames may be waiting in its buffer
    bool authed = true;    // TCP: false until it presented the token
    Conn(std::uint64_t max, FrameBudget* budget);
  };
  // What is left of one connection's share of a turn.
  struct Share {
    int frames = kFramesPerTurn;
    std::size_t bytes = kBytesPerTurn;
    bool spent() const { return frames <= 0 || bytes == 0; }
  };

  static bool backlogged(const Conn& c) { return c.out.size() - c.out_off > kMaxBacklog; }
  // Frames of this connection may be handled now.
  static bool servable(const Conn& c) { return !c.dead && !c.held && !c.closing && !backlogged(c); }
  void accept_some();
  void serve(Conn& c, bool readable);
  void process(Conn& c, Share* share);
  void finish(Conn& c);
  void handle_frame(Conn& c, Frame& frame);
  // A connection's "auth TOKEN"; false when it was dropped.
  bool authenticate(Conn& c, std::uint8_t flags, const std::string& command);
  void queue(Conn& c, std::string frame);
  void flush(Conn& c);
  void drop(Conn& c, const std::string& why);
  std::size_t release_all();
  void close_conn(Conn& c);

  ServerOptions opts_;
  LogFn log_;
  Scene scene_;
  int listen_fd_ = -1;
  std::string address_;
  std::string unix_path_;    // removed on exit
  std::string private_dir_;  // removed on exit
  FrameBudget budget_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::size_t turn_ = 0;  // which connection goes first this turn
  std::uint64_t next_conn_ = 1;
  bool stopping_ = false;
  int parent_ = 0;
  // Out of descriptors: the listener is left alone until then, instead of
  // waking the loop at once on the connection it cannot take.
  bool accept_paused_ = false;
  std::chrono::steady_clock::time_point accept_resume_{};
};

// Connects to "unix:/path", "/path" or "tcp:HOST:PORT"; -1 and `error` on
// failure.
int connect_address(const std::string& address, std::string* error);

// Set by the signal handlers installed in main().
extern volatile std::sig_atomic_t g_stop_signal;

}  // namespace kolvek_engine
