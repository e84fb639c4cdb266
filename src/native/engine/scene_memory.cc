// What the scene holds, counted as parsed, and the limits it keeps: the
// memory it may take and the files one envelope may name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <vector>

#include "kolvek/proto/snapshot.pb.h"
#include "maps.h"
#include "memory.h"
#include "scene.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

namespace {

// Below this an object's count grows without measuring it again.
constexpr std::uint64_t kSettleFrom = 4096;

std::string describe_env(const kolvek::Kobj& env) {
  std::string s = env.type().empty() ? std::string("object") : shown_text(env.type());
  s += " (id " + std::to_string(env.id()) + ")";
  return s;
}

std::size_t files_named(const kolvek::Kobj& env) {
  // The lists, and at most two single path fields in any payload.
  std::size_t n = static_cast<std::size_t>(env.filepath_size()) + 2;
  if (env.has_onnx()) n += static_cast<std::size_t>(env.onnx().numpy_filepaths_size());
  return n;
}

// A JSON string literal's size: the dump escapes as json_escape does,
// and a byte that is not UTF-8 grows there, so this is its least.
std::uint64_t escaped_at_least(const std::string& s) {
  std::uint64_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace

void Scene::account(SceneObject& obj, std::uint64_t incoming) {
  obj.unsettled += incoming;
  unsettled_ += incoming;
  used_ += incoming;
  if (obj.unsettled > 0 && obj.unsettled_prev == nullptr && unsettled_head_ != &obj) {
    obj.unsettled_next = unsettled_head_;
    if (unsettled_head_ != nullptr) unsettled_head_->unsettled_prev = &obj;
    unsettled_head_ = &obj;
  }
  if (obj.unsettled >= std::max(kSettleFrom, obj.cost / 2)) settle(obj);
}

void Scene::settle(SceneObject& obj) {
  // What the heap takes for it, the allocator's own bytes included: for
  // objects of small strings or maps those are as much as the data.
  std::uint64_t n = kObjectOverhead + sizeof(kolvek::Kobj) + heap_bytes_excluding_self(obj.env);
  if (obj.last_payload.capacity() > 15) n += heap_block(obj.last_payload.capacity() + 1);
  n += obj.missing_files.bytes() + obj.previews.bytes();
  used_ -= std::min(used_, obj.cost + obj.unsettled);
  unsettled_ -= std::min(unsettled_, obj.unsettled);
  used_ += n;
  obj.cost = n;
  obj.unsettled = 0;
  unlink_unsettled(obj);
}

void Scene::unlink_unsettled(SceneObject& obj) {
  if (obj.unsettled_prev != nullptr)
    obj.unsettled_prev->unsettled_next = obj.unsettled_next;
  else if (unsettled_head_ == &obj)
    unsettled_head_ = obj.unsettled_next;
  else
    return;  // not listed
  if (obj.unsettled_next != nullptr) obj.unsettled_next->unsettled_prev = obj.unsettled_prev;
  obj.unsettled_prev = obj.unsettled_next = nullptr;
}

void Scene::settle_all() {
  while (unsettled_head_ != nullptr) settle(*unsettled_head_);
}

std::uint64_t Scene::replaced(const kolvek::Kobj& env) const {
  const SceneObject* obj = find(env.id());
  if (obj == nullptr) return 0;
  const kolvek::Kobj& cur = obj->env;
  std::uint64_t n = 0;
  // Transform values it sets anew (a value may carry unknown fields).
  for (const auto& [key, vec] : env.transformation()) {
    auto at = cur.transformation().find(key);
    if (at != cur.transformation().end()) n += at->second.SpaceUsedLong() - sizeof(kolvek::Vec4);
  }
  if (env.filepath_size() > 0)
    for (const auto& p : cur.filepath()) n += p.capacity() > 15 ? p.capacity() : 0;
  if (env.data_case() == kolvek::Kobj::DATA_NOT_SET || env.data_case() != cur.data_case()) return n;
  // The stored payload's fields that the incoming one sets.
  const pb::FieldDescriptor* member = kolvek::Kobj::descriptor()->FindFieldByNumber(env.data_case());
  const pb::Message& src = env.GetReflection()->GetMessage(env, member);
  const pb::Message& dst = cur.GetReflection()->GetMessage(cur, member);
  const pb::Reflection* r = dst.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  src.GetReflection()->ListFields(src, &fields);
  std::string scratch;
  // A model's previews add up: only those of a node and type it holds go,
  // unless a new model takes them all.
  const bool merged_previews = env.data_case() == kolvek::Kobj::kOnnx &&
                               env.onnx().onnx_filepath().empty() &&
                               env.onnx().onnx_bytes().empty();
  for (const pb::FieldDescriptor* f : fields) {
    if (merged_previews && f->number() == kolvek::Onnx::kXaiDictFieldNumber) {
      for (const auto& entry : env.onnx().xai_dict())
        if (const int i = obj->previews.find(entry); i >= 0)
          n += cur.onnx().xai_dict(i).preview_data().capacity();
      continue;
    }
    if (f->is_map()) {
      // Its entries, at least (read without reflection: see maps.h).
      with_map(dst, f, [&n](const auto& map) {
        for (const auto& entry : map)
          n += sizeof(entry) + (entry.first.capacity() > 15 ? entry.first.capacity() : 0);
      });
      continue;
    }
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(dst, f); ++i)
          n += r->GetRepeatedStringReference(dst, f, i, &scratch).capacity();
      } else if (r->HasField(dst, f)) {
        n += r->GetStringReference(dst, f, &scratch).capacity();
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(dst, f); ++i)
          n += r->GetRepeatedMessage(dst, f, i).SpaceUsedLong();
      } else if (r->HasField(dst, f)) {
        n += r->GetMessage(dst, f).SpaceUsedLong();
      }
    } else if (f->is_repeated()) {
      n += static_cast<std::uint64_t>(r->FieldSize(dst, f)) * 4;
    }
  }
  return n;
}

bool Scene::files_within(const kolvek::Kobj& env, std::string* error) const {
  // Counted cheaply first: only an envelope with many path fields is
  // looked at closely.
  if (files_named(env) <= limits_.files) return true;
  std::size_t n = static_cast<std::size_t>(env.filepath_size());
  if (env.has_onnx()) {
    n += static_cast<std::size_t>(env.onnx().numpy_filepaths_size());
    n += !env.onnx().onnx_filepath().empty();
    n += !env.onnx().numpy_filepath().empty();
  }
  if (n <= limits_.files) return true;
  *error = describe_env(env) + " refused: it names " + std::to_string(n) +
           " files, and an envelope may name at most " + std::to_string(limits_.files) +
           " (--max-files)";
  return false;
}

bool Scene::admit(const kolvek::Kobj& env, std::uint64_t cost, std::uint64_t extra,
                  std::string* error) {
  if (cost == 0) cost = env.SpaceUsedLong() + kBlockOverhead;
  cost += extra;
  std::uint64_t freed = 0;
  const auto over = [&] {
    return cost > limits_.memory || used_ - std::min(used_, freed) > limits_.memory - cost;
  };
  if (over()) {
    // What it replaces goes as it comes: an array sent anew in a full
    // scene is taken.
    freed = replaced(env);
    if (over() && unsettled_ > 0) {
      // Counted high since last measured: measure before refusing.
      settle_all();
      freed = replaced(env);
    }
  }
  if (over()) {
    *error = describe_env(env) + " refused: it takes about " + std::to_string(cost) +
             " bytes, and the scene holds " + std::to_string(used_) + " bytes of at most " +
             std::to_string(limits_.memory) + " (--max-scene)";
    return false;
  }
  return true;
}

bool Scene::room_for(std::uint64_t cost) {
  const auto fits = [&] { return cost <= limits_.memory && used_ <= limits_.memory - cost; };
  if (fits() || unsettled_ == 0) return fits();
  settle_all();
  return fits();
}

namespace {

// A text's own block, when it is not kept inside its string.
std::uint64_t text_block(const std::string& s) {
  return s.size() > 15 ? heap_block(s.size() + 1) : 0;
}

}  // namespace

std::uint64_t Scene::suffix_entry(const std::string& name) {
  // Its node (a link, the name, the suffix, its hash), its bucket, its text.
  return heap_block(8 + sizeof(std::string) + 8 + 8) + 8 + text_block(name);
}

std::uint64_t Scene::removed_name_entry(const std::string& name) {
  return heap_block(8 + sizeof(std::string)) + text_block(name);
}

bool Scene::load_room(LoadBook* book, std::uint64_t transient) {
  if (room_for(book->holds() + transient)) return true;
  book->refused = true;
  return false;
}

std::uint64_t Scene::load_fits(LoadBook* book, const std::string& bytes, const pb::Descriptor* type,
                               std::uint64_t overhead) {
  const std::uint64_t cost = overhead + parse_cost(bytes, type, nullptr, nullptr, limits_.memory);
  if (overhead != 0) ++book->objects;
  book->need += cost;
  book->largest = std::max(book->largest, heap_block(bytes.capacity()));
  // Parsed, it is held beside its bytes for a moment.
  return load_room(book, cost + heap_block(bytes.capacity())) ? cost : 0;
}

void Scene::book_unread(LoadBook* book, const std::string& bytes) const {
  ++book->objects;
  // With its share of the tables of names and ids.
  book->need += kObjectOverhead + parse_cost(bytes, kolvek::Kobj::descriptor()) +
                (NameSet::kSlotBytes + IdMap::kSlotBytes) * 4 / 3;
  book->largest = std::max(book->largest, heap_block(bytes.size()));
}

std::string Scene::load_refusal(const LoadBook& book, const std::string& path) const {
  const std::uint64_t most = book.need + book.holds() + book.largest;
  return "cannot load " + path + ": its " + std::to_string(book.objects) +
         " objects would take about " + std::to_string(most) +
         " bytes while loading, and the scene holds " + std::to_string(used_) +
         " bytes of at most " + std::to_string(limits_.memory) + " (--max-scene)";
}

void Scene::load_back_step(LoadBack* back, const SceneObject& obj, std::string_view wire) const {
  // The load's own steps, into an empty scene: the object read and parsed
  // beside its bytes, on top of those before it as the scene counts them
  // now and of the load's tables, made at their size at its start (the
  // file says how many objects it holds).
  const std::uint64_t cost = kObjectOverhead + parse_cost(wire, kolvek::Kobj::descriptor(),
                                                          nullptr, nullptr, limits_.memory);
  back->peak = std::max(back->peak, back->before + back->held + cost + heap_block(wire.size()));
  back->before += obj.cost + obj.unsettled;
}

std::string Scene::load_back_refusal(const LoadBack& back, const std::string& path) const {
  const std::uint64_t peak = std::max(back.peak, back.before + back.held);
  if (peak <= limits_.memory) return {};
  return "cannot save " + path + ": loading the file back would take about " +
         std::to_string(peak) + " bytes at its height, and the scene may hold at most " +
         std::to_string(limits_.memory) + " (--max-scene)";
}

std::uint64_t Scene::dump_size_at_least() const {
  // Each object's fixed text, its type, name, files, missing files and
  // transform keys; the rest (numbers, summaries) only adds to it.
  constexpr std::uint64_t kObjectText = 120;
  std::uint64_t n = 64;
  for (const auto& [id, obj] : objects_) {
    const kolvek::Kobj& e = obj.env;
    n += kObjectText + escaped_at_least(e.type()) + escaped_at_least(e.name());
    for (const auto& p : e.filepath()) n += escaped_at_least(p) + 2;
    for (const auto& p : obj.missing_files) n += escaped_at_least(p) + 2;
    for (const auto& [key, v] : e.transformation()) n += escaped_at_least(key) + 12;
  }
  for (const auto& [panel, list] : assets_)
    for (const auto& a : list) n += escaped_at_least(a) + 2;
  return n;
}

}  // namespace kolvek_engine
