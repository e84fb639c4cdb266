// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104), small and self-contained:
// the engine proves it holds its token without sending it, and links
// nothing beyond protobuf for that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kolvek_engine {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  Digest finish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;      // bytes waiting in buf_
  std::uint64_t length_ = 0;  // bytes taken in all
};

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex of `bytes`.
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
inline std::string to_hex(const Digest& d) { return to_hex(d.data(), d.size()); }

}  // namespace kolvek_engine
