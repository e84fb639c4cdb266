// What the scene holds, counted as parsed, and the limits it keeps: the
// memory it may take and the files one envelope may name.
#include <google/protobuf/descriptor.h>

#include "kolvek/proto/snapshot.pb.h"
#include "memory.h"
#include "scene.h"

namespace kolvek_engine {

namespace {

// Below this an object's count grows without measuring it again.
constexpr std::uint64_t kSettleFrom = 4096;

std::string describe_env(const kolvek::Kobj& env) {
  std::string s = env.type().empty() ? std::string("object") : env.type();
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
  used_ += incoming;
  if (obj.unsettled >= std::max(kSettleFrom, obj.cost)) settle(obj);
}

void Scene::settle(SceneObject& obj) {
  std::uint64_t n = kObjectOverhead + obj.env.SpaceUsedLong();
  for (const auto& p : obj.missing_files)
    n += 2 * (32 + kBlockOverhead + (p.size() > 15 ? p.size() + 1 + kBlockOverhead : 0)) + 48;
  used_ -= std::min(used_, obj.cost + obj.unsettled);
  used_ += n;
  obj.cost = n;
  obj.unsettled = 0;
}

bool Scene::admit(const kolvek::Kobj& env, std::uint64_t cost, std::string* error) const {
  // Counted cheaply first: only an envelope with many path fields is
  // looked at closely.
  if (files_named(env) > limits_.files) {
    std::size_t n = static_cast<std::size_t>(env.filepath_size());
    if (env.has_onnx()) {
      n += static_cast<std::size_t>(env.onnx().numpy_filepaths_size());
      n += !env.onnx().onnx_filepath().empty();
      n += !env.onnx().numpy_filepath().empty();
    }
    if (n > limits_.files) {
      *error = describe_env(env) + " refused: it names " + std::to_string(n) +
               " files, and an envelope may name at most " + std::to_string(limits_.files) +
               " (--max-files)";
      return false;
    }
  }
  if (cost == 0) cost = env.SpaceUsedLong() + kBlockOverhead;
  if (cost + used_ > limits_.memory || cost > limits_.memory) {
    *error = describe_env(env) + " refused: it takes about " + std::to_string(cost) +
             " bytes, and the scene holds " + std::to_string(used_) + " bytes of at most " +
             std::to_string(limits_.memory) + " (--max-scene)";
    return false;
  }
  return true;
}

bool Scene::admit_load(const std::string& path, const std::string& data,
                       std::string* error) const {
  std::uint64_t objects = 0;
  const std::uint64_t cost =
      data.size() + parse_cost(data, kolvek::Snapshot::descriptor(), &objects) +
      objects * (kObjectOverhead + kLoadOverhead);
  if (cost <= limits_.memory && used_ + cost <= limits_.memory) return true;
  *error = "cannot load " + path + ": its " + std::to_string(objects) +
           " objects would take about " + std::to_string(cost) +
           " bytes while loading, and the scene holds " + std::to_string(used_) +
           " bytes of at most " + std::to_string(limits_.memory) + " (--max-scene)";
  return false;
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
  return n;
}

}  // namespace kolvek_engine
