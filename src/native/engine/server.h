// The engine's socket server: one thread, one poll loop, any number of
// client connections.  Listens on a private Unix socket (default) or on a
// loopback TCP port, never on another interface.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "files.h"
#include "frame.h"
#include "scene.h"
#include "wire_rules.h"

namespace kolvek_engine {

using Millis = std::chrono::milliseconds;

struct ServerOptions {
  std::string socket_path;  // empty: engine.sock in a new private directory
  bool tcp = false;         // loopback TCP instead of a Unix socket
  int tcp_port = 0;         // 0: any free port
  std::string token;        // what TCP clients prove they hold (required)
  std::uint64_t max_frame = kDefaultMaxFrame;
  // What all connections together may hold of frames still coming in.
  std::uint64_t max_buffered = kDefaultMaxBuffered;
  // TCP: how long a new connection has to authenticate.
  Millis auth_timeout{5000};
  // TCP: connections not yet authenticated held at once (never more than
  // a quarter of the descriptor limit: the rest stay for clients with the
  // token).  A new one past it makes the oldest go.
  std::size_t max_unauthenticated = 64;
  // What the scene may hold, counted as parsed (0: half of the memory the
  // engine may use, usable_memory()).
  std::uint64_t max_scene = 0;
  // How many times its size a payload may take once parsed (0: any).
  std::uint64_t max_expansion = 16;
  // Files one envelope may name.
  std::size_t max_files = rules::MAX_FILES;
  // How long a frame begun may wait for its next byte.
  Millis frame_timeout{10000};
  bool release_stops = false;  // let every debug stop go on at once
  bool exit_with_parent = false;
  // The process whose end stops the engine (0: none): taken at the very
  // start, before scene files are replayed, so that a parent gone during
  // the replay is not missed.
  pid_t parent = 0;
  bool verbose = false;
  // Called once a turn of the loop (the log writes what waits).
  std::function<void()> on_turn;
};

// Lines of one kind (alike but for their numbers: a connection's, a
// size) go out a few in each window of time; the rest are counted, and
// the count is said, with the last of them, once the window is over.  A
// flood of connections or of failed allocations then costs the log a few
// lines a kind, however long it lasts.  Kinds past those followed (many
// names, paths a client chooses) are bounded too: whatever their kinds,
// at most kBudgetLines lines and kBudgetBytes bytes go out in a window,
// the kinds' own summaries among them, and one line says how many more
// were held back once it is over.  A fixed table: nothing here
// allocates, so lines are limited on the way out of memory too.
class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines of a kind that go out in one window.
  static constexpr int kBurst = 10;
  static constexpr Millis kWindow{10000};
  // Kinds followed at once; past them the one longest unseen makes room.
  static constexpr std::size_t kKinds = 64;
  // Of the last line held back, what its summary shows.
  static constexpr std::size_t kSampleMax = 300;
  // The longest summary `say` is given.
  static constexpr std::size_t kSummaryMax = kSampleMax + 120;
  // What goes out in one window at most, over all kinds.
  static constexpr int kBudgetLines = 200;
  static constexpr std::size_t kBudgetBytes = std::size_t{64} << 10;

  // Whether `text` goes out now.  A kind whose window is over, or whose
  // place is taken, has its summary given to `say` first.
  template <class Say>
  bool admit(std::string_view text, Clock::time_point now, Say&& say);
  // Gives `say` the summary of each kind whose window is over with lines
  // held back.
  template <class Say>
  void tell_due(Clock::time_point now, Say&& say);
  // Lines held back so far, over all kinds.
  std::uint64_t held_back() const { return held_back_; }
  // Some kind, or the budget, has lines held back, to be told once its
  // window is over.
  bool telling() const { return pending_ != 0 || over_lines_ != 0; }

 private:
  struct Kind {
    std::uint64_t key = 0;
    Clock::time_point since{};  // its window began
    Clock::time_point seen{};   // its last line came
    int shown = 0;              // went out in this window
    std::uint64_t held = 0;     // held back in this window
    std::size_t sample_size = 0;
    char sample[kSampleMax];    // the last held back (cut)
  };
  // What makes lines one kind: the text with each run of digits as one.
  static std::uint64_t key_of(std::string_view text);
  template <class Say>
  void tell(Kind& k, Clock::time_point now, Say&& say);
  // Whether a line of `bytes` fits this window's budget (counted when it
  // does, held back when not).
  template <class Say>
  bool spend(std::size_t bytes, Clock::time_point now, Say&& say);
  // Says what the budget held back, and begins a new window.
  template <class Say>
  void tell_budget(Clock::time_point now, Say&& say);

  Kind kinds_[kKinds];
  std::size_t used_ = 0;
  std::uint64_t held_back_ = 0;
  std::uint64_t pending_ = 0;          // kinds with lines held back
  Clock::time_point next_due_ = Clock::time_point::max();
  Clock::time_point budget_since_{};  // the budget's window began
  int budget_lines_ = 0;
  std::size_t budget_bytes_ = 0;
  std::uint64_t over_lines_ = 0, over_bytes_ = 0;  // held back by it
};

// Standard error as the engine writes it: without ever waiting, and
// without allocating once made.  Where it leads to a pipe nobody reads,
// lines that do not fit are dropped and counted, and the count is said
// once there is room again.  A pipe or a terminal is written through a
// description of the engine's own, so the one it shares with the process
// that started it stays as it was.  Lines of one kind are limited (see
// RepeatLimit) unless told otherwise.
class ErrorLog {
 public:
  explicit ErrorLog(int fd);
  ~ErrorLog();
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // One line: "kolvek-engine HH:MM:SS: " and `text` (already escaped).
  void line(std::string_view text);
  // Writes what waits, as far as it goes now, and the summaries due.
  void flush();
  // Waits up to `most` for what waits to go out (done at exit).
  void drain(Millis most);
  std::uint64_t dropped() const { return dropped_; }
  // Every line goes out (--verbose asks for every envelope).
  void limit_repeats(bool on) { limited_ = on; }
  std::uint64_t held_back() const { return limit_.held_back(); }

  // What may wait to be written.
  static constexpr std::size_t kWaitingMax = std::size_t{64} << 10;

 private:
  enum class How { kWrite, kSend, kPoll };
  // Bytes written now, 0 when they would wait; -1 when the log is gone.
  long put(const char* p, std::size_t n);
  void write_waiting();
  // Adds one line when it fits what may wait; else counts it dropped.
  void add(std::string_view text);

  int fd_ = -1;
  int own_ = -1;
  How how_ = How::kWrite;
  bool gone_ = false;
  std::string waiting_;  // its room made once, at the start
  std::uint64_t dropped_ = 0;
  std::uint64_t told_ = 0;  // of the dropped, how many were said
  bool limited_ = true;
  RepeatLimit limit_;
};

template <class Say>
void RepeatLimit::tell(Kind& k, Clock::time_point now, Say&& say) {
  if (k.held != 0) {
    char text[kSummaryMax];
    const long long secs = std::chrono::ceil<std::chrono::seconds>(now - k.since).count();
    const int n = std::snprintf(text, sizeof text,
                                "%llu more lines like this one not shown in %lld s; the last: ",
                                static_cast<unsigned long long>(k.held), secs);
    const std::size_t head = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text) : 0;
    const std::size_t body = std::min(k.sample_size, sizeof text - head);
    std::memcpy(text + head, k.sample, body);
    if (spend(head + body, now, say)) say(std::string_view(text, head + body));
    --pending_;
  }
  k.since = now;
  k.shown = 0;
  k.held = 0;
}

template <class Say>
bool RepeatLimit::admit(std::string_view text, Clock::time_point now, Say&& say) {
  const std::uint64_t key = key_of(text);
  Kind* k = nullptr;
  for (std::size_t i = 0; i < used_ && k == nullptr; ++i)
    if (kinds_[i].key == key) k = &kinds_[i];
  if (k == nullptr) {
    if (used_ < kKinds) {
      k = &kinds_[used_++];
    } else {
      k = &kinds_[0];
      for (std::size_t i = 1; i < kKinds; ++i)
        if (kinds_[i].seen < k->seen) k = &kinds_[i];
      tell(*k, now, say);  // what it held back is said before it goes
    }
    k->key = key;
    k->since = now;
    k->shown = 0;
    k->held = 0;
  } else if (now - k->since >= kWindow) {
    tell(*k, now, say);
  }
  k->seen = now;
  if (k->shown < kBurst) {
    ++k->shown;
    return spend(text.size(), now, say);
  }
  if (k->held++ == 0) {
    ++pending_;
    next_due_ = std::min(next_due_, k->since + kWindow);
  }
  ++held_back_;
  k->sample_size = std::min(text.size(), kSampleMax);
  std::memcpy(k->sample, text.data(), k->sample_size);
  return false;
}

template <class Say>
void RepeatLimit::tell_budget(Clock::time_point now, Say&& say) {
  if (over_lines_ != 0) {
    char text[200];
    const long long secs = std::chrono::ceil<std::chrono::seconds>(now - budget_since_).count();
    const int n = std::snprintf(
        text, sizeof text,
        "%llu more lines (%llu bytes) not shown in %lld s: the log takes at most %d lines and "
        "%zu bytes in %lld s",
        static_cast<unsigned long long>(over_lines_), static_cast<unsigned long long>(over_bytes_),
        secs, kBudgetLines, kBudgetBytes,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));
    if (n > 0) say(std::string_view(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)));
  }
  budget_since_ = now;
  budget_lines_ = 0;
  budget_bytes_ = 0;
  over_lines_ = 0;
  over_bytes_ = 0;
}

template <class Say>
bool RepeatLimit::spend(std::size_t bytes, Clock::time_point now, Say&& say) {
  if (now - budget_since_ >= kWindow) tell_budget(now, say);
  if (budget_lines_ < kBudgetLines && budget_bytes_ + bytes <= kBudgetBytes) {
    ++budget_lines_;
    budget_bytes_ += bytes;
    return true;
  }
  ++over_lines_;
  over_bytes_ += bytes;
  ++held_back_;
  return false;
}

template <class Say>
void RepeatLimit::tell_due(Clock::time_point now, Say&& say) {
  if (over_lines_ != 0 && now - budget_since_ >= kWindow) tell_budget(now, say);
  if (pending_ == 0 || now < next_due_) return;
  next_due_ = Clock::time_point::max();
  for (std::size_t i = 0; i < used_; ++i) {
    Kind& k = kinds_[i];
    if (k.held == 0) continue;
    if (now - k.since >= kWindow)
      tell(k, now, say);
    else
      next_due_ = std::min(next_due_, k.since + kWindow);
  }
}

// Memory kept aside while all goes well, and given back the moment an
// allocation fails: the engine then has room to tell the client why, and
// to serve what makes room again (removals, wipes) and what asks only a
// little (control commands, queries).  Blocks from the heap, where a
// small allocation finds them once they are freed.
class MemoryReserve {
 public:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  static constexpr std::size_t kBlocks = 128;  // 8 MiB
  MemoryReserve() { refill(); }
  ~MemoryReserve() { release(); }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  bool held() const { return count_ == kBlocks; }
  // Gives every block back.
  void release() noexcept;
  // Takes the blocks again, but only when there is as much room again
  // beside them: else what was freed since the failure would go straight
  // back into the reserve, and the next allocation fail as the last did.
  // Whether the reserve is held.
  bool refill() noexcept;

 private:
  void* blocks_[kBlocks] = {};
  std::size_t count_ = 0;
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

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
  // A connection not `authenticated` must prove it holds the token first.
  void adopt(int fd, bool authenticated = true);

  // Frames a connection may send before it has authenticated.
  static constexpr std::uint64_t kAuthFrameMax = rules::HANDSHAKE_FRAME_MAX;
  // The longest token the engine takes (from the environment; those it
  // makes are 64 hex digits).
  static constexpr std::size_t kTokenMax = 4091;
  // TCP connections not yet authenticated held at most at once.
  std::size_t unauthenticated_cap() const { return unauth_cap_; }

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
  // New connections taken in one turn (over TCP, at most a quarter of as
  // many as may wait to authenticate).
  static constexpr int kAcceptsPerTurn = 64;

  // Bytes held now of --max-buffered, over all connections: unfinished
  // large frames, read buffers and replies not yet taken.
  std::uint64_t buffered_bytes() const { return budget_.used(); }
  // The parent the engine ends with has ended.
  bool parent_gone() const;

  // Bytes of replaced arrays kept for their objects' next ones.
  std::size_t pooled_bytes() const { return pool_.bytes(); }

  // How often a busy loop looks at its parent and at what it keeps idle.
  static constexpr Millis kChoresEvery{100};

  // A payload whose parse takes at most this much is never refused for
  // its expansion: small envelopes are parsed as they are.
  static constexpr std::uint64_t kAlwaysParsed = std::uint64_t{1} << 20;

 private:
  struct Conn {
    int fd = -1;
    std::uint64_t number = 0;
    FrameReader reader;
    std::string out;
    std::size_t out_off = 0;
    bool held = false;
    std::string held_frame;
    Reservation out_held;  // `out`'s share of the budget
    std::string deferred;  // a control command that waits for the next turn
    bool dead = false;
    bool closing = false;  // close once the queued frames are out
    bool eof = false;      // the client sends nothing more
    bool pending = false;  // frames may be waiting in its buffer
    bool authed = true;    // TCP: false until it proved it holds the token
    Handshake handshake;
    Clock::time_point since;     // made (the time to authenticate runs from it)
    Clock::time_point progress;  // the last byte of a frame begun came
    Conn(std::uint64_t max, FrameBudget* budget, BufferPool* pool);
  };
  // What is left of one connection's share of a turn.
  struct Share {
    int frames = kFramesPerTurn;
    std::size_t bytes = kBytesPerTurn;
    bool spent() const { return frames <= 0 || bytes == 0; }
  };

  static bool backlogged(const Conn& c) { return c.out.size() - c.out_off > kMaxBacklog; }
  // Frames of this connection may be handled now.
  static bool servable(const Conn& c) {
    return !c.dead && !c.held && !c.closing && !backlogged(c) && c.deferred.empty();
  }
  void accept_some();
  // Drops connections past their time; the time to the next such end.
  Millis expire(Clock::time_point now);
  // What waits on a timer, not on a connection: the parent, idle buffers.
  void chores(Clock::time_point now);
  // Lets the oldest unauthenticated connection go; false when none is.
  bool evict_oldest(const std::string& why);
  // The frame that answers: `payload` with `flags`, or an error in its
  // place when the payload would pass the frame limit.
  std::string reply_frame(std::uint8_t flags, std::string payload);
  void serve(Conn& c, bool readable);
  void process(Conn& c, Share* share);
  void finish(Conn& c);
  void handle_frame(Conn& c, Frame& frame);
  // A connection's step of the handshake; false when it was dropped.
  bool authenticate(Conn& c, std::uint8_t flags, const std::string& command);
  void queue(Conn& c, std::string frame);
  // Refuses a frame: an error reply when one was asked for, else the
  // connection goes with the reason.
  void refuse(Conn& c, std::uint8_t flags, const std::string& why);
  // Why a payload of `size` bytes taking `cost` once parsed is refused
  // (empty: it is not).
  std::string parse_refusal(std::uint64_t size, std::uint64_t cost) const;
  // The loop's round itself (run_once guards it).
  bool turn(int timeout_ms);
  // A control command's answer as a frame, or a wait for the end of the
  // turn (false) when it is a dump.
  bool answer_control(Conn& c, const std::string& command);
  // The dump, after `header` bytes of a frame's header; or why it cannot
  // be sent (`error` set).
  std::string dump(std::size_t header, bool* error);
  // Why a reply of `size` bytes cannot be sent now (empty: it can): past
  // the frame limit, or past what replies not yet taken may hold.
  std::string reply_refusal(std::uint64_t size) const;
  // Why a dump of `size` bytes (`least`: "at least ", when only that is
  // known) cannot be sent; empty when it can.
  std::string dump_refusal(std::uint64_t size, const char* least);
  void flush(Conn& c);
  // Ends `c`, saying `why`: nothing it sent after is taken or answered,
  // whatever runs out meanwhile.
  void drop(Conn& c, std::string_view why) noexcept;
  std::size_t release_all();
  void close_conn(Conn& c);
  // An allocation failed: the reserve is let go, so what follows has room.
  void ran_out() noexcept;
  // An allocation failed while serving `c`: what it sent is taken no
  // further, and it goes with `why` when there is room to say it.
  void out_of_memory(Conn& c, const char* why) noexcept;
  // Whether `env` may be taken now: after a failure, until the reserve is
  // held again, only what makes room or asks little is.
  bool admitted_while_short(const kolvek::Kobj& env);

  ServerOptions opts_;
  LogFn log_;
  Scene scene_;
  int listen_fd_ = -1;
  std::string address_;
  std::string port_;  // TCP: the port listened on, as the handshake binds it
  std::string unix_path_;    // removed on exit
  std::string private_dir_;  // removed on exit
  FrameBudget budget_;
  BufferPool pool_;
  MemoryReserve reserve_;
  // Descriptors for the engine's own files, which no connection takes.
  DescriptorReserve own_files_;
  std::size_t unauth_cap_;
  std::size_t unauthed_ = 0;  // open connections not yet authenticated
  // The socket file as bound: removed at exit only while it is still ours.
  bool bound_known_ = false;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<pollfd> fds_;  // kept across turns: no allocation per turn
  // Connections' deadlines are looked at only from here on.  Every
  // deadline set after a look lies at least the shorter time-out past it,
  // so looking again no later than that misses none.
  Clock::time_point expire_at_{};
  Clock::time_point chores_at_{};
  bool reap_ = false;  // a connection closed since the last sweep
  std::size_t turn_ = 0;  // which connection goes first this turn
  bool dumping_ = false;  // making the turn's dump
  std::uint64_t next_conn_ = 1;
  bool stopping_ = false;
  // Out of descriptors: the listener is left alone until then, instead of
  // waking the loop at once on the connection it cannot take.
  bool accept_paused_ = false;
  std::chrono::steady_clock::time_point accept_resume_{};
};

// Connects to "unix:/path", "/path" or "tcp:HOST:PORT" within `timeout`
// seconds (below 0: as long as it takes); -1 and `error` on failure.
int connect_address(const std::string& address, std::string* error, double timeout = -1);

// Set by the signal handlers installed in main().
extern volatile std::sig_atomic_t g_stop_signal;

}  // namespace kolvek_engine
