#include "scene.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wire_format_lite.h>

#include "files.h"
#include "frame.h"
#include "kolvek/proto/snapshot.pb.h"
#include "memory.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

std::string shown_text(const std::string& p, std::size_t most) {
  if (p.size() <= most) return p;
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
  return p.substr(0, cut) + "... (" + std::to_string(p.size()) + " bytes)";
}

namespace {

// The block a load parses each small object of its file into, taken
// again for each.
constexpr std::size_t kParseBlock = 64 << 10;

// In a load's table of ids: an object of the file its tags left out.  No
// object's id: the engine's own count up from 2^63.
constexpr std::uint64_t kNotChosen = UINT64_MAX;

// A load's tables have room for this many objects of its file at least.
constexpr std::size_t kIndexLeast = 64;

// An object as its log lines show it: type and name cut shorter than in
// error texts, so that a line costs the log little.
std::string logged(const kolvek::Kobj& env) {
  constexpr std::size_t kShown = 64;
  std::string s = env.type().empty() ? std::string("object") : shown_text(env.type(), kShown);
  if (!env.name().empty()) s += " " + shown_text(env.name(), kShown);
  s += " (id " + std::to_string(env.id()) + ")";
  return s;
}

std::string describe(const kolvek::Kobj& env) {
  std::string s = env.type().empty() ? std::string("object") : shown_text(env.type());
  if (!env.name().empty()) s += " " + shown_text(env.name());
  s += " (id " + std::to_string(env.id()) + ")";
  return s;
}

// Later envelopes of an object carry only what changed since the one
// before (the client clears one-shot fields after every send), so each
// field present in the incoming payload replaces the stored one and every
// other stored field stays.  Sub-messages (vectors, cameras, wrappers) are
// whole values: a vector (0, 5, 0) must not keep an old x.
void merge_payload(pb::Message* dst, pb::Message* src) {
  const pb::Reflection* r = src->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*src, &fields);
  if (!fields.empty()) r->SwapFields(dst, src, fields);
}

}  // namespace

bool is_command(const kolvek::Kobj& env) {
  switch (env.data_case()) {
    case kolvek::Kobj::kWipescene:
    case kolvek::Kobj::kShutwindow:
    case kolvek::Kobj::kLoad:
    case kolvek::Kobj::kForm:
      return true;
    default:
      break;
  }
  const std::string& t = env.type();
  return t == "Save" || t == "Load" || t == "WipeScene" || t == "ShutWindow" || t == "Form";
}

namespace {

// A load of one of the engine's own form assets, as a scene file holds it.
bool is_asset_load(const kolvek::Kobj& e) {
  return (e.type() == "Load" || e.data_case() == kolvek::Kobj::kLoad) &&
         e.opcode() != kolvek::REMOVE && e.filepath_size() > 0 && is_form_asset(e.filepath(0));
}

}  // namespace

bool is_form_asset(const std::string& path) {
  static const std::string kPrefix = "forms/components/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (path.size() <= kPrefix.size() + 4 || path.compare(path.size() - 4, 4, ".klv") != 0)
    return false;
  // No way out of the asset tree.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = next + 1;
  }
  return true;
}

const SceneObject* Scene::find(std::uint64_t id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

std::vector<const SceneObject*> Scene::ordered() const {
  std::vector<const SceneObject*> v;
  v.reserve(order_.size());
  for (const auto& [seq, obj] : order_) v.push_back(obj);
  return v;
}

void Scene::wipe() {
  objects_.clear();
  order_.clear();
  assets_.clear();
  held_.clear();
  used_ = 0;
  unsettled_ = 0;
  unsettled_head_ = nullptr;
  // A large scene leaves the heap full of free space: give it back.
  trim_heap();
}

void Scene::place(SceneObject& obj, std::uint64_t panel) {
  const std::uint64_t id = obj.env.id();
  if (obj.env.has_panel_id()) {
    const std::uint64_t old = obj.env.panel_id().value();
    if (old == panel) return;
    auto h = held_.find(old);
    if (h != held_.end()) {
      h->second.erase(id);
      if (h->second.empty()) held_.erase(h);
    }
  }
  if (panel == 0) {
    obj.env.clear_panel_id();
    return;
  }
  obj.env.mutable_panel_id()->set_value(panel);
  held_[panel].insert(id);
}

void Scene::remove(std::uint64_t id) {
  // A removed panel takes everything placed in it, down the whole chain of
  // placements, with the form assets loaded into any of them.  An id the
  // scene does not hold removes nothing.
  if (objects_.count(id) == 0) return;
  std::vector<std::uint64_t> todo{id};
  while (!todo.empty()) {
    const std::uint64_t cur = todo.back();
    todo.pop_back();
    auto h = held_.find(cur);
    if (h != held_.end()) {
      todo.insert(todo.end(), h->second.begin(), h->second.end());
      held_.erase(h);  // once only, so placements in a loop end
    }
    drop_assets(cur);
    auto it = objects_.find(cur);
    if (it == objects_.end()) continue;
    place(it->second, 0);
    used_ -= std::min(used_, it->second.cost + it->second.unsettled);
    unsettled_ -= std::min(unsettled_, it->second.unsettled);
    unlink_unsettled(it->second);
    order_.erase(it->second.seq);
    objects_.erase(it);
  }
}

namespace {

// Calls `f` with each file the path fields of an envelope's payload name.
template <class F>
void each_payload_file(const kolvek::Kobj& env, F&& f) {
  const auto named = [&f](const std::string& p) {
    if (!p.empty() && !is_form_asset(p)) f(p);
  };
  switch (env.data_case()) {
    case kolvek::Kobj::kOnnx:
      named(env.onnx().onnx_filepath());
      named(env.onnx().numpy_filepath());
      for (const auto& p : env.onnx().numpy_filepaths()) named(p);
      break;
    case kolvek::Kobj::kPanel:
      if (env.panel().has_bg_image()) named(env.panel().bg_image().value());
      break;
    case kolvek::Kobj::kDotcloud:
      if (env.dotcloud().has_elevation_texture()) named(env.dotcloud().elevation_texture().value());
      if (env.dotcloud().has_particle_texture()) named(env.dotcloud().particle_texture().value());
      break;
    default:
      break;
  }
}

// Calls `f` with every file an envelope names: its file list and the path
// fields of its payload.
template <class F>
void each_named_file(const kolvek::Kobj& env, F&& f) {
  for (const auto& p : env.filepath())
    if (!p.empty() && !is_form_asset(p)) f(p);
  each_payload_file(env, f);
}

// How much of a missing file's path its log line shows.
constexpr std::size_t kLoggedPathMax = 1024;

// Payloads up to this size are compared with the one merged last.
constexpr std::size_t kSamePayloadUpTo = 1024;

// Each text of `texts` once, in the order first met: the rest are null.
// Found by sorting, not hashing: the texts are the client's.
void first_of_each(std::vector<const std::string*>* texts) {
  std::vector<std::uint32_t> order(texts->size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& t = *texts;
  std::sort(order.begin(), order.end(), [&t](std::uint32_t a, std::uint32_t b) {
    const int c = t[a]->compare(*t[b]);
    return c != 0 ? c < 0 : a < b;
  });
  // Each run of one text: its first (in the order met) stays.
  for (std::size_t i = 1, head = 0; i < order.size(); ++i) {
    if (*t[order[i]] == *t[order[head]])
      (*texts)[order[i]] = nullptr;
    else
      head = i;
  }
}

}  // namespace

void Scene::look_at_files(const kolvek::Kobj& env, const SceneObject* obj,
                          FilesSeen* seen) const {
  // Views of the envelope's own paths: none is copied.  Each file is
  // looked at once.
  std::vector<const std::string*> named;
  each_named_file(env, [&named](const std::string& p) { named.push_back(&p); });
  if (named.empty()) return;
  first_of_each(&named);
  for (const std::string* p : named) {
    if (p == nullptr) continue;
    const bool listed = obj != nullptr && obj->missing_files.contains(*p);
    if (regular_file(*p)) {
      if (listed) seen->found.push_back(p);
      continue;
    }
    seen->missing.push_back(p);
    if (listed) continue;
    if (seen->grows == 0 && (obj == nullptr || obj->missing_files.empty()))
      seen->grows = MissingFiles::list_bytes();
    seen->grows += MissingFiles::entry_bytes(*p);
  }
}

std::uint64_t Scene::beside(const kolvek::Kobj& env, const FilesSeen& seen) const {
  std::uint64_t n = seen.grows;
  if (env.data_case() == kolvek::Kobj::kOnnx && env.onnx().xai_dict_size() != 0)
    n += PreviewIndex::index_bytes() +
         static_cast<std::uint64_t>(env.onnx().xai_dict_size()) * PreviewIndex::entry_bytes();
  return n;
}

void Scene::apply(kolvek::Kobj&& env, std::uint64_t cost, FilesSeen* seen) {
  const std::uint64_t id = env.id();
  FilesSeen own;
  if (seen == nullptr) {
    look_at_files(env, find(id), &own);
    seen = &own;
  }
  const std::uint64_t extra = beside(env, *seen);
  auto [it, fresh] = objects_.try_emplace(id);
  // A new object is measured once it is made (below).
  if (cost == 0 && !fresh) cost = env.SpaceUsedLong() + kBlockOverhead;
  SceneObject& obj = it->second;
  if (fresh) {
    obj.seq = next_seq_++;
    try {
      order_.emplace_hint(order_.end(), obj.seq, &obj);  // the newest: last
    } catch (...) {
      objects_.erase(it);  // out of memory: no object that no order lists
      throw;
    }
    obj.env.set_id(id);
    obj.cost = kObjectOverhead;
    used_ += obj.cost;
  }
  // The object grows by no more than what came in (its fields move into
  // it, replacing others), the missing files it lists anew and the
  // previews it indexes; counted once the envelope is in, however this
  // ends.
  struct Count {
    Scene* scene;
    SceneObject* obj;
    std::uint64_t bytes;
    bool fresh;
    ~Count() {
      scene->account(*obj, bytes);
      // Measured once: most objects change little after.  Out of memory
      // for measuring, it stays counted as it came.
      if (fresh) try {
          scene->settle(*obj);
        } catch (const std::bad_alloc&) {
        }
    }
  } count{this, &obj, cost + extra, fresh};
  for (const std::string* p : seen->found) obj.missing_files.erase(*p);
  for (const std::string* p : seen->missing) {
    log_(logged(env) + ": file not found: " + shown_text(*p, kLoggedPathMax));
    obj.missing_files.add(*p);
  }
  // An envelope that only sets values the object already has room for
  // (a moved object's: its transforms, its payload as merged last) adds
  // nothing; it is not counted, so such objects are not measured again.
  bool in_place = !fresh && env.filepath_size() == 0 && !env.has_panel_id() &&
                  env.to_panel().empty();
  kolvek::Kobj& cur = obj.env;
  if (!env.type().empty() && env.type() != cur.type()) {
    cur.set_type(env.type());
    in_place = false;
  }
  if (!env.name().empty() && env.name() != cur.name()) {
    cur.set_name(env.name());
    in_place = false;
  }
  auto& transforms = *cur.mutable_transformation();
  for (const auto& [key, vec] : env.transformation()) {
    auto at = transforms.find(key);
    if (at == transforms.end()) {
      transforms[key] = vec;
      in_place = false;
    } else {
      // In place only when it takes no more than the value it replaces: a
      // value may carry unknown fields of any size.
      if (!vec.GetReflection()->GetUnknownFields(vec).empty() &&
          vec.SpaceUsedLong() > at->second.SpaceUsedLong())
        in_place = false;
      at->second = vec;
    }
  }
  // Files the object named that this envelope may take away, of those it
  // lists as missing: a replaced file list's, a replaced payload member's,
  // and replaced payload fields' (each brought by an envelope before).
  // Views of the texts taken out, which this call keeps alive.
  std::vector<const std::string*> gone;
  const auto listed = [&obj, &gone](const std::string& p) {
    if (obj.missing_files.contains(p)) gone.push_back(&p);
  };
  if (env.filepath_size() > 0) {
    cur.mutable_filepath()->Swap(env.mutable_filepath());
    for (const auto& p : env.filepath()) listed(p);  // the old list, swapped out
  }
  if (env.has_panel_id() && env.panel_id().value() != id) place(obj, env.panel_id().value());
  if (!env.to_panel().empty()) cur.set_to_panel(env.to_panel());

  // A payload member replaced by another, kept until the end.
  std::unique_ptr<pb::Message> old_member;
  if (env.data_case() != kolvek::Kobj::DATA_NOT_SET) {
    static const pb::Descriptor* const kobj = kolvek::Kobj::descriptor();
    const pb::Reflection* r = env.GetReflection();
    const pb::FieldDescriptor* f = kobj->FindFieldByNumber(env.data_case());
    if (cur.data_case() != env.data_case()) {
      if (cur.data_case() != kolvek::Kobj::DATA_NOT_SET) {
        each_payload_file(cur, listed);
        old_member.reset(r->ReleaseMessage(&cur, kobj->FindFieldByNumber(cur.data_case())));
      }
      obj.previews.clear();
      obj.last_payload.clear();
      in_place = false;
    }
    pb::Message* dst = r->MutableMessage(&cur, f);  // selects the member
    pb::Message* src = r->MutableMessage(&env, f);
    const bool onnx = env.data_case() == kolvek::Kobj::kOnnx;
    if (onnx) {
      // Previews merged in are the object's from now on: it grows by them.
      auto* model = static_cast<kolvek::Onnx*>(src);
      if (model->xai_dict_size() != 0 || !model->onnx_filepath().empty() ||
          !model->onnx_bytes().empty())
        in_place = false;
      obj.previews.merge(static_cast<kolvek::Onnx*>(dst), model);
    }
    // Most later envelopes carry their member emptied, or the very one
    // merged last (a moved object sends its payload as it stands): nothing
    // to merge.  Only small payloads of objects sent before are compared
    // (and kept): an object sent once keeps nothing for it.
    const std::size_t size = src->ByteSizeLong();
    if (size != 0) {
      std::string& wire = payload_wire_;
      const bool small = !fresh && !onnx && size <= kSamePayloadUpTo;
      if (small) {
        wire.clear();
        src->AppendToString(&wire);
      }
      if (!small || wire != obj.last_payload) {
        in_place = false;
        merge_payload(dst, src);
        each_payload_file(env, listed);  // the replaced fields' old values, swapped out
        if (small)
          obj.last_payload.swap(wire);
        else
          obj.last_payload.clear();
      }
    }
  }
  if (in_place) count.bytes = extra;
  if (gone.empty()) return;
  // Only files the object names now can be missing.
  const auto before = [](const std::string* a, const std::string* b) { return *a < *b; };
  std::sort(gone.begin(), gone.end(), before);
  gone.erase(std::unique(gone.begin(), gone.end(),
                         [](const std::string* a, const std::string* b) { return *a == *b; }),
             gone.end());
  std::vector<char> named_now(gone.size(), 0);
  const auto still = [&](const std::string& p) {
    auto at = std::lower_bound(gone.begin(), gone.end(), &p, before);
    if (at != gone.end() && **at == p) named_now[at - gone.begin()] = 1;
  };
  each_payload_file(cur, still);
  for (const auto& p : cur.filepath()) still(p);
  for (std::size_t i = 0; i < gone.size(); ++i)
    if (!named_now[i]) obj.missing_files.erase(*gone[i]);
}

namespace {

// What one asset of a panel's list takes: its node in the list (links and
// the path), its entry in the index (link, key, node, kept hash), up to two
// buckets, and the path's own block when it is too long to sit inside.
std::uint64_t asset_cost(const std::string& asset) {
  return heap_block(2 * sizeof(void*) + sizeof(std::string)) +
         heap_block(3 * sizeof(void*) + sizeof(std::string_view)) + 2 * sizeof(void*) +
         (asset.size() > 15 ? heap_block(asset.size() + 1) : 0);
}

}  // namespace

bool Scene::place_asset(const std::string& asset, std::uint64_t panel, std::string* error) {
  // A path the panel holds already is not added again: it only moves last.
  auto held = assets_.find(panel);
  if (held != assets_.end() && held->second.move_last(asset)) return true;
  const std::uint64_t cost = asset_cost(asset);
  if (!room_for(cost)) {
    *error = "cannot load " + shown_text(asset) + ": the form asset takes about " +
             std::to_string(cost) + " bytes, and the scene holds " + std::to_string(used_) +
             " bytes of at most " + std::to_string(limits_.memory) + " (--max-scene)";
    return false;
  }
  assets_[panel].push_back(asset);
  used_ += cost;
  return true;
}

void Scene::add_assets(std::uint64_t panel, const FileAsset* from, const FileAsset* to) {
  // As loading them one at a time: one the panel holds (or the file
  // named before) moves last, at no cost; each step costs the same
  // however many the panel holds.
  auto& list = assets_[panel];
  for (const FileAsset* a = from; a != to; ++a) {
    if (list.move_last(a->path)) continue;
    list.push_back(a->path);
    used_ += asset_cost(a->path);
  }
}

void Scene::drop_assets(std::uint64_t panel) {
  auto held = assets_.find(panel);
  if (held == assets_.end()) return;
  for (const auto& a : held->second) used_ -= std::min(used_, asset_cost(a));
  assets_.erase(held);
}

namespace {

// The position an answer gives an object: 0 where none was set.
const kolvek::Vec4* position_of(const kolvek::Kobj& env) {
  auto it = env.transformation().find("position");
  return it == env.transformation().end() ? nullptr : &it->second;
}

// A length-delimited field of `n` bytes, its tag one byte.
std::uint64_t field_bytes(std::uint64_t n) {
  return 1 + pb::io::CodedOutputStream::VarintSize64(n) + n;
}

// A singular text, left out when empty.
std::uint64_t text_field(const std::string& s) { return s.empty() ? 0 : field_bytes(s.size()); }

// A packed run of the positions of `objects` objects.
std::uint64_t positions_field(std::uint64_t objects) {
  return objects == 0 ? 0 : field_bytes(3 * objects * sizeof(double));
}

std::uint8_t* write_positions_head(std::uint64_t objects, std::uint8_t* p) {
  using wfl = pb::internal::WireFormatLite;
  if (objects == 0) return p;
  p = wfl::WriteTagToArray(kolvek::Form::kValuesFieldNumber, wfl::WIRETYPE_LENGTH_DELIMITED, p);
  return pb::io::CodedOutputStream::WriteVarint64ToArray(3 * objects * sizeof(double), p);
}

std::uint8_t* write_position(const kolvek::Kobj& env, std::uint8_t* p) {
  using wfl = pb::internal::WireFormatLite;
  const kolvek::Vec4* v = position_of(env);
  p = wfl::WriteDoubleNoTagToArray(v != nullptr ? v->x() : 0.0, p);
  p = wfl::WriteDoubleNoTagToArray(v != nullptr ? v->y() : 0.0, p);
  return wfl::WriteDoubleNoTagToArray(v != nullptr ? v->z() : 0.0, p);
}

}  // namespace

bool Scene::answer_form(std::uint64_t id, const kolvek::Form& query, std::string* answer,
                        std::string* error) const {
  using wfl = pb::internal::WireFormatLite;
  using pb::io::CodedOutputStream;
  const bool subforms = query.has_subform_data();
  // What each panel holds, in creation order, found once: pointers, never
  // copies of what the objects hold.
  std::vector<std::pair<std::uint64_t, const SceneObject*>> held;
  if (subforms) {
    for (const auto& [seq, c] : order_) {
      if (c->env.has_panel_id()) held.emplace_back(c->env.panel_id().value(), c);
    }
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const auto children = [&held](std::uint64_t panel) {
    return std::equal_range(held.begin(), held.end(), std::make_pair(panel, nullptr),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  // A subform's bytes, and the number of objects it lists.
  const auto subform = [&](const SceneObject& o, std::uint64_t* listed) {
    auto [b, e] = children(o.env.id());
    std::uint64_t words = 0;
    for (auto c = b; c != e; ++c) words += field_bytes(c->second->env.name().size());
    *listed = static_cast<std::uint64_t>(e - b);
    return text_field(o.env.type()) + positions_field(*listed) + words +
           text_field(o.env.name());
  };
  // Sized first: it is refused before anything of it is made.
  std::uint64_t selected = 0, words = 0, subs = 0;
  const std::string* parent = nullptr;
  for (const auto& [seq, op] : order_) {
    const SceneObject& o = *op;
    if (o.env.type() != query.type()) continue;
    if (selected++ == 0 && o.env.has_panel_id()) {
      if (const SceneObject* p = find(o.env.panel_id().value())) parent = &p->env.name();
    }
    words += field_bytes(o.env.name().size());
    if (subforms) {
      std::uint64_t listed = 0;
      subs += field_bytes(subform(o, &listed));
    }
  }
  const std::uint64_t values = positions_field(selected);
  const std::uint64_t form = text_field(query.type()) + values + words + subs +
                             (parent != nullptr ? text_field(*parent) : 0) + (subforms ? 2 : 0);
  static const std::string kType = "Form";
  const std::uint64_t size = (id != 0 ? 1 + CodedOutputStream::VarintSize64(id) : 0) +
                             field_bytes(kType.size()) + 2 +
                             CodedOutputStream::VarintSize64(form) + form;
  if (std::string why = answer_check_ ? answer_check_(size) : std::string(); !why.empty()) {
    *error = "form query for \"" + shown_text(query.type()) + "\" refused: its answer would take " +
             std::to_string(size) + " bytes, " + why + "; the scene is kept as it was";
    return false;
  }
  // Made at its size, with room for the frame's header: the server puts
  // that in front without a copy.
  answer->reserve(size + kHeaderSize);
  answer->resize(size);
  auto* p = reinterpret_cast<std::uint8_t*>(answer->data());
  if (id != 0) p = wfl::WriteUInt64ToArray(kolvek::Kobj::kIdFieldNumber, id, p);
  p = wfl::WriteStringToArray(kolvek::Kobj::kTypeFieldNumber, kType, p);
  p = wfl::WriteTagToArray(kolvek::Kobj::kFormFieldNumber, wfl::WIRETYPE_LENGTH_DELIMITED, p);
  p = CodedOutputStream::WriteVarint64ToArray(form, p);
  if (!query.type().empty())
    p = wfl::WriteStringToArray(kolvek::Form::kTypeFieldNumber, query.type(), p);
  // The positions, names and subforms of the objects, each written where
  // its run goes, in one pass over them.
  std::uint8_t* at_values = write_positions_head(selected, p);
  std::uint8_t* at_words = p + values;
  std::uint8_t* at_subs = at_words + words;
  for (const auto& [seq, op] : order_) {
    const SceneObject& o = *op;
    if (o.env.type() != query.type()) continue;
    at_values = write_position(o.env, at_values);
    at_words = wfl::WriteStringToArray(kolvek::Form::kWordsFieldNumber, o.env.name(), at_words);
    if (!subforms) continue;
    std::uint64_t listed = 0;
    const std::uint64_t bytes = subform(o, &listed);
    std::uint8_t* q = wfl::WriteTagToArray(kolvek::Form::kSubformsFieldNumber,
                                           wfl::WIRETYPE_LENGTH_DELIMITED, at_subs);
    q = CodedOutputStream::WriteVarint64ToArray(bytes, q);
    if (!o.env.type().empty())
      q = wfl::WriteStringToArray(kolvek::Form::kTypeFieldNumber, o.env.type(), q);
    q = write_positions_head(listed, q);
    auto [b, e] = children(o.env.id());
    for (auto c = b; c != e; ++c) q = write_position(c->second->env, q);
    for (auto c = b; c != e; ++c)
      q = wfl::WriteStringToArray(kolvek::Form::kWordsFieldNumber, c->second->env.name(), q);
    if (!o.env.name().empty())
      q = wfl::WriteStringToArray(kolvek::Form::kParentNameFieldNumber, o.env.name(), q);
    at_subs = q;
  }
  p = at_subs;
  if (parent != nullptr && !parent->empty())
    p = wfl::WriteStringToArray(kolvek::Form::kParentNameFieldNumber, *parent, p);
  if (subforms) p = wfl::WriteBoolToArray(kolvek::Form::kHasSubformDataFieldNumber, true, p);
  if (p != reinterpret_cast<std::uint8_t*>(answer->data()) + size) {
    // Never: the sizes above are the writes below.
    std::string().swap(*answer);
    *error = "form query refused: its answer came out of another size than it was sized";
    return false;
  }
  return true;
}

namespace {

// A path no file can have is refused before its error texts repeat it.
bool path_within(const std::string& path, const char* what, std::string* error) {
  if (path.size() < PATH_MAX) return true;
  *error = std::string(what) + " refused: its path takes " + std::to_string(path.size()) +
           " bytes, and a path has fewer than " + std::to_string(PATH_MAX) + " (" +
           shown_text(path) + ")";
  return false;
}

}  // namespace

Outcome Scene::handle(kolvek::Kobj&& env, bool debug, bool want_reply, std::uint64_t cost) {
  Outcome out;
  const std::uint64_t id = env.id();
  const bool stop = debug && env.opcode() == kolvek::STOP;
  kolvek::Kobj reply;
  reply.set_id(id);
  std::string error;
  // A load's or a form query's answer, made as it goes out.
  std::string load_answer;
  bool answered = false;

  if (is_command(env)) {
    if (env.data_case() == kolvek::Kobj::kForm) {
      // Nobody waits for it: not made.
      if (want_reply) answered = answer_form(id, env.form(), &load_answer, &error);
    } else if (env.data_case() == kolvek::Kobj::kWipescene || env.type() == "WipeScene") {
      if (env.wipescene().clear()) wipe();
    } else if (env.data_case() == kolvek::Kobj::kShutwindow || env.type() == "ShutWindow") {
      if (env.shutwindow().close()) {
        shut_ = true;
        out.shut = true;
      }
    } else if ((env.type() == "Save" || env.type() == "Load" ||
                env.data_case() == kolvek::Kobj::kLoad) &&
               env.opcode() == kolvek::REMOVE) {
      // delete() of a save or load command: commands are never kept, so
      // there is nothing to remove, and nothing is written or loaded.
    } else if (env.type() == "Save") {
      if (env.filepath_size() == 0)
        error = "save: the envelope names no file to write";
      else if (path_within(env.filepath(0), "save", &error))
        save(env.filepath(0), &error);
    } else if (env.type() == "Load" || env.data_case() == kolvek::Kobj::kLoad) {
      reply.set_type("Load");
      if (env.filepath_size() == 0) {
        error = "load: the envelope names no file to load";
      } else if (is_form_asset(env.filepath(0)) || path_within(env.filepath(0), "load", &error)) {
        std::vector<std::string> tags(env.load().load_tag().begin(), env.load().load_tag().end());
        const std::uint64_t panel = env.has_panel_id() ? env.panel_id().value() : 0;
        answered = load(env.filepath(0), panel, tags, id, want_reply ? &load_answer : nullptr,
                        &error) &&
                   want_reply;
      }
    }
  } else if (id != 0) {
    if (env.opcode() == kolvek::REMOVE)
      remove(id);
    else if (foreign_own_id(env, &error))
      ;  // refused with the error below
    else if (!files_within(env, &error))
      out.refusal = error;
    else {
      // What it adds to its object is counted before it is taken: its
      // missing files and its previews with the rest.
      FilesSeen seen;
      look_at_files(env, find(id), &seen);
      if (admit(env, cost, beside(env, seen), &error))
        apply(std::move(env), cost, &seen);
      else
        out.refusal = error;
    }
  }

  if (!error.empty()) log_(error);
  if (want_reply) {
    out.reply = true;
    out.error = !error.empty();
    out.payload = out.error ? error : answered ? std::move(load_answer) : reply.SerializeAsString();
    out.hold = stop;
  }
  return out;
}

bool Scene::foreign_own_id(const kolvek::Kobj& env, std::string* error) const {
  // The engine's ids name what it loaded, and only while the scene holds
  // it: taken by a client, a later load would give the same id to another
  // object, which would take over or remove the client's.
  const std::uint64_t id = env.id();
  if (id >= kOwnIdsFrom && objects_.count(id) == 0) {
    *error = describe(env) + ": ids from 2^63 up are the engine's own (for the objects it loads), " +
             "and the scene holds no object of this one";
    return true;
  }
  if (env.has_panel_id()) {
    const std::uint64_t panel = env.panel_id().value();
    if (panel >= kOwnIdsFrom && panel != id && objects_.count(panel) == 0) {
      *error = describe(env) + ": panel id " + std::to_string(panel) +
               " is of the engine's own (for the objects it loads), and the scene holds no "
               "object of that id";
      return true;
    }
  }
  return false;
}

bool Scene::load(const std::string& path, std::uint64_t panel, const std::vector<std::string>& tags,
                 std::uint64_t answer_id, std::string* answer, std::string* error) {
  if (panel >= kOwnIdsFrom && objects_.count(panel) == 0) {
    *error = "cannot load " + path + " into panel " + std::to_string(panel) +
             ": ids from 2^63 up are the engine's own (for the objects it loads), and the scene "
             "holds no object of that id";
    return false;
  }
  if (is_form_asset(path)) {
    if (!place_asset(path, panel, error)) return false;
    if (answer != nullptr)
      write_answer(next_seq_, answer_id, answer_size(next_seq_, answer_id), answer);
    return true;
  }
  // What a large file leaves free in the heap goes back to the system
  // once the load ends, however it ends.
  struct TrimAfter {
    bool large = false;
    ~TrimAfter() {
      if (large) trim_heap();
    }
  } trim;
  FileReader file;
  if (!file.open(path, max_file_, error)) return false;
  trim.large = file.size() >= kOwnPagesFrom;
  // A load is one step: every object it makes is newer than this, and a
  // load that fails at any point (its file, the budget, the memory the
  // process may have, its answer) takes them all away again, leaving the
  // scene as it was.
  const std::uint64_t first = next_seq_, first_id = next_own_id_;
  bool loaded = false, out_of_memory = false;
  LoadBook book;
  std::vector<FileAsset> file_assets;
  // The target panel's assets as they were, should the load be undone
  // once the file's are in (the load's own panels go with their objects).
  PanelAssets target_before;
  bool target_touched = false, target_had = false;
  try {
    loaded = load_objects(file, path, first, panel, tags, &book, &file_assets, error);
    if (loaded && !file_assets.empty()) {
      std::uint64_t cost = 0;
      for (const auto& a : file_assets) cost += asset_cost(a.path);
      book = LoadBook();
      if (!room_for(cost)) {
        loaded = false;
        *error = "cannot load " + path + ": its form assets take about " + std::to_string(cost) +
                 " bytes, and the scene holds " + std::to_string(used_) + " bytes of at most " +
                 std::to_string(limits_.memory) + " (--max-scene)";
      } else {
        auto held = assets_.find(panel);
        if (held != assets_.end()) {
          target_before = held->second;
          target_had = true;
        }
        target_touched = true;
        // Panel by panel, each in the file's order.
        std::stable_sort(file_assets.begin(), file_assets.end(),
                         [](const FileAsset& a, const FileAsset& b) { return a.panel < b.panel; });
        for (auto at = file_assets.begin(); at != file_assets.end();) {
          auto end = at;
          while (end != file_assets.end() && end->panel == at->panel) ++end;
          add_assets(at->panel, &*at, &*at + (end - at));
          at = end;
        }
      }
    }
    if (loaded && answer != nullptr) {
      // The answer takes the place of what the load kept to make the
      // objects, within what replies may hold.
      book = LoadBook();
      const AnswerSize size = answer_size(first, answer_id);
      const std::string why = answer_check_ ? answer_check_(size.envelope) : std::string();
      if (why.empty()) {
        write_answer(first, answer_id, size, answer);
      } else {
        loaded = false;
        *error = "cannot load " + path + ": the answer listing its objects would take " +
                 std::to_string(size.envelope) + " bytes, " + why +
                 "; the scene is kept as it was";
      }
    }
  } catch (const std::bad_alloc&) {
    loaded = false;
    out_of_memory = true;
  }
  if (loaded) return true;
  if (answer != nullptr) std::string().swap(*answer);
  undo_load(first);
  if (target_touched) {
    auto held = assets_.find(panel);
    if (held != assets_.end()) {
      for (const auto& a : held->second) used_ -= std::min(used_, asset_cost(a));
      if (target_had) {
        held->second.swap(target_before);
        for (const auto& a : held->second) used_ += asset_cost(a);
      } else {
        assets_.erase(held);
      }
    }
  }
  next_seq_ = first;
  next_own_id_ = first_id;
  if (out_of_memory)
    *error = "cannot load " + path +
             ": the engine ran out of memory loading it (the process may have less than "
             "--max-scene); the scene is kept as it was";
  else if (error->empty())
    *error = load_refusal(book, path);
  return false;
}

std::uint64_t Scene::load_index_bytes(std::size_t objects) {
  objects = std::max(objects, kIndexLeast);
  return NameSet::bytes_for(objects) + IdMap::bytes_for(objects) + kParseBlock;
}

void Scene::undo_load(std::uint64_t first) {
  // Allocates nothing: it runs after an allocation failed.  Only what the
  // load made goes, and nothing but that was placed in it.
  for (auto at = order_.lower_bound(first); at != order_.end();) {
    const std::uint64_t id = at->second->env.id();
    auto it = objects_.find(id);
    if (it != objects_.end()) {
      SceneObject& obj = it->second;
      place(obj, 0);
      held_.erase(id);
      drop_assets(id);
      used_ -= std::min(used_, obj.cost + obj.unsettled);
      unsettled_ -= std::min(unsettled_, obj.unsettled);
      unlink_unsettled(obj);
      objects_.erase(it);
    }
    at = order_.erase(at);
  }
}

bool Scene::index_scene(LoadBook* book, std::size_t expected) {
  expected = std::max(expected, kIndexLeast);
  const std::size_t names = objects_.size() + expected;
  if (!load_room(book, NameSet::bytes_for(names) + IdMap::bytes_for(expected))) return false;
  book->names.reserve(names);
  book->ids.reserve(expected);
  for (const auto& [id, o] : objects_) {
    const std::string& name = o.env.name();
    if (!name.empty() && !book->names.contains(name)) book->names.insert(&name);
  }
  return true;
}

bool Scene::index_room(LoadBook* book) {
  // Grown by doubling where the file did not say how many objects it has.
  const auto grow = [this, book](auto& table) {
    if (!table.full()) return true;
    const std::size_t n = table.size() + std::max(table.size(), kIndexLeast);
    if (!load_room(book, table.bytes_for(n))) return false;
    table.reserve(n);
    return true;
  };
  return grow(book->names) && grow(book->ids);
}

bool Scene::name_new_object(LoadBook* book, kolvek::Kobj* e) {
  static const std::string kUnnamed = "object";
  const std::string& own = !e->name().empty() ? e->name() : !e->type().empty() ? e->type() : kUnnamed;
  if (!book->names.contains(own)) {
    if (&own != &e->name()) e->set_name(own);
    return true;
  }
  auto at = book->next_suffix.find(own);
  if (at == book->next_suffix.end()) {
    const std::uint64_t entry = suffix_entry(own);
    if (!load_room(book, entry)) return false;
    at = book->next_suffix.emplace(own, 1).first;
    book->held += entry;
  }
  std::string candidate;
  do {
    candidate = own;
    candidate += '_';
    candidate += std::to_string(at->second++);
  } while (book->names.contains(candidate));
  e->set_name(std::move(candidate));
  return true;
}

bool Scene::load_objects(FileReader& file, const std::string& path, std::uint64_t first,
                         std::uint64_t panel, const std::vector<std::string>& tags,
                         LoadBook* book, std::vector<FileAsset>* assets, std::string* error) {
  using wfl = pb::internal::WireFormatLite;
  const std::set<std::string> wanted(tags.begin(), tags.end());
  // The file's ids belong to the process that recorded it and would clash
  // with the ids of the scripts talking to this engine now: every loaded
  // object gets an id of the engine's own range and a name not yet taken.
  bool indexed = false;
  // Objects are taken one at a time, each parsed from its own bytes: the
  // load holds the scene, what it keeps of each object so far, and one
  // object of the file, never the whole file.
  std::uint64_t saved = 0, elements = 0;
  bool counted = false, parsed = true;
  std::string bytes;
  book->held += kParseBlock;
  if (!load_room(book, 0)) return false;
  pb::ArenaOptions blocks;
  std::unique_ptr<char[]> first_block(new char[kParseBlock]);
  blocks.initial_block = first_block.get();
  blocks.initial_block_size = kParseBlock;
  pb::Arena arena(blocks);
  // The next field's bytes, when it is one of the message's (false: not
  // read, its field skipped, or the file ends short).
  const auto read_field = [&](pb::io::CodedInputStream& in) {
    std::uint64_t length = 0;
    if (!in.ReadVarint64(&length) || length > static_cast<std::uint64_t>(in.BytesUntilLimit()))
      return parsed = false;
    if (!load_room(book, heap_block(length))) return false;
    // Read into a buffer of its size: a buffer grown for it would take up
    // to twice that.
    if (bytes.capacity() != length) {
      std::string().swap(bytes);
      bytes.reserve(length);
    }
    return parsed = in.ReadString(&bytes, static_cast<int>(length));
  };
  {
    pb::io::CodedInputStream in(file.stream());
    in.SetTotalBytesLimit(INT_MAX);
    in.PushLimit(static_cast<int>(file.size()));
    for (bool head = true; parsed && !book->refused; head = false) {
      const int at = in.CurrentPosition();
      const std::uint32_t tag = in.ReadTag();
      if (tag == 0) {
        parsed = in.ConsumedEntireMessage();
        break;
      }
      if (head && tag == kObjectCountField << 3 && in.CurrentPosition() == at + 1) {
        counted = parsed = in.ReadVarint64(&saved);
        // The tables are made once at their size; a count the file cannot
        // hold (each object takes 4 bytes at least) asks no more than it
        // could, and refuses the load once its objects are counted.
        if (parsed && wanted.empty())
          indexed = index_scene(book, static_cast<std::size_t>(std::min(saved, file.size() / 4)));
        continue;
      }
      const std::uint32_t number = wfl::GetTagFieldNumber(tag);
      if (number == 0) {
        parsed = false;
        break;
      }
      if (wfl::GetTagWireType(tag) != wfl::WIRETYPE_LENGTH_DELIMITED || number > 2) {
        parsed = wfl::SkipField(&in, tag);
        continue;
      }
      if (number == 2) ++elements;
      if (!read_field(in)) continue;
      if (number == 1) {
        // The time stamp: kept by no object, and parsed only to refuse
        // what protobuf would refuse.
        pb::Timestamp stamp;
        if (load_fits(book, bytes, pb::Timestamp::descriptor(), 0) != 0)
          parsed = stamp.ParseFromString(bytes);
        continue;
      }
      if (!indexed && !(indexed = index_scene(book, 0))) continue;
      const std::uint64_t cost =
          load_fits(book, bytes, kolvek::Kobj::descriptor(), kObjectOverhead);
      if (cost == 0) continue;
      // A small object is parsed into the load's own block, which the next
      // one takes again: what the object keeps is copied out of it, and
      // the parse's remains never lie among what the scene keeps.  A
      // large one is parsed where it stays: a copy would hold it twice.
      struct Reset {
        pb::Arena& arena;
        ~Reset() { arena.Reset(); }
      } reset{arena};
      std::unique_ptr<kolvek::Kobj> large;
      kolvek::Kobj& e = cost <= kParseBlock
                            ? *pb::Arena::CreateMessage<kolvek::Kobj>(&arena)
                            : *(large = std::make_unique<kolvek::Kobj>());
      if (!(parsed = e.ParseFromString(bytes))) continue;
      // A large object's bytes go before it is taken.
      if (bytes.capacity() >= kOwnPagesFrom) std::string().swap(bytes);
      // Objects of the file ask what envelopes may: one naming more files
      // than an envelope may refuses the load.
      std::string why;
      if (!files_within(e, &why)) {
        *error = "cannot load " + path + ": " + why;
        return false;
      }
      // A form asset loaded into a panel is part of the scene (and reads
      // no file): it goes into its panel once the load has the objects.
      if (is_asset_load(e)) {
        const std::string& asset = e.filepath(0);
        const std::uint64_t entry = sizeof(FileAsset) + asset_cost(asset);
        if (!load_room(book, entry)) continue;
        assets->push_back({e.has_panel_id() ? e.panel_id().value() : 0, asset});
        book->held += entry;
        continue;
      }
      // A recorded scene holds objects, not commands: replaying a save, a
      // load or a wipe from a file would act on files and scenes the user
      // never named.
      if (is_command(e) || e.id() == 0) continue;
      const std::uint64_t fid = e.id();
      std::uint64_t* mapped = book->ids.find(fid);
      if (mapped != nullptr && *mapped == 0) mapped = nullptr;  // removed: made anew
      // Tags choose objects by the name they are made with: what follows
      // for an object (its changes, its removal, which name none, or
      // another) applies to it as in a whole load, or not at all.
      if (mapped != nullptr && *mapped == kNotChosen) {
        if (e.opcode() == kolvek::REMOVE) *mapped = 0;
        continue;
      }
      if (!wanted.empty() && mapped == nullptr && wanted.count(e.name()) == 0) {
        if (e.opcode() != kolvek::REMOVE && index_room(book)) book->ids[fid] = kNotChosen;
        continue;
      }
      if (e.opcode() == kolvek::REMOVE) {
        auto gone = mapped != nullptr ? objects_.find(*mapped) : objects_.end();
        if (gone != objects_.end()) {
          // Its name stays taken, kept by the book from now on.
          const std::string& name = gone->second.env.name();
          const std::uint64_t entry = removed_name_entry(name);
          if (!load_room(book, entry)) continue;
          book->removed_names.push_front(name);
          book->held += entry;
          book->names.repoint(&book->removed_names.front());
          remove(*mapped);
          *mapped = 0;
        }
        continue;
      }
      const bool fresh = mapped == nullptr;
      // What it adds beside its bytes (missing files, previews) counts too.
      FilesSeen seen;
      look_at_files(e, fresh ? nullptr : find(*mapped), &seen);
      const std::uint64_t extra = beside(e, seen);
      book->need += extra;
      std::uint64_t nid = 0;
      if (fresh) {
        if (!index_room(book) || !name_new_object(book, &e) || !load_room(book, cost + extra))
          continue;
        nid = next_own_id_++;
        while (objects_.count(nid)) nid = next_own_id_++;
      } else {
        if (!load_room(book, cost + extra)) continue;
        nid = *mapped;
        e.clear_name();  // it keeps the name it was given
      }
      // Placed once the load has every object: until then the panel the
      // file names is its own id, and waits in the object's envelope.
      const bool in_panel = e.has_panel_id();
      const std::uint64_t file_panel = in_panel ? e.panel_id().value() : 0;
      e.clear_panel_id();
      e.set_id(nid);
      e.set_opcode(kolvek::DEFAULT);
      apply(std::move(e), 0, &seen);
      kolvek::Kobj& made = objects_.at(nid).env;
      if (in_panel) made.mutable_panel_id()->set_value(file_panel);
      if (fresh) {
        book->names.insert(&made.name());
        book->ids[fid] = nid;
      }
    }
    // Refused for the budget: what the whole file would take, for the
    // error, from the rest of it walked, not parsed.
    while (parsed && book->refused) {
      const std::uint32_t tag = in.ReadTag();
      if (tag == 0) break;
      if (tag != (2u << 3 | wfl::WIRETYPE_LENGTH_DELIMITED)) {
        parsed = wfl::SkipField(&in, tag);
        continue;
      }
      std::uint64_t length = 0;
      parsed = in.ReadVarint64(&length) &&
               length <= static_cast<std::uint64_t>(in.BytesUntilLimit()) &&
               in.ReadString(&bytes, static_cast<int>(length));
      if (parsed) book_unread(book, bytes);
      std::string().swap(bytes);
    }
  }
  // A file that changed while it was read says so, whatever its bytes made.
  if (!file.finish(error)) return false;
  if (!parsed) {
    *error = "cannot load " + path + ": not a kolvek scene or snapshot file (it does not parse)";
    return false;
  }
  if (book->refused) return false;  // the error is made once the scene is back as it was
  if (counted && saved != elements) {
    *error = "cannot load " + path + ": it holds " + std::to_string(elements) +
             " objects of the " + std::to_string(saved) +
             " it was saved with (a copy cut short, or changed since)";
    return false;
  }
  for (auto at = order_.lower_bound(first); at != order_.end(); ++at) {
    SceneObject& obj = *at->second;
    const std::uint64_t nid = obj.env.id();
    // A panel loaded with the object keeps holding it; objects in no panel,
    // or in one the file does not hold, go into the target panel.
    std::uint64_t where = panel;
    if (obj.env.has_panel_id()) {
      const std::uint64_t file_panel = obj.env.panel_id().value();
      obj.env.clear_panel_id();
      const std::uint64_t* p = file_panel != 0 ? book->ids.find(file_panel) : nullptr;
      if (p != nullptr && *p != 0 && *p != kNotChosen && *p != nid) where = *p;
    }
    place(obj, where);
  }
  // Assets follow their panel the same way; with tags, only those of a
  // panel loaded come.
  for (auto& a : *assets) {
    const std::uint64_t* p = a.panel != 0 ? book->ids.find(a.panel) : nullptr;
    if (p != nullptr && *p != 0 && *p != kNotChosen)
      a.panel = *p;
    else if (!wanted.empty())
      a.path.clear();
    else
      a.panel = panel;
  }
  assets->erase(std::remove_if(assets->begin(), assets->end(),
                               [](const FileAsset& a) { return a.path.empty(); }),
                assets->end());
  return true;
}

Scene::AnswerSize Scene::answer_size(std::uint64_t first, std::uint64_t answer_id) const {
  using pb::io::CodedOutputStream;
  const auto field = [](std::uint64_t n) { return 1 + CodedOutputStream::VarintSize64(n) + n; };
  AnswerSize size;
  std::uint64_t ids = 0;
  for (auto at = order_.lower_bound(first); at != order_.end(); ++at) {
    const kolvek::Kobj& env = at->second->env;
    size.names += field(env.name().size());
    size.types += field(env.type().size());
    ids += CodedOutputStream::VarintSize64(env.id());
  }
  if (ids != 0) size.ids = field(ids);
  // The table's field number takes two bytes of its tag.
  size.envelope = (answer_id != 0 ? 1 + CodedOutputStream::VarintSize64(answer_id) : 0) +
                  field(4) + 1 + field(size.names + size.ids + size.types);
  return size;
}

void Scene::write_answer(std::uint64_t first, std::uint64_t answer_id, const AnswerSize& size,
                         std::string* answer) const {
  using wfl = pb::internal::WireFormatLite;
  using pb::io::CodedOutputStream;
  // Room for the frame's header is made with it: the server puts that in
  // front without a copy.
  answer->reserve(size.envelope + kHeaderSize);
  answer->resize(size.envelope);
  auto* p = reinterpret_cast<std::uint8_t*>(answer->data());
  if (answer_id != 0) p = wfl::WriteUInt64ToArray(kolvek::Kobj::kIdFieldNumber, answer_id, p);
  static const std::string kType = "Load";
  p = wfl::WriteStringToArray(kolvek::Kobj::kTypeFieldNumber, kType, p);
  p = wfl::WriteTagToArray(kolvek::Kobj::kTableFieldNumber, wfl::WIRETYPE_LENGTH_DELIMITED, p);
  p = CodedOutputStream::WriteVarint64ToArray(size.names + size.ids + size.types, p);
  // The table's names, ids and types, each written where its run goes,
  // in one pass over the objects.
  std::uint8_t* names = p;
  std::uint8_t* ids = p + size.names;
  std::uint8_t* types = ids + size.ids;
  if (size.ids != 0) {
    const std::uint64_t runs = size.ids - 1 - CodedOutputStream::VarintSize64(size.ids);
    ids = wfl::WriteTagToArray(kolvek::Table::kIdsFieldNumber, wfl::WIRETYPE_LENGTH_DELIMITED, ids);
    ids = CodedOutputStream::WriteVarint64ToArray(runs, ids);
  }
  for (auto at = order_.lower_bound(first); at != order_.end(); ++at) {
    const kolvek::Kobj& env = at->second->env;
    names = wfl::WriteStringToArray(kolvek::Table::kNamesFieldNumber, env.name(), names);
    ids = CodedOutputStream::WriteVarint64ToArray(env.id(), ids);
    types = wfl::WriteStringToArray(kolvek::Table::kTypesFieldNumber, env.type(), types);
  }
}

namespace {

// The envelope a scene file holds for `asset` loaded into `panel`, made
// in `e`.
void asset_load(const std::string& asset, std::uint64_t panel, kolvek::Kobj* e) {
  e->Clear();
  e->set_type("Load");
  e->add_filepath(asset);
  if (panel != 0) e->mutable_panel_id()->set_value(panel);
  e->mutable_load();
}

}  // namespace

bool Scene::save(const std::string& path, std::string* error) const {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  pb::Timestamp stamp;
  stamp.set_seconds(ts.tv_sec);
  stamp.set_nanos(static_cast<std::int32_t>(ts.tv_nsec));
  // Snapshot: the object count (see object_count_field), field 1 time
  // stamp, field 2 one envelope per object, then one Load envelope per
  // form asset a panel loaded, which a load makes again.  Its
  // size is known before anything is written: a file Load would refuse is
  // never written, and the old one stays.
  const std::vector<const SceneObject*> all = ordered();
  const auto field_size = [](std::uint64_t n) {
    return 1 + pb::io::CodedOutputStream::VarintSize64(n) + n;
  };
  // The assets' envelopes are made one at a time, to size them and again
  // to write them.
  kolvek::Kobj load;
  std::uint64_t total = field_size(stamp.ByteSizeLong()), loads = 0;
  for (const SceneObject* o : all) total += field_size(o->env.ByteSizeLong());
  for (const auto& [panel, list] : assets_) {
    for (const auto& asset : list) {
      asset_load(asset, panel, &load);
      total += field_size(load.ByteSizeLong());
      ++loads;
    }
  }
  const std::string count = object_count_field(all.size() + loads);
  total += count.size();
  if (total > max_file_) {
    *error = "cannot save " + path + ": the scene takes " + std::to_string(total) +
             " bytes, more than a scene file may hold (" + std::to_string(max_file_) + ")";
    return false;
  }
  // Under a memory limit, each object's wire form is also what a load of
  // the file would read: what that load takes is found on the way.
  const bool limited = limits_.memory != UINT64_MAX;
  LoadBack back;
  back.held = load_index_bytes(all.size());
  std::string wire;
  return write_file_atomically(
      path, "save",
      [&](int fd, std::string* err) {
        pb::io::FileOutputStream raw(fd);
        bool ok = true;
        {
          pb::io::CodedOutputStream out(&raw);
          // Written field by field, with the sizes found above, so the
          // envelopes are not copied into one big message; the object
          // count first, so that no cut leaves it out.
          out.WriteRaw(count.data(), static_cast<int>(count.size()));
          out.WriteTag(0x0A);
          out.WriteVarint32(static_cast<std::uint32_t>(stamp.GetCachedSize()));
          stamp.SerializeWithCachedSizes(&out);
          for (const SceneObject* o : all) {
            const std::size_t size = o->env.GetCachedSize();
            out.WriteTag(0x12);
            out.WriteVarint32(static_cast<std::uint32_t>(size));
            if (!limited) {
              o->env.SerializeWithCachedSizes(&out);
              continue;
            }
            wire.resize(size);
            o->env.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(wire.data()));
            load_back_step(&back, *o, wire);
            out.WriteRaw(wire.data(), static_cast<int>(size));
            if (wire.capacity() >= kOwnPagesFrom) std::string().swap(wire);
          }
          for (const auto& [panel, list] : assets_) {
            for (const auto& asset : list) {
              asset_load(asset, panel, &load);
              out.WriteTag(0x12);
              out.WriteVarint32(static_cast<std::uint32_t>(load.ByteSizeLong()));
              load.SerializeWithCachedSizes(&out);
              back.before += sizeof(FileAsset) + 2 * asset_cost(asset);
            }
          }
          out.Trim();
          if (out.HadError()) ok = false;
        }
        if (!raw.Flush()) ok = false;
        if (!ok) {
          *err = "cannot save " + path + ": " + std::strerror(raw.GetErrno());
          return false;
        }
        // A file the engine could not load back under its own limits is
        // not made: the old one stays.
        *err = load_back_refusal(back, path);
        return err->empty();
      },
      error);
}

}  // namespace kolvek_engine
