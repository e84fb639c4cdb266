// The server loop over real sockets: replies, held debug stops released by
// a control command from another connection, and refused frames that drop
// only their own connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "check.h"
#include "counted_new.h"
#include "test_client.h"
#include "frame.h"
#include "memory.h"
#include "server.h"

using namespace kolvek_engine;

namespace {

// Writes all of `bytes`, running the loop while the socket is full; the
// engine may hang up first when `may_be_cut`.
void send_raw(Server& s, Client& c, const std::string& bytes, bool may_be_cut = false) {
  std::size_t off = 0;
  for (int turns = 0; off < bytes.size() && turns < 10000; ++turns) {
    const ssize_t n =
        ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      off += static_cast<std::size_t>(n);
    else if (may_be_cut && n < 0 && errno != EAGAIN)
      return;
    else
      s.run_once(0);
  }
  CHECK_EQ(off, bytes.size());
}

// Runs the loop until the client has a frame (or a few rounds passed).
bool reply(Server& s, Client& c, std::uint8_t* flags, std::string* payload,
           int rounds = 50, int wait_ms = 10) {
  for (int i = 0; i < rounds; ++i) {
    s.run_once(wait_ms);
    c.pump();
    if (c.frame(flags, payload)) return true;
  }
  return false;
}

std::string envelope(std::uint64_t id, const std::string& type,
                     kolvek::Opcode op = kolvek::DEFAULT) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type(type);
  e.set_name(type + "_" + std::to_string(id));
  e.set_opcode(op);
  return e.SerializeAsString();
}

// The client's side of the handshake: the hello, a check of the engine's
// proof, then this client's proof made with `token`.  The engine's answer
// to the proof (or the first refusal) is left in `flags` and `payload`.
// The port of "tcp:127.0.0.1:PORT", as the handshake carries it.
std::string port_of(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

bool prove(Server& s, Client& c, const std::string& token, std::uint8_t* flags,
           std::string* payload, int rounds = 50, int wait_ms = 10) {
  std::string error;
  const std::string nonce = new_nonce(&error);
  const std::string port = port_of(s.address());
  c.send(kControl | kWantReply, "auth hmac-sha256 " + nonce + " " + port);
  if (!reply(s, c, flags, payload, rounds, wait_ms)) return false;
  if (*flags != kControl) return true;
  const std::string engine_nonce = payload->substr(12, 64);
  c.send(kControl | kWantReply, "auth proof " + client_proof(token, engine_nonce, nonce, port));
  return reply(s, c, flags, payload, rounds, wait_ms);
}

void replies_and_control() {
  Server s(ServerOptions{}, [](const std::string&) {});
  Client c;
  connect(s, c);
  std::uint8_t flags = 0;
  std::string payload;
  // Many small sends without replies, then a sync.
  for (int i = 1; i <= 200; ++i) c.send(0, envelope(static_cast<std::uint64_t>(i), "Text"));
  c.send(kWantReply, kolvek::Kobj().SerializeAsString());
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, 0);
  CHECK_EQ(s.scene().size(), 200u);

  c.send(kControl, "ping");
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, kControl);
  CHECK_EQ(payload, "pong");
  c.send(kControl, "frobnicate");
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, kControl | kError);
  CHECK(payload.find("unknown control command: frobnicate") != std::string::npos);
  c.send(kControl, "dump");
  CHECK(reply(s, c, &flags, &payload));
  CHECK(payload.find("\"name\": \"Text_200\"") != std::string::npos);
  CHECK_EQ(s.connections(), 1u);
}

void held_stop_released_by_control() {
  Server s(ServerOptions{}, [](const std::string&) {});
  Client script, user;
  connect(s, script);
  connect(s, user);
  std::uint8_t flags = 0;
  std::string payload;
  script.send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  // Sent behind the stop on the same connection: waits with it.
  script.send(0, envelope(6, "Dial"));
  for (int i = 0; i < 10; ++i) s.run_once(5);
  script.pump();
  CHECK(!script.frame(&flags, &payload));
  CHECK_EQ(s.held_stops(), 1u);
  CHECK(s.scene().find(6) == nullptr);

  // Other connections are served while the stop is held.
  user.send(kControl, "dump");
  CHECK(reply(s, user, &flags, &payload));
  CHECK(payload.find("\"held_stops\": 1") != std::string::npos);

  user.send(kControl, "release");
  CHECK(reply(s, user, &flags, &payload));
  CHECK_EQ(payload, "released 1");
  CHECK(reply(s, script, &flags, &payload));
  kolvek::Kobj ack;
  CHECK(ack.ParseFromString(payload));
  CHECK_EQ(ack.id(), 5u);
  for (int i = 0; i < 5; ++i) s.run_once(5);
  CHECK(s.scene().find(6) != nullptr);  // the frame behind the stop went on

  // release-all: later stops go at once.
  user.send(kControl, "release-all");
  CHECK(reply(s, user, &flags, &payload));
  script.send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  CHECK(reply(s, script, &flags, &payload));
  CHECK_EQ(s.held_stops(), 0u);
}

void client_gone_while_held() {
  Server s(ServerOptions{}, [](const std::string&) {});
  auto* script = new Client;
  connect(s, *script);
  script->send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  for (int i = 0; i < 5; ++i) s.run_once(5);
  CHECK_EQ(s.held_stops(), 1u);
  delete script;
  for (int i = 0; i < 5; ++i) s.run_once(5);
  CHECK_EQ(s.held_stops(), 0u);
  CHECK_EQ(s.connections(), 0u);
}

void refused_frames_drop_only_their_connection() {
  ServerOptions opts;
  opts.max_frame = 1024;
  Server s(opts, [](const std::string&) {});
  Client good;
  connect(s, good);
  std::uint8_t flags = 0;
  std::string payload;

  struct Case {
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {encode_header(4096, 0) + std::string(100, 'x'), "over the limit of 1024 bytes"},
      {encode_frame(0x40, "x"), "unknown flags 0x40"},
      // Field 1 with wire type 7 does not exist: not an envelope.
      {encode_frame(0, std::string("\x0f\x01\x02", 3)), "not a kolvek.Kobj envelope"},
      // Truncated length-delimited field.
      {encode_frame(kWantReply, std::string("\x12\x7f"
                                            "abc",
                                            5)),
       "not a kolvek.Kobj envelope"},
  };
  for (const auto& cs : cases) {
    Client bad;
    connect(s, bad);
    CHECK_EQ(::send(bad.fd, cs.bytes.data(), cs.bytes.size(), MSG_NOSIGNAL),
             static_cast<ssize_t>(cs.bytes.size()));
    CHECK(reply(s, bad, &flags, &payload));
    CHECK_EQ(flags, kError);
    CHECK(payload.find(cs.says) != std::string::npos);
    for (int i = 0; i < 3; ++i) s.run_once(5);
    CHECK(!bad.pump());  // the engine closed it
    good.send(kControl, "ping");
    CHECK(reply(s, good, &flags, &payload));
    CHECK_EQ(payload, "pong");
  }
  CHECK_EQ(s.connections(), 1u);
}

void shut_window_refuses_envelopes() {
  Server s(ServerOptions{}, [](const std::string&) {});
  Client c, held;
  connect(s, c);
  connect(s, held);
  std::uint8_t flags = 0;
  std::string payload;
  held.send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  for (int i = 0; i < 3; ++i) s.run_once(5);
  kolvek::Kobj sh;
  sh.set_id(9);
  sh.set_type("ShutWindow");
  sh.mutable_shutwindow()->set_close(true);
  c.send(0, sh.SerializeAsString());
  // The held stop goes on when the window shuts, then every client is told
  // and let go.
  CHECK(reply(s, held, &flags, &payload));
  CHECK_EQ(flags, 0);
  CHECK(reply(s, held, &flags, &payload));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("window was shut") != std::string::npos);
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, kError);
  for (int i = 0; i < 3; ++i) s.run_once(5);
  CHECK(!c.pump());
  CHECK(!held.pump());
  CHECK_EQ(s.connections(), 0u);

  // A new connection still gets control answers, and envelopes are refused.
  Client late;
  connect(s, late);
  late.send(kControl, "ping");
  CHECK(reply(s, late, &flags, &payload));
  CHECK_EQ(payload, "pong");
  late.send(0, envelope(1, "Text"));
  CHECK(reply(s, late, &flags, &payload));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("window is shut") != std::string::npos);
  CHECK(s.scene().find(1) == nullptr);
}

void replies_are_neither_hoarded_nor_cut() {
  Server s(ServerOptions{}, [](const std::string&) {});
  fill_scene(s, 256 * 1024);
  std::uint8_t flags = 0;
  std::string payload;
  bool dummy;
  const std::string dump = s.control("dump", &dummy);

  // A client that asks and asks but never reads: the engine stops reading
  // it once its unsent replies pass the limit, instead of holding them all.
  Client greedy;
  connect(s, greedy);
  const int asked = 200;
  for (int i = 0; i < asked; ++i) greedy.send(kControl | kWantReply, "dump");
  for (int i = 0; i < 20; ++i) s.run_once(1);
  CHECK(s.queued_bytes() <= Server::kMaxBacklog + dump.size());
  // Once it reads, every answer comes, whole and in order.
  int got = 0, whole = 0;
  for (int i = 0; i < 20000 && got < asked; ++i) {
    s.run_once(1);
    greedy.pump();
    while (greedy.frame(&flags, &payload)) {
      ++got;
      whole += payload == dump ? 1 : 0;
    }
  }
  CHECK_EQ(got, asked);
  CHECK_EQ(whole, asked);
  CHECK_EQ(s.queued_bytes(), 0u);

  // A client that shuts its sending side after asking still gets the whole
  // answer, larger than the socket holds, before the engine hangs up.
  Client half;
  connect(s, half);
  half.send(kControl | kWantReply, "dump");
  ::shutdown(half.fd, SHUT_WR);
  bool open = true;
  for (int i = 0; i < 2000 && open; ++i) {
    s.run_once(1);
    open = half.pump();
  }
  CHECK(!open);
  CHECK(half.frame(&flags, &payload));
  CHECK(payload == dump);
  CHECK_EQ(s.connections(), 1u);  // the greedy client is still there
}

void out_of_descriptors_pauses_accepting() {
  Server s(ServerOptions{}, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  std::vector<Client> clients(3);
  for (auto& c : clients) c.fd = connect_address(s.address(), &error);
  // No descriptor left for the engine to accept with.
  rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  CHECK(lowest_free >= 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  CHECK(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
  s.run_once(10);  // tries, and cannot
  // The waiting connections must not wake the loop round after round.
  CHECK(!s.run_once(10));
  CHECK(!s.run_once(10));
  CHECK_EQ(s.connections(), 0u);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (int i = 0; i < 5; ++i) s.run_once(10);
  CHECK_EQ(s.connections(), 3u);
  std::uint8_t flags = 0;
  std::string payload;
  clients[2].send(kControl | kWantReply, "ping");
  CHECK(reply(s, clients[2], &flags, &payload));
  CHECK_EQ(payload, "pong");
}

void out_of_memory_drops_only_that_connection() {
#if defined(__SANITIZE_ADDRESS__)
  return;  // the address sanitizer's allocator ends the process instead of failing
#endif
  ServerOptions opts;
  opts.max_frame = 1u << 30;
  Server s(opts, [](const std::string&) {});
  Client good, bad;
  connect(s, good);
  connect(s, bad);
  std::uint8_t flags = 0;
  std::string payload;
  // Let the engine's address space grow by little more than it has.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit saved;
  ::getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64u << 20);
  if (saved.rlim_max != RLIM_INFINITY && tight.rlim_cur > saved.rlim_max) return;  // cannot
  CHECK(::setrlimit(RLIMIT_AS, &tight) == 0);
  // Within the frame limit, beyond the memory there is: an array of
  // 512 MB, whose storage is made once its field begins.
  const std::string header =
      encode_header((512u << 20) + 12, 0) + "\x4a\x86\x80\x80\x80\x02" + "\x0a\x80\x80\x80\x80\x02";
  CHECK_EQ(::send(bad.fd, header.data(), header.size(), MSG_NOSIGNAL), 17);
  const bool answered = reply(s, bad, &flags, &payload);
  ::setrlimit(RLIMIT_AS, &saved);
  CHECK(answered);
  CHECK_EQ(flags, kError);
  CHECK(payload.find("out of memory") != std::string::npos);
  good.send(kControl | kWantReply, "ping");
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK_EQ(s.connections(), 1u);
}

std::string wipe_envelope() {
  kolvek::Kobj wipe;
  wipe.set_id(99);
  wipe.set_type("WipeScene");
  wipe.mutable_wipescene()->set_clear(true);
  return wipe.SerializeAsString();
}

// Memory runs out at one allocation after another (every later one failing
// until memory is given back) while a client's envelopes and its sync are
// handled: the sync is acknowledged only with every envelope before it in
// the scene; else the connection ends, with an error when there is room to
// say it, and nothing after is answered.  A new client is served after.
void running_out_ends_the_connection_before_a_later_ack() {
  const std::string sync = kolvek::Kobj().SerializeAsString();
  std::size_t ran_out = 0;
  bool covered = false;
  for (std::size_t k = 0; k < 5000 && !covered; ++k) {
    std::vector<std::string> logs;
    Server s(ServerOptions{}, [&logs](const std::string& m) { logs.push_back(m); });
    Client c;
    connect(s, c);
    std::string batch;
    for (std::uint64_t id = 1; id <= 3; ++id) batch += encode_frame(0, envelope(id, "Text"));
    batch += encode_frame(kWantReply, sync) + encode_frame(0, envelope(4, "Text")) +
             encode_frame(kWantReply, sync);
    CHECK_EQ(::send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL),
             static_cast<ssize_t>(batch.size()));
    g_fail_after = k;
    for (int i = 0; i < 3; ++i) s.run_once(0);
    const bool failed = g_fail_after == SIZE_MAX;  // the countdown ran out
    g_fail_after = SIZE_MAX;
    g_out = false;
    std::uint8_t flags = 0;
    std::string payload;
    int acks = 0;
    bool said = false;
    for (int i = 0; i < 2 && reply(s, c, &flags, &payload, 10, 1); ++i) {
      if (flags == 0) {
        // Taken before anything failed, with all that came before it.
        ++acks;
        CHECK(!said);
        for (std::uint64_t id = 1; id <= (acks == 1 ? 3u : 4u); ++id)
          CHECK(s.scene().find(id) != nullptr);
      } else {
        CHECK_EQ(flags, kError);
        CHECK(payload.find("out of memory") != std::string::npos);
        said = true;
      }
    }
    CHECK(acks == 2 || failed);
    if (acks < 2) {
      s.run_once(0);
      CHECK(!c.pump());  // the connection ended
    }
    // The scene agrees with itself, and serves the next client.
    CHECK_EQ(s.scene().ordered().size(), s.scene().size());
    Client d;
    connect(s, d);
    d.send(kControl | kWantReply, "ping");
    CHECK(reply(s, d, &flags, &payload) && payload == "pong");
    d.send(kWantReply, envelope(7, "Text"));
    CHECK(reply(s, d, &flags, &payload) && flags == 0);
    covered = !failed;  // every allocation of the batch has failed once
    ran_out += failed ? 1 : 0;
  }
  CHECK(covered);
  CHECK(ran_out > 20);
}

// A connection the engine has no memory for is closed at once: its client
// hears so instead of waiting on a socket nobody serves, and the next one
// is served.
void a_connection_without_room_is_closed() {
  Server s(ServerOptions{}, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  s.run_once(0);
  Client c;
  c.fd = connect_address(s.address(), &error);
  CHECK(c.fd >= 0);
  g_fail_after = 0;
  s.run_once(50);
  g_fail_after = SIZE_MAX;
  g_out = false;
  pollfd p{c.fd, POLLIN, 0};
  CHECK(::poll(&p, 1, 2000) == 1);
  CHECK(!c.pump());  // closed
  CHECK_EQ(s.connections(), 0u);
  Client d;
  d.fd = connect_address(s.address(), &error);
  std::uint8_t flags = 0;
  std::string payload;
  d.send(kControl | kWantReply, "ping");
  CHECK(reply(s, d, &flags, &payload) && payload == "pong");
}

// Short of memory (a heap limit, as an address-space limit makes one),
// after a client's stream ran into it: the reserve lets every client ping,
// remove and wipe; what would add to the scene is refused, saying why,
// until the room freed lets the engine take its reserve again.
void short_of_memory_serves_what_makes_room() {
  std::vector<std::string> logs;
  logs.reserve(1000);
  Server s(ServerOptions{}, [&logs](const std::string& m) { logs.push_back(m); });
  Client a;
  connect(s, a);
  std::uint8_t flags = 0;
  std::string payload;
  // The limit holds for the engine's turns, not for the test's own work.
  const std::size_t limit = g_heap_in_use + (16u << 20);
  const auto reply = [&](Client& c) {
    for (int i = 0; i < 50; ++i) {
      g_heap_limit = limit;
      s.run_once(5);
      g_heap_limit = SIZE_MAX;
      c.pump();
      if (c.frame(&flags, &payload)) return true;
    }
    return false;
  };
  const std::string sync = kolvek::Kobj().SerializeAsString();
  std::uint64_t id = 0, acked = 0;
  bool ended = false;
  for (int run = 0; run < 1000 && !ended; ++run) {
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += encode_frame(0, envelope(++id, "Text"));
    batch += encode_frame(kWantReply, sync);
    ended = ::send(a.fd, batch.data(), batch.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(batch.size()) ||
            !reply(a) || flags != 0;
    if (!ended) acked = id;
  }
  CHECK(ended);
  CHECK_EQ(flags, kError);
  CHECK(payload.find("out of memory") != std::string::npos);
  CHECK(acked > 1000);
  for (std::uint64_t i = 1; i <= acked; ++i) CHECK(s.scene().find(i) != nullptr);
  const std::size_t lines = logs.size();
  Client b;
  connect(s, b);
  b.send(kControl | kWantReply, "ping");
  CHECK(reply(b) && payload == "pong");
  b.send(kWantReply, envelope(id + 1, "Text"));
  CHECK(reply(b));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("refused: the engine ran out of memory; until objects are removed") !=
        std::string::npos);
  CHECK(s.scene().find(id + 1) == nullptr);
  b.send(kWantReply, envelope(1, "Text", kolvek::REMOVE));
  CHECK(reply(b) && flags == 0);
  CHECK(s.scene().find(1) == nullptr);
  b.send(kControl | kWantReply, "dump");
  CHECK(reply(b) && (flags & kControl));
  // The dump is made while short (a query asks no room of the scene); the
  // test's own copies of it go, as the heap's limit is the engine's.
  CHECK_EQ(flags, kControl);
  std::string().swap(payload);
  std::string().swap(b.in);
  b.send(kWantReply, wipe_envelope());
  CHECK(reply(b) && flags == 0);
  CHECK_EQ(s.scene().size(), 0u);
  // The room freed holds the reserve again: objects are taken.
  b.send(kWantReply, envelope(id + 1, "Text"));
  CHECK(reply(b) && flags == 0);
  CHECK(s.scene().find(id + 1) != nullptr);
  CHECK(logs.size() - lines < 10);
}

void listens_privately() {
  Server s(ServerOptions{}, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  CHECK(s.address().rfind("unix:", 0) == 0);
  const std::string path = s.address().substr(5);
  struct stat st;
  CHECK(::stat(path.c_str(), &st) == 0);
  CHECK_EQ(st.st_mode & 0777, 0600u);
  const std::string dir = path.substr(0, path.rfind('/'));
  CHECK(::stat(dir.c_str(), &st) == 0);
  CHECK_EQ(st.st_mode & 0777, 0700u);
  int fd = connect_address(s.address(), &error);
  CHECK(fd >= 0);
  Client c;
  c.fd = fd;
  std::uint8_t flags = 0;
  std::string payload;
  c.send(kControl, "ping");
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(payload, "pong");

  ServerOptions tcp;
  tcp.tcp = true;
  Server none(tcp, [](const std::string&) {});
  CHECK(!none.listen(&error));  // no TCP without a token
  tcp.token = "t";
  Server t(tcp, [](const std::string&) {});
  CHECK(t.listen(&error));
  CHECK(t.address().rfind("tcp:127.0.0.1:", 0) == 0);
}

void tcp_clients_give_the_token_first() {
  ServerOptions opts;
  opts.tcp = true;
  opts.token = "0123456789abcdef-secret";
  std::vector<std::string> logs;
  Server s(opts, [&logs](const std::string& m) { logs.push_back(m); });
  std::string error;
  CHECK(s.listen(&error));
  std::uint8_t flags = 0;
  std::string payload;
  auto refused = [&](const std::string& first, const char* says) {
    Client c;
    c.fd = connect_address(s.address(), &error);
    CHECK_EQ(::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL),
             static_cast<ssize_t>(first.size()));
    CHECK(reply(s, c, &flags, &payload));
    CHECK_EQ(flags, kError);
    CHECK(payload.find(says) != std::string::npos);
    for (int i = 0; i < 3; ++i) s.run_once(5);
    CHECK(!c.pump());  // dropped
  };
  refused(encode_frame(kControl | kWantReply, "ping"), "authentication required");
  refused(encode_frame(kWantReply, envelope(1, "Text")), "authentication required");
  refused(encode_frame(kControl, "auth hmac-sha256 " + std::string(64, 'a')),
          "authentication required");
  refused(encode_header(1u << 20, kControl | kWantReply), "authentication required");
  // The token itself is no way in.
  refused(encode_frame(kControl | kWantReply, "auth 0123456789abcdef-secret"),
          "never the token itself");
  refused(encode_frame(kControl | kWantReply, "auth "), "never the token itself");
  {
    // A proof made with another token.
    Client c;
    c.fd = connect_address(s.address(), &error);
    CHECK(prove(s, c, "0123456789abcdef-secreT", &flags, &payload));
    CHECK_EQ(flags, kError);
    CHECK(payload.find("wrong token") != std::string::npos);
    for (int i = 0; i < 3; ++i) s.run_once(5);
    CHECK(!c.pump());
  }
  {
    // A proof without a challenge, and a frame other than the proof after one.
    Client c;
    c.fd = connect_address(s.address(), &error);
    c.send(kControl | kWantReply, "auth hmac-sha256 " + std::string(64, 'b') + " " +
                                      port_of(s.address()));
    CHECK(reply(s, c, &flags, &payload));
    CHECK_EQ(flags, kControl);
    c.send(kControl | kWantReply, "ping");
    CHECK(reply(s, c, &flags, &payload));
    CHECK_EQ(flags, kError);
    CHECK(payload.find("authentication required") != std::string::npos);
  }
  CHECK(s.scene().size() == 0u);
  for (const auto& line : logs) CHECK(line.find("secre") == std::string::npos);

  Client good;
  good.fd = connect_address(s.address(), &error);
  CHECK(prove(s, good, "0123456789abcdef-secret", &flags, &payload));
  CHECK_EQ(flags, kControl);
  CHECK_EQ(payload, "ok");
  good.send(kControl | kWantReply, "ping");
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(payload, "pong");
  // Authenticated, it may send frames of any size again.
  kolvek::Kobj big;
  big.set_id(2);
  big.set_type("Numpy");
  big.mutable_numpy()->add_np_array(std::string(1u << 20, 'x'));
  send_raw(s, good, encode_frame(kWantReply, big.SerializeAsString()));
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(flags, 0);
  CHECK(s.scene().find(2) != nullptr);

  // A Unix socket is private already: any "auth" is answered "ok".
  Server u(ServerOptions{}, [](const std::string&) {});
  Client local;
  connect(u, local);
  local.send(kControl | kWantReply, "auth anything");
  CHECK(reply(u, local, &flags, &payload));
  CHECK_EQ(payload, "ok");
  local.send(kControl | kWantReply, "ping");
  CHECK(reply(u, local, &flags, &payload));
  CHECK_EQ(payload, "pong");
}

void a_flood_waits_its_turn() {
  Server s(ServerOptions{}, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  Client flood, other;
  connect(s, flood);
  connect(s, other);
  // The flooding client fills its socket with small envelopes.
  ::fcntl(flood.fd, F_SETFL, O_NONBLOCK);
  std::string stream;
  std::size_t frames = 0;
  for (; frames < 20000; ++frames) stream += encode_frame(0, envelope(frames + 1, "Text"));
  std::size_t sent = 0;
  for (;;) {
    const ssize_t n = ::send(flood.fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  CHECK(sent > 4 * Server::kFramesPerTurn * 30);
  other.send(kControl, "ping");
  // A new client arrives meanwhile.
  Client late;
  late.fd = connect_address(s.address(), &error);
  // One turn: the flood gets one share, the ping its answer, and the new
  // client its connection.
  s.run_once(0);
  std::uint8_t flags = 0;
  std::string payload;
  other.pump();
  CHECK(other.frame(&flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK_EQ(s.connections(), 3u);
  CHECK(s.scene().size() <= static_cast<std::size_t>(Server::kFramesPerTurn));
  // The flood is served a share a turn, and all of it lands.
  send_raw(s, flood, stream.substr(sent) + encode_frame(kWantReply, ""));
  CHECK(reply(s, flood, &flags, &payload, 10000));
  CHECK_EQ(flags, 0);
  CHECK_EQ(s.scene().size(), frames);
}

// A frame of one array object of `size` bytes.
std::string array_frame(std::uint64_t id, std::size_t size) {
  kolvek::Kobj big;
  big.set_id(id);
  big.set_type("Numpy");
  big.mutable_numpy()->add_np_array(std::string(size, 'x'));
  return encode_frame(0, big.SerializeAsString());
}

void unfinished_frames_have_a_budget() {
  ServerOptions opts;
  opts.max_buffered = 3u << 20;
  std::vector<std::string> logs;
  Server s(opts, [&logs](const std::string& m) { logs.push_back(m); });
  Client a, b, c, d;
  connect(s, a);
  connect(s, b);
  connect(s, c);
  connect(s, d);
  std::uint8_t flags = 0;
  std::string payload;
  const std::string frame = array_frame(3, 2u << 20);
  // Headers alone hold nothing of the budget but the read buffer holding
  // bytes of a frame (c's).
  send_raw(s, c, frame.substr(0, 10));
  send_raw(s, d, encode_header(3u << 20, 0));
  for (int i = 0; i < 5; ++i) s.run_once(1);
  CHECK(s.buffered_bytes() <= FrameReader::kBufSize + 5u);
  // One that could never fit is refused from its header.
  {
    Client e;
    connect(s, e);
    send_raw(s, e, encode_header((3u << 20) + 1, 0));
    CHECK(reply(s, e, &flags, &payload));
    CHECK(payload.find("larger than 3145728 (--max-buffered)") != std::string::npos);
  }
  // a sends the first half of a 2 MB frame; b's frame passes the budget
  // once its bytes come.
  send_raw(s, a, frame.substr(0, 1600u << 10));
  for (int i = 0; i < 5; ++i) s.run_once(1);
  CHECK(s.buffered_bytes() >= (1500u << 10));
  send_raw(s, b, frame.substr(0, 1600u << 10), true);
  CHECK(reply(s, b, &flags, &payload));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("--max-buffered") != std::string::npos);
  for (int i = 0; i < 3; ++i) s.run_once(1);
  CHECK(!b.pump());  // dropped
  // And what it held given back.
  CHECK(s.buffered_bytes() < (1700u << 10) + FrameReader::kBufSize);
  // The others go on: a and c finish their frames.
  send_raw(s, a, frame.substr(1600u << 10));
  a.send(kWantReply, kolvek::Kobj().SerializeAsString());
  CHECK(reply(s, a, &flags, &payload));
  CHECK_EQ(flags, 0);
  CHECK(s.scene().find(3) != nullptr);
  send_raw(s, c, frame.substr(10) + encode_frame(kControl, "ping"));
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK_EQ(s.buffered_bytes(), 0u);
  CHECK_EQ(s.connections(), 3u);
}

void stalled_frames_are_dropped() {
  ServerOptions opts;
  opts.max_buffered = 3u << 20;
  opts.frame_timeout = Millis(150);
  Server s(opts, [](const std::string&) {});
  Client stalled, header_only, held, idle, good;
  for (Client* c : {&stalled, &header_only, &held, &idle, &good}) connect(s, *c);
  std::uint8_t flags = 0;
  std::string payload;
  const std::string frame = array_frame(3, 2u << 20);
  send_raw(s, stalled, frame.substr(0, 2u << 20));
  send_raw(s, header_only, frame.substr(0, 3));
  // A frame behind a held stop waits for the engine, not for its client.
  held.send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  send_raw(s, held, frame.substr(0, 1000));
  for (int i = 0; i < 5; ++i) s.run_once(1);
  CHECK(s.buffered_bytes() >= (2u << 20) - (256u << 10));
  // Past the deadline both stalled ones are told and dropped, and the
  // budget is back; the held one, the idle one and the good one stay.
  const auto start = std::chrono::steady_clock::now();
  CHECK(reply(s, stalled, &flags, &payload, 200, 20));
  CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("--frame-timeout") != std::string::npos);
  CHECK(reply(s, header_only, &flags, &payload));
  CHECK(payload.find("--frame-timeout") != std::string::npos);
  for (int i = 0; i < 3; ++i) s.run_once(1);
  CHECK(!stalled.pump());
  CHECK(!header_only.pump());
  CHECK_EQ(s.buffered_bytes(), FrameReader::kBufSize);  // the held one's bytes
  CHECK_EQ(s.connections(), 3u);
  send_raw(s, good, frame + encode_frame(kControl, "ping"));
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK(s.scene().find(3) != nullptr);
  CHECK_EQ(s.held_stops(), 1u);

  // Bytes that came while the engine was busy elsewhere are no stall.
  send_raw(s, good, frame.substr(0, 1000));
  for (int i = 0; i < 3; ++i) s.run_once(1);
  send_raw(s, good, frame.substr(1000, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_raw(s, good, frame.substr(2000) + encode_frame(kControl, "ping"));
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(payload, "pong");
}

// Deadlines are looked at only when one may be due: one set between two
// looks still holds, and a frame held back by the engine gets its whole
// time once let go.
void deadlines_set_between_looks() {
  using Clock = std::chrono::steady_clock;
  ServerOptions opts;
  opts.frame_timeout = Millis(150);
  Server s(opts, [](const std::string&) {});
  Client late, held, user;
  for (Client* c : {&late, &held, &user}) connect(s, *c);
  std::uint8_t flags = 0;
  std::string payload;
  const std::string frame = array_frame(3, 2u << 20);
  // Idle past the time-out first, then a frame begun and left.
  for (auto end = Clock::now() + Millis(300); Clock::now() < end;) s.run_once(10);
  send_raw(s, late, frame.substr(0, 1000));
  auto start = Clock::now();
  CHECK(reply(s, late, &flags, &payload, 200, 20));
  CHECK(Clock::now() - start >= Millis(100));
  CHECK(Clock::now() - start < Millis(1500));
  CHECK(payload.find("--frame-timeout") != std::string::npos);

  // Behind a held stop for twice the time-out: not its client's delay.
  held.send(kDebug | kWantReply, envelope(5, "Text", kolvek::STOP));
  send_raw(s, held, frame.substr(0, 1000));
  for (auto end = Clock::now() + Millis(300); Clock::now() < end;) s.run_once(10);
  user.send(kControl, "release");
  CHECK(reply(s, user, &flags, &payload));
  CHECK_EQ(payload, "released 1");
  start = Clock::now();
  CHECK(reply(s, held, &flags, &payload));
  CHECK_EQ(flags, 0);  // the stop's answer, and no drop yet
  for (int i = 0; i < 5; ++i) s.run_once(1);
  held.pump();
  CHECK(!held.frame(&flags, &payload) || Clock::now() - start >= Millis(100));
  CHECK(reply(s, held, &flags, &payload, 200, 20));
  CHECK(Clock::now() - start >= Millis(100));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("--frame-timeout") != std::string::npos);
}

// An array that replaces the one an object holds is read into the old
// one's buffer when the size fits; each is stored as sent, and no buffer
// outlives its object.
// Sends `e` and waits until the engine has taken it.
void send_taken(Server& s, Client& c, const kolvek::Kobj& e) {
  send_raw(s, c, encode_frame(0, e.SerializeAsString()) +
                     encode_frame(kWantReply, kolvek::Kobj().SerializeAsString()));
  std::uint8_t flags = 0;
  std::string payload;
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, 0);
}

// Sends object `id` an array of `size` bytes (marked with `round`) and
// waits until the engine has taken it; returns the array's bytes.
std::string send_numpy(Server& s, Client& c, std::uint64_t id, std::size_t size, int round) {
  std::string data(size, static_cast<char>('a' + round % 26));
  data.front() = '<';
  data.back() = '>';
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type("Numpy");
  e.mutable_numpy()->add_np_array(data);
  send_taken(s, c, e);
  return data;
}

void replaced_arrays_lend_their_buffers() {
  Server s(ServerOptions{}, [](const std::string&) {});
  Client c;
  connect(s, c);
  std::uint8_t flags = 0;
  std::string payload;
  const std::size_t mb = std::size_t{1} << 20;
  int round = 0;
  const auto send_array = [&](std::uint64_t id, std::size_t size) {
    return send_numpy(s, c, id, size, round++);
  };
  const auto stored = [&s](std::uint64_t id) -> const std::string& {
    return s.scene().find(id)->env.numpy().np_array(0);
  };
  std::string sent = send_array(1, 3 * mb);
  const char* first = stored(1).data();
  CHECK_EQ(s.pooled_bytes(), 0u);
  sent = send_array(1, 3 * mb);
  CHECK(stored(1) == sent);
  CHECK(s.pooled_bytes() >= 3 * mb);
  sent = send_array(1, 3 * mb);
  CHECK(stored(1).data() == first);  // the first one's buffer, again
  CHECK(stored(1) == sent);
  // Much smaller and larger ones get buffers of their own, stored whole.
  for (std::size_t size : {std::size_t{2} * mb, std::size_t{5} * mb, 3 * mb + 1, 3 * mb}) {
    sent = send_array(1, size);
    CHECK(stored(1) == sent);
    CHECK(s.pooled_bytes() <= 2 * 6 * mb);
  }
  // Another object may take a kept buffer; each keeps its own values.
  const std::string other = send_array(2, 3 * mb);
  CHECK(stored(2) == other);
  CHECK(stored(1) == sent);
  // Gone with their object, and with a wiped scene.
  send_array(2, 3 * mb);
  CHECK(s.pooled_bytes() > 0);
  c.send(0, envelope(1, "Numpy", kolvek::REMOVE));
  c.send(0, envelope(2, "Numpy", kolvek::REMOVE));
  c.send(kWantReply, kolvek::Kobj().SerializeAsString());
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(s.pooled_bytes(), 0u);
  send_array(1, 3 * mb);
  send_array(1, 3 * mb);
  CHECK(s.pooled_bytes() > 0);
  kolvek::Kobj wipe;
  wipe.set_id(99);
  wipe.set_type("WipeScene");
  wipe.mutable_wipescene()->set_clear(true);
  c.send(kWantReply, wipe.SerializeAsString());
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(s.scene().size(), 0u);
  CHECK_EQ(s.pooled_bytes(), 0u);
}

// Buffers kept for an object's next array count with the scene: kept only
// while both fit its limit, and let go before the scene needs their room.
void kept_buffers_count_with_the_scene() {
  ServerOptions opts;
  const std::size_t mb = std::size_t{1} << 20;
  opts.max_scene = 8 * mb;
  Server s(opts, [](const std::string&) {});
  Client c;
  connect(s, c);
  int round = 0;
  const auto within = [&] { return s.scene().used() + s.pooled_bytes() <= opts.max_scene; };
  send_numpy(s, c, 1, 3 * mb, round++);
  send_numpy(s, c, 1, 3 * mb, round++);
  CHECK(s.pooled_bytes() >= 3 * mb);  // room for it: kept
  CHECK(within());
  const std::string other = send_numpy(s, c, 2, 3 * mb, round++);
  CHECK_EQ(s.pooled_bytes(), 0u);  // the scene needed the room
  CHECK(within());
  CHECK(s.scene().find(2)->env.numpy().np_array(0) == other);
  send_numpy(s, c, 2, 3 * mb, round++);
  CHECK_EQ(s.pooled_bytes(), 0u);  // no room to keep the one replaced
  CHECK(within());
}

void replies_past_the_frame_limit_are_refused() {
  ServerOptions opts;
  opts.max_frame = 4096;
  std::vector<std::string> logs;
  Server s(opts, [&logs](const std::string& m) { logs.push_back(m); });
  fill_scene(s, 64 * 1024);
  Client c;
  connect(s, c);
  std::uint8_t flags = 0;
  std::string payload;
  c.send(kControl | kWantReply, "dump");
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, kControl | kError);
  CHECK(payload.find("over the frame limit of 4096 bytes") != std::string::npos);
  kolvek::Kobj query;
  query.set_id(77);
  query.set_type("Form");
  query.mutable_form()->set_type("Text");
  c.send(kWantReply, query.SerializeAsString());
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(flags, kError);
  // Refused before it is made, saying what was.
  CHECK(payload.find("form query for \"Text\" refused: its answer would take ") !=
        std::string::npos);
  CHECK(payload.find("over the frame limit of 4096 bytes (--max-frame)") != std::string::npos);
  // The connection goes on.
  c.send(kControl | kWantReply, "ping");
  CHECK(reply(s, c, &flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK(!logs.empty() && logs.back().find("--max-frame") != std::string::npos);
}

// A TCP client that connects and says nothing.
Client silent(const std::string& address) {
  Client c;
  std::string error;
  c.fd = connect_address(address, &error);
  CHECK(c.fd >= 0);
  return c;
}

// Whether the engine told `c` something with `says` and hung up.
bool told_and_dropped(Server& s, Client& c, const char* says) {
  std::uint8_t flags = 0;
  std::string payload;
  if (!reply(s, c, &flags, &payload)) return false;
  for (int i = 0; i < 3; ++i) s.run_once(1);
  return flags == kError && payload.find(says) != std::string::npos && !c.pump();
}

void connections_that_never_authenticate() {
  ServerOptions opts;
  opts.tcp = true;
  opts.token = "the-token";
  opts.max_unauthenticated = 3;
  opts.auth_timeout = Millis(300);
  Server s(opts, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  CHECK_EQ(s.unauthenticated_cap(), 3u);
  std::uint8_t flags = 0;
  std::string payload;
  // Five silent ones: past the cap, the oldest go.
  std::vector<Client> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(silent(s.address()));
    for (int k = 0; k < 3; ++k) s.run_once(1);
  }
  CHECK(told_and_dropped(s, idle[0], "waiting to authenticate"));
  CHECK(told_and_dropped(s, idle[1], "waiting to authenticate"));
  CHECK_EQ(s.connections(), 3u);
  // One with the token is served meanwhile (the oldest silent one making
  // room), and stays past the deadline that drops the others.
  Client good = silent(s.address());
  CHECK(prove(s, good, "the-token", &flags, &payload));
  CHECK_EQ(payload, "ok");
  CHECK(told_and_dropped(s, idle[2], "waiting to authenticate"));
  for (int i = 3; i < 5; ++i) CHECK(told_and_dropped(s, idle[i], "within 0.3 s"));
  good.send(kControl | kWantReply, "ping");
  CHECK(reply(s, good, &flags, &payload));
  CHECK_EQ(payload, "pong");
  CHECK_EQ(s.connections(), 1u);
  {
    // Connections that begin the handshake and never end it hold their place
    // no better: a newcomer with the token pushes out the oldest of them.
    std::vector<Client> halfway;
    for (int i = 0; i < 3; ++i) {
      halfway.push_back(silent(s.address()));
      halfway.back().send(kControl | kWantReply,
                          "auth hmac-sha256 " + std::string(64, 'd') + " " + port_of(s.address()));
      CHECK(reply(s, halfway.back(), &flags, &payload));
      CHECK_EQ(flags, kControl);
    }
    Client second = silent(s.address());
    CHECK(prove(s, second, "the-token", &flags, &payload));
    CHECK_EQ(payload, "ok");
    CHECK(told_and_dropped(s, halfway[0], "waiting to authenticate"));
    CHECK_EQ(s.connections(), 4u);  // good, second and the two later ones
    for (int i = 1; i < 3; ++i) CHECK(told_and_dropped(s, halfway[i], "within 0.3 s"));
    CHECK_EQ(s.connections(), 2u);
  }
  for (int i = 0; i < 3; ++i) s.run_once(1);
  CHECK_EQ(s.connections(), 1u);

  // Out of descriptors: one waiting to authenticate makes room for a
  // newcomer, which may have the token.
  std::vector<Client> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(silent(s.address()));
    s.run_once(5);
  }
  CHECK_EQ(s.connections(), 3u);
  Client late = silent(s.address());
  std::string late_nonce(64, 'c');
  late.send(kControl | kWantReply, "auth hmac-sha256 " + late_nonce + " " + port_of(s.address()));
  rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  CHECK(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
  const bool answered = reply(s, late, &flags, &payload);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  CHECK(answered);
  CHECK_EQ(flags, kControl);
  late.send(kControl | kWantReply,
            "auth proof " + client_proof("the-token", payload.substr(12, 64), late_nonce,
                                         port_of(s.address())));
  CHECK(reply(s, late, &flags, &payload));
  CHECK_EQ(payload, "ok");
  CHECK(told_and_dropped(s, more[0], "no descriptor left"));
}

// Connects to the loopback port of "tcp:127.0.0.1:PORT" without waiting
// for the engine to take the connection.
Client connect_later(const std::string& address) {
  Client c;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  CHECK(c.fd >= 0);
  const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  CHECK(rc == 0 || errno == EINPROGRESS);
  return c;
}

void a_burst_of_silent_connections_keeps_no_one_out() {
  // A burst of connections that say nothing comes while the engine is
  // busy, with one that has the token in the middle of it: the system
  // queues them all, and the engine takes no more at a time than it may
  // hold waiting, so the one with the token has its turn to say it.
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  int queue = 0;
  if (!(somaxconn >> queue) || queue < 400) return;  // the system's queue is shorter
  ServerOptions opts;
  opts.tcp = true;
  opts.token = "the-token";
  opts.max_unauthenticated = 4;
  Server s(opts, [](const std::string&) {});
  std::string error;
  CHECK(s.listen(&error));
  std::vector<Client> silent_ones;
  for (int i = 0; i < 150; ++i) silent_ones.push_back(connect_later(s.address()));
  Client good = connect_later(s.address());
  pollfd p{good.fd, POLLOUT, 0};
  CHECK(::poll(&p, 1, 2000) == 1);  // connected, not left to try again
  for (int i = 0; i < 150; ++i) silent_ones.push_back(connect_later(s.address()));
  std::uint8_t flags = 0;
  std::string payload;
  CHECK(prove(s, good, "the-token", &flags, &payload, 400, 5));
  CHECK_EQ(flags, kControl);
  CHECK_EQ(payload, "ok");
}

void socket_file_removed_only_while_ours() {
  char dir_template[] = "/tmp/kolvek-socket-test-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/engine.sock";
  for (bool replaced : {false, true}) {
    {
      ServerOptions opts;
      opts.socket_path = path;
      Server s(opts, [](const std::string&) {});
      std::string error;
      CHECK(s.listen(&error));
      if (replaced) {
        // Something else now stands where the socket was (a scene saved
        // over it, say).
        const std::string other = dir + "/saved";
        std::ofstream(other) << "scene";
        CHECK(::rename(other.c_str(), path.c_str()) == 0);
      }
    }
    struct stat st;
    const bool there = ::lstat(path.c_str(), &st) == 0;
    CHECK_EQ(there, replaced);
    if (replaced) CHECK(S_ISREG(st.st_mode));
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

void the_log_never_waits() {
  int p[2];
  CHECK(::pipe(p) == 0);
  const int flags_before = ::fcntl(p[1], F_GETFL);
  std::size_t lines = 0;
  {
    ErrorLog log(p[1]);
    log.limit_repeats(false);  // every line goes for the pipe
    // Nobody reads: far more than the pipe holds goes in without waiting.
    const std::string text(200, 'x');
    for (; lines < 5000; ++lines) log.line(text);
    CHECK(log.dropped() > 0u);
    CHECK_EQ(::fcntl(p[1], F_GETFL), flags_before);  // the shared description is as it was
    // Once read, what waited goes out, and how many were dropped is said.
    std::string got;
    char buf[65536];
    for (int i = 0; i < 100; ++i) {
      ssize_t n;
      ::fcntl(p[0], F_SETFL, O_NONBLOCK);
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      log.flush();
    }
    CHECK(got.find(std::to_string(log.dropped()) + " log lines dropped") != std::string::npos);
    CHECK(got.rfind("kolvek-engine ", 0) == 0);
    CHECK(!got.empty() && got.back() == '\n');
  }
  ::close(p[0]);
  ::close(p[1]);
}

// Lines alike but for their numbers are one kind: a few of a kind go out
// in a window, the rest are counted and said, with the last of them, once
// it is over, or once their place is taken by other kinds.  Nothing of it
// allocates.
void repeated_log_lines_are_limited() {
  RepeatLimit limit;
  const auto t0 = RepeatLimit::Clock::now();
  std::vector<std::string> said;
  const auto say = [&said](std::string_view text) { said.emplace_back(text); };
  std::vector<std::string> evictions;
  for (int i = 0; i < 1000; ++i)
    evictions.push_back("connection " + std::to_string(i) +
                        ": more than 64 connections waiting to authenticate; connection dropped");
  int shown = 0;
  g_allocs = 0;
  g_counting = true;
  for (const auto& line : evictions) shown += limit.admit(line, t0, say) ? 1 : 0;
  const bool other = limit.admit("connection 5: authentication failed: wrong token", t0, say);
  const bool letters = limit.admit("connection 5: more than 64 connections waiting to log in", t0, say);
  limit.tell_due(t0 + std::chrono::seconds(9), say);
  g_counting = false;
  CHECK_EQ(g_allocs, 0u);
  CHECK_EQ(shown, RepeatLimit::kBurst);
  CHECK(other && letters);
  CHECK(said.empty());
  CHECK_EQ(limit.held_back(), 1000u - RepeatLimit::kBurst);
  limit.tell_due(t0 + RepeatLimit::kWindow, say);
  CHECK_EQ(said.size(), 1u);
  CHECK(said.size() == 1 &&
        said[0] == "990 more lines like this one not shown in 10 s; the last: " + evictions.back());
  // A new window: the kind goes out again.
  CHECK(limit.admit(evictions[0], t0 + RepeatLimit::kWindow, say));
  limit.tell_due(t0 + 3 * RepeatLimit::kWindow, say);
  CHECK_EQ(said.size(), 1u);  // nothing held back since
  // Held back, then pushed out by as many other kinds as are followed.
  const auto t1 = t0 + 4 * RepeatLimit::kWindow;
  for (int i = 0; i < 20; ++i) limit.admit(evictions[i], t1, say);
  for (std::size_t k = 0; k < RepeatLimit::kKinds; ++k)
    CHECK(limit.admit(std::string(k + 1, 'k'), t1 + Millis(1), say));
  CHECK_EQ(said.size(), 2u);
  CHECK(said.size() == 2 && said[1].rfind("10 more lines like this one not shown in", 0) == 0);

  // Through the log: one kind floods, a few of its lines come out.
  int p[2];
  CHECK(::pipe(p) == 0);
  {
    ErrorLog log(p[1]);
    for (const auto& line : evictions) log.line(line);
    log.line("parent process gone; stopping");
    log.flush();
    CHECK_EQ(log.dropped(), 0u);
    CHECK_EQ(log.held_back(), 1000u - RepeatLimit::kBurst);
  }
  ::close(p[1]);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  CHECK_EQ(static_cast<int>(std::count(got.begin(), got.end(), '\n')), RepeatLimit::kBurst + 1);
  CHECK(got.find(evictions[RepeatLimit::kBurst - 1]) != std::string::npos);
  CHECK(got.find(evictions[RepeatLimit::kBurst]) == std::string::npos);
}

// Two lines whose unkeyed FNV-1a hashes agree (found by a search of the
// hash's cycles, as anyone who read the code could): one kind's flood does
// not hold back the other's lines, whatever the client made them say.
void lines_made_to_collide_are_kinds_of_their_own() {
  const std::string flood = "nlfadndekffbiohh: file not found";
  const std::string other = "pkoejpnkmapdgjgi: file not found";
  const auto fnv1a = [](std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  };
  CHECK_EQ(fnv1a(flood), fnv1a(other));
  RepeatLimit limit;
  const auto t0 = RepeatLimit::Clock::now();
  std::vector<std::string> said;
  const auto say = [&said](std::string_view text) { said.emplace_back(text); };
  int shown = 0;
  for (int i = 0; i < 100; ++i) shown += limit.admit(flood, t0, say) ? 1 : 0;
  CHECK_EQ(shown, RepeatLimit::kBurst);
  for (int i = 0; i < RepeatLimit::kBurst; ++i) CHECK(limit.admit(other, t0, say));
  CHECK(!limit.admit(other, t0, say));
}

// More kinds in turn than are followed, so that none is ever held back as
// a kind: the budget holds the rest back all the same, and says so once
// its window is over.  Nothing of it allocates.
void rotating_kinds_keep_to_the_log_budget() {
  RepeatLimit limit;
  const auto t0 = RepeatLimit::Clock::now();
  std::vector<std::string> said;
  const auto say = [&said](std::string_view text) { said.emplace_back(text); };
  std::vector<std::string> kinds;
  for (std::size_t k = 0; k < RepeatLimit::kKinds + 6; ++k)
    kinds.push_back("file not found: /" + std::string(k + 1, 'p'));
  int shown = 0;
  g_allocs = 0;
  g_counting = true;
  auto now = t0;
  for (int round = 0; round < 100; ++round)
    for (const auto& line : kinds) shown += limit.admit(line, now += Millis(1), say) ? 1 : 0;
  limit.tell_due(now + Millis(1), say);
  const bool telling = limit.telling();
  g_counting = false;
  CHECK_EQ(g_allocs, 0u);
  CHECK(said.empty());
  const auto later = t0 + Millis(1) + RepeatLimit::kWindow;
  limit.tell_due(later, say);
  CHECK_EQ(shown, RepeatLimit::kBudgetLines);
  CHECK(telling && !limit.telling());
  const std::uint64_t held = 100 * kinds.size() - RepeatLimit::kBudgetLines;
  CHECK_EQ(limit.held_back(), held);
  CHECK_EQ(said.size(), 1u);
  CHECK(!said.empty() && said[0].rfind(std::to_string(held) + " more lines (", 0) == 0);
  // A new window: lines go out again.
  CHECK(limit.admit(kinds[0], later, say));
  // Bytes count too: a few long lines spend the window's budget.
  const std::string wide(RepeatLimit::kBudgetBytes / 4, 'w');
  const auto t1 = later + RepeatLimit::kWindow;
  int wide_shown = 0;
  for (int i = 0; i < 8; ++i) wide_shown += limit.admit(wide + std::string(i + 1, 'x'), t1, say) ? 1 : 0;
  CHECK_EQ(wide_shown, 3);
}

}  // namespace

// A chart's series sent anew are read into the storage of the series
// replaced the time before, and the scene's count still bounds what the
// object holds, with the kept storage within the scene's limit: at a limit
// that leaves no room for it, series are read into fresh storage.
void replaced_series_are_read_into() {
  const std::size_t mb = std::size_t{1} << 20;
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{10 * mb}, std::uint64_t{7 * mb}}) {
    ServerOptions opts;
    if (limit != 0) opts.max_scene = limit;
    Server s(opts, [](const std::string&) {});
    Client c;
    connect(s, c);
    const float* first = nullptr;
    int round = 0;
    for (int points : {1 << 20, 1 << 20, 1 << 20, 1000, 1 << 20, 1 << 19, 1 << 20}) {
      kolvek::Kobj e;
      e.set_id(3);
      e.set_type("Chart");
      auto* series = e.mutable_chart()->add_metrics()->mutable_points_y();
      for (int i = 0; i < points; ++i) series->Add(static_cast<float>(round + i));
      send_taken(s, c, e);
      const kolvek::Kobj& held = s.scene().find(3)->env;
      CHECK(held.chart().SerializeAsString() == e.chart().SerializeAsString());
      CHECK(s.scene().used() >= heap_object(held) + heap_bytes_excluding_self(held));
      if (limit != 0) CHECK(s.scene().used() + s.pooled_bytes() <= limit);
      const float* now = held.chart().metrics(0).points_y().data();
      if (round == 0) first = now;
      // The third series fills what the first took (kept as the second
      // replaced it), where there is room to keep it.
      if (limit == 7 * mb && round < 3)
        CHECK_EQ(s.pooled_bytes(), 0u);  // no room to keep a full series
      else if (round == 2)
        CHECK(now == first);
      ++round;
    }
  }
}

int main() {
  replies_and_control();
  held_stop_released_by_control();
  client_gone_while_held();
  refused_frames_drop_only_their_connection();
  shut_window_refuses_envelopes();
  listens_privately();
  replies_are_neither_hoarded_nor_cut();
  out_of_descriptors_pauses_accepting();
  out_of_memory_drops_only_that_connection();
  running_out_ends_the_connection_before_a_later_ack();
  a_connection_without_room_is_closed();
  short_of_memory_serves_what_makes_room();
  a_flood_waits_its_turn();
  unfinished_frames_have_a_budget();
  stalled_frames_are_dropped();
  deadlines_set_between_looks();
  replaced_arrays_lend_their_buffers();
  kept_buffers_count_with_the_scene();
  replaced_series_are_read_into();
  replies_past_the_frame_limit_are_refused();
  tcp_clients_give_the_token_first();
  connections_that_never_authenticate();
  a_burst_of_silent_connections_keeps_no_one_out();
  socket_file_removed_only_while_ours();
  the_log_never_waits();
  repeated_log_lines_are_limited();
  lines_made_to_collide_are_kinds_of_their_own();
  rotating_kinds_keep_to_the_log_budget();
  return check::finish("engine_server");
}
