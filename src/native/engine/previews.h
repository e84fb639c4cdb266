// A model's explanation previews, found by node and type without walking
// them: an update merges in what it brings, at a cost that does not grow
// with what the model holds.  The index keeps no text of its own: its keys
// look at the stored entries' names, which stay as they are for as long
// as the entry does (an entry replaced takes the new picture, and keeps
// its names).  Ordered, not hashed: names are the client's to choose.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "kolvek/proto/onnx.pb.h"
#include "memory.h"

namespace kolvek_engine {

class PreviewIndex {
 public:
  // What one entry of the index takes.
  static constexpr std::uint64_t kEntryBytes = 4 * sizeof(void*) + 2 * sizeof(std::string_view) + 8;
  static std::uint64_t entry_bytes() { return heap_block(kEntryBytes); }

  // What the index takes before its first entry.
  static std::uint64_t index_bytes() { return heap_block(sizeof(Map)); }

  std::size_t size() const { return at_ ? at_->size() : 0; }
  std::uint64_t bytes() const {
    return at_ ? index_bytes() + at_->size() * entry_bytes() : 0;
  }
  void clear() { at_.reset(); }

  // The stored entry of `entry`'s node and type (-1: none).
  int find(const kolvek::Xai_dict& entry) const {
    if (!at_) return -1;
    auto it = at_->find(Key(entry.node_name(), entry.type()));
    return it == at_->end() ? -1 : it->second;
  }

  // Each entry of `src` replaces the stored one of its node and type, the
  // others stay; a new model (file or bytes) drops the old one's.  `src`
  // is left without previews.
  void merge(kolvek::Onnx* dst, kolvek::Onnx* src) {
    if (!src->onnx_filepath().empty() || !src->onnx_bytes().empty()) {
      clear();
      dst->clear_xai_dict();
    }
    if (src->xai_dict_size() == 0) return;
    // The model's entries made before the index (none but in a stored
    // object of an old build) are indexed first.
    if (size() != static_cast<std::size_t>(dst->xai_dict_size())) reindex(*dst);
    if (!at_) at_ = std::make_unique<Map>();
    for (auto& entry : *src->mutable_xai_dict()) {
      const int i = find(entry);
      if (i >= 0) {
        kolvek::Xai_dict* kept = dst->mutable_xai_dict(i);
        kept->mutable_preview_data()->swap(*entry.mutable_preview_data());
        kept->GetReflection()->MutableUnknownFields(kept)->Swap(
            entry.GetReflection()->MutableUnknownFields(&entry));
        continue;
      }
      kolvek::Xai_dict* added = dst->add_xai_dict();
      added->Swap(&entry);
      try {
        at_->emplace(Key(added->node_name(), added->type()), dst->xai_dict_size() - 1);
      } catch (...) {
        dst->mutable_xai_dict()->RemoveLast();
        throw;
      }
    }
    src->clear_xai_dict();
  }

  // Made anew from the model's entries; a later entry of a node and type
  // met before is the one found.
  void reindex(const kolvek::Onnx& dst) {
    clear();
    if (dst.xai_dict_size() == 0) return;
    at_ = std::make_unique<Map>();
    for (int i = 0; i < dst.xai_dict_size(); ++i)
      at_->insert_or_assign(Key(dst.xai_dict(i).node_name(), dst.xai_dict(i).type()), i);
  }

 private:
  using Key = std::pair<std::string_view, std::string_view>;
  using Map = std::map<Key, int>;
  // Made with the first preview: most objects are no model.
  std::unique_ptr<Map> at_;
};

}  // namespace kolvek_engine
