// Hashes for every table keyed by what a client or a scene file chooses
// (ids, names, paths): SipHash-1-3 under a secret drawn when the process
// starts.  An unkeyed hash, or a keyed one whose key is known, lets whoever
// reads this code choose keys that all share one slot, and every lookup in
// that table then walks all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kolvek_engine {

struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// The process's secret, drawn from the kernel before main runs.
extern const HashKey process_hash_key;
inline const HashKey& hash_key() { return process_hash_key; }

namespace siphash_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  explicit State(const HashKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ull),
        v1(k.k1 ^ 0x646f72616e646f6dull),
        v2(k.k0 ^ 0x6c7967656e657261ull),
        v3(k.k1 ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  template <int C>
  void block(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }
  template <int D>
  std::uint64_t finish() {
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace siphash_detail

// SipHash-C-D of `n` bytes at `data` under `key`.
template <int C, int D>
std::uint64_t siphash(const HashKey& key, const void* data, std::size_t n) {
  using namespace siphash_detail;
  State s(key);
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
#else
    const std::uint64_t m = load_le(p + i, 8);
#endif
    s.block<C>(m);
  }
  s.block<C>(static_cast<std::uint64_t>(n) << 56 | load_le(p + whole, n - whole));
  return s.finish<D>();
}

// SipHash-C-D of the eight little-endian bytes of `x`: the same value as
// siphash<C, D> of those bytes, without going through memory.
template <int C, int D>
std::uint64_t siphash_word(const HashKey& key, std::uint64_t x) {
  siphash_detail::State s(key);
  s.block<C>(x);
  s.block<C>(std::uint64_t{8} << 56);
  return s.finish<D>();
}

inline std::uint64_t keyed_hash(std::uint64_t x) { return siphash_word<1, 3>(hash_key(), x); }
inline std::uint64_t keyed_hash(std::string_view s) {
  return siphash<1, 3>(hash_key(), s.data(), s.size());
}

// keyed_hash of bytes given one at a time, where they are not at hand as
// one text (a text read with some of its bytes changed); allocates nothing.
class KeyedHasher {
 public:
  KeyedHasher() : s_(hash_key()) {}
  void add(unsigned char b) {
    word_ |= static_cast<std::uint64_t>(b) << (8 * (n_ & 7));
    if ((++n_ & 7) == 0) {
      s_.block<1>(word_);
      word_ = 0;
    }
  }
  std::uint64_t finish() {
    s_.block<1>(static_cast<std::uint64_t>(n_) << 56 | word_);
    return s_.finish<3>();
  }

 private:
  siphash_detail::State s_;
  std::uint64_t word_ = 0;
  std::size_t n_ = 0;
};

// For the standard containers.  Not noexcept: libstdc++ then keeps each
// entry's hash beside it, instead of hashing keys again as it walks a
// bucket (a long name, every step).
struct IdHash {
  std::size_t operator()(std::uint64_t id) const { return keyed_hash(id); }
};
struct TextHash {
  std::size_t operator()(std::string_view s) const { return keyed_hash(s); }
};

}  // namespace kolvek_engine
