#include "frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "memory.h"
#include "wire_rules.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

std::string encode_header(std::uint32_t length, std::uint8_t flags) {
  std::string h(kHeaderSize, '\0');
  h[0] = static_cast<char>(length & 0xff);
  h[1] = static_cast<char>((length >> 8) & 0xff);
  h[2] = static_cast<char>((length >> 16) & 0xff);
  h[3] = static_cast<char>((length >> 24) & 0xff);
  h[4] = static_cast<char>(flags);
  return h;
}

std::string encode_frame(std::uint8_t flags, std::string_view payload) {
  if (payload.size() > kMaxPayload)
    throw std::length_error("a frame's payload of " + std::to_string(payload.size()) +
                            " bytes does not fit its header");
  std::string f = encode_header(static_cast<std::uint32_t>(payload.size()), flags);
  f.append(payload.data(), payload.size());
  return f;
}

Header decode_header(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  Header h;
  h.length = static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
             (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
  h.flags = u[4];
  return h;
}

namespace {

// Pieces of raw fields grow by appending; past this size a new one starts,
// so no piece is ever copied into a larger one whole.
constexpr std::size_t kOpenPieceMax = std::size_t{1} << 20;
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

// A varint at `p`, of which `avail` bytes are here and which must end
// within `bound` bytes: its length, 0 when more bytes are needed, -1 when
// it is malformed.
int varint(const char* p, std::size_t avail, std::uint64_t bound, std::uint64_t* v) {
  *v = 0;
  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(avail), bound, 10}));
  for (std::size_t i = 0; i < limit; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    *v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return static_cast<int>(i + 1);
  }
  return (limit == 10 || limit >= bound) ? -1 : 0;
}

void put_varint(std::string* s, std::uint64_t v) {
  while (v >= 0x80) {
    s->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s->push_back(static_cast<char>(v));
}

void put_tag(std::string* s, int field) {
  put_varint(s, (static_cast<std::uint64_t>(field) << 3) | 2);
}

// The start of one wire-format field.
struct Field {
  int state = 0;  // 1 complete header, 0 more bytes needed, -1 malformed
  int number = 0;
  int wire = 0;
  std::size_t head = 0;    // tag, and the length of a length-delimited field
  std::uint64_t body = 0;  // bytes after the head
};

// The most bytes the parser reads of a tag or of a length.
constexpr int kTagOrLengthMax = rules::TAG_OR_LENGTH_MAX;

// Fields of the wire types that this reader splits or steps over; groups
// and the unused wire types count as malformed and are left to the parser.
Field decode_field(const char* p, std::size_t avail, std::uint64_t bound) {
  Field f;
  std::uint64_t tag = 0;
  const int n = varint(p, avail, bound, &tag);
  if (n <= 0) {
    f.state = n;
    return f;
  }
  f.number = static_cast<int>(tag >> 3);
  f.wire = static_cast<int>(tag & 7);
  f.state = -1;
  if (tag > 0xFFFFFFFFull || f.number == 0 || n > kTagOrLengthMax) return f;
  std::uint64_t x = 0;
  int m = 0;
  switch (f.wire) {
    case 0:  // a varint value
    case 2:  // a varint length, then as many bytes
      m = varint(p + n, avail - n, bound - n, &x);
      if (m <= 0) {
        f.state = m;
        return f;
      }
      if (f.wire == 2 && m > kTagOrLengthMax) return f;
      f.head = static_cast<std::size_t>(n + m);
      f.body = f.wire == 2 ? x : 0;
      break;
    case 1:
      f.head = static_cast<std::size_t>(n);
      f.body = 8;
      break;
    case 5:
      f.head = static_cast<std::size_t>(n);
      f.body = 4;
      break;
    default:
      return f;
  }
  // Compared without adding: a length near 2^64 would wrap the sum to a
  // few bytes, and the piece made for it would be sized by that.
  f.state = f.body <= bound - f.head ? 1 : -1;
  return f;
}

// Makes `s` exactly `n` bytes long without writing the new bytes: the
// socket fills them.  Large strings ask for huge pages, whose faults cost
// far less.
void grow_uninitialised(std::string* s, std::size_t n) {
  // The size given to the callback may be more than asked for (some
  // libraries pass on the capacity they rounded up to): answer with `n`.
  s->resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  if (n < kHugePagesFrom) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(s->data());
  const std::uintptr_t from = (at + page - 1) & ~(page - 1);
  const std::uintptr_t to = (at + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void BufferPool::keep(std::uint64_t owner, pb::Message* replaced, Clock::time_point now) {
  // The large values sit in bytes fields of the envelope's payload member.
  const pb::Reflection* r = replaced->GetReflection();
  std::vector<const pb::FieldDescriptor*> members;
  r->ListFields(*replaced, &members);
  for (const pb::FieldDescriptor* m : members) {
    if (m->type() != pb::FieldDescriptor::TYPE_MESSAGE || m->is_repeated()) continue;
    pb::Message* member = r->MutableMessage(replaced, m);
    const pb::Reflection* mr = member->GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    mr->ListFields(*member, &fields);
    for (const pb::FieldDescriptor* f : fields) {
      if (f->type() != pb::FieldDescriptor::TYPE_BYTES || !f->is_repeated()) continue;
      for (std::string& value : *mr->MutableRepeatedPtrField<std::string>(member, f))
        keep(owner, std::move(value), now);
    }
  }
}

void BufferPool::keep(std::uint64_t owner, std::string&& buffer, Clock::time_point now) {
  if (buffer.capacity() < kFrom) return;
  if (slots_.size() == kSlots) slots_.erase(slots_.begin());
  slots_.push_back(Slot{owner, std::move(buffer), now});
}

void Frame::lend(BufferPool* pool, std::uint64_t owner, BufferPool::Clock::time_point now) {
  for (std::string& buffer : spare_) pool->keep(owner, std::move(buffer), now);
  spare_.clear();
}

std::string BufferPool::take(std::size_t n) {
  // The closest fit, and none much larger: a buffer lent to a smaller
  // array stays with it for as long as the array lives.
  std::size_t best = slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::size_t cap = slots_[i].buffer.capacity();
    if (cap < n || cap - n > n / 4) continue;
    if (best == slots_.size() || cap < slots_[best].buffer.capacity()) best = i;
  }
  if (best == slots_.size()) return std::string();
  std::string s = std::move(slots_[best].buffer);
  slots_.erase(slots_.begin() + static_cast<long>(best));
  s.clear();
  return s;
}

void BufferPool::keep_message(std::uint64_t owner, pb::Message* member, int field,
                              std::uint64_t bytes, Clock::time_point now) {
  drop_message();
  message_ = member;
  message_field_ = field;
  message_bytes_ = bytes;
  message_owner_ = owner;
  message_kept_ = now;
}

pb::Message* BufferPool::take_message(std::uint64_t n, int* field, std::uint64_t* bytes) {
  // A member much larger than the payload would stay that large with the
  // object that took it.
  if (message_ == nullptr || message_bytes_ > n + n / 4) return nullptr;
  pb::Message* m = message_;
  *field = message_field_;
  *bytes = message_bytes_;
  message_ = nullptr;
  message_bytes_ = 0;
  return m;
}

void BufferPool::drop_message() {
  delete message_;
  message_ = nullptr;
  message_bytes_ = 0;
}

std::size_t BufferPool::bytes() const {
  std::size_t n = message_bytes_;
  for (const Slot& s : slots_) n += s.buffer.capacity();
  return n;
}

std::string Frame::text() const {
  if (!split_) return std::string(whole_);
  std::string s;
  for (const Piece& p : pieces_) s += p.bytes;
  return s;
}

bool Frame::sets_field(int number) const {
  if (!split_) return false;
  for (const Piece& p : pieces_) {
    if (p.field != 0) {
      if (p.field == number) return true;
      continue;
    }
    // A raw piece is a run of whole top-level fields.
    std::size_t at = 0;
    while (at < p.bytes.size()) {
      const std::size_t avail = p.bytes.size() - at;
      const Field f = decode_field(p.bytes.data() + at, avail, avail);
      if (f.state <= 0 || f.body > avail - f.head) return false;
      if (f.number == number) return true;
      at += f.head + static_cast<std::size_t>(f.body);
    }
  }
  return false;
}

bool Frame::parse(pb::Message* msg, pb::Message* seed, int seed_field) {
  spare_.clear();
  msg->Clear();
  if (seed != nullptr) {
    seed->Clear();  // keeps the storage of its arrays and of its entries
    msg->GetReflection()->SetAllocatedMessage(
        msg, seed, msg->GetDescriptor()->FindFieldByNumber(seed_field));
  }
  if (!split_) {
    if (whole_.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return msg->ParseFromArray(whole_.data(), static_cast<int>(whole_.size()));
  }
  // Parsing pieces in order equals parsing the whole: each raw piece is a
  // run of complete fields, and each moved value is the field the payload
  // held there (a message field given in several parts is merged).
  const pb::Reflection* r = msg->GetReflection();
  for (Piece& p : pieces_) {
    if (p.field == 0) {
      if (!msg->MergeFromString(p.bytes)) return false;
    } else {
      const pb::FieldDescriptor* outer = msg->GetDescriptor()->FindFieldByNumber(p.field);
      pb::Message* sub = r->MutableMessage(msg, outer);
      const pb::Reflection* sr = sub->GetReflection();
      const pb::FieldDescriptor* inner = sub->GetDescriptor()->FindFieldByNumber(p.inner);
      if (inner->is_repeated())
        sr->AddString(sub, inner, std::move(p.bytes));
      else
        sr->SetString(sub, inner, std::move(p.bytes));
    }
    if (p.field == 0 && p.bytes.capacity() >= BufferPool::kFrom &&
        spare_.size() < BufferPool::kSlots)
      spare_.push_back(std::move(p.bytes));  // see lend
    std::string().swap(p.bytes);
  }
  pieces_.clear();
  return true;
}

std::uint64_t Frame::parse_cost(const pb::Descriptor* type, std::uint64_t stop_above) const {
  if (!split_) return ::kolvek_engine::parse_cost(whole_, type, nullptr, nullptr, stop_above);
  std::uint64_t n = 0;
  for (const Piece& p : pieces_) {
    if (n > stop_above) break;
    n += p.field == 0 ? ::kolvek_engine::parse_cost(p.bytes, type, nullptr, nullptr,
                                                    stop_above - n)
                      : p.bytes.size() + 2 * kBlockOverhead + 48;
  }
  return n;
}

char* FrameReader::read_target(std::size_t* room) {
  if (filling_ >= 0 && start_ == end_) {
    Piece& p = pieces_[static_cast<std::size_t>(filling_)];
    target_direct_ = true;
    *room = p.bytes.size() - fill_got_;
    return p.bytes.data() + fill_got_;
  }
  target_direct_ = false;
  if (!buf_) {
    if (budget_ != nullptr && !buf_held_.attached()) buf_held_ = Reservation(budget_, 0);
    if (!buf_held_.hold(kBufSize)) {
      *room = 0;
      return nullptr;
    }
    buf_.reset(new char[kBufSize]);
  }
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (kBufSize - end_ < 64 * 1024 && start_ > 0) {
    // Keep a large read window: slide the unparsed tail to the front.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  *room = kBufSize - end_;
  return buf_.get() + end_;
}

void FrameReader::commit(std::size_t n) {
  if (!target_direct_) {
    end_ += n;
    return;
  }
  fill_got_ += n;
  left_ -= n;
  if (outer_ != 0) outer_left_ -= n;
}

void FrameReader::consume(std::size_t n) {
  start_ += n;
  left_ -= n;
  if (outer_ != 0) outer_left_ -= n;
}

Piece& FrameReader::open_piece() {
  if (pieces_.empty() || !pieces_.back().open || pieces_.back().bytes.size() >= kOpenPieceMax) {
    pieces_.emplace_back();
    pieces_.back().open = true;
  }
  return pieces_.back();
}

void FrameReader::append(const char* p, std::size_t n) { open_piece().bytes.append(p, n); }

void FrameReader::flush_pending() {
  if (pending_.empty()) return;
  std::string& s = open_piece().bytes;
  put_tag(&s, outer_);
  put_varint(&s, pending_.size());
  s += pending_;
  pending_.clear();
}

void FrameReader::fill_piece(Piece piece, std::size_t size) {
  const std::size_t prefix = piece.bytes.size();
  if (pool_ != nullptr && size >= BufferPool::kFrom) {
    std::string lent = pool_->take(prefix + size);
    if (lent.capacity() >= prefix + size) {
      lent.append(piece.bytes);
      piece.bytes.swap(lent);
    }
  }
  grow_uninitialised(&piece.bytes, prefix + size);
  piece.open = false;
  pieces_.push_back(std::move(piece));
  filling_ = static_cast<long>(pieces_.size() - 1);
  fill_got_ = prefix;
}

// One field at the top level of a large payload.  True when it was taken.
bool FrameReader::scan_outer() {
  const std::size_t avail = end_ - start_;
  const char* p = buf_.get() + start_;
  const Field f = decode_field(p, avail, left_);
  if (f.state == 0) return false;
  if (f.state < 0) {
    verbatim_ = true;
    return true;
  }
  if (f.wire == 2 && f.body >= kPieceFrom) {
    const pb::FieldDescriptor* fd = root_->FindFieldByNumber(f.number);
    if (fd != nullptr && fd->type() == pb::FieldDescriptor::TYPE_MESSAGE && !fd->is_repeated()) {
      // A large message (an array's, an image's, a model's payload): look
      // inside it for its big bytes fields.
      consume(f.head);
      outer_ = f.number;
      outer_type_ = fd->message_type();
      outer_left_ = f.body;
      pending_.clear();
      return true;
    }
    Piece raw;
    raw.bytes.assign(p, f.head);
    consume(f.head);
    fill_piece(std::move(raw), static_cast<std::size_t>(f.body));
    return true;
  }
  const std::size_t total = f.head + static_cast<std::size_t>(f.body);
  if (total > avail) return false;  // a small field: it fits the buffer
  append(p, total);
  consume(total);
  return true;
}

// One field inside the large message field being read.
bool FrameReader::scan_inner() {
  const std::size_t avail = end_ - start_;
  const char* p = buf_.get() + start_;
  const Field f = decode_field(p, avail, outer_left_);
  if (f.state == 0) return false;
  if (f.state < 0) {
    // Not what a parser would take: the rest of the field goes as it came
    // and the parser says no to it.
    Piece raw;
    put_tag(&raw.bytes, outer_);
    put_varint(&raw.bytes, pending_.size() + outer_left_);
    raw.bytes += pending_;
    pending_.clear();
    const std::uint64_t rest = outer_left_;
    outer_ = 0;
    outer_left_ = 0;
    fill_piece(std::move(raw), static_cast<std::size_t>(rest));
    return true;
  }
  const std::size_t total = f.head + static_cast<std::size_t>(f.body);
  if (f.wire == 2 && f.body >= kPieceFrom) {
    flush_pending();
    const pb::FieldDescriptor* fd = outer_type_->FindFieldByNumber(f.number);
    Piece piece;
    if (fd != nullptr && fd->type() == pb::FieldDescriptor::TYPE_BYTES) {
      piece.field = outer_;
      piece.inner = f.number;
    } else {
      // Large, but not bytes: a part of the outer field of its own.
      put_tag(&piece.bytes, outer_);
      put_varint(&piece.bytes, total);
      piece.bytes.append(p, f.head);
    }
    consume(f.head);
    fill_piece(std::move(piece), static_cast<std::size_t>(f.body));
    return true;
  }
  if (total > avail) return false;
  pending_.append(p, total);
  consume(total);
  if (pending_.size() >= kPieceFrom) flush_pending();
  return true;
}

void FrameReader::scan() {
  for (;;) {
    if (filling_ >= 0) {
      Piece& piece = pieces_[static_cast<std::size_t>(filling_)];
      const std::size_t take = std::min(piece.bytes.size() - fill_got_, end_ - start_);
      if (take > 0) std::memcpy(piece.bytes.data() + fill_got_, buf_.get() + start_, take);
      fill_got_ += take;
      consume(take);
      if (fill_got_ < piece.bytes.size()) return;
      filling_ = -1;
    }
    if (outer_ != 0 && outer_left_ == 0) {
      flush_pending();
      outer_ = 0;
    }
    if (left_ == 0) return;
    if (verbatim_) {
      fill_piece(Piece{}, static_cast<std::size_t>(left_));
      continue;
    }
    if (!(outer_ != 0 ? scan_inner() : scan_outer())) return;
  }
}

void FrameReader::start_large() {
  large_ = true;
  left_ = header_.length;
  pieces_.clear();
  pending_.clear();
  outer_ = 0;
  outer_left_ = 0;
  filling_ = -1;
  // Control texts, and payloads of no known type, are taken whole.
  verbatim_ = root_ == nullptr || (header_.flags & kControl) != 0;
}

void FrameReader::release_idle() {
  if (!buf_ || start_ != end_) return;
  buf_.reset();
  buf_held_.resize(0);
  start_ = end_ = 0;
}

std::uint64_t FrameReader::touched_past() const {
  if (filling_ < 0) return 0;
  const std::size_t page = huge_page_size();
  const Piece& p = pieces_[static_cast<std::size_t>(filling_)];
  if (page == 0 || p.bytes.size() < kHugePagesFrom) return 0;
  const auto base = reinterpret_cast<std::uintptr_t>(p.bytes.data());
  const std::uintptr_t at = base + fill_got_;
  const std::uintptr_t page_end = std::min<std::uintptr_t>(base + p.bytes.size(),
                                                           (at + page - 1) / page * page);
  return page_end - at;
}

void FrameReader::discard() {
  buf_held_.reset();
  buf_.reset();
  start_ = end_ = 0;
  pieces_.clear();
  pieces_.shrink_to_fit();
  std::string().swap(pending_);
  held_.reset();
  large_ = false;
  filling_ = -1;
}

FrameReader::Status FrameReader::next(Frame* frame) {
  if (large_) {
    scan();
    // What has come of the frame is held from the budget, not what its
    // header says is coming: a sender of a few bytes holds a few bytes.
    // So are the huge pages it has touched beyond that.
    if (!held_.hold(header_.length - left_ + touched_past())) return Status::kOverBudget;
    if (left_ > 0 || filling_ >= 0) return Status::kNeedMore;
    large_ = false;
    frame->flags = header_.flags;
    frame->whole_ = {};
    frame->pieces_ = std::move(pieces_);
    pieces_.clear();
    frame->split_ = true;
    frame->size_ = header_.length;
    frame->held_ = std::move(held_);
    return Status::kFrame;
  }
  const std::size_t avail = end_ - start_;
  if (avail < kHeaderSize) return Status::kNeedMore;
  header_ = decode_header(buf_.get() + start_);
  if (header_.flags & ~kKnownClientFlags) return Status::kBadFlags;
  if (header_.length > max_frame_) return Status::kTooLarge;
  const std::size_t need = kHeaderSize + header_.length;
  if (avail >= need) {
    frame->flags = header_.flags;
    frame->whole_ = std::string_view(buf_.get() + start_ + kHeaderSize, header_.length);
    frame->pieces_.clear();
    frame->split_ = false;
    frame->size_ = header_.length;
    frame->held_.reset();
    start_ += need;
    return Status::kFrame;
  }
  if (need <= kBufSize) return Status::kNeedMore;
  // Too big for the shared buffer: read it in pieces of its own, within
  // what the engine may hold of unfinished frames.  One that could never
  // fit is refused at once.
  if (budget_ != nullptr) {
    if (header_.length > budget_->limit()) return Status::kOverBudget;
    held_ = Reservation(budget_, 0);
  }
  start_ += kHeaderSize;
  start_large();
  return next(frame);
}

}  // namespace kolvek_engine
