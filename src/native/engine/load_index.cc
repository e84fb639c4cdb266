/*
 * Keeps both tables in flat arrays with linear probing: a search starts at a slot scaled from the
 * keyed hash, steps forward, wraps at the end, and stops at the key's own entry or at a free slot.
 * Lookup, insertion and growth all go through that search. It ends because flat_slots leaves at
 * least one slot free, so room must be reserved before an entry is added.
 */
#include "load_index.h"

#include <utility>

#include "keyed_hash.h"

namespace kolvek_engine {

namespace {

// Where a search for `hash` begins among `slots`: its high bits scaled,
// so any number of slots will do.
std::size_t first_slot(std::uint64_t hash, std::size_t slots) {
  // With 8 slots a hash of 2^63 starts at slot 4, and the result is below slots for any hash. In
  // 64 bits the product could overflow.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots) >> 64);
}

std::size_t next_slot(std::size_t i, std::size_t slots) { return i + 1 == slots ? 0 : i + 1; }

// Names and ids are the file's to choose: keyed, so that no file can
// choose ones that share a slot.
std::uint64_t name_hash(std::string_view name) { return keyed_hash(name); }

// Runs from 1 to 255, since 0 marks a free slot: hash 254 gives 255, hash 255 gives 1.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(1 + hash % 255); }

std::uint64_t id_hash(std::uint64_t id) { return keyed_hash(id); }

}  // namespace

std::size_t NameSet::find(std::string_view name, std::uint64_t hash) const {
  const std::uint8_t tag = tag_of(hash);
  std::size_t i = first_slot(hash, slots_);
  while (tags_[i] != 0 && !(tags_[i] == tag && *names_[i] == name)) i = next_slot(i, slots_);
  return i;
}

void NameSet::reserve(std::size_t n) {
  const std::size_t slots = flat_slots(n);
  if (slots <= slots_) return;
  NameSet bigger;
  bigger.names_ = std::make_unique<const std::string*[]>(slots);
  bigger.tags_ = std::make_unique<std::uint8_t[]>(slots);  // zeroed: all free
  bigger.slots_ = slots;
  // Entries are placed anew, as their first slots depend on the slot count.
  for (std::size_t i = 0; i < slots_; ++i)
    if (tags_[i] != 0) bigger.insert(names_[i]);
  *this = std::move(bigger);
}

bool NameSet::contains(std::string_view name) const {
  // A set without room reserved has no arrays, so find must not run on it.
  return size_ != 0 && tags_[find(name, name_hash(name))] != 0;
}

void NameSet::insert(const std::string* name) {
  const std::uint64_t hash = name_hash(*name);
  const std::size_t i = find(*name, hash);
  names_[i] = name;
  tags_[i] = tag_of(hash);
  ++size_;
}

void NameSet::repoint(const std::string* to) {
  const std::size_t i = find(*to, name_hash(*to));
  if (tags_[i] != 0) names_[i] = to;
}

std::size_t IdMap::find_slot(std::uint64_t file_id) const {
  std::size_t i = first_slot(id_hash(file_id), slots_);
  while (table_[i].file_id != 0 && table_[i].file_id != file_id) i = next_slot(i, slots_);
  return i;
}

void IdMap::reserve(std::size_t n) {
  const std::size_t slots = flat_slots(n);
  if (slots <= slots_) return;
  IdMap bigger;
  bigger.table_ = std::make_unique<Slot[]>(slots);
  bigger.slots_ = slots;
  for (std::size_t i = 0; i < slots_; ++i)
    if (table_[i].file_id != 0) bigger[table_[i].file_id] = table_[i].id;
  *this = std::move(bigger);
}

std::uint64_t* IdMap::find(std::uint64_t file_id) {
  if (size_ == 0) return nullptr;
  Slot& s = table_[find_slot(file_id)];
  return s.file_id != 0 ? &s.id : nullptr;
}

std::uint64_t& IdMap::operator[](std::uint64_t file_id) {
  Slot& s = table_[find_slot(file_id)];
  if (s.file_id == 0) {
    s.file_id = file_id;
    ++size_;
  }
  return s.id;
}

}  // namespace kolvek_engine
