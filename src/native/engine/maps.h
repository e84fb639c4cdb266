// The map fields of the wire schema, read through their own classes.
// Reflection reads a map as a repeated field of entries, and doing so
// builds a second copy of the whole map that stays with the message for
// as long as it lives: whatever walks a scene by reflection goes through
// here for its maps.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "kolvek/proto/kobj.pb.h"

namespace kolvek_engine {

// Calls `fn(map)` with the map that field `f` of `m` holds; false (and
// nothing called) when it is not a map this schema has.
template <class Fn>
bool with_map(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
              Fn&& fn) {
  if (!f->is_map()) return false;
  if (const auto* e = dynamic_cast<const kolvek::Kobj*>(&m);
      e != nullptr && f->number() == kolvek::Kobj::kTransformationFieldNumber) {
    fn(e->transformation());
    return true;
  }
  if (const auto* pie = dynamic_cast<const kolvek::Pie*>(&m);
      pie != nullptr && f->number() == kolvek::Pie::kPielabelsFieldNumber) {
    fn(pie->pielabels());
    return true;
  }
  if (const auto* chart = dynamic_cast<const kolvek::OldChart*>(&m);
      chart != nullptr && f->number() == kolvek::OldChart::kLabelsWithIndicesFieldNumber) {
    fn(chart->labels_with_indices());
    return true;
  }
  return false;
}

}  // namespace kolvek_engine
