// Frames on the engine socket: a 4-byte little-endian payload length, one
// flags byte, then the payload.  The same format runs both ways.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_field.h>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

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
// Default for what all connections together may hold of frames still
// coming in (the engine's command line lowers it to a quarter of the
// machine's memory where that is less).
constexpr std::uint64_t kDefaultMaxBuffered = 1ull << 30;
// The largest payload a header can declare.
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFull;

std::string encode_header(std::uint32_t length, std::uint8_t flags);
// Throws std::length_error for a payload over kMaxPayload: its length
// would not fit the header, and a cut length would make the bytes that
// follow read as other frames.
std::string encode_frame(std::uint8_t flags, std::string_view payload);

struct Header {
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
};
Header decode_header(const char* p);

// What all connections together may hold of frames still coming in.  One
// engine has one; every large frame takes from it what has arrived of it,
// as it arrives, and gives it back once it has been handled or dropped.
class FrameBudget {
 public:
  explicit FrameBudget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::uint64_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(std::uint64_t n) { used_ -= n; }
  void take_anyway(std::uint64_t n) { used_ += n; }
  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Buffers of arrays that a newer array of the same object replaced, kept
// for that object's next one: read into pages already in place, a large
// update skips the faults and the zeroing that fresh memory costs (most of
// the engine's work for an array of 100 MB).  Bounded: a few buffers, each
// let go with the object it came from, or when unused for a moment.
class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 2;
  // Smaller buffers come from the heap's own free space anyway; an array
  // of a megabyte or a little less is not always found there again.
  static constexpr std::size_t kFrom = std::size_t{1} << 18;
  static constexpr std::chrono::milliseconds kIdle{2000};

  // Keeps the large bytes values of `replaced` (what an envelope of object
  // `owner` took the place of, left in it by the scene), past kSlots
  // letting the oldest go.
  void keep(std::uint64_t owner, google::protobuf::Message* replaced, Clock::time_point now);
  // Keeps `buffer`, when it is large, for the frames of object `owner`.
  void keep(std::uint64_t owner, std::string&& buffer, Clock::time_point now);
  // Keeps the storage of the float array `floats`, when it is large.
  void keep(std::uint64_t owner, google::protobuf::RepeatedField<float>&& floats,
            Clock::time_point now);
  // An empty string whose capacity takes `n` bytes and is not much more,
  // from the pool; a plain empty string when none fits.
  std::string take(std::size_t n);
  // An empty float array with room for `n` floats and not much more, from
  // the pool; a plain empty one when none fits.
  google::protobuf::RepeatedField<float> take_floats(std::size_t n);
  // Lets go of the buffers of objects `gone` names, and of those unused
  // since `idle_since`.
  template <class Gone>
  void drop(Gone&& gone, Clock::time_point idle_since) {
    for (std::size_t i = 0; i < slots_.size();) {
      if (slots_[i].kept < idle_since || gone(slots_[i].owner))
        slots_.erase(slots_.begin() + static_cast<long>(i));
      else
        ++i;
    }
    if (message_ != nullptr && (message_kept_ < idle_since || gone(message_owner_)))
      drop_message();
  }
  void clear() {
    slots_.clear();
    drop_message();
  }
  bool empty() const { return slots_.empty() && message_ == nullptr; }
  std::size_t bytes() const;

  // A payload member that a newer one of object `owner` replaced, with the
  // arrays it holds (`bytes` on the heap, all told): parsed into, the next
  // large payload's arrays of that kind fill storage already in place
  // instead of fresh pages.  One is kept; it replaces the one before.
  void keep_message(std::uint64_t owner, google::protobuf::Message* member, int field,
                    std::uint64_t bytes, Clock::time_point now);
  // The member kept (owned by the caller, with its field number and its
  // bytes), when it takes at most a quarter more than `n`; else null.
  google::protobuf::Message* take_message(std::uint64_t n, int* field, std::uint64_t* bytes);
  void drop_message();

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() { drop_message(); }

 private:
  struct Slot {
    std::uint64_t owner = 0;
    std::string buffer;
    google::protobuf::RepeatedField<float> floats;  // or this, when it holds no buffer
    Clock::time_point kept;
  };
  std::vector<Slot> slots_;
  google::protobuf::Message* message_ = nullptr;
  int message_field_ = 0;
  std::uint64_t message_bytes_ = 0;
  std::uint64_t message_owner_ = 0;
  Clock::time_point message_kept_;
};

// Bytes taken from a budget, given back when this goes.
class Reservation {
 public:
  Reservation() = default;
  Reservation(FrameBudget* budget, std::uint64_t n) : budget_(budget), n_(n) {}
  Reservation(Reservation&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      n_ = o.n_;
      o.budget_ = nullptr;
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { reset(); }
  void reset() {
    if (budget_ != nullptr) budget_->give(n_);
    budget_ = nullptr;
    n_ = 0;
  }
  // Holds `n` bytes in all, more or less than before; false (and
  // unchanged) when the budget has not the more it takes.
  bool resize(std::uint64_t n) {
    if (budget_ == nullptr) return true;
    if (n <= n_) {
      budget_->give(n_ - n);
      n_ = n;
      return true;
    }
    return hold(n);
  }
  // Holds `n` bytes more even past the budget's limit (a short error text
  // that must go out).
  void force(std::uint64_t n) {
    if (budget_ == nullptr) return;
    budget_->take_anyway(n);
    n_ += n;
  }
  std::uint64_t held() const { return n_; }
  bool attached() const { return budget_ != nullptr; }
  // Holds `n` bytes in all; false (and unchanged) when the budget has not
  // the more it takes.
  bool hold(std::uint64_t n) {
    if (budget_ == nullptr || n <= n_) return true;
    if (!budget_->take(n - n_)) return false;
    n_ = n;
    return true;
  }

 private:
  FrameBudget* budget_ = nullptr;
  std::uint64_t n_ = 0;
};

// One piece of a large payload, in order.
struct Piece {
  enum Kind : std::uint8_t {
    kRaw,      // wire-format fields of the message
    kBytes,    // the value of bytes field `inner` of the message in field `field`
    kFloats,   // values of float array `inner` of the message in field `field`, or,
               // with `element`, of the last element of its repeated field `element`
    kElement,  // a new element of repeated field `element` of the message in field
               // `field`: `bytes` are its first fields
    kTail,     // more wire-format fields of that element
  };
  Kind kind = kRaw;
  std::string bytes;
  int field = 0;
  int inner = 0;
  int element = 0;
  bool open = false;  // small fields may still be appended
  // A kFloats piece's values, read straight into the array's storage.
  google::protobuf::RepeatedField<float> floats;
};

// One complete frame.  A small payload is seen in place in the reader's
// buffer (valid until the reader's next call); a large one is held in
// pieces, its big bytes fields each in a string of its own that the
// socket filled directly, so that parsing moves them into the message
// instead of copying them.
class Frame {
 public:
  std::uint8_t flags = 0;
  std::size_t size() const { return size_; }
  // The payload as one string (control commands; copies a large one).
  std::string text() const;
  // Parses the payload into `msg` (cleared first).  The result equals
  // what ParseFromArray of the whole payload gives; a large payload's
  // pieces are consumed.
  // `seed` (may be null; owned from here) is an emptied message that
  // becomes `msg`'s field `seed_field` before the parse, so that the
  // parse fills the storage it still has.  It is used only where the
  // payload sets that field at its top level (see sets_field), which
  // makes the result the same, and deleted otherwise.
  bool parse(google::protobuf::Message* msg, google::protobuf::Message* seed = nullptr,
             int seed_field = 0);
  // Whether a large payload sets field `number` at its top level: holds
  // it in a wire type the parser takes for that field (given in another,
  // the parser keeps it as an unknown field).  False for a small payload,
  // or where its pieces are not well formed.
  bool sets_field(int number) const;
  // What parsing the payload as `type` allocates, at most (see
  // parse_cost in memory.h); the pieces moved whole count their size.
  std::uint64_t parse_cost(const google::protobuf::Descriptor* type,
                           std::uint64_t stop_above = UINT64_MAX) const;
  // Once parsed: gives the large pieces that the parse copied (a large
  // field that is not bytes, such as a chart's series) to `pool`, for
  // object `owner`'s next frames.
  void lend(BufferPool* pool, std::uint64_t owner, BufferPool::Clock::time_point now);

 private:
  friend class FrameReader;
  std::string_view whole_;
  std::vector<Piece> pieces_;
  std::vector<std::string> spare_;  // large pieces parsed, for lend
  const google::protobuf::Descriptor* root_ = nullptr;  // the payload's type, when split
  bool split_ = false;
  std::size_t size_ = 0;
  Reservation held_;
};

// Incremental reader for one connection.  Bytes are pushed in as they
// arrive; complete frames come out one at a time.  The shared buffer is
// uninitialised and made on the first read: an idle connection costs no
// memory, and a busy one only the pages it filled.
class FrameReader {
 public:
  // `root` (may be null) is the message type the payloads hold: with it a
  // large payload's big bytes fields are read into strings of their own.
  // `budget` (may be null) bounds what large frames may hold meanwhile.
  // `pool` (may be null) lends large bytes fields buffers already in place.
  explicit FrameReader(std::uint64_t max_frame, const google::protobuf::Descriptor* root = nullptr,
                       FrameBudget* budget = nullptr, BufferPool* pool = nullptr)
      : max_frame_(max_frame), root_(root), budget_(budget), pool_(pool) {}

  enum class Status { kNeedMore, kFrame, kTooLarge, kBadFlags, kOverBudget };

  // Where the next read(2) should write, and how much room there is.
  // Null when the read buffer, counted against the budget, does not fit
  // it.
  char* read_target(std::size_t* room);
  // Tells the reader that `n` bytes were written at read_target().
  void commit(std::size_t n);

  // Takes the next complete frame, if any.  On kTooLarge, kBadFlags and
  // kOverBudget the offending header is in `last_header()`; the stream is
  // unusable after.
  Status next(Frame* frame);

  const Header& last_header() const { return header_; }
  void set_max_frame(std::uint64_t max_frame) { max_frame_ = max_frame; }
  // Bytes received and not yet looked at (there may be a frame in them).
  bool buffered() const { return end_ > start_; }
  // A frame has begun and not yet come whole.
  bool in_frame() const { return large_ || end_ > start_; }
  // Lets go of everything held: buffer, pieces and budget.  The stream is
  // unusable after.
  void discard();
  // Lets go of the read buffer while it holds nothing (an idle connection
  // holds none of the budget).
  void release_idle();

  static constexpr std::size_t kBufSize = 256 * 1024;
  // Fields of a large payload from this size on get storage of their own.
  static constexpr std::size_t kPieceFrom = 64 * 1024;

 private:
  void start_large();
  // Takes what the buffer holds of the large frame, as far as it goes.
  void scan();
  bool scan_outer();
  bool scan_inner();
  bool scan_element();
  // Gives the element being read the small fields gathered of it.
  void flush_element();
  // A piece of kind `kind` for the outer field and element being read
  // (element 0: the outer message itself).
  Piece element_piece(Piece::Kind kind) const;
  Piece& open_piece();
  void append(const char* p, std::size_t n);
  // Makes `piece` `size` bytes longer and fills that from the stream.
  void fill_piece(Piece piece, std::size_t size);
  // A float array of `size` bytes of field `inner` (of the outer message,
  // or of its element being read), filled from the stream.
  void fill_floats(int inner, std::size_t size);
  // Fills the `size` bytes at `at` from the stream.
  void fill(char* at, std::size_t size);
  void flush_pending();
  void consume(std::size_t n);
  // Counts `n` bytes of the frame as taken from the stream.
  void taken(std::size_t n);
  // Bytes of huge pages touched past what has come of the piece being
  // filled: the system backs the rest of such a page as soon as one of
  // its bytes is written.
  std::uint64_t touched_past() const;

  std::uint64_t max_frame_;
  const google::protobuf::Descriptor* root_;
  FrameBudget* budget_;
  BufferPool* pool_;
  std::unique_ptr<char[]> buf_;
  Reservation buf_held_;  // the read buffer's share of the budget
  std::size_t start_ = 0, end_ = 0;
  Header header_;

  // A large frame coming in.
  bool large_ = false;
  std::uint64_t left_ = 0;  // its bytes not yet taken from the stream
  std::vector<Piece> pieces_;
  Reservation held_;
  bool verbatim_ = false;  // the rest goes in as it comes
  // Inside a large message field of the payload: its number and type, its
  // bytes still to come, and its small fields gathered meanwhile.
  int outer_ = 0;
  const google::protobuf::Descriptor* outer_type_ = nullptr;
  std::uint64_t outer_left_ = 0;
  std::string pending_;
  // Inside an element of a repeated message field of that one, which may
  // hold float arrays: its field number and type, its bytes still to
  // come, whether its first piece is out, and its small fields gathered.
  int element_ = 0;
  const google::protobuf::Descriptor* element_type_ = nullptr;
  std::uint64_t element_left_ = 0;
  bool element_started_ = false;
  std::string element_pending_;
  // The bytes being filled straight from the socket (a piece's, or a
  // float array's), and how many have come; null when none.
  char* fill_at_ = nullptr;
  std::size_t fill_size_ = 0;
  std::size_t fill_got_ = 0;
  bool target_direct_ = false;
};

}  // namespace kolvek_engine
