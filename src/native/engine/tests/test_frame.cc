// Framing: header layout, frames split across reads, large payloads, and
// the refusals (oversized, unknown flags).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "frame.h"

using namespace kolvek_engine;

namespace {

// Pushes `bytes` into the reader in chunks of `step`, collecting frames.
std::vector<std::pair<std::uint8_t, std::string>> feed(FrameReader& r, const std::string& bytes,
                                                       std::size_t step,
                                                       FrameReader::Status* last) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  std::size_t pos = 0;
  *last = FrameReader::Status::kNeedMore;
  while (pos < bytes.size()) {
    std::size_t room = 0;
    char* p = r.read_target(&room);
    const std::size_t n = std::min({room, step, bytes.size() - pos});
    std::memcpy(p, bytes.data() + pos, n);
    r.commit(n);
    pos += n;
    for (;;) {
      std::uint8_t flags = 0;
      std::string_view payload;
      *last = r.next(&flags, &payload);
      if (*last != FrameReader::Status::kFrame) break;
      out.emplace_back(flags, std::string(payload));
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

}  // namespace

int main() {
  header_layout();
  split_and_batched();
  large_payload();
  refusals();
  return check::finish("engine_frame");
}
