#include "frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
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

// Large buffers that the socket fills ask for huge pages, whose faults
// cost far less.
void advise_huge_pages(char* p, std::size_t n) {
  if (n < kHugePagesFrom) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + page - 1) & ~(page - 1);
  const std::uintptr_t to = (at + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Makes `s` exactly `n` bytes long without writing the new bytes: the
// socket fills them.
void grow_uninitialised(std::string* s, std::size_t n) {
  // The size given to the callback may be more than asked for (some
  // libraries pass on the capacity they rounded up to): answer with `n`.
  s->resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  advise_huge_pages(s->data(), n);
}

// Float arrays (a chart's series, a 3-D chart's points) are read straight
// into the storage of the array that takes them: parsing would copy every
// value once more, after the last byte came.
bool is_float_array(const pb::FieldDescriptor* fd) {
  return fd != nullptr && fd->is_repeated() && fd->type() == pb::FieldDescriptor::TYPE_FLOAT;
}

// Whether elements of type `d` may hold float arrays (a chart's series).
bool holds_float_arrays(const pb::Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i)
    if (is_float_array(d->field(i))) return true;
  return false;
}

pb::RepeatedField<float>* float_array(pb::Message* m, const pb::FieldDescriptor* fd) {
  // The one reflection call that hands out an array's storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return m->GetReflection()->MutableRepeatedField<float>(m, fd);
#pragma GCC diagnostic pop
}

// Merges `bytes` into `m`, which the payload holds `depth` messages below
// its root: as deep in the whole payload, the parser would allow that many
// fewer nested groups.
bool merge_below_root(pb::Message* m, const std::string& bytes, int depth) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  in.SetRecursionLimit(pb::io::CodedInputStream::GetDefaultRecursionLimit() - depth);
  return m->MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
}

// The message of the payload's member `field` whose repeated field
// `element` a piece fills (a chart's series), and that field.
const pb::FieldDescriptor* element_field(pb::Message* msg, int field, int element,
                                         pb::Message** member) {
  const pb::FieldDescriptor* outer = msg->GetDescriptor()->FindFieldByNumber(field);
  *member = msg->GetReflection()->MutableMessage(msg, outer);
  return (*member)->GetDescriptor()->FindFieldByNumber(element);
}

}  // namespace

void BufferPool::keep(std::uint64_t owner, pb::Message* replaced, Clock::time_point now) {
  // The large values sit in bytes fields and float arrays of the
  // envelope's payload member, or in float arrays of its elements.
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
      if (is_float_array(f)) {
        keep(owner, std::move(*float_array(member, f)), now);
      } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && f->is_repeated() &&
                 holds_float_arrays(f->message_type())) {
        const pb::Descriptor* type = f->message_type();
        for (int i = 0; i < mr->FieldSize(*member, f); ++i) {
          pb::Message* e = mr->MutableRepeatedMessage(member, f, i);
          for (int k = 0; k < type->field_count(); ++k)
            if (is_float_array(type->field(k)))
              keep(owner, std::move(*float_array(e, type->field(k))), now);
        }
      } else if (f->type() == pb::FieldDescriptor::TYPE_BYTES && f->is_repeated()) {
        for (std::string& value : *mr->MutableRepeatedPtrField<std::string>(member, f))
          keep(owner, std::move(value), now);
      }
    }
  }
}

void BufferPool::keep(std::uint64_t owner, std::string&& buffer, Clock::time_point now) {
  if (buffer.capacity() < kFrom) return;
  if (slots_.size() == kSlots) slots_.erase(slots_.begin());
  slots_.push_back(Slot{owner, std::move(buffer), {}, now});
}

void BufferPool::keep(std::uint64_t owner, pb::RepeatedField<float>&& floats,
                      Clock::time_point now) {
  if (static_cast<std::size_t>(floats.Capacity()) * sizeof(float) < kFrom) return;
  if (slots_.size() == kSlots) slots_.erase(slots_.begin());
  Slot slot{owner, std::string(), {}, now};
  slot.floats.Swap(&floats);
  slots_.push_back(std::move(slot));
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

pb::RepeatedField<float> BufferPool::take_floats(std::size_t n) {
  // As take(): the closest fit, and none much larger.
  std::size_t best = slots_.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto cap = static_cast<std::size_t>(slots_[i].floats.Capacity());
    if (cap < n || cap - n > n / 4) continue;
    if (best == slots_.size() ||
        cap < static_cast<std::size_t>(slots_[best].floats.Capacity()))
      best = i;
  }
  pb::RepeatedField<float> floats;
  if (best == slots_.size()) return floats;
  floats.Swap(&slots_[best].floats);
  slots_.erase(slots_.begin() + static_cast<long>(best));
  floats.Clear();
  return floats;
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
  for (const Slot& s : slots_)
    n += s.buffer.capacity() + static_cast<std::size_t>(s.floats.Capacity()) * sizeof(float);
  return n;
}

std::string Frame::text() const {
  if (!split_) return std::string(whole_);
  std::string s;
  for (const Piece& p : pieces_) s += p.bytes;
  return s;
}

bool Frame::sets_field(int number) const {
  if (!split_ || root_ == nullptr) return false;
  const pb::FieldDescriptor* fd = root_->FindFieldByNumber(number);
  if (fd == nullptr) return false;
  for (const Piece& p : pieces_) {
    if (p.kind != Piece::kRaw) {
      // Made of a message field the reader found length-delimited.
      if (p.field == number && takes_wire_type(fd, 2)) return true;
      continue;
    }
    // A raw piece is a run of whole top-level fields.
    std::size_t at = 0;
    while (at < p.bytes.size()) {
      const std::size_t avail = p.bytes.size() - at;
      const Field f = decode_field(p.bytes.data() + at, avail, avail);
      if (f.state <= 0 || f.body > avail - f.head) return false;
      if (f.number == number && takes_wire_type(fd, f.wire)) return true;
      at += f.head + static_cast<std::size_t>(f.body);
    }
  }
  return false;
}

bool Frame::parse(pb::Message* msg, pb::Message* seed, int seed_field) {
  spare_.clear();
  msg->Clear();
  if (seed != nullptr && !sets_field(seed_field)) {
    // The parser would leave the field unset: so must the seed.
    delete seed;
    seed = nullptr;
  }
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
  // run of complete fields, each moved value or array is the field the
  // payload held there (a message field given in several parts is merged,
  // an array given twice is added to), and an element's pieces are the
  // fields it held, merged into it in their order.
  const pb::Reflection* r = msg->GetReflection();
  for (Piece& p : pieces_) {
    pb::Message* sub = nullptr;
    switch (p.kind) {
      case Piece::kRaw:
        if (!msg->MergeFromString(p.bytes)) return false;
        break;
      case Piece::kBytes: {
        const pb::FieldDescriptor* outer = msg->GetDescriptor()->FindFieldByNumber(p.field);
        sub = r->MutableMessage(msg, outer);
        const pb::Reflection* sr = sub->GetReflection();
        const pb::FieldDescriptor* inner = sub->GetDescriptor()->FindFieldByNumber(p.inner);
        if (inner->is_repeated())
          sr->AddString(sub, inner, std::move(p.bytes));
        else
          sr->SetString(sub, inner, std::move(p.bytes));
        break;
      }
      case Piece::kElement: {
        const pb::FieldDescriptor* fd = element_field(msg, p.field, p.element, &sub);
        pb::Message* e = sub->GetReflection()->AddMessage(sub, fd);
        if (!merge_below_root(e, p.bytes, 2)) return false;
        break;
      }
      case Piece::kTail: {
        const pb::FieldDescriptor* fd = element_field(msg, p.field, p.element, &sub);
        const int n = sub->GetReflection()->FieldSize(*sub, fd);
        if (n == 0) return false;
        pb::Message* e = sub->GetReflection()->MutableRepeatedMessage(sub, fd, n - 1);
        if (!merge_below_root(e, p.bytes, 2)) return false;
        break;
      }
      case Piece::kFloats: {
        pb::Message* target = nullptr;
        if (p.element != 0) {
          const pb::FieldDescriptor* fd = element_field(msg, p.field, p.element, &sub);
          const int n = sub->GetReflection()->FieldSize(*sub, fd);
          if (n == 0) return false;
          target = sub->GetReflection()->MutableRepeatedMessage(sub, fd, n - 1);
        } else {
          target = r->MutableMessage(msg, msg->GetDescriptor()->FindFieldByNumber(p.field));
        }
        pb::RepeatedField<float>* values =
            float_array(target, target->GetDescriptor()->FindFieldByNumber(p.inner));
        if (values->empty())
          values->Swap(&p.floats);
        else
          values->Add(p.floats.begin(), p.floats.end());
        pb::RepeatedField<float>().Swap(&p.floats);
        break;
      }
    }
    if (p.kind == Piece::kRaw && p.bytes.capacity() >= BufferPool::kFrom &&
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
  // What the parse has put into the payload (and so its member) and into
  // the element being read, piece after piece: an array given again grows.
  MessageSeen payload, element_seen;
  for (const Piece& p : pieces_) {
    if (n > stop_above) break;
    switch (p.kind) {
      case Piece::kRaw:
        n += ::kolvek_engine::parse_cost(p.bytes, type, nullptr, nullptr, stop_above - n, &payload);
        break;
      case Piece::kBytes:
        // Moved into the message as it is: storage lent by the pool may be
        // a little larger than the value.
        n += p.bytes.capacity() + 2 * kBlockOverhead + 48;
        break;
      case Piece::kFloats:
      case Piece::kElement:
      case Piece::kTail: {
        // The member's object, which no raw piece may have made, counted
        // with each such piece.
        const pb::Descriptor* member = type->FindFieldByNumber(p.field)->message_type();
        if (p.kind != Piece::kTail)
          n += ::kolvek_engine::parse_cost(std::string_view(), member) + kBlockOverhead;
        if (p.kind == Piece::kFloats) {
          MessageSeen* in = p.element != 0 ? &element_seen : payload.child(p.field);
          n += in->run(p.inner, static_cast<std::uint64_t>(p.floats.Capacity()) * sizeof(float),
                       true) +
               2 * kBlockOverhead + 48;
          break;
        }
        // A new element's object, and what its fields take.
        if (p.kind == Piece::kElement) element_seen.clear();
        const pb::Descriptor* element = member->FindFieldByNumber(p.element)->message_type();
        n += ::kolvek_engine::parse_cost(p.bytes, element, nullptr, nullptr, stop_above - n,
                                         &element_seen) +
             kBlockOverhead + 8;
        break;
      }
    }
  }
  return n;
}

char* FrameReader::read_target(std::size_t* room) {
  if (fill_at_ != nullptr && start_ == end_) {
    target_direct_ = true;
    *room = fill_size_ - fill_got_;
    return fill_at_ + fill_got_;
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
  taken(n);
}

void FrameReader::consume(std::size_t n) {
  start_ += n;
  taken(n);
}

void FrameReader::taken(std::size_t n) {
  left_ -= n;
  if (outer_ != 0) outer_left_ -= n;
  if (element_ != 0) element_left_ -= n;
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
  fill(pieces_.back().bytes.data() + prefix, size);
}

void FrameReader::fill_floats(int inner, std::size_t size) {
  Piece piece = element_piece(Piece::kFloats);
  piece.inner = inner;
  const std::size_t n = size / sizeof(float);
  if (pool_ != nullptr && size >= BufferPool::kFrom) piece.floats = pool_->take_floats(n);
  piece.floats.Reserve(static_cast<int>(n));
  char* at = reinterpret_cast<char*>(piece.floats.AddNAlreadyReserved(static_cast<int>(n)));
  advise_huge_pages(at, size);
  pieces_.push_back(std::move(piece));
  fill(at, size);
}

void FrameReader::fill(char* at, std::size_t size) {
  fill_at_ = at;
  fill_size_ = size;
  fill_got_ = 0;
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
    if (is_float_array(fd) && f.body % sizeof(float) == 0) {
      consume(f.head);
      fill_floats(f.number, static_cast<std::size_t>(f.body));
      return true;
    }
    if (fd != nullptr && fd->type() == pb::FieldDescriptor::TYPE_MESSAGE && fd->is_repeated() &&
        holds_float_arrays(fd->message_type())) {
      // An element that may hold float arrays (a chart's series): look
      // inside it for them.
      consume(f.head);
      element_ = f.number;
      element_type_ = fd->message_type();
      element_left_ = f.body;
      element_started_ = false;
      element_pending_.clear();
      return true;
    }
    Piece piece;
    if (fd != nullptr && fd->type() == pb::FieldDescriptor::TYPE_BYTES) {
      piece.kind = Piece::kBytes;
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

// One field inside the element being read.
bool FrameReader::scan_element() {
  const std::size_t avail = end_ - start_;
  const char* p = buf_.get() + start_;
  const Field f = decode_field(p, avail, element_left_);
  if (f.state == 0) return false;
  if (f.state < 0) {
    // Not what this reader splits (a group, or what the parser refuses):
    // the rest of the element goes as it came, for the parser.
    flush_element();
    Piece rest = element_piece(Piece::kTail);
    const std::uint64_t size = element_left_;
    element_ = 0;
    element_left_ = 0;
    fill_piece(std::move(rest), static_cast<std::size_t>(size));
    return true;
  }
  if (f.wire == 2 && f.body >= kPieceFrom) {
    flush_element();
    if (is_float_array(element_type_->FindFieldByNumber(f.number)) &&
        f.body % sizeof(float) == 0) {
      consume(f.head);
      fill_floats(f.number, static_cast<std::size_t>(f.body));
    } else {
      // Large, but no float array: a part of the element of its own.
      Piece big = element_piece(Piece::kTail);
      big.bytes.append(p, f.head);
      consume(f.head);
      fill_piece(std::move(big), static_cast<std::size_t>(f.body));
    }
    return true;
  }
  const std::size_t total = f.head + static_cast<std::size_t>(f.body);
  if (total > avail) return false;
  element_pending_.append(p, total);
  consume(total);
  if (element_pending_.size() >= kPieceFrom) flush_element();
  return true;
}

Piece FrameReader::element_piece(Piece::Kind kind) const {
  Piece piece;
  piece.kind = kind;
  piece.field = outer_;
  piece.element = element_;
  return piece;
}

void FrameReader::flush_element() {
  if (element_started_ && element_pending_.empty()) return;
  Piece piece = element_piece(element_started_ ? Piece::kTail : Piece::kElement);
  piece.bytes.swap(element_pending_);
  element_pending_.clear();
  element_started_ = true;
  pieces_.push_back(std::move(piece));
}

void FrameReader::scan() {
  for (;;) {
    if (fill_at_ != nullptr) {
      const std::size_t take = std::min(fill_size_ - fill_got_, end_ - start_);
      if (take > 0) std::memcpy(fill_at_ + fill_got_, buf_.get() + start_, take);
      fill_got_ += take;
      consume(take);
      if (fill_got_ < fill_size_) return;
      fill_at_ = nullptr;
    }
    if (element_ != 0 && element_left_ == 0) {
      flush_element();
      element_ = 0;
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
    if (!(element_ != 0 ? scan_element() : outer_ != 0 ? scan_inner() : scan_outer())) return;
  }
}

void FrameReader::start_large() {
  large_ = true;
  left_ = header_.length;
  pieces_.clear();
  pending_.clear();
  outer_ = 0;
  outer_left_ = 0;
  element_ = 0;
  element_left_ = 0;
  element_pending_.clear();
  fill_at_ = nullptr;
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
  if (fill_at_ == nullptr) return 0;
  const std::size_t page = huge_page_size();
  if (page == 0 || fill_size_ < kHugePagesFrom) return 0;
  const auto base = reinterpret_cast<std::uintptr_t>(fill_at_);
  const std::uintptr_t at = base + fill_got_;
  const std::uintptr_t page_end =
      std::min<std::uintptr_t>(base + fill_size_, (at + page - 1) / page * page);
  return page_end - at;
}

void FrameReader::discard() {
  buf_held_.reset();
  buf_.reset();
  start_ = end_ = 0;
  pieces_.clear();
  pieces_.shrink_to_fit();
  std::string().swap(pending_);
  std::string().swap(element_pending_);
  element_ = 0;
  held_.reset();
  large_ = false;
  fill_at_ = nullptr;
}

FrameReader::Status FrameReader::next(Frame* frame) {
  if (large_) {
    scan();
    // What has come of the frame is held from the budget, not what its
    // header says is coming: a sender of a few bytes holds a few bytes.
    // So are the huge pages it has touched beyond that.
    if (!held_.hold(header_.length - left_ + touched_past())) return Status::kOverBudget;
    if (left_ > 0 || fill_at_ != nullptr) return Status::kNeedMore;
    large_ = false;
    frame->flags = header_.flags;
    frame->whole_ = {};
    frame->pieces_ = std::move(pieces_);
    pieces_.clear();
    frame->split_ = true;
    frame->root_ = root_;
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
