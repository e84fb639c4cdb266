#include "frame.h"

#include <cstring>

namespace kolvek_engine {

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

char* FrameReader::read_target(std::size_t* room) {
  if (big_active_) {
    *room = big_size_ - big_got_;
    return big_.get() + big_got_;
  }
  big_.reset();  // the last big payload has been handed out
  if (!buf_) buf_.reset(new char[kBufSize]);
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
  if (big_active_)
    big_got_ += n;
  else
    end_ += n;
}

FrameReader::Status FrameReader::next(std::uint8_t* flags, std::string_view* payload) {
  if (big_active_) {
    if (big_got_ < big_size_) return Status::kNeedMore;
    big_active_ = false;
    *flags = header_.flags;
    *payload = std::string_view(big_.get(), big_size_);
    return Status::kFrame;
  }
  big_.reset();
  const std::size_t avail = end_ - start_;
  if (avail < kHeaderSize) return Status::kNeedMore;
  header_ = decode_header(buf_.get() + start_);
  if (header_.flags & ~kKnownClientFlags) return Status::kBadFlags;
  if (header_.length > max_frame_) return Status::kTooLarge;
  const std::size_t need = kHeaderSize + header_.length;
  if (avail >= need) {
    *flags = header_.flags;
    *payload = std::string_view(buf_.get() + start_ + kHeaderSize, header_.length);
    start_ += need;
    return Status::kFrame;
  }
  if (need > kBufSize) {
    // Too big for the shared buffer: give the payload its own storage and
    // let the socket fill it in place.  Allocated before any state changes,
    // so a failed allocation leaves the reader as it was.
    big_.reset(new char[header_.length]);
    big_active_ = true;
    big_size_ = header_.length;
    const std::size_t have = avail - kHeaderSize;
    std::memcpy(big_.get(), buf_.get() + start_ + kHeaderSize, have);
    big_got_ = have;
    start_ = end_ = 0;
    if (big_got_ == big_size_) return next(flags, payload);
  }
  return Status::kNeedMore;
}

}  // namespace kolvek_engine
