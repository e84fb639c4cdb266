// The keyed hash under the engine's tables, and the load's flat tables fed
// keys chosen to share a slot: under the hashes they had (an unkeyed hash
// of names, an invertible product of ids) and under patterns an attacker
// who read the code would try against the keyed one.  Judged as time
// ratios against plain keys in the same run, generously.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "keyed_hash.h"
#include "load_index.h"

using namespace kolvek_engine;

namespace {

std::string bytes_upto(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

void siphash_matches_its_reference_values() {
  // SipHash-2-4 of the paper's key 00..0f.
  HashKey key;
  key.k0 = 0x0706050403020100ull;
  key.k1 = 0x0f0e0d0c0b0a0908ull;
  CHECK_EQ((siphash<2, 4>(key, "", 0)), 0x726fdb47dd0e0e31ull);
  const std::string m15 = bytes_upto(15);
  CHECK_EQ((siphash<2, 4>(key, m15.data(), m15.size())), 0xa129ca6149be45e5ull);
  // SipHash-1-3 under the zero key, as another implementation gives it.
  const HashKey zero;
  const struct {
    std::string text;
    std::uint64_t hash;
  } known[] = {
      {"a", 0x407448d2b89b1813ull},
      {"abcdefg", 0x6db12aae9070f506ull},
      {"abcdefgh", 0x3f7b849c0b8e35eaull},
      {"abcdefghi", 0xf89b34a3d11eb6e5ull},
      {bytes_upto(15), 0xf30eb725bb91c9eaull},
      {bytes_upto(64), 0x75e05fd5bbc870c6ull},
  };
  for (const auto& k : known) CHECK_EQ((siphash<1, 3>(zero, k.text.data(), k.text.size())), k.hash);
  // A word hashes as its eight bytes.
  for (std::uint64_t x : {0ull, 1ull, 0x0123456789abcdefull, ~0ull}) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    CHECK_EQ((siphash_word<1, 3>(key, x)), (siphash<1, 3>(key, b, 8)));
  }
  // The process's key was drawn: not the zero key, and hashing under it
  // is not hashing under zero.
  CHECK(hash_key().k0 != 0 || hash_key().k1 != 0);
  CHECK(keyed_hash(std::string_view("a")) != 0x407448d2b89b1813ull);
  // Bytes given one at a time hash as the text of them all, at every
  // length about a word's edges.
  const std::string text = bytes_upto(40);
  for (std::size_t n = 0; n <= text.size(); ++n) {
    KeyedHasher h;
    for (std::size_t i = 0; i < n; ++i) h.add(static_cast<unsigned char>(text[i]));
    CHECK_EQ(h.finish(), keyed_hash(std::string_view(text.data(), n)));
  }
}

double seconds(const std::function<void()>& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

constexpr std::size_t kKeys = 40000;

// Fills an IdMap with `ids` as a load does (grown by doubling), then finds
// each: the time it takes.
double fill_ids(const std::vector<std::uint64_t>& ids) {
  return seconds([&] {
    IdMap map;
    for (std::uint64_t id : ids) {
      if (map.full()) map.reserve(2 * map.size() + 64);
      map[id] = id;
    }
    std::uint64_t found = 0;
    for (std::uint64_t id : ids) found += map.find(id) != nullptr;
    CHECK_EQ(found, ids.size());
  });
}

double fill_names(const std::vector<std::string>& names) {
  return seconds([&] {
    NameSet set;
    for (const auto& n : names) {
      if (set.full()) set.reserve(2 * set.size() + 64);
      set.insert(&n);
    }
    std::size_t found = 0;
    for (const auto& n : names) found += set.contains(n);
    CHECK_EQ(found, names.size());
  });
}

void load_tables_take_chosen_ids_as_plain_ones() {
  const std::uint64_t product = 0x9E3779B97F4A7C15ull;
  // Its inverse modulo 2^64 (Newton's iteration).
  std::uint64_t inverse = product;
  for (int i = 0; i < 6; ++i) inverse *= 2 - product * inverse;
  CHECK_EQ(product * inverse, 1ull);
  std::vector<std::uint64_t> plain, shared_slot, low_bits, multiples;
  for (std::uint64_t k = 1; k <= kKeys; ++k) {
    plain.push_back(k);
    // The product of each is k: all began at the first slot.
    shared_slot.push_back(k * inverse);
    low_bits.push_back(k << 32 | 5);
    multiples.push_back(k * 53201);
  }
  const double base = fill_ids(plain);
  for (const auto* chosen : {&shared_slot, &low_bits, &multiples}) {
    const double t = fill_ids(*chosen);
    std::printf("ids: %.4f s against %.4f s for plain ids\n", t, base);
    CHECK(t < 20 * base + 0.05);
  }
}

void load_tables_take_chosen_names_as_plain_ones() {
  // Names the unkeyed hash put in the table's first 256th (its slot is
  // found from the hash's high bits): about kKeys * 256 tried.
  std::vector<std::string> plain, shared;
  std::hash<std::string_view> unkeyed;
  for (std::uint64_t i = 0; shared.size() < kKeys; ++i) {
    std::string n = "name_" + std::to_string(i);
    if (plain.size() < kKeys) plain.push_back(n);
    if (unkeyed(n) >> 56 == 0) shared.push_back(std::move(n));
  }
  const double base = fill_names(plain);
  const double t = fill_names(shared);
  std::printf("names: %.4f s against %.4f s for plain names\n", t, base);
  CHECK(t < 20 * base + 0.05);
}

}  // namespace

int main() {
  siphash_matches_its_reference_values();
  load_tables_take_chosen_ids_as_plain_ones();
  load_tables_take_chosen_names_as_plain_ones();
  return check::finish("engine_tables");
}
