// The files an object names that did not exist when it was sent, in the
// order they were first found missing.  Each path is kept once: the list
// owns it, and the index looks at the list's own text.  The index is
// ordered, not hashed: paths are the client's to choose, and no choice of
// them makes a lookup cost more than its comparisons.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "memory.h"

namespace kolvek_engine {

class MissingFiles {
  using List = std::list<std::string>;

 public:
  using const_iterator = List::const_iterator;

  // What one entry takes: its node in the list, its text, its node in
  // the index, the allocator's bytes of each.
  static std::uint64_t entry_bytes(std::string_view path) {
    return heap_block(2 * sizeof(void*) + sizeof(std::string)) +
           (path.size() > 15 ? heap_block(path.size() + 1) : 0) +
           heap_block(4 * sizeof(void*) + sizeof(std::string_view) + sizeof(List::iterator));
  }

  // What the list takes before its first entry.
  static std::uint64_t list_bytes() { return heap_block(sizeof(Data)); }

  bool contains(std::string_view path) const { return d_ && d_->index.count(path) != 0; }
  // Adds `path` last, when it is not listed yet: whether it was added.
  bool add(std::string path) {
    if (contains(path)) return false;
    if (!d_) d_ = std::make_unique<Data>();
    List& list = d_->list;
    list.push_back(std::move(path));
    try {
      d_->index.emplace(std::string_view(list.back()), std::prev(list.end()));
    } catch (...) {
      list.pop_back();
      throw;
    }
    d_->bytes += entry_bytes(list.back());
    return true;
  }
  // Takes `path` off the list: whether it was listed.
  bool erase(std::string_view path) {
    if (!d_) return false;
    auto at = d_->index.find(path);
    if (at == d_->index.end()) return false;
    d_->bytes -= entry_bytes(path);
    const List::iterator item = at->second;
    d_->index.erase(at);
    d_->list.erase(item);
    return true;
  }

  std::size_t size() const { return d_ ? d_->list.size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return d_ ? d_->list.cbegin() : kNone.cbegin(); }
  const_iterator end() const { return d_ ? d_->list.cend() : kNone.cend(); }
  const std::string& back() const { return d_->list.back(); }
  // What the entries take, all told (the list's own block included).
  std::uint64_t bytes() const { return d_ ? d_->bytes : 0; }

 private:
  struct Data {
    List list;
    std::map<std::string_view, List::iterator, std::less<>> index;
    std::uint64_t bytes = list_bytes();
  };
  // Made with the first entry: most objects name no missing file, and
  // keep no more than a pointer for it.
  std::unique_ptr<Data> d_;
  static inline const List kNone;
};

}  // namespace kolvek_engine
