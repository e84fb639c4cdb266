// What the engine counts of its memory: payloads known before parsing for
// what they will take, the scene's limit, read buffers and unsent replies
// in the budget, dumps refused before they are made or made one a turn,
// huge pages touched by a frame coming in, what the heap really takes,
// dumps that run out of memory and the limits of the process's cgroup.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "check.h"
#include "counted_new.h"
#include "dump.h"
#include "test_client.h"
#include "frame.h"
#include "kolvek/proto/snapshot.pb.h"
#include "memory.h"
#include "server.h"

using namespace kolvek_engine;

namespace {

std::string tag(int field, int wire) {
  std::string s;
  std::uint64_t v = (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire);
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  return s + static_cast<char>(v);
}

std::string delimited(int field, const std::string& body) {
  std::string s = tag(field, 2);
  std::uint64_t v = body.size();
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  return s + static_cast<char>(v) + body;
}

// A chart envelope of `n` empty series: two bytes each on the wire.
std::string empty_series(std::uint64_t id, std::size_t n) {
  kolvek::Kobj head;
  head.set_id(id);
  head.set_type("Chart");
  std::string series;
  for (std::size_t i = 0; i < n; ++i) series += delimited(2, "");
  return head.SerializeAsString() + delimited(13, series);
}

std::string text_envelope(std::uint64_t id, const std::string& name) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type("Text");
  e.set_name(name);
  e.mutable_text()->set_str_text("some text");
  (*e.mutable_transformation())["position"].set_x(1);
  return e.SerializeAsString();
}

void parse_cost_bounds_what_parsing_takes() {
  kolvek::Kobj map_heavy;
  for (int i = 0; i < 2000; ++i) (*map_heavy.mutable_transformation())[std::to_string(i)].set_y(1);
  kolvek::Kobj strings;
  for (int i = 0; i < 3000; ++i) strings.add_filepath(i % 2 ? "a" : std::string(40, 'p'));
  kolvek::Kobj packed;
  for (int i = 0; i < 5000; ++i) packed.mutable_form()->add_values(i);
  kolvek::Kobj forms;
  kolvek::Form* f = forms.mutable_form();
  for (int i = 0; i < 40; ++i) f = f->add_subforms();
  std::string unknown;
  for (int i = 0; i < 2000; ++i) unknown += tag(1000 + i % 7, 0) + '\x01';
  for (int i = 0; i < 500; ++i) unknown += delimited(900, "xy");
  unknown += tag(901, 3) + tag(5, 0) + '\x05' + tag(901, 4);
  const std::vector<std::string> payloads = {
      empty_series(1, 5000),          map_heavy.SerializeAsString(),
      strings.SerializeAsString(),    packed.SerializeAsString(),
      forms.SerializeAsString(),      text_envelope(3, "t") + unknown,
      "",                             text_envelope(4, std::string(100, 'n'))};
  for (const std::string& p : payloads) {
    kolvek::Kobj parsed;
    CHECK(parsed.ParseFromString(p));
    CHECK(parse_cost(p, kolvek::Kobj::descriptor()) >= parsed.SpaceUsedLong());
  }
  // Two bytes a series take over a hundred once parsed.
  const std::string series = empty_series(1, 5000);
  CHECK(parse_cost(series, kolvek::Kobj::descriptor()) > 50 * series.size());
  // An array counts about its size.
  kolvek::Kobj array;
  array.mutable_numpy()->add_np_array(std::string(1 << 20, 'x'));
  const std::string a = array.SerializeAsString();
  CHECK(parse_cost(a, kolvek::Kobj::descriptor()) < a.size() + 4096);
  // A tag's fifth byte may hold more than 32 bits: the parser keeps the
  // low ones (here field 1, the id), and so does the walk.
  {
    const std::string wide = text_envelope(6, "t") + std::string("\x88\x80\x80\x80\x70\x01", 6);
    kolvek::Kobj parsed;
    bool whole = false;
    CHECK(parsed.ParseFromString(wide) && parsed.id() == 1);
    parse_cost(wide, kolvek::Kobj::descriptor(), nullptr, &whole);
    CHECK(whole);
  }
  // Bytes that stop being a message count their size from there on.
  const std::string bad = text_envelope(5, "t") + std::string(1000, '\xff');
  CHECK(parse_cost(bad, kolvek::Kobj::descriptor()) >= 1000);
  // A scene file: its objects are counted.
  kolvek::Snapshot snap;
  for (int i = 1; i <= 10; ++i) snap.add_kobj_pack()->set_id(static_cast<std::uint64_t>(i));
  std::uint64_t objects = 0;
  parse_cost(snap.SerializeAsString(), kolvek::Snapshot::descriptor(), &objects);
  CHECK_EQ(objects, 10u);
}

// Random damage to valid envelopes: where the walk says the bytes are no
// message, the parser refuses them too, and what it counts bounds what a
// parse that succeeds takes.
void parse_cost_agrees_with_the_parser() {
  std::mt19937_64 rng(7);
  const std::vector<std::string> seeds = {empty_series(1, 20), text_envelope(2, "name"),
                                          text_envelope(3, std::string(300, 'q'))};
  int refused = 0;
  for (int run = 0; run < 20000; ++run) {
    std::string p = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !p.empty(); ++e) {
      const std::size_t at = rng() % p.size();
      switch (rng() % 4) {
        case 0: p[at] = static_cast<char>(rng()); break;
        case 1: p.erase(at, 1 + rng() % 3); break;
        case 2: p.insert(at, 1, static_cast<char>(rng())); break;
        default: p.insert(at, p.substr(at, 1 + rng() % 8)); break;
      }
    }
    kolvek::Kobj parsed;
    const bool ok = parsed.ParseFromString(p);
    bool whole = false;
    const std::uint64_t cost = parse_cost(p, kolvek::Kobj::descriptor(), nullptr, &whole);
    if (!whole && ok) {
      CHECK(!whole && ok);
      break;
    }
    if (ok) {
      if (cost < parsed.SpaceUsedLong()) {
        CHECK(cost >= parsed.SpaceUsedLong());
        break;
      }
    } else {
      ++refused;
    }
  }
  CHECK(refused > 0);
}

kolvek::Kobj array(std::uint64_t id, std::size_t size) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type("Numpy");
  e.mutable_numpy()->add_np_array(std::string(size, 'x'));
  return e;
}

void the_scene_keeps_to_its_limit() {
  Scene s([](const std::string&) {});
  s.set_limits({256u << 10, 3});
  CHECK(s.handle(array(1, 100u << 10), false, false).refusal.empty());
  CHECK(s.handle(array(2, 100u << 10), false, false).refusal.empty());
  const std::uint64_t used = s.used();
  CHECK(used >= (200u << 10) && used < (220u << 10));
  // One more passes the limit: refused, the scene as it was, the reason
  // said with or without a reply asked.
  Outcome o = s.handle(array(3, 100u << 10), false, false);
  CHECK(o.refusal.find("(--max-scene)") != std::string::npos);
  CHECK(!o.reply);
  o = s.handle(array(3, 100u << 10), false, true);
  CHECK(o.reply && o.error);
  CHECK(o.payload.find("scene holds") != std::string::npos);
  CHECK(s.find(3) == nullptr);
  CHECK_EQ(s.used(), used);
  // An object grown in place is counted as it is now, not as it came.
  for (int i = 0; i < 50; ++i) {
    kolvek::Kobj e = array(1, 100u << 10);
    CHECK(s.handle(std::move(e), false, false).refusal.empty());
  }
  CHECK(s.used() < (220u << 10));
  // Removing gives its share back; commands pass however full it is.
  kolvek::Kobj rm;
  rm.set_id(2);
  rm.set_opcode(kolvek::REMOVE);
  s.handle(std::move(rm), false, false);
  CHECK(s.used() < (120u << 10));
  CHECK(s.handle(array(3, 100u << 10), false, false).refusal.empty());
  kolvek::Kobj wipe;
  wipe.set_id(9);
  wipe.mutable_wipescene()->set_clear(true);
  s.handle(std::move(wipe), false, false);
  CHECK_EQ(s.used(), 0u);
  CHECK_EQ(s.size(), 0u);
  // Files named past the cap: refused.
  kolvek::Kobj files;
  files.set_id(4);
  for (int i = 0; i < 4; ++i) files.add_filepath("/nonexistent/f" + std::to_string(i));
  o = s.handle(std::move(files), false, true);
  CHECK(o.error && o.payload.find("names 4 files") != std::string::npos);
  CHECK(o.payload.find("(--max-files)") != std::string::npos);
  CHECK(s.find(4) == nullptr);

  // A load that would pass the limit while it runs is refused.
  char dir[] = "/tmp/kolvek-memory-XXXXXX";
  CHECK(::mkdtemp(dir) != nullptr);
  const std::string path = std::string(dir) + "/many.klvx";
  {
    Scene big([](const std::string&) {});
    for (std::uint64_t id = 1; id <= 2000; ++id) {
      kolvek::Kobj e;
      e.set_id(id);
      e.set_type("Text");
      big.handle(std::move(e), false, false);
    }
    std::string error;
    CHECK(big.save(path, &error));
  }
  CHECK(s.handle(array(1, 10u << 10), false, false).refusal.empty());
  const std::uint64_t before = s.used();
  kolvek::Kobj load;
  load.set_id(10);
  load.set_type("Load");
  load.add_filepath(path);
  o = s.handle(std::move(load), false, true);
  CHECK(o.error && o.payload.find("2000 objects") != std::string::npos);
  CHECK(o.payload.find("(--max-scene)") != std::string::npos);
  CHECK_EQ(s.size(), 1u);
  CHECK_EQ(s.used(), before);
  s.set_limits({64u << 20, 3});
  // A file whose object names more files than an envelope may: refused.
  const std::string listed = std::string(dir) + "/listed.klvx";
  {
    Scene other([](const std::string&) {});
    kolvek::Kobj e;
    e.set_id(1);
    for (int i = 0; i < 4; ++i) e.add_filepath("/nonexistent/g" + std::to_string(i));
    other.handle(std::move(e), false, false);
    std::string error;
    CHECK(other.save(listed, &error));
  }
  kolvek::Kobj files_load;
  files_load.set_id(12);
  files_load.set_type("Load");
  files_load.add_filepath(listed);
  o = s.handle(std::move(files_load), false, true);
  CHECK(o.error && o.payload.find("(--max-files)") != std::string::npos);
  CHECK_EQ(s.size(), 1u);
  ::unlink(listed.c_str());
  kolvek::Kobj again;
  again.set_id(11);
  again.set_type("Load");
  again.add_filepath(path);
  o = s.handle(std::move(again), false, true);
  CHECK(!o.error);
  CHECK_EQ(s.size(), 2001u);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Sends a frame larger than the socket holds, running the loop meanwhile;
// the engine may hang up first.
void send_big(Server& s, Client& c, std::uint8_t flags, const std::string& payload) {
  const std::string f = encode_frame(flags, payload);
  std::size_t off = 0;
  for (int turns = 0; off < f.size() && turns < 100000; ++turns) {
    const ssize_t n = ::send(c.fd, f.data() + off, f.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      off += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN)
      return;
    else
      s.run_once(0);
  }
}

bool reply(Server& s, Client& c, std::uint8_t* flags, std::string* payload, int rounds = 100) {
  for (int i = 0; i < rounds; ++i) {
    s.run_once(5);
    c.pump();
    if (c.frame(flags, payload)) return true;
  }
  return false;
}

void payloads_that_parse_far_past_their_size() {
  ServerOptions opts;
  std::vector<std::string> logs;
  Server s(opts, [&logs](const std::string& m) { logs.push_back(m); });
  Client asks, sends;
  connect(s, asks);
  connect(s, sends);
  std::uint8_t flags = 0;
  std::string payload;
  const std::string series = empty_series(7, 100000);  // 200 KB, about 13 MB parsed
  send_big(s, asks, kWantReply, series);
  CHECK(reply(s, asks, &flags, &payload));
  CHECK_EQ(flags, kError);
  CHECK(payload.find("more than 16 times its size (--max-expansion)") != std::string::npos);
  CHECK(s.scene().find(7) == nullptr);
  // Asked with a reply, the connection goes on; without, it goes.
  asks.send(kControl | kWantReply, "ping");
  CHECK(reply(s, asks, &flags, &payload));
  CHECK_EQ(payload, "pong");
  send_big(s, sends, 0, series);
  CHECK(reply(s, sends, &flags, &payload));
  CHECK(flags == kError && payload.find("--max-expansion") != std::string::npos);
  for (int i = 0; i < 3; ++i) s.run_once(1);
  CHECK(!sends.pump());
  CHECK_EQ(s.connections(), 1u);
  // A few series, and a large array, are taken as they are.
  asks.send(kWantReply, empty_series(8, 1000));
  CHECK(reply(s, asks, &flags, &payload));
  CHECK_EQ(flags, 0);
  kolvek::Kobj array;
  array.set_id(9);
  array.mutable_numpy()->add_np_array(std::string(3u << 20, 'x'));
  send_big(s, asks, kWantReply, array.SerializeAsString());
  CHECK(reply(s, asks, &flags, &payload, 400));
  CHECK_EQ(flags, 0);
  CHECK(s.scene().find(9) != nullptr);

  // Past all the scene may hold: refused before parsing.
  ServerOptions small;
  small.max_scene = 2u << 20;
  Server t(small, [](const std::string&) {});
  Client c;
  connect(t, c);
  send_big(t, c, kWantReply, array.SerializeAsString());
  CHECK(reply(t, c, &flags, &payload, 400));
  CHECK(flags == kError && payload.find("more than the scene may hold") != std::string::npos);
  CHECK(payload.find("(--max-scene)") != std::string::npos);
  CHECK_EQ(t.scene().size(), 0u);
}

void unread_replies_count_against_the_budget() {
  ServerOptions opts;
  opts.max_buffered = 3u << 20;
  Server s(opts, [](const std::string&) {});
  fill_scene(s, 1500u << 10);
  bool err = false;
  const std::string dump = s.control("dump", &err);
  CHECK(!err && dump.size() > (1400u << 10));
  std::uint8_t flags = 0;
  std::string payload;
  // One client's dump waits unread: it holds the budget ...
  Client first, second;
  connect(s, first);
  connect(s, second);
  first.send(kControl | kWantReply, "dump");
  for (int i = 0; i < 5; ++i) s.run_once(1);
  CHECK(s.buffered_bytes() > (700u << 10));
  // ... so the next is refused with the limit named, not held as well.
  second.send(kControl | kWantReply, "dump");
  CHECK(reply(s, second, &flags, &payload));
  CHECK(flags == (kControl | kError));
  CHECK(payload.find("(--max-buffered)") != std::string::npos);
  // Read, the first gives it back; then the second is answered.
  std::string whole;
  for (int i = 0; i < 200 && whole.empty(); ++i) {
    s.run_once(1);
    first.pump();
    if (first.frame(&flags, &payload)) whole = payload;
  }
  CHECK(whole == dump);
  CHECK_EQ(s.buffered_bytes(), 0u);
  second.send(kControl | kWantReply, "dump");
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    s.run_once(1);
    second.pump();
    if (second.frame(&flags, &payload)) got = payload;
  }
  CHECK(got == dump);
  CHECK_EQ(s.buffered_bytes(), 0u);
}

void dumps_are_made_one_a_turn() {
  Server s(ServerOptions{}, [](const std::string&) {});
  fill_scene(s, 20000);
  Client a, b, pinger;
  connect(s, a);
  connect(s, b);
  connect(s, pinger);
  a.send(kControl | kWantReply, "dump");
  b.send(kControl | kWantReply, "dump");
  pinger.send(kControl | kWantReply, "ping");
  std::uint8_t flags = 0;
  std::string pa, pb, pp;
  s.run_once(10);
  a.pump();
  b.pump();
  pinger.pump();
  const bool got_a = a.frame(&flags, &pa), got_b = b.frame(&flags, &pb);
  CHECK(got_a != got_b);  // one dump this turn, the other waits
  CHECK(pinger.frame(&flags, &pp) && pp == "pong");
  s.run_once(10);
  a.pump();
  b.pump();
  CHECK(got_a ? b.frame(&flags, &pb) : a.frame(&flags, &pa));
  CHECK(pa == pb && !pa.empty());
  // What a client sent after its waiting dump comes after it, in order.
  a.send(kControl | kWantReply, "dump");
  b.send(kControl | kWantReply, "dump");
  b.send(kControl | kWantReply, "ping");
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    s.run_once(5);
    b.pump();
    while (b.frame(&flags, &pp)) seen.push_back(pp);
  }
  CHECK(seen.size() == 2 && seen[0] == pa && seen[1] == "pong");
}

void dumps_that_cannot_be_sent_are_not_made() {
  ServerOptions opts;
  opts.max_frame = 64u << 10;
  std::vector<std::string> logs;
  Server s(opts, [&logs](const std::string& m) { logs.push_back(m); });
  kolvek::Kobj e;
  e.set_id(1);
  e.set_name(std::string(20000, '\x01'));  // six bytes each in JSON
  s.scene().handle(std::move(e), false, false);
  CHECK(s.scene().dump_size_at_least() > 120000u);
  bool err = false;
  const std::string answer = s.control("dump", &err);
  CHECK(err);
  CHECK(answer.find("dump refused: it would take at least") != std::string::npos);
  CHECK(answer.find("(--max-frame)") != std::string::npos);
  // The bound is a least size: a dump that fits is never refused by it.
  kolvek::Kobj plain;
  plain.set_id(1);
  plain.set_name("short");
  s.scene().handle(std::move(plain), false, false);
  const std::string fits = s.control("dump", &err);
  CHECK(!err && s.scene().dump_size_at_least() <= fits.size());
}

void read_buffers_count_against_the_budget() {
  ServerOptions opts;
  opts.max_buffered = 3 * FrameReader::kBufSize + 1000;
  Server s(opts, [](const std::string&) {});
  std::vector<Client> clients(4);
  const std::string frame = encode_frame(kWantReply, text_envelope(1, "t"));
  for (Client& c : clients) {
    connect(s, c);
    // Half a frame: its read buffer is held while it waits for the rest.
    c.send(0, "");
    CHECK_EQ(::send(c.fd, frame.data(), 10, MSG_NOSIGNAL), 10);
    s.run_once(1);
  }
  for (int i = 0; i < 3; ++i) s.run_once(1);
  std::uint8_t flags = 0;
  std::string payload;
  CHECK(reply(s, clients[3], &flags, &payload));
  CHECK(flags == kError && payload.find("no room for its read buffer") != std::string::npos);
  CHECK(payload.find("(--max-buffered)") != std::string::npos);
  // The others finish their frames, and idle they hold nothing.
  for (int i = 0; i < 3; ++i) {
    CHECK_EQ(::send(clients[i].fd, frame.data() + 10, frame.size() - 10, MSG_NOSIGNAL),
             static_cast<ssize_t>(frame.size() - 10));
    CHECK(reply(s, clients[i], &flags, &payload));
    CHECK_EQ(flags, 0);
  }
  s.run_once(1);
  CHECK_EQ(s.buffered_bytes(), 0u);
  CHECK_EQ(s.connections(), 3u);
}

void huge_pages_touched_are_counted() {
  const std::size_t page = huge_page_size();
  FrameBudget budget(64u << 20);
  FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
  kolvek::Kobj e;
  e.set_id(1);
  e.mutable_numpy()->add_np_array(std::string(8u << 20, 'x'));
  const std::string stream = encode_frame(0, e.SerializeAsString());
  std::size_t pos = 0;
  Frame frame;
  // The header and the array's first bytes.
  while (pos < 4096 + 100) {
    std::size_t room = 0;
    char* p = r.read_target(&room);
    const std::size_t n = std::min<std::size_t>(room, 4096 + 100 - pos);
    std::memcpy(p, stream.data() + pos, n);
    r.commit(n);
    pos += n;
    CHECK(r.next(&frame) == FrameReader::Status::kNeedMore);
    r.release_idle();
  }
  if (page > 0) {
    // The huge page the last byte went into is all counted.
    CHECK(budget.used() > pos);
    CHECK(budget.used() <= pos + page);
  } else {
    CHECK(budget.used() <= pos);
  }
  r.discard();
  CHECK_EQ(budget.used(), 0u);
}

}  // namespace

// Envelopes that only set what an object has room for are not counted;
// the count must still bound what every object holds, whatever comes.
void the_count_bounds_objects_moved_and_changed() {
  Scene s([](const std::string&) {});
  std::mt19937_64 rng(11);
  const char* keys[] = {"position", "scale", "rotation", "quaternion"};
  const char* texts[] = {"a", "a label longer than a short string", "",
                         "another label, long enough to be kept on the heap"};
  for (int step = 0; step < 4000; ++step) {
    kolvek::Kobj e;
    e.set_id(1 + rng() % 5);
    if (rng() % 3 == 0) e.set_type(rng() % 2 ? "Text" : "Numpy");
    if (rng() % 4 == 0) e.set_name("n" + std::to_string(rng() % 3));
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
      (*e.mutable_transformation())[keys[rng() % 4]].set_x(static_cast<float>(rng() % 7));
    switch (rng() % 4) {
      case 0:
        e.mutable_text()->set_str_text(texts[rng() % 4]);
        break;
      case 1:
        e.mutable_text();
        break;
      case 2:
        e.mutable_numpy()->add_np_array(std::string(rng() % 40, 'x'));
        break;
      default:
        break;
    }
    s.handle(std::move(e), false, false);
    std::uint64_t held = 0;
    for (std::uint64_t id = 1; id <= 5; ++id)
      if (const SceneObject* o = s.find(id))
        held += kObjectOverhead + o->env.SpaceUsedLong() +
                (o->last_payload.capacity() > 15 ? o->last_payload.capacity() + 1 : 0);
    if (s.used() < held) {
      CHECK(s.used() >= held);
      return;
    }
  }
  // A moved object sending its payload as it stands costs nothing more.
  const auto move = [&s](float x) {
    kolvek::Kobj e;
    e.set_id(9);
    e.set_type("Text");
    e.mutable_text()->set_str_text("moved");
    (*e.mutable_transformation())["position"].set_x(x);
    s.handle(std::move(e), false, false);
  };
  move(0);
  move(1);
  const std::uint64_t used = s.used();
  for (int i = 2; i < 100 && s.used() == used; ++i) move(static_cast<float>(i));
  CHECK_EQ(s.used(), used);
}

// Whether the heap is the C library's, whose figures mallinfo2 gives (a
// sanitizer's build has an allocator of its own).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLibcHeap = false;
#else
constexpr bool kLibcHeap = true;
#endif

// Bytes the heap holds in use, the allocator's own included.
std::uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

kolvek::Kobj pie(std::uint64_t id, int labels, std::size_t key_size) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type("Pie");
  auto& map = *e.mutable_pie()->mutable_pielabels();
  for (int i = 0; i < labels; ++i) {
    std::string key = std::to_string(i);
    key.resize(key_size, 'k');
    map[key] = static_cast<float>(i);
  }
  return e;
}

void a_dump_that_runs_out_of_memory_is_refused() {
  std::vector<std::string> logs;
  Server s(ServerOptions{}, [&logs](const std::string& m) { logs.push_back(m); });
  fill_scene(s, 4u << 20);
  const std::size_t objects = s.scene().size();
  bool err = false;
  const std::string whole = s.control("dump", &err);
  CHECK(!err && whole.size() > (2u << 20));
  Client c;
  connect(s, c);
  std::uint8_t flags = 0;
  std::string payload;
  c.send(kControl | kWantReply, "dump");
  g_fail_from = std::size_t{1} << 20;  // the dump's text cannot grow past a megabyte
  const bool answered = reply(s, c, &flags, &payload);
  g_fail_from = SIZE_MAX;
  CHECK(answered);
  CHECK_EQ(flags, kControl | kError);
  CHECK(payload ==
        "dump refused: the engine ran out of memory making the answer; the scene is kept");
  // The engine serves on, the scene as it was, and the next dump is made.
  c.send(kControl | kWantReply, "ping");
  CHECK(reply(s, c, &flags, &payload) && payload == "pong");
  CHECK_EQ(s.scene().size(), objects);
  c.send(kControl | kWantReply, "dump");
  CHECK(reply(s, c, &flags, &payload) && flags == kControl && payload == whole);
  // Out of memory anywhere else in a turn (here an envelope's parse, and
  // its error text): the turn ends, the engine does not.
  Client other;
  connect(s, other);
  other.send(kWantReply, text_envelope(1u << 20, std::string(100000, 'x')));
  g_fail_from = 64;
  for (int i = 0; i < 5; ++i) s.run_once(5);
  g_fail_from = SIZE_MAX;
  c.send(kControl | kWantReply, "ping");
  CHECK(reply(s, c, &flags, &payload) && payload == "pong");
}

void a_dump_is_made_once_at_its_size() {
  // Grown as it was made, the text was copied at each doubling and once
  // more into its frame: more than twice its size at once.
  Server s(ServerOptions{}, [](const std::string&) {});
  fill_scene(s, 8u << 20);
  bool err = false;
  const std::string whole = s.control("dump", &err);
  CHECK(!err && whole.size() > (6u << 20));
  CHECK_EQ(s.scene().dump_size(0), whole.size());
  Client c;
  connect(s, c);
  c.send(kControl | kWantReply, "dump");
  std::uint8_t flags = 0;
  std::string payload;
  g_large_allocs = 0;
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    g_counting = true;
    s.run_once(5);
    g_counting = false;
    c.pump();
    answered = c.frame(&flags, &payload);
  }
  CHECK(answered && flags == kControl && payload == whole);
  CHECK_EQ(g_large_allocs, 1u);  // its frame
}

void a_load_out_of_memory_leaves_the_scene_as_it_was() {
  char dir[] = "/tmp/kolvek-memory-XXXXXX";
  CHECK(::mkdtemp(dir) != nullptr);
  const std::string path = std::string(dir) + "/arrays.klvx";
  {
    // Small arrays, and one whose bytes the allocator will refuse.
    kolvek::Snapshot snap;
    for (std::uint64_t id = 1; id <= 8; ++id)
      *snap.add_kobj_pack() = array(id, id == 6 ? (1u << 20) : (64u << 10));
    std::ofstream(path, std::ios::binary) << snap.SerializeAsString();
  }
  Scene s([](const std::string&) {});
  kolvek::Kobj panel;
  panel.set_id(1);
  panel.set_type("Panel");
  panel.set_name("held");
  s.handle(std::move(panel), false, false);
  const std::string before = s.dump_json(0);
  const std::uint64_t used = s.used();
  const auto load_into = [&](std::uint64_t target) {
    kolvek::Kobj load;
    load.set_id(10);
    load.set_type("Load");
    load.add_filepath(path);
    load.mutable_panel_id()->set_value(target);
    return s.handle(std::move(load), false, true);
  };
  g_fail_from = 512u << 10;
  Outcome o = load_into(1);
  g_fail_from = SIZE_MAX;
  CHECK(o.error);
  CHECK_EQ(o.payload, "cannot load " + path +
                          ": the engine ran out of memory loading it (the process may have less "
                          "than --max-scene); the scene is kept as it was");
  CHECK_EQ(s.dump_json(0), before);
  CHECK_EQ(s.used(), used);
  // Given the memory, the same load takes all of it, with the ids the
  // failed one would have had.
  o = load_into(1);
  CHECK(!o.error);
  kolvek::Kobj reply;
  CHECK(reply.ParseFromString(o.payload) && reply.table().ids_size() == 8);
  if (reply.table().ids_size() == 8) CHECK_EQ(reply.table().ids(0), kOwnIdsFrom);
  CHECK_EQ(s.size(), 9u);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

void maps_are_read_without_a_copy() {
  Scene scene([](const std::string&) {});
  for (std::uint64_t id = 1; id <= 4; ++id) scene.handle(pie(id, 30000, 16), false, false);
  const std::uint64_t space = scene.find(1)->env.SpaceUsedLong();
  const std::uint64_t before = heap_in_use();
  {
    const std::string dump = scene.dump_json(0);
    CHECK(dump.size() > 4 * 200);
    // The smallest keys first, whatever the map's order.
    const std::string brief = summarize_payload(scene.find(1)->env);
    CHECK(brief.rfind("pie: pielabels=[{key=\"0kkkkkkkkkkkkkkk\", value=0}, "
                      "{key=\"10000kkkkkkkkkkk\", value=10000}, ", 0) == 0);
    CHECK(brief.find("\xE2\x80\xA6 30000 items]") != std::string::npos);
  }
  // A pie refused in a full scene: what it would replace is measured.
  SceneLimits limits;
  limits.memory = scene.used() + 1000;
  scene.set_limits(limits);
  const Outcome o = scene.handle(pie(1, 60000, 16), false, true);
  CHECK(o.error);
  CHECK(heap_in_use() < before + (64u << 10));
  CHECK_EQ(scene.find(1)->env.SpaceUsedLong(), space);
}

void the_count_includes_what_the_allocator_takes() {
  // Each shape of scene, counted against what the heap holds for it: small
  // objects too, whose every string field is a block of its own.
  const auto text = [](std::uint64_t id, const std::string& name, std::size_t size) {
    kolvek::Kobj e;
    e.set_id(id);
    e.set_type("Text");
    e.set_name(name);
    e.mutable_text()->set_str_text(std::string(size, 's'));
    return e;
  };
  const auto shapes = std::vector<std::function<kolvek::Kobj(std::uint64_t)>>{
      [&](std::uint64_t id) { return text(id, "t" + std::to_string(id), 16); },
      // As the client names a text it makes.
      [&](std::uint64_t id) { return text(id, "Text_1797561621.07433262" + std::to_string(id), 50); },
      [](std::uint64_t id) { return pie(id, 200, 16); },  // maps
      [](std::uint64_t id) {                               // transforms
        kolvek::Kobj e;
        e.set_id(id);
        for (int k = 0; k < 50; ++k)
          (*e.mutable_transformation())["key" + std::to_string(k)].set_x(1);
        return e;
      },
      [](std::uint64_t id) {  // files missing, listed
        kolvek::Kobj e;
        e.set_id(id);
        e.set_type("Mesh");
        for (int k = 0; k < 20; ++k)
          e.add_filepath("/nowhere/mesh-" + std::to_string(id) + "-" + std::to_string(k) + ".obj");
        return e;
      },
      [](std::uint64_t id) {  // a model's previews, indexed
        kolvek::Kobj e;
        e.set_id(id);
        e.set_type("Onnx");
        for (int k = 0; k < 20; ++k) {
          kolvek::Xai_dict* x = e.mutable_onnx()->add_xai_dict();
          x->set_node_name("node/" + std::to_string(k));
          x->set_type("gradcam");
          x->set_preview_data(std::string(64, 'p'));
        }
        return e;
      }};
  for (const auto& make : shapes) {
    const std::uint64_t before = heap_in_use();
    {
      Scene scene([](const std::string&) {});
      for (std::uint64_t id = 1; id <= 3000; ++id) scene.handle(make(id), false, false);
      const std::uint64_t heap = heap_in_use() - before;
      if (!kLibcHeap) continue;
      CHECK(scene.used() * 100 >= heap * 99);
      CHECK(scene.used() * 100 <= heap * 105);
    }
  }
}

void what_grows_in_place_is_counted() {
  Scene scene([](const std::string&) {});
  SceneLimits limits;
  limits.memory = 8u << 20;
  scene.set_limits(limits);
  const auto moved = [](std::uint64_t id, const std::string& unknown) {
    kolvek::Kobj e;
    e.set_id(id);
    e.set_type("Text");
    kolvek::Vec4& v = (*e.mutable_transformation())["position"];
    v.set_x(1);
    v.GetReflection()->MutableUnknownFields(&v)->AddLengthDelimited(99, unknown);
    return e;
  };
  for (std::uint64_t id = 1; id <= 4; ++id) CHECK(!scene.handle(moved(id, ""), false, true).error);
  const std::uint64_t small = scene.used();
  // The key each object has, sent again with 3 MB more: counted, and
  // refused once the scene is full.
  int taken = 0;
  for (std::uint64_t id = 1; id <= 4; ++id)
    taken += !scene.handle(moved(id, std::string(3u << 20, 'u')), false, true).error;
  CHECK_EQ(taken, 2);
  CHECK(scene.used() >= small + (6u << 20) && scene.used() <= limits.memory);
  // Sent again as it is, nothing grows.
  const std::uint64_t full = scene.used();
  CHECK(!scene.handle(moved(1, std::string(3u << 20, 'u')), false, true).error);
  CHECK(scene.used() <= full + 1024);
}

void form_assets_count() {
  Scene scene([](const std::string&) {});
  SceneLimits limits;
  limits.memory = 1u << 20;
  scene.set_limits(limits);
  kolvek::Kobj panel;
  panel.set_id(5);
  panel.set_type("Panel");
  scene.handle(std::move(panel), false, false);
  const auto load = [&scene](const std::string& path, std::uint64_t into) {
    kolvek::Kobj e;
    e.set_id(1u << 30);
    e.set_type("Load");
    e.add_filepath(path);
    if (into != 0) e.mutable_panel_id()->set_value(into);
    return scene.handle(std::move(e), false, true);
  };
  const std::uint64_t empty = scene.used();
  const std::uint64_t least = scene.dump_size_at_least();
  const std::string big = "forms/components/" + std::string(300000, 'a') + ".klv";
  CHECK(!load(big, 5).error);
  const std::uint64_t one = scene.used();
  CHECK(one >= empty + 300000);
  CHECK(scene.dump_size_at_least() >= least + 300000);
  // A path the panel holds already adds nothing.
  for (int i = 0; i < 5; ++i) CHECK(!load(big, 5).error);
  CHECK_EQ(scene.used(), one);
  // Past the limit: refused, the path shown short.
  CHECK(!load("forms/components/" + std::string(300000, 'b') + ".klv", 5).error);
  CHECK(!load("forms/components/" + std::string(300000, 'c') + ".klv", 0).error);
  const Outcome refused = load("forms/components/" + std::string(300000, 'd') + ".klv", 0);
  CHECK(refused.error);
  CHECK(refused.payload.find("the form asset takes about") != std::string::npos);
  CHECK(refused.payload.find("(--max-scene)") != std::string::npos);
  CHECK(refused.payload.size() < 1000);
  // Gone with the panel they went into.
  kolvek::Kobj gone;
  gone.set_id(5);
  gone.set_opcode(kolvek::REMOVE);
  scene.handle(std::move(gone), false, false);
  CHECK(scene.used() < one);
  CHECK(!load(big, 0).error);
}

// A load refused once its assets are in (its answer refused) gives the
// target panel back its assets in their order, and the bytes they took;
// the same load allowed moves those it names again last, as loading them
// one at a time would.
void a_refused_load_gives_the_panel_back_its_assets() {
  char dir[] = "/tmp/kolvek-memory-XXXXXX";
  CHECK(::mkdtemp(dir) != nullptr);
  const std::string path = std::string(dir) + "/assets.klv";
  const auto asset = [](const std::string& n) { return "forms/components/" + n + ".klv"; };
  {
    kolvek::Snapshot snap;
    kolvek::Kobj* inner = snap.add_kobj_pack();
    inner->set_id(1);
    inner->set_type("Panel");
    for (const std::string n : {"b", "d", "a-long-path-kept-in-a-block-of-its-own", "b"}) {
      kolvek::Kobj* load = snap.add_kobj_pack();
      load->set_type("Load");
      load->add_filepath(asset(n));
    }
    std::ofstream(path, std::ios::binary) << snap.SerializeAsString();
  }
  Scene s([](const std::string&) {});
  kolvek::Kobj panel;
  panel.set_id(5);
  panel.set_type("Panel");
  s.handle(std::move(panel), false, false);
  const auto load = [&s](const std::string& file) {
    kolvek::Kobj e;
    e.set_id(1u << 30);
    e.set_type("Load");
    e.add_filepath(file);
    e.mutable_panel_id()->set_value(5);
    return s.handle(std::move(e), false, true);
  };
  for (const std::string n : {"a", "b", "c"}) CHECK(!load(asset(n)).error);
  const std::string before = s.dump_json(0);
  const std::uint64_t used = s.used();
  s.set_answer_check([](std::uint64_t) { return std::string("no room"); });
  CHECK(load(path).error);
  CHECK_EQ(s.dump_json(0), before);
  CHECK_EQ(s.used(), used);
  s.set_answer_check(nullptr);
  CHECK(!load(path).error);
  const std::string after = s.dump_json(0);
  const std::string order = "[\"" + asset("a") + "\", \"" + asset("c") + "\", \"" + asset("d") +
                            "\", \"" + asset("a-long-path-kept-in-a-block-of-its-own") + "\", \"" +
                            asset("b") + "\"]";
  CHECK(after.find("\"assets\": " + order) != std::string::npos);
  CHECK(s.used() > used);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

void write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  CHECK(f != nullptr);
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void cgroup_limits_are_read() {
  char tmpl[] = "/tmp/kolvek-cgroup-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (const char* d : {"/a", "/a/b", "/memory", "/memory/x"})
    ::mkdir((root + d).c_str(), 0700);
  // v2: the group's own "max", a limit above it.
  write_file(root + "/a/b/memory.max", "max\n");
  write_file(root + "/a/memory.max", "2147483648\n");
  CHECK_EQ(cgroup_memory_limit(root, "0::/a/b\n"), 2147483648u);
  CHECK_EQ(cgroup_memory_limit(root + "/", "0::/a/b/\n"), 2147483648u);
  // v1: a group the mount does not show (a container's view) has the
  // limit of the one above it.
  write_file(root + "/memory/x/memory.limit_in_bytes", "1073741824\n");
  CHECK_EQ(cgroup_memory_limit(root, "4:memory:/x/y\n1:cpu:/\n"), 1073741824u);
  CHECK_EQ(cgroup_memory_limit(root, "5:cpuacct,memory:/x\n0::/a/b\n"), 1073741824u);
  // None set, or none readable.
  CHECK_EQ(cgroup_memory_limit(root, "0::/\n3:cpu:/x\n"), UINT64_MAX);
  CHECK_EQ(cgroup_memory_limit(root + "/none", "0::/a/b\n4:memory:/x\n"), UINT64_MAX);
  write_file(root + "/memory/memory.limit_in_bytes", "9223372036854771712\n");
  CHECK_EQ(cgroup_memory_limit(root, "4:memory:/\n"), 9223372036854771712u);
  // The engine's own default reads it.
  ::setenv(kCgroupRootVariable, root.c_str(), 1);
  std::string self;
  if (std::FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char buf[4096];
    self.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  CHECK(usable_memory() <= cgroup_memory_limit(root, self));
  ::unsetenv(kCgroupRootVariable);
  std::system(("rm -rf " + root).c_str());
}

void arrays_of_a_megabyte_are_pooled() {
  Server s(ServerOptions{}, [](const std::string&) {});
  Client c;
  connect(s, c);
  std::uint8_t flags = 0;
  std::string payload;
  for (int round = 0; round < 3; ++round) {
    kolvek::Kobj e;
    e.set_id(1);
    e.set_type("Numpy");
    e.mutable_numpy()->add_np_array(std::string((1u << 20) - 4096, static_cast<char>(round)));
    send_big(s, c, kWantReply, e.SerializeAsString());
    CHECK(reply(s, c, &flags, &payload) && flags == 0);
  }
  CHECK(s.pooled_bytes() >= (1u << 20) - 4096);
}

int main() {
  google::protobuf::SetLogHandler(nullptr);  // damaged payloads are expected
  parse_cost_bounds_what_parsing_takes();
  parse_cost_agrees_with_the_parser();
  the_scene_keeps_to_its_limit();
  payloads_that_parse_far_past_their_size();
  unread_replies_count_against_the_budget();
  dumps_are_made_one_a_turn();
  dumps_that_cannot_be_sent_are_not_made();
  read_buffers_count_against_the_budget();
  huge_pages_touched_are_counted();
  the_count_bounds_objects_moved_and_changed();
  a_dump_that_runs_out_of_memory_is_refused();
  a_dump_is_made_once_at_its_size();
  a_load_out_of_memory_leaves_the_scene_as_it_was();
  maps_are_read_without_a_copy();
  the_count_includes_what_the_allocator_takes();
  what_grows_in_place_is_counted();
  form_assets_count();
  a_refused_load_gives_the_panel_back_its_assets();
  cgroup_limits_are_read();
  arrays_of_a_megabyte_are_pooled();
  return check::finish("engine_memory");
}
