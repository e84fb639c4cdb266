// The engine form assets loaded into one panel, in the order a dump and a
// save show them (one loaded again moves last).  Paths are found through a
// keyed index and moved by relinking their node, so each load costs the
// same however many the panel holds, whatever paths a client chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keyed_hash.h"

namespace kolvek_engine {

class PanelAssets {
  using List = std::list<std::string>;

 public:
  using const_iterator = List::const_iterator;

  PanelAssets() = default;
  // The index points into the list: a copy indexes its own.
  PanelAssets(const PanelAssets& other) {
    for (const auto& a : other) push_back(a);
  }
  PanelAssets& operator=(const PanelAssets& other) {
    if (this != &other) {
      PanelAssets copy(other);
      swap(copy);
    }
    return *this;
  }
  // Moving a list keeps its nodes, so the index still points at them.
  PanelAssets(PanelAssets&&) = default;
  PanelAssets& operator=(PanelAssets&&) = default;
  void swap(PanelAssets& other) noexcept {
    order_.swap(other.order_);
    index_.swap(other.index_);
  }

  bool contains(std::string_view path) const { return index_.count(path) != 0; }
  // Moves `path` last; false when the panel does not hold it.
  bool move_last(std::string_view path) {
    auto at = index_.find(path);
    if (at == index_.end()) return false;
    order_.splice(order_.end(), order_, at->second);
    return true;
  }
  // Adds a path the panel does not hold, last.  On a failed allocation
  // the list is as it was.
  void push_back(std::string path) {
    order_.push_back(std::move(path));
    try {
      index_.emplace(std::string_view(order_.back()), std::prev(order_.end()));
    } catch (...) {
      order_.pop_back();
      throw;
    }
  }

  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  List order_;
  std::unordered_map<std::string_view, List::iterator, TextHash> index_;
};

}  // namespace kolvek_engine
