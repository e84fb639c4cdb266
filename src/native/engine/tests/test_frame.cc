// Framing: header layout, frames split across reads, large payloads read
// in pieces and parsed to the same envelope, the budget for unfinished
// frames, and the refusals (oversized, unknown flags).
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "counted_new.h"
#include "frame.h"
#include "kolvek/proto/kobj.pb.h"
#include "memory.h"
#include "pooled_reader.h"

using namespace kolvek_engine;

namespace {

// Pushes the next `step` bytes (at most) of `bytes` from `*pos` on.
void push_step(FrameReader& r, const std::string& bytes, std::size_t* pos, std::size_t step) {
  std::size_t room = 0;
  char* p = r.read_target(&room);
  const std::size_t n = std::min({room, step, bytes.size() - *pos});
  std::memcpy(p, bytes.data() + *pos, n);
  r.commit(n);
  *pos += n;
}

// Pushes `bytes` into the reader in chunks of `step`, collecting frames.
std::vector<std::pair<std::uint8_t, std::string>> feed(FrameReader& r, const std::string& bytes,
                                                       std::size_t step,
                                                       FrameReader::Status* last) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  std::size_t pos = 0;
  *last = FrameReader::Status::kNeedMore;
  while (pos < bytes.size()) {
    push_step(r, bytes, &pos, step);
    for (;;) {
      Frame frame;
      *last = r.next(&frame);
      if (*last != FrameReader::Status::kFrame) break;
      out.emplace_back(frame.flags, frame.text());
    }
    if (*last == FrameReader::Status::kTooLarge || *last == FrameReader::Status::kBadFlags) break;
  }
  return out;
}

void header_layout() {
  const std::string f = encode_frame(kWantReply | kDebug, "abc");
  CHECK_EQ(f.size(), 8u);
  CHECK_EQ(static_cast<unsigned char>(f[0]), 3);
  CHECK_EQ(f[1], 0);
  CHECK_EQ(static_cast<unsigned char>(f[4]), 0x03);
  CHECK_EQ(f.substr(5), "abc");
  const Header h = decode_header(encode_header(0x01020304u, kControl).data());
  CHECK_EQ(h.length, 0x01020304u);
  CHECK_EQ(h.flags, kControl);
}

void split_and_batched() {
  std::string stream;
  stream += encode_frame(0, "");
  stream += encode_frame(kWantReply, "hello");
  stream += encode_frame(kControl, "dump");
  for (std::size_t step : {1u, 2u, 7u, 4096u}) {
    FrameReader r(1024);
    FrameReader::Status last;
    auto frames = feed(r, stream, step, &last);
    CHECK_EQ(frames.size(), 3u);
    if (frames.size() == 3) {
      CHECK_EQ(frames[0].second, "");
      CHECK_EQ(frames[1].first, kWantReply);
      CHECK_EQ(frames[1].second, "hello");
      CHECK_EQ(frames[2].second, "dump");
    }
    CHECK(last == FrameReader::Status::kNeedMore);
  }
}

void large_payload() {
  // Larger than the reader's shared buffer: read into its own string.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const std::string stream = encode_frame(0, big) + encode_frame(kDebug, "tail");
  FrameReader r(8u << 20);
  FrameReader::Status last;
  auto frames = feed(r, stream, 100000, &last);
  CHECK_EQ(frames.size(), 2u);
  if (frames.size() == 2) {
    CHECK(frames[0].second == big);
    CHECK_EQ(frames[1].second, "tail");
  }
}

void refusals() {
  FrameReader::Status last;
  {
    FrameReader r(10);
    auto frames = feed(r, encode_frame(0, "0123456789") + encode_frame(0, "01234567890"), 3, &last);
    CHECK_EQ(frames.size(), 1u);
    CHECK(last == FrameReader::Status::kTooLarge);
    CHECK_EQ(r.last_header().length, 11u);
  }
  {
    // A length near 4 GiB is refused from the header alone, before any
    // allocation.
    FrameReader r(kDefaultMaxFrame);
    feed(r, encode_header(0xFFFFFFF0u, 0), 5, &last);
    CHECK(last == FrameReader::Status::kTooLarge);
  }
  {
    FrameReader r(1024);
    feed(r, encode_frame(0x10, "x"), 6, &last);
    CHECK(last == FrameReader::Status::kBadFlags);
    FrameReader r2(1024);
    feed(r2, encode_frame(kError, "x"), 6, &last);  // error is a reply-only flag
    CHECK(last == FrameReader::Status::kBadFlags);
  }
}

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// Tag and length of a length-delimited field.
std::string field_head(int number, std::size_t length) {
  std::string h;
  auto put = [&h](std::uint64_t v) {
    while (v >= 0x80) {
      h += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    h += static_cast<char>(v);
  };
  put((static_cast<std::uint64_t>(number) << 3) | 2);
  put(length);
  return h;
}

// The varint `v` (as encoded) written in `n` bytes, with continuation
// bytes that add nothing.
std::string padded(std::string v, std::size_t n) {
  v.back() = static_cast<char>(v.back() | 0x80);
  while (v.size() < n - 1) v += '\x80';
  return v + '\0';
}

// A field holding a message with one field: outer { inner: value }.
std::string nested(int outer, int inner, const std::string& value) {
  const std::string in = field_head(inner, value.size()) + value;
  return field_head(outer, in.size()) + in;
}

std::string varint_of(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

std::string tag_of(int number, int wire) {
  return varint_of((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wire));
}

// Pushes `bytes` into the reader in steps of `step` until a frame comes out
// (or the bytes run out); the last status.
FrameReader::Status feed_one(FrameReader& r, const std::string& bytes, std::size_t step,
                             Frame* frame) {
  std::size_t pos = 0;
  FrameReader::Status st = FrameReader::Status::kNeedMore;
  while (pos < bytes.size() && st != FrameReader::Status::kFrame) {
    push_step(r, bytes, &pos, step);
    st = r.next(frame);
  }
  return st;
}

// Feeds one frame in steps of `step` bytes and parses what comes out.
bool read_and_parse(const std::string& payload, std::size_t step, kolvek::Kobj* env) {
  FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor());
  Frame frame;
  const bool got =
      feed_one(r, encode_frame(0, payload), step, &frame) == FrameReader::Status::kFrame;
  CHECK(got);
  CHECK_EQ(frame.size(), payload.size());
  return got && frame.parse(env);
}

void large_payloads_parse_as_a_whole() {
  const std::string big = bytes_of(300 * 1024, 1), big2 = bytes_of(200 * 1024, 2);
  kolvek::Kobj base;
  base.set_id(7);
  base.set_type("Numpy");
  base.set_name("array");
  (*base.mutable_transformation())["position"].set_x(1.5f);
  base.mutable_numpy()->set_read_as_1d(true);
  const std::string head = base.SerializeAsString();

  std::vector<std::pair<std::string, std::string>> cases;
  {
    kolvek::Kobj e = base;
    e.mutable_numpy()->add_np_array(big);
    cases.emplace_back("one message", e.SerializeAsString());
    e.mutable_numpy()->add_np_array("small");
    e.mutable_numpy()->add_np_array(big2);
    e.mutable_numpy()->set_visualize(true);
    cases.emplace_back("small and large elements mixed", e.SerializeAsString());
  }
  // What the client writes: the envelope without its large fields, then
  // each one as a field of its own.
  cases.emplace_back("trailing fields", head + nested(9, 1, big) + nested(9, 1, big2));
  cases.emplace_back("trailing, then more small fields",
                     head + nested(9, 1, big) + field_head(3, 5) + "other" + nested(9, 1, "x"));
  {
    kolvek::Kobj e;
    e.set_id(8);
    e.set_type("Onnx");
    e.mutable_onnx()->set_onnx_filepath("model.onnx");
    e.mutable_onnx()->set_onnx_bytes(big);
    e.mutable_onnx()->set_np_bytes(big2);
    e.mutable_onnx()->mutable_dict_inputs()->add_key("k");
    e.mutable_onnx()->mutable_dict_inputs()->add_np_array()->add_np_array(big2);
    cases.emplace_back("model bytes and a large inner message", e.SerializeAsString());
    // A singular field given twice: the last one holds.
    cases.emplace_back("model bytes twice", e.SerializeAsString() + nested(11, 2, big2));
  }
  {
    kolvek::Kobj e;
    e.set_id(9);
    e.mutable_image()->add_np_array(big);
    e.mutable_image()->mutable_highlight()->set_w(0.5f);
    // Another member of the payload after it replaces it.
    cases.emplace_back("payload member replaced",
                       e.SerializeAsString() + nested(10, 1, big2) + nested(12, 1, "hello"));
    e.set_name(std::string(big.size(), 'n'));
    (*e.mutable_transformation())[std::string(big2.size(), 'k')].set_y(2.0f);
    cases.emplace_back("large name and map key", e.SerializeAsString());
  }
  cases.emplace_back("unknown large fields",
                     head + field_head(99, big.size()) + big + nested(9, 40, big2));
  {
    // Float arrays, read straight into their storage: a chart's series,
    // a 3-D chart's and an old chart's points.
    // Values that compare equal to themselves (random bytes may be NaNs).
    auto float_bytes = [](std::size_t n, float from) {
      std::string b(n * sizeof(float), '\0');
      for (std::size_t i = 0; i < n; ++i) {
        const float v = from + static_cast<float>(i) / 7;
        std::memcpy(&b[i * sizeof(float)], &v, sizeof v);
      }
      return b;
    };
    const std::string floats = float_bytes(64 * 1024, 1.0f), floats2 = float_bytes(25 * 1024, -9.0f);
    kolvek::Kobj c;
    c.set_id(4);
    c.set_type("Chart");
    c.mutable_chart()->set_title("loss");
    const std::string chart_head = c.SerializeAsString();
    auto* m = c.mutable_chart()->add_metrics();
    m->set_label("train");
    m->mutable_color()->set_random_color(true);
    m->add_attributes("a");
    for (int i = 0; i < 70000; ++i) m->add_points_y(static_cast<float>(i) / 3);
    c.mutable_chart()->add_metrics()->set_label("small");
    *c.mutable_chart()->add_metrics() = *m;
    c.mutable_chart()->mutable_metrics(2)->mutable_points_x()->CopyFrom(m->points_y());
    cases.emplace_back("series in the message", c.SerializeAsString());
    // What the client writes: the settings, then the series in a second
    // chart member, each series' arrays first.
    const std::string label = field_head(4, 5) + "train";
    auto series = [](const std::string& in) { return field_head(2, in.size()) + in; };
    auto chart = [](const std::string& in) { return field_head(13, in.size()) + in; };
    const std::string y = field_head(2, floats.size()) + floats;
    const std::string x = field_head(1, floats2.size()) + floats2;
    cases.emplace_back("series after the settings",
                       chart_head + chart(series(x + y + label) + series(label) + series(y)));
    cases.emplace_back("small fields around the arrays",
                       chart_head + chart(series(label + x + label + y + "\x30\x01" + label)));
    cases.emplace_back("an array given twice", chart_head + chart(series(y + label + y)));
    cases.emplace_back("arrays in two chart members",
                       chart_head + chart(series(y)) + field_head(3, 4) + "late" +
                           chart(series(x + label)));
    cases.emplace_back("a large label beside the array",
                       chart_head + chart(series(y + field_head(4, floats2.size()) + floats2)));
    cases.emplace_back("a large unknown field in a series",
                       chart_head + chart(series(field_head(90, floats2.size()) + floats2 + y)));
    cases.emplace_back("a group in a series, before the array",
                       chart_head + chart(series(tag_of(77, 3) + tag_of(77, 4) + y + label)));
    cases.emplace_back("a group in a series, after the array",
                       chart_head + chart(series(y + tag_of(77, 3) + tag_of(1, 0) + "\x05" +
                                                 tag_of(77, 4) + label)));
    cases.emplace_back("an element after other members",
                       chart_head + chart(series(y)) + nested(9, 1, big2) + chart(series(x)));
    // Refused alike.
    cases.emplace_back("an array of a length no float divides",
                       chart_head + chart(series(field_head(2, floats.size() - 1) +
                                                 floats.substr(1))));
    cases.emplace_back("a label that is no UTF-8 beside the array",
                       chart_head + chart(series(y + field_head(4, 2) + "\xc3\x28")));
    cases.emplace_back("a field running past its series",
                       chart_head + chart(series(y + field_head(4, 40) + "short")));
    cases.emplace_back("a group left open in a series",
                       chart_head + chart(series(y + tag_of(77, 3) + label)));
    // Groups nested about as deep as the parser allows, inside a series.
    for (int depth = 95; depth <= 100; ++depth) {
      std::string group;
      for (int k = 0; k < depth; ++k) group = tag_of(77, 3) + group + tag_of(77, 4);
      cases.emplace_back("groups " + std::to_string(depth) + " deep in a series",
                         chart_head + chart(series(y + group)));
      cases.emplace_back("groups " + std::to_string(depth) + " deep before a series' array",
                         chart_head + chart(series(group + y)));
    }
    const std::string px = field_head(1, floats.size()) + floats;
    cases.emplace_back("3-D points", head + field_head(14, px.size() + 2) + px + "\x28\x01");
    cases.emplace_back("3-D points twice", head + field_head(14, 2 * px.size()) + px + px);
    cases.emplace_back("3-D points of a length no float divides",
                       head + field_head(14, floats.size() + 3) + field_head(1, floats.size() - 1) +
                           floats.substr(1));
    cases.emplace_back("old chart points", head + field_head(24, px.size()) + px);
  }
  // Refused alike: an inner field running past its message, a length past
  // the payload, a group tag, and noise.
  {
    std::string overrun = field_head(9, big.size()) + field_head(1, big.size() + 9) + big;
    cases.emplace_back("inner field overruns", head + overrun);
  }
  cases.emplace_back("length past the end", head + field_head(9, big.size() + 100) + big);
  cases.emplace_back("group inside", head + field_head(9, big.size() + 1) + "\x0b" + big);
  // Lengths near 2^64, whose sum with their field's head wraps to a few bytes.
  cases.emplace_back("length that wraps", head + field_head(99, ~std::size_t{0} - 4) + big);
  cases.emplace_back("inner length that wraps",
                     head + field_head(9, big.size() + 11) + field_head(1, ~std::size_t{0} - 4) + big);
  cases.emplace_back("noise", bytes_of(400 * 1024, 3));
  // Tags and lengths written longer than they need: the parser reads up to
  // five bytes of each, and no more.
  for (std::size_t n : {5u, 6u, 10u}) {
    const std::string tag = padded(field_head(1, 0).substr(0, 1), n);
    const std::string length = padded(field_head(9, big.size()).substr(1), n);
    const std::string inner = field_head(1, big.size()) + big;
    const std::string what = std::to_string(n) + " bytes";
    const std::string member_length = field_head(9, inner.size()).substr(1);
    cases.emplace_back("member's tag in " + what, head + padded("\x4a", n) + member_length + inner);
    cases.emplace_back("member's length in " + what,
                       head + "\x4a" + padded(member_length, n) + inner);
    cases.emplace_back("element's tag in " + what,
                       head + field_head(9, n + 3 + big.size()) + tag +
                           field_head(1, big.size()).substr(1) + big);
    cases.emplace_back("element's length in " + what,
                       head + field_head(9, 1 + n + big.size()) + "\x0a" + length + big);
  }

  for (const auto& [what, payload] : cases) {
    kolvek::Kobj whole;
    const bool expect = whole.ParseFromString(payload);
    for (std::size_t step : {std::size_t{977}, std::size_t{65536 + 3}, payload.size() + 5}) {
      kolvek::Kobj parts;
      const bool ok = read_and_parse(payload, step, &parts);
      if (ok != expect) check::fail(__FILE__, __LINE__, std::string("parse outcome: ") + what);
      if (ok && expect && !google::protobuf::util::MessageDifferencer::Equals(whole, parts))
        check::fail(__FILE__, __LINE__, std::string("different envelope: ") + what);
      ++check::checks;
    }
  }
}

void large_fields_are_moved_not_copied() {
  const std::string big = bytes_of(4 << 20, 4);
  kolvek::Kobj e;
  e.set_id(1);
  e.set_type("Numpy");
  const std::string payload = e.SerializeAsString() + nested(9, 1, big);
  FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor());
  Frame frame;
  CHECK(feed_one(r, encode_frame(0, payload), payload.size(), &frame) ==
        FrameReader::Status::kFrame);
  kolvek::Kobj got;
  g_counting = true;
  g_large_allocs = 0;
  CHECK(frame.parse(&got));
  g_counting = false;
  CHECK_EQ(g_large_allocs, 0u);
  CHECK(got.numpy().np_array_size() == 1 && got.numpy().np_array(0) == big);
}

// A chart's series is read straight into the array that takes it: the
// parse allocates nothing large.  Once the object's next series replaces
// it, its storage goes to the pool, and the series after that is read
// into it.
void series_are_read_into_their_arrays() {
  using Clock = BufferPool::Clock;
  BufferPool pool;
  FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor(), nullptr, &pool);
  kolvek::Kobj e;
  e.set_id(5);
  e.set_type("Chart");
  auto* points = e.mutable_chart()->add_metrics()->mutable_points_y();
  for (int i = 0; i < (1 << 20); ++i) points->Add(static_cast<float>(i));
  const std::string payload = e.SerializeAsString();
  const std::string framed = encode_frame(0, payload);
  kolvek::Kobj held;  // what the scene holds of the object
  const float* storage[3] = {};
  std::size_t read_allocs[3] = {};
  for (int round = 0; round < 3; ++round) {
    Frame frame;
    g_counting = true;
    g_large_allocs = 0;
    CHECK(feed_one(r, framed, 100000, &frame) == FrameReader::Status::kFrame);
    read_allocs[round] = g_large_allocs;
    g_large_allocs = 0;
    kolvek::Kobj got;
    CHECK(frame.parse(&got));
    g_counting = false;
    CHECK_EQ(g_large_allocs, 0u);
    CHECK(got.SerializeAsString() == payload);
    storage[round] = got.chart().metrics(0).points_y().data();
    // The scene takes the new series and leaves what it replaced.
    held.Swap(&got);
    pool.keep(5, &got, Clock::now());
    frame.lend(&pool, 5, Clock::now());
  }
  // Fresh storage while the object still holds the one series before.
  CHECK_EQ(read_allocs[0], 1u);
  CHECK_EQ(read_allocs[1], 1u);
  CHECK_EQ(read_allocs[2], 0u);
  CHECK(storage[2] == storage[0]);
  CHECK(pool.bytes() >= payload.size() - 100 && pool.bytes() < payload.size() + 4096);
}

void unfinished_frames_share_a_budget() {
  FrameBudget budget(3u << 20);
  FrameReader a(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
  FrameReader b(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
  auto push = [](FrameReader& r, const std::string& bytes) {
    std::size_t room = 0;
    char* p = r.read_target(&room);
    CHECK(room >= bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    r.commit(bytes.size());
  };
  Frame frame;
  // A read buffer counts while it holds bytes; idle, it is let go.
  push(a, encode_header(2u << 20, 0));
  CHECK_EQ(budget.used(), FrameReader::kBufSize);
  // A header alone holds nothing: what a frame holds is what has come.
  push(b, encode_header(2u << 20, 0));
  CHECK(a.next(&frame) == FrameReader::Status::kNeedMore);
  CHECK(b.next(&frame) == FrameReader::Status::kNeedMore);
  a.release_idle();
  b.release_idle();
  CHECK_EQ(budget.used(), 0u);
  const std::string body(2u << 20, '\0');
  std::size_t pos_a = 0, pos_b = 0;
  while (pos_a < (1u << 20)) {
    push_step(a, body, &pos_a, 100000);
    CHECK(a.next(&frame) == FrameReader::Status::kNeedMore);
    a.release_idle();  // as the server does while it waits for more
  }
  CHECK(budget.used() >= (1u << 20) && budget.used() <= pos_a);
  // Small frames need no budget; a large one that comes past it is refused.
  FrameReader s(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
  push(s, encode_frame(0, "small"));
  CHECK(s.next(&frame) == FrameReader::Status::kFrame);
  s.release_idle();
  FrameReader::Status st = FrameReader::Status::kNeedMore;
  while (pos_b < body.size() && st == FrameReader::Status::kNeedMore) {
    push_step(b, body, &pos_b, 100000);
    st = b.next(&frame);
    b.release_idle();
  }
  CHECK(st == FrameReader::Status::kOverBudget);
  CHECK_EQ(b.last_header().length, 2u << 20);
  CHECK(pos_b < (2u << 20) + 100000);
  // A frame dropped gives back what it held.
  b.discard();
  CHECK(budget.used() <= pos_a);
  // One that could never fit is refused from its header.
  FrameReader c(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
  push(c, encode_header((3u << 20) + 1, 0));
  CHECK(c.next(&frame) == FrameReader::Status::kOverBudget);
  c.discard();
  // Given back when the frame has been handled, and when a reader goes.
  CHECK(feed_one(a, body.substr(pos_a), 1u << 20, &frame) == FrameReader::Status::kFrame);
  a.release_idle();
  CHECK_EQ(budget.used(), 2u << 20);
  frame = Frame();
  CHECK_EQ(budget.used(), 0u);
  {
    FrameReader d(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
    push(d, encode_header(3u << 20, 0) + std::string(1000, '\0'));
    CHECK(d.next(&frame) == FrameReader::Status::kNeedMore);
    CHECK(budget.used() > 0u);
  }
  CHECK_EQ(budget.used(), 0u);
}

void replies_never_wrap() {
  // A length past what a header holds is refused, not cut to 32 bits (the
  // bytes behind the view are never looked at).
  const char byte = 'x';
  bool refused = false;
  try {
    encode_frame(0, std::string_view(&byte, std::size_t{1} << 32));
  } catch (const std::length_error&) {
    refused = true;
  }
  CHECK(refused);
  CHECK_EQ(encode_header(0xFFFFFFFFu, 0), std::string("\xff\xff\xff\xff\x00", 5));
}

// An unknown field of wire type `wire`, its value (or, for a group, the
// bytes field inside it) `size` bytes long where the type lets it vary.
std::string unknown_field(int number, int wire, std::size_t size, unsigned seed) {
  switch (wire) {
    case 0:
      return tag_of(number, 0) + varint_of(0xFFFFFFFFFFFFFFFFull >> (size % 64));
    case 1:
      return tag_of(number, 1) + bytes_of(8, seed);
    case 5:
      return tag_of(number, 5) + bytes_of(4, seed);
    case 2:
      return field_head(number, size) + bytes_of(size, seed);
    default:  // a group holding a varint, a bytes field and a group
      return tag_of(number, 3) + tag_of(1, 0) + varint_of(300) + field_head(2, size) +
             bytes_of(size, seed) + tag_of(3, 3) + tag_of(1, 5) + "abcd" + tag_of(3, 4) +
             tag_of(number, 4);
  }
}

// Reads `payload` as one frame with a short frame after it, in steps that
// `step` gives.  The first must parse as ParseFromString parses it, to the
// same message, and the second must come whole after it.
bool parses_alike(const std::string& payload, const std::function<std::size_t()>& step) {
  kolvek::Kobj whole;
  const bool expect = whole.ParseFromString(payload);
  FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor());
  const std::string stream = encode_frame(0, payload) + encode_frame(kControl, "after");
  std::size_t pos = 0;
  int frames = 0;
  bool alike = true;
  while (pos < stream.size()) {
    push_step(r, stream, &pos, step());
    Frame frame;
    while (r.next(&frame) == FrameReader::Status::kFrame) {
      if (++frames == 1) {
        kolvek::Kobj got;
        const bool ok = frame.size() == payload.size() && frame.parse(&got);
        alike = ok == expect &&
                (!ok || google::protobuf::util::MessageDifferencer::Equals(whole, got));
      } else {
        alike = alike && frames == 2 && frame.flags == kControl && frame.text() == "after";
      }
    }
  }
  return alike && frames == 2;
}

void unknown_fields_of_every_wire_type() {
  const std::string big = bytes_of(300 * 1024, 5);
  kolvek::Kobj base;
  base.set_id(7);
  base.set_type("Onnx");
  base.set_name("model");
  const std::string head = base.SerializeAsString();
  // A large model member: its bytes, and a small field of its own.
  auto onnx = [&](const std::string& before, const std::string& after) {
    const std::string in = before + field_head(2, big.size()) + big + field_head(1, 3) + "m.x" +
                           after;
    return field_head(11, in.size()) + in;
  };
  std::vector<std::pair<std::string, std::string>> cases;
  const int wires[] = {0, 1, 2, 3, 5};
  for (int wire : wires) {
    // Sizes about the small-field threshold and about a string's inline
    // room, where a piece's storage is sized.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{14}, std::size_t{21},
                             std::size_t{40}, FrameReader::kPieceFrom + 9}) {
      const std::string u = unknown_field(77, wire, size, static_cast<unsigned>(size));
      const std::string what = "wire " + std::to_string(wire) + ", " + std::to_string(size);
      cases.emplace_back(what + " before", head + u + onnx("", ""));
      cases.emplace_back(what + " after", head + onnx("", "") + u);
      cases.emplace_back(what + " inside, first", head + onnx(u, ""));
      cases.emplace_back(what + " inside, last", head + onnx("", u));
      cases.emplace_back(what + " in an array",
                         head + nested(9, 1, big) + field_head(9, u.size()) + u);
    }
  }
  // Groups of every size up to 47 bytes inside after a large member: the
  // rest of the frame, which the reader takes as it comes.
  for (std::size_t extra = 0; extra < 48; ++extra)
    cases.emplace_back("group of " + std::to_string(extra) + " after",
                       head + onnx("", "") + unknown_field(5000, 3, extra, 9));
  // Refused alike: groups that do not close, or close another.
  cases.emplace_back("group left open",
                     head + onnx("", "") + tag_of(77, 3) + tag_of(1, 0) + "\x01");
  cases.emplace_back("group closed by another",
                     head + onnx("", "") + tag_of(77, 3) + tag_of(78, 4));
  cases.emplace_back("end of a group alone", head + onnx("", "") + tag_of(77, 4));
  cases.emplace_back("group open inside", head + onnx(tag_of(77, 3), ""));
  // An unknown field at and across the end of the reader's buffer: small
  // fields fill it up to a little before its end.
  for (int wire : wires) {
    for (std::size_t back = 0; back < 14; ++back) {
      std::string filler = head;
      const std::size_t at = FrameReader::kBufSize - kHeaderSize - back;
      while (filler.size() + 50000 < at) filler += unknown_field(66, 2, 49990, 1);
      const std::size_t rest = at - filler.size();
      std::size_t len = rest;
      for (int k = 0; k < 3; ++k) len = rest - field_head(66, len).size();
      filler += field_head(66, len) + std::string(len, 'f');
      CHECK_EQ(filler.size(), at);
      cases.emplace_back("wire " + std::to_string(wire) + " at the buffer's end less " +
                             std::to_string(back),
                         filler + unknown_field(77, wire, 30, 2) + onnx("", ""));
    }
  }

  int parsed = 0;
  for (const auto& c : cases) parsed += kolvek::Kobj().ParseFromString(c.second) ? 1 : 0;
  CHECK(parsed + 4 == static_cast<int>(cases.size()));  // all but the refusals
  const std::size_t steps[] = {977, 65536 + 3, FrameReader::kBufSize - 1, FrameReader::kBufSize + 7,
                               std::size_t{1} << 30};
  for (const auto& [what, payload] : cases) {
    for (std::size_t step : steps) {
      ++check::checks;
      if (!parses_alike(payload, [step] { return step; }))
        check::fail(__FILE__, __LINE__, what + " in steps of " + std::to_string(step));
    }
  }
}

// Random envelopes with large members and unknown fields, some of them
// damaged, split at random boundaries: the reader's result is always the
// parser's.
void random_frames_parse_as_the_parser_does() {
  std::mt19937 rng(20);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const int kFrames = 150;
  for (int i = 0; i < kFrames; ++i) {
    std::string payload;
    const std::size_t fields = 1 + pick(6);
    for (std::size_t f = 0; f < fields; ++f) {
      const std::string big = bytes_of(pick(2) ? 70 * 1024 + pick(300000) : pick(100),
                                       static_cast<unsigned>(rng()));
      const std::string u = unknown_field(static_cast<int>(30 + pick(5)),
                                          std::vector<int>{0, 1, 2, 3, 5}[pick(5)], pick(80),
                                          static_cast<unsigned>(rng()));
      switch (pick(6)) {
        case 0:
          payload += u;
          break;
        case 1:
          payload += nested(9, 1, big);
          break;
        case 2: {
          const std::string in = (pick(2) ? u : "") + field_head(2, big.size()) + big +
                                 (pick(2) ? u : "");
          payload += field_head(11, in.size()) + in;
          break;
        }
        case 3:
          payload += nested(10, 1, big);
          break;
        case 4:
          payload += field_head(4, 5) + "named";
          break;
        default:
          payload += field_head(99, big.size()) + big;
      }
    }
    if (payload.size() < FrameReader::kBufSize) payload += nested(9, 1, bytes_of(300000, 3));
    if (pick(3) == 0) {  // damaged
      for (std::size_t k = 1 + pick(4); k > 0; --k)
        payload[pick(payload.size())] ^= static_cast<char>(1u << pick(8));
    }
    if (pick(8) == 0) payload.resize(pick(payload.size()));
    ++check::checks;
    if (!parses_alike(payload, [&] { return 1 + pick(pick(2) ? 300 : 400000); }))
      check::fail(__FILE__, __LINE__, "random frame " + std::to_string(i));
  }
}

// A float array of `n` values, as its bytes (values that compare equal to
// themselves).
std::string float_bytes(std::size_t n, float from) {
  std::string b(n * sizeof(float), '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const float v = from + static_cast<float>(i) / 7;
    std::memcpy(&b[i * sizeof(float)], &v, sizeof v);
  }
  return b;
}

// An envelope whose payload member `member` still holds a few hundred
// kilobytes once the pool has taken its large arrays: what an object's
// frame leaves kept for the next frames.
std::string first_envelope(int member) {
  kolvek::Kobj e;
  e.set_id(1);
  e.set_type("first");
  switch (member) {
    case kolvek::Kobj::kNumpy:
      for (int i = 0; i < 4; ++i) e.mutable_numpy()->add_np_array(bytes_of(100 << 10, i));
      break;
    case kolvek::Kobj::kOnnx:
      e.mutable_onnx()->set_onnx_bytes(bytes_of(400 << 10, 1));
      break;
    case kolvek::Kobj::kChart:
      for (int i = 0; i < 8; ++i) {
        auto* m = e.mutable_chart()->add_metrics();
        m->set_label("s");
        for (int k = 0; k < 16000; ++k) m->add_points_y(static_cast<float>(k));
      }
      break;
    case kolvek::Kobj::kCubechart:
      for (int k = 0; k < 50000; ++k) {
        e.mutable_cubechart()->add_points_x(1.0f);
        e.mutable_cubechart()->add_points_y(2.0f);
      }
      break;
    default:  // old chart
      for (int k = 0; k < 60000; ++k) e.mutable_oldchart()->add_points(3.0f);
      for (int k = 0; k < 1000; ++k)
        (*e.mutable_oldchart()->mutable_labels_with_indices())["label " + std::to_string(k)] = k;
  }
  return e.SerializeAsString();
}

// A field of each kind, given in each wire type its declaration does not
// take, beside large fields and with the pool holding what an earlier
// object's frame left: the reader's result is the parser's, which keeps
// such a field as an unknown one (and so sets no member for it).
void wrong_wire_types_parse_as_the_parser_does() {
  struct Kind {
    const char* what;
    std::vector<int> path;  // the messages it sits in: a payload member, a series
    int number;
    int wire;
    bool packed = false;  // a float array: its values may come packed as well
  };
  const Kind kinds[] = {
      {"payload member (arrays)", {}, 9, 2},
      {"payload member (chart)", {}, 13, 2},
      {"payload member (model)", {}, 11, 2},
      {"id (varint)", {}, 1, 0},
      {"name (string)", {}, 4, 2},
      {"transforms (map)", {}, 5, 2},
      {"file paths (repeated string)", {}, 7, 2},
      {"panel id (wrapper)", {}, 8, 2},
      {"arrays (repeated bytes)", {9}, 1, 2},
      {"arrays' flag (bool)", {9}, 2, 0},
      {"model bytes (bytes)", {11}, 2, 2},
      {"model inputs (message)", {11}, 5, 2},
      {"3-D points (floats)", {14}, 1, 5, true},
      {"3-D chart's flag (bool)", {14}, 5, 0},
      {"old chart points (floats)", {24}, 1, 5, true},
      {"old chart domain (float)", {24}, 10, 5},
      {"old chart labels (map)", {24}, 15, 2},
      {"series (repeated message)", {13}, 2, 2},
      {"chart title (string)", {13}, 1, 2},
      {"chart domain (message)", {13}, 4, 2},
      {"series points (floats)", {13, 2}, 2, 5, true},
      {"series label (string)", {13, 2}, 4, 2},
      {"series colour (message)", {13, 2}, 5, 2},
      {"series attributes (repeated string)", {13, 2}, 6, 2},
  };
  // Large fields at the level of each path: big enough to be read apart.
  const std::string big = bytes_of(300 << 10, 6);
  const std::string floats = float_bytes(75 << 10, 0.5f);
  const auto large_at = [&](const std::vector<int>& path) -> std::string {
    if (path.empty()) return "";
    if (path.size() == 2) return field_head(2, floats.size()) + floats;  // the series' points
    switch (path[0]) {
      case kolvek::Kobj::kNumpy:
      case kolvek::Kobj::kOnnx:
        return field_head(path[0] == kolvek::Kobj::kNumpy ? 1 : 2, big.size()) + big;
      case kolvek::Kobj::kChart: {
        const std::string series = field_head(2, floats.size()) + floats;
        return field_head(2, series.size()) + series;
      }
      default:  // points of a 3-D or an old chart
        return field_head(1, floats.size()) + floats;
    }
  };
  kolvek::Kobj head_env;
  head_env.set_id(2);
  head_env.set_type("Chart");
  head_env.set_name("b");
  const std::string head = head_env.SerializeAsString();
  // As the frame had: an unknown field of 700 KB.
  const std::string unknown = field_head(99, 700 << 10) + bytes_of(700 << 10, 7);

  int cases = 0;
  for (const Kind& k : kinds) {
    for (const int wire : {0, 1, 2, 3, 5}) {
      if (wire == k.wire || (wire == 2 && k.packed)) continue;
      for (const std::size_t size : {std::size_t{5}, FrameReader::kPieceFrom + 9}) {
        if (wire != 2 && wire != 3 && size > 5) continue;  // sizes of their own
        const std::string stray = unknown_field(k.number, wire, size, 8);
        for (const bool first : {true, false}) {
          // The stray field first or last at its level, the large ones
          // beside it; each message around it given as a field of its own.
          std::string body = first ? stray + large_at(k.path) : large_at(k.path) + stray;
          for (std::size_t d = k.path.size(); d > 0; --d)
            body = field_head(k.path[d - 1], body.size()) + body;
          const std::string payload = head + body + unknown;
          // The member the pool keeps: of the stray field's own number
          // where it is a member, else the one around it.
          const bool member = k.path.empty() && kolvek::Kobj::descriptor()
                                                        ->FindFieldByNumber(k.number)
                                                        ->containing_oneof() != nullptr;
          const int kept = !k.path.empty() ? k.path[0] : member ? k.number : kolvek::Kobj::kNumpy;
          kolvek::Kobj expected;
          const bool expect = expected.ParseFromString(payload);
          for (const std::size_t step : {std::size_t{977}, payload.size() + 5}) {
            testing::PooledReader pooled;
            Frame frame;
            kolvek::Kobj got;
            CHECK(feed_one(pooled.reader, encode_frame(0, first_envelope(kept)), 100000,
                           &frame) == FrameReader::Status::kFrame);
            CHECK(pooled.parse(frame, &got));
            pooled.leave(1, &got, frame);
            CHECK(!pooled.pool.empty());
            got.Clear();
            CHECK(feed_one(pooled.reader, encode_frame(0, payload), step, &frame) ==
                  FrameReader::Status::kFrame);
            const bool ok = pooled.parse(frame, &got);
            ++check::checks;
            ++cases;
            const std::string what = std::string(k.what) + " in wire type " +
                                     std::to_string(wire) + ", " + std::to_string(size) +
                                     " bytes, " + (first ? "first" : "last") + ", steps of " +
                                     std::to_string(step);
            if (ok != expect)
              check::fail(__FILE__, __LINE__, "parse outcome: " + what);
            else if (ok && !google::protobuf::util::MessageDifferencer::Equals(expected, got))
              check::fail(__FILE__, __LINE__, "different envelope: " + what);
          }
        }
      }
    }
  }
  CHECK(cases > 300);
}

// An array given in more than one run grows by doubling, to up to twice
// its values: so it is counted, before the parse, whether the runs come in
// one message field or in the same member given again, and whether the
// reader reads a run into the array's storage or leaves it to the parser.
// One run is counted as its size: a large array is not refused early.
void arrays_given_again_are_counted_as_grown() {
  const std::string big = float_bytes(75 << 10, 0.25f), small = float_bytes(3, 9.0f);
  const std::string packed_big = field_head(1, big.size()) + big;
  const std::string packed_small = field_head(1, small.size()) + small;
  const std::string one = tag_of(1, 5) + small.substr(0, 4);
  kolvek::Kobj head_env;
  head_env.set_id(3);
  head_env.set_type("OldChart");
  const std::string head = head_env.SerializeAsString();
  const auto old_chart = [&](const std::string& in) { return head + field_head(24, in.size()) + in; };
  const auto y = [](const std::string& values) { return field_head(2, values.size()) + values; };
  const auto chart = [&](const std::vector<std::string>& series) {
    std::string in;
    for (const std::string& s : series) in += field_head(2, s.size()) + s;
    return head + field_head(13, in.size()) + in;
  };
  const auto series = [&](const std::string& in) { return chart({in}); };
  const struct {
    const char* what;
    std::string payload;
    std::uint64_t values;  // when not 0: given in one run, counted as about this
  } cases[] = {
      {"packed, then one value", old_chart(packed_big + one), 0},
      {"packed, then packed again", old_chart(packed_big + packed_small), 0},
      {"packed, then in the member given again",
       old_chart(packed_big) + field_head(24, packed_small.size()) + packed_small, 0},
      {"one value, then packed", old_chart(one + packed_big), 0},
      {"a series' values, then more of them", series(y(big) + field_head(4, 1) + "a" + y(small)), 0},
      {"a series' values, then one more", series(y(big) + tag_of(2, 5) + small.substr(0, 4)), 0},
      {"a series' values twice", series(y(big) + y(big)), 0},
      {"one run", old_chart(packed_big), big.size()},
      {"one run in a series", series(y(big)), big.size()},
      {"three series of one run each", chart({y(big), y(big), y(big)}), 3 * big.size()},
  };
  for (const auto& c : cases) {
    kolvek::Kobj expected;
    CHECK(expected.ParseFromString(c.payload));
    const std::uint64_t walked = parse_cost(c.payload, kolvek::Kobj::descriptor());
    FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor());
    Frame frame;
    CHECK(feed_one(r, encode_frame(0, c.payload), 977, &frame) == FrameReader::Status::kFrame);
    const std::uint64_t read = frame.parse_cost(kolvek::Kobj::descriptor());
    kolvek::Kobj got;
    CHECK(frame.parse(&got));
    const std::string what = c.what;
    check::checks += 3;
    if (walked < expected.SpaceUsedLong())
      check::fail(__FILE__, __LINE__, what + ": the walk counts less than the parse takes");
    if (read < expected.SpaceUsedLong() || read < got.SpaceUsedLong())
      check::fail(__FILE__, __LINE__, what + ": the frame counts less than its parse takes");
    if (c.values != 0 && (walked > c.values + 4096 || read > c.values + 4096))
      check::fail(__FILE__, __LINE__, what + ": counted as grown");
  }
}

}  // namespace

// The pool keeps large replaced values only, lends one whose size fits
// (not one much larger), and lets go of the idle and those of gone objects.
void buffer_pool_rules() {
  using Clock = BufferPool::Clock;
  const std::size_t mb = std::size_t{1} << 20;
  BufferPool pool;
  const auto now = Clock::now();
  kolvek::Kobj replaced;
  replaced.mutable_numpy()->add_np_array(std::string(4 * mb, 'x'));
  replaced.mutable_numpy()->add_np_array(std::string(100, 'y'));  // small: not kept
  const char* kept = replaced.numpy().np_array(0).data();
  pool.keep(7, &replaced, now);
  CHECK(pool.bytes() >= 4 * mb && pool.bytes() < 5 * mb);
  CHECK_EQ(pool.take(4 * mb + 1).capacity() < 4 * mb, true);  // too small
  CHECK_EQ(pool.take(2 * mb).capacity() < 4 * mb, true);      // much too large
  std::string lent = pool.take(4 * mb - 1000);
  CHECK(lent.data() == kept);
  CHECK(lent.empty());
  CHECK(pool.empty());
  // Past its slots the oldest goes; idle ones and gone objects' go.
  for (std::uint64_t owner = 1; owner <= 3; ++owner) {
    kolvek::Kobj r;
    r.mutable_image()->add_np_array(std::string(2 * mb, 'z'));
    pool.keep(owner, &r, now + std::chrono::seconds(owner));
  }
  CHECK(pool.bytes() >= 4 * mb && pool.bytes() < 6 * mb);
  pool.drop([](std::uint64_t owner) { return owner == 3; }, Clock::time_point::min());
  CHECK(pool.bytes() >= 2 * mb && pool.bytes() < 3 * mb);
  pool.drop([](std::uint64_t) { return false; }, now + std::chrono::seconds(2));
  CHECK(pool.bytes() >= 2 * mb);
  pool.drop([](std::uint64_t) { return false; }, now + std::chrono::seconds(3));
  CHECK(pool.empty());
  // Float arrays: a chart's series and a 3-D chart's points, large ones
  // only, lent to an array they fit; never as bytes, nor bytes as them.
  kolvek::Kobj chart;
  auto* a = chart.mutable_chart()->add_metrics()->mutable_points_y();
  a->Reserve(static_cast<int>(mb));  // 4 MB of floats
  a->Add(1.0f);
  chart.mutable_chart()->add_metrics()->mutable_points_x()->Add(2.0f);  // small: not kept
  const float* series = a->data();
  pool.keep(7, &chart, now);
  CHECK(chart.chart().metrics(0).points_y().empty());
  CHECK(pool.bytes() >= 4 * mb && pool.bytes() < 5 * mb);
  CHECK(pool.take(4 * mb).capacity() < 4 * mb);
  CHECK_EQ(pool.take_floats(2 * mb / 4).Capacity(), 0);  // much too large
  google::protobuf::RepeatedField<float> taken = pool.take_floats(mb - 1000);
  CHECK(taken.data() == series && taken.empty() && pool.empty());
  kolvek::Kobj cube;
  cube.mutable_cubechart()->mutable_points_x()->Reserve(static_cast<int>(mb / 2));
  cube.mutable_cubechart()->mutable_points_x()->Add(3.0f);
  pool.keep(8, &cube, now);
  pool.keep(9, std::string(2 * mb, 'b'), now);
  CHECK(pool.bytes() >= 4 * mb && pool.bytes() < 5 * mb);
  CHECK(pool.take(2 * mb).capacity() >= 2 * mb);
  CHECK(pool.take_floats(mb / 2).Capacity() >= static_cast<int>(mb / 2));
  CHECK(pool.empty());
}

// A payload member kept from an object's last frame is parsed into when
// the payload sets that member: the result is the parser's, its elements
// given again.  A payload that does not set it takes none (the member
// would be there, empty, where the parser has none).
void kept_member_is_parsed_into() {
  const std::size_t mb = std::size_t{1} << 20;
  auto series = [](kolvek::Chart* c, int n, float base) {
    auto* points = c->add_metrics()->mutable_points_y();
    for (int i = 0; i < n; ++i) points->Add(base + static_cast<float>(i));
  };
  kolvek::Kobj chart_only;
  chart_only.set_id(5);
  chart_only.mutable_chart()->set_title("loss");
  series(chart_only.mutable_chart(), 1 << 18, 1.0f);
  kolvek::Kobj image_after = chart_only;
  std::string image_after_wire = image_after.SerializeAsString();
  kolvek::Kobj image;
  image.mutable_image()->add_np_array(bytes_of(300 * 1024, 4));
  image_after_wire += image.SerializeAsString();  // the later member wins
  kolvek::Kobj small = chart_only;
  small.mutable_chart()->mutable_metrics(0)->mutable_points_y()->Truncate(10);
  const struct {
    const char* what;
    std::string payload;
    bool sets;
  } cases[] = {
      {"the chart", chart_only.SerializeAsString(), true},
      {"the chart, then another member", image_after_wire, true},
      {"another member only", image.SerializeAsString(), false},
      {"a small chart (a frame whole)", small.SerializeAsString(), false},
  };
  for (const auto& c : cases) {
    FrameReader r(kDefaultMaxFrame, kolvek::Kobj::descriptor());
    Frame frame;
    CHECK(feed_one(r, encode_frame(0, c.payload), 100000, &frame) ==
          FrameReader::Status::kFrame);
    ++check::checks;
    if (frame.sets_field(kolvek::Kobj::kChart) != c.sets)
      check::fail(__FILE__, __LINE__, std::string(c.what) + ": sets_field");
    if (!c.sets) continue;
    // Kept: a larger chart of three series and fields this one lacks.
    auto* seed = new kolvek::Chart;
    seed->set_title("old");
    for (int k = 0; k < 3; ++k) series(seed, 1 << 18, 7.0f);
    kolvek::Kobj got, whole;
    CHECK(frame.parse(&got, seed, kolvek::Kobj::kChart));
    CHECK(whole.ParseFromString(c.payload));
    ++check::checks;
    if (!google::protobuf::util::MessageDifferencer::Equals(whole, got))
      check::fail(__FILE__, __LINE__, std::string(c.what) + ": parsed alike");
  }

  // The pool keeps one member, lends it only to a payload it fits, counts
  // it, and lets it go with its object or once idle.
  using Clock = BufferPool::Clock;
  const auto now = Clock::now();
  BufferPool pool;
  pool.keep_message(5, new kolvek::Chart, kolvek::Kobj::kChart, 4 * mb, now);
  CHECK_EQ(pool.bytes(), 4 * mb);
  CHECK(!pool.empty());
  int field = 0;
  std::uint64_t bytes = 0;
  CHECK(pool.take_message(3 * mb, &field, &bytes) == nullptr);  // much larger than the payload
  google::protobuf::Message* lent = pool.take_message(4 * mb - 1000, &field, &bytes);
  CHECK(lent != nullptr);
  CHECK_EQ(field, static_cast<int>(kolvek::Kobj::kChart));
  CHECK_EQ(bytes, 4 * mb);
  CHECK(pool.empty());
  delete lent;
  pool.keep_message(5, new kolvek::Chart, kolvek::Kobj::kChart, mb, now);
  pool.drop([](std::uint64_t owner) { return owner == 6; }, Clock::time_point::min());
  CHECK(!pool.empty());
  pool.drop([](std::uint64_t owner) { return owner == 5; }, Clock::time_point::min());
  CHECK(pool.empty());
  pool.keep_message(5, new kolvek::Chart, kolvek::Kobj::kChart, mb, now);
  pool.drop([](std::uint64_t) { return false; }, now + std::chrono::seconds(1));
  CHECK(pool.empty());
}

int main() {
  header_layout();
  split_and_batched();
  large_payload();
  refusals();
  large_payloads_parse_as_a_whole();
  large_fields_are_moved_not_copied();
  series_are_read_into_their_arrays();
  unfinished_frames_share_a_budget();
  replies_never_wrap();
  unknown_fields_of_every_wire_type();
  random_frames_parse_as_the_parser_does();
  buffer_pool_rules();
  kept_member_is_parsed_into();
  wrong_wire_types_parse_as_the_parser_does();
  arrays_given_again_are_counted_as_grown();
  return check::finish("engine_frame");
}
