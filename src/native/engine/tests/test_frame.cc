// Framing: header layout, frames split across reads, large payloads read
// in pieces and parsed to the same envelope, the budget for unfinished
// frames, and the refusals (oversized, unknown flags).
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "frame.h"
#include "kolvek/proto/kobj.pb.h"

// Large allocations while counting, to see that parsing moves big fields
// into the envelope instead of copying them.
static bool g_counting = false;
static std::size_t g_large_allocs = 0;

static void* counted(std::size_t n) noexcept {
  if (g_counting && n >= (std::size_t{1} << 19)) ++g_large_allocs;
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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

// A field holding a message with one field: outer { inner: value }.
std::string nested(int outer, int inner, const std::string& value) {
  const std::string in = field_head(inner, value.size()) + value;
  return field_head(outer, in.size()) + in;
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

  std::vector<std::pair<const char*, std::string>> cases;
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
  // Refused alike: an inner field running past its message, a length past
  // the payload, a group tag, and noise.
  {
    std::string overrun = field_head(9, big.size()) + field_head(1, big.size() + 9) + big;
    cases.emplace_back("inner field overruns", head + overrun);
  }
  cases.emplace_back("length past the end", head + field_head(9, big.size() + 100) + big);
  cases.emplace_back("group inside", head + field_head(9, big.size() + 1) + "\x0b" + big);
  cases.emplace_back("noise", bytes_of(400 * 1024, 3));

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
  push(a, encode_header(2u << 20, 0));
  CHECK(a.next(&frame) == FrameReader::Status::kNeedMore);
  CHECK_EQ(budget.used(), 2u << 20);
  // Small frames need no budget; a large one past it is refused.
  push(b, encode_frame(0, "small") + encode_header(2u << 20, 0));
  CHECK(b.next(&frame) == FrameReader::Status::kFrame);
  CHECK(b.next(&frame) == FrameReader::Status::kOverBudget);
  CHECK_EQ(b.last_header().length, 2u << 20);
  // Given back when the frame has been handled, and when a reader goes.
  {
    CHECK(feed_one(a, std::string(2u << 20, '\0'), 1u << 20, &frame) ==
          FrameReader::Status::kFrame);
    CHECK_EQ(budget.used(), 2u << 20);
    frame = Frame();
    CHECK_EQ(budget.used(), 0u);
  }
  {
    FrameReader c(kDefaultMaxFrame, kolvek::Kobj::descriptor(), &budget);
    push(c, encode_header(3u << 20, 0));
    CHECK(c.next(&frame) == FrameReader::Status::kNeedMore);
    CHECK_EQ(budget.used(), 3u << 20);
  }
  CHECK_EQ(budget.used(), 0u);
}

}  // namespace

int main() {
  header_layout();
  split_and_batched();
  large_payload();
  refusals();
  large_payloads_parse_as_a_whole();
  large_fields_are_moved_not_copied();
  unfinished_frames_share_a_budget();
  return check::finish("engine_frame");
}
