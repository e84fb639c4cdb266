// Frames on the engine socket: a 4-byte little-endian payload length, one
// flags byte, then the payload.  The same format runs both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kolvek_engine {

constexpr std::size_t kHeaderSize = 5;

enum FrameFlags : std::uint8_t {
  kDebug = 0x01,      // the envelope was sent with the debug flag
  kWantReply = 0x02,  // the sender waits for exactly one reply frame
  kControl = 0x04,    // payload is a UTF-8 control command / its answer
  kError = 0x08,      // reply only: payload is a UTF-8 error text
};
constexpr std::uint8_t kKnownClientFlags = kDebug | kWantReply | kControl;

// Default refusal threshold for one payload: large enough for a few hundred
// megabytes of array data, small enough that a garbage length cannot make
// the engine allocate gigabytes.
constexpr std::uint64_t kDefaultMaxFrame = 512ull << 20;

std::string encode_header(std::uint32_t length, std::uint8_t flags);
std::string encode_frame(std::uint8_t flags, std::string_view payload);

struct Header {
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
};
Header decode_header(const char* p);

// Incremental reader for one connection.  Bytes are pushed in as they
// arrive; complete frames come out one at a time.  Small frames are seen in
// place in a shared buffer; a payload larger than the buffer gets its own
// (uninitialised) storage, which the socket reads into directly, so a
// 100 MB envelope is neither copied nor zero-filled on the way in.  The
// shared buffer too is uninitialised and made on the first read: an idle
// connection costs no memory, and a busy one only the pages it filled.
class FrameReader {
 public:
  explicit FrameReader(std::uint64_t max_frame) : max_frame_(max_frame) {}

  enum class Status { kNeedMore, kFrame, kTooLarge, kBadFlags };

  // Where the next read(2) should write, and how much room there is.
  char* read_target(std::size_t* room);
  // Tells the reader that `n` bytes were written at read_target().
  void commit(std::size_t n);

  // Takes the next complete frame, if any.  On kFrame, `flags` and
  // `payload` are set; the payload stays valid until the next call of
  // next() or read_target().  On kTooLarge/kBadFlags the offending header
  // is in `last_header()`; the stream is unusable after.
  Status next(std::uint8_t* flags, std::string_view* payload);

  const Header& last_header() const { return header_; }

 private:
  static constexpr std::size_t kBufSize = 256 * 1024;
  std::uint64_t max_frame_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0, end_ = 0;
  Header header_;
  bool big_active_ = false;
  std::unique_ptr<char[]> big_;
  std::size_t big_size_ = 0, big_got_ = 0;
};

}  // namespace kolvek_engine
