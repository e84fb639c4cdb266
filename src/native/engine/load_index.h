// The tables a load keeps while it runs: the names taken, and the id each
// object of its file got.  Flat, one block each: a node-based table takes
// a block of its own for every entry and its buckets beside, three times
// as much, which a scene of small objects filling its budget has no room
// for next to the objects loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kolvek_engine {

// Slots for `n` entries: at most three in four are taken.
constexpr std::size_t flat_slots(std::size_t n) { return n + n / 3 + 1; }

// Names, not copied: each entry points at a text kept elsewhere (a scene
// object's name), which stays as it is while the set lives.  A byte of
// each name's hash beside it spares looking at the text of most entries a
// search passes.
class NameSet {
 public:
  static constexpr std::uint64_t kSlotBytes = sizeof(const std::string*) + 1;
  static std::uint64_t bytes_for(std::size_t n) { return flat_slots(n) * kSlotBytes; }
  std::uint64_t bytes() const { return slots_ * kSlotBytes; }
  std::size_t size() const { return size_; }
  // Room for `n` names, what the set holds kept.
  void reserve(std::size_t n);
  // Whether another name needs more room first.
  bool full() const { return flat_slots(size_ + 1) > slots_; }
  bool contains(std::string_view name) const;
  // Adds `*name` (not in the set, and room for it).
  void insert(const std::string* name);
  // The entry of `*to`'s text points at `to` from now on.
  void repoint(const std::string* to);

 private:
  std::size_t find(std::string_view name, std::uint64_t hash) const;
  std::size_t slots_ = 0, size_ = 0;
  std::unique_ptr<const std::string*[]> names_;
  std::unique_ptr<std::uint8_t[]> tags_;  // 0: free
};

// The new id of each id of the file (never 0); 0 as the new id: the
// object was removed within the file.
class IdMap {
 public:
  static constexpr std::uint64_t kSlotBytes = 2 * sizeof(std::uint64_t);
  static std::uint64_t bytes_for(std::size_t n) { return flat_slots(n) * kSlotBytes; }
  std::uint64_t bytes() const { return slots_ * kSlotBytes; }
  std::size_t size() const { return size_; }
  void reserve(std::size_t n);
  bool full() const { return flat_slots(size_ + 1) > slots_; }
  // The new id of `file_id`, or null when it has none.
  std::uint64_t* find(std::uint64_t file_id);
  // The new id of `file_id`, 0 as made (room for it when it is new).
  std::uint64_t& operator[](std::uint64_t file_id);

 private:
  struct Slot {
    std::uint64_t file_id = 0;  // 0: free
    std::uint64_t id = 0;
  };
  std::size_t find_slot(std::uint64_t file_id) const;
  std::size_t slots_ = 0, size_ = 0;
  std::unique_ptr<Slot[]> table_;
};

}  // namespace kolvek_engine
