#include "scene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_set>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/timestamp.pb.h>

#include "kolvek/proto/snapshot.pb.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

namespace {

std::string describe(const kolvek::Kobj& env) {
  std::string s = env.type().empty() ? std::string("object") : env.type();
  if (!env.name().empty()) s += " " + env.name();
  s += " (id " + std::to_string(env.id()) + ")";
  return s;
}

bool is_wrapper(const pb::Descriptor* d) {
  return d->file()->name() == "google/protobuf/wrappers.proto";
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

std::string utf8_cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "\xE2\x80\xA6";  // ellipsis
}

// The shortest text that reads back to the same value: 0.9f shows as 0.9,
// not 0.899999976.
std::string fmt_double(double v) {
  char b[32];
  for (int p = 6; p <= 17; ++p) {
    std::snprintf(b, sizeof b, "%.*g", p, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  return b;
}

std::string fmt_float(float v) {
  char b[32];
  for (int p = 6; p <= 9; ++p) {
    std::snprintf(b, sizeof b, "%.*g", p, static_cast<double>(v));
    if (std::strtof(b, nullptr) == v) break;
  }
  return b;
}

std::string json_number(float v) {
  if (!std::isfinite(v)) return "null";
  return fmt_float(v);
}

// "(3, 4) <f8" from the header of one .npy image.
std::string npy_brief(const std::string& blob) {
  static const char kMagic[] = "\x93NUMPY";
  if (blob.size() < 10 || blob.compare(0, 6, kMagic, 6) != 0)
    return "<" + std::to_string(blob.size()) + " bytes>";
  const auto* u = reinterpret_cast<const unsigned char*>(blob.data());
  std::size_t hlen, off;
  if (u[6] == 1) {
    hlen = u[8] | (u[9] << 8);
    off = 10;
  } else {
    if (blob.size() < 12) return "<" + std::to_string(blob.size()) + " bytes>";
    hlen = u[8] | (u[9] << 8) | (u[10] << 16) | (static_cast<std::size_t>(u[11]) << 24);
    off = 12;
  }
  if (off + hlen > blob.size()) return "<" + std::to_string(blob.size()) + " bytes>";
  const std::string h = blob.substr(off, hlen);
  std::string descr = "?", shape = "?";
  auto d = h.find("'descr':");
  if (d != std::string::npos) {
    auto q1 = h.find('\'', d + 8);
    auto q2 = q1 == std::string::npos ? q1 : h.find('\'', q1 + 1);
    if (q2 != std::string::npos) descr = h.substr(q1 + 1, q2 - q1 - 1);
  }
  auto s = h.find("'shape':");
  if (s != std::string::npos) {
    auto p1 = h.find('(', s);
    auto p2 = p1 == std::string::npos ? p1 : h.find(')', p1);
    if (p2 != std::string::npos) shape = h.substr(p1, p2 - p1 + 1);
  }
  return shape + " " + descr;
}

void brief_value(const pb::Message& m, const pb::FieldDescriptor* f, int index, int depth,
                 std::string* out);

void brief_message(const pb::Message& m, int depth, std::string* out) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  if (is_wrapper(m.GetDescriptor()) && fields.size() <= 1) {
    if (fields.empty()) {
      *out += "0";
    } else {
      brief_value(m, fields[0], -1, depth, out);
    }
    return;
  }
  if (depth > 2) {
    *out += fields.empty() ? "{}" : "{\xE2\x80\xA6}";
    return;
  }
  if (depth > 0) *out += "{";
  bool first = true;
  for (const auto* f : fields) {
    if (out->size() > 400) break;
    if (!first) *out += ", ";
    first = false;
    *out += f->name();
    *out += "=";
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      *out += "[";
      const int shown = std::min(n, 4);
      for (int i = 0; i < shown; ++i) {
        if (i) *out += ", ";
        brief_value(m, f, i, depth + 1, out);
      }
      if (n > shown) *out += ", \xE2\x80\xA6 " + std::to_string(n) + " items";
      *out += "]";
    } else {
      brief_value(m, f, -1, depth + 1, out);
    }
  }
  if (depth > 0) *out += "}";
}

void brief_value(const pb::Message& m, const pb::FieldDescriptor* f, int i, int depth,
                 std::string* out) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = i >= 0;
  using F = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32: *out += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
    case F::CPPTYPE_INT64: *out += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); break;
    case F::CPPTYPE_UINT32: *out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
    case F::CPPTYPE_UINT64: *out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); break;
    case F::CPPTYPE_DOUBLE: *out += fmt_double(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
    case F::CPPTYPE_FLOAT: *out += fmt_float(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)); break;
    case F::CPPTYPE_BOOL: *out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; break;
    case F::CPPTYPE_ENUM: *out += (rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f))->name(); break;
    case F::CPPTYPE_STRING: {
      const std::string v = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      if (f->type() == F::TYPE_BYTES)
        *out += npy_brief(v);
      else
        *out += "\"" + utf8_cut(v, 40) + "\"";
      break;
    }
    case F::CPPTYPE_MESSAGE:
      brief_message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), depth, out);
      break;
  }
}

// The system calls end a path at its first NUL byte: a path holding one
// would name another file than the one the envelope names.
bool nul_in(const std::string& path, const char* action, std::string* error) {
  const auto at = path.find('\0');
  if (at == std::string::npos) return false;
  *error = std::string("cannot ") + action + " " + path.substr(0, at) +
           "\\0...: the path holds a NUL byte";
  return true;
}

bool regular_file(const std::string& path, struct stat* st) {
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), st) == 0 &&
         S_ISREG(st->st_mode);
}

bool read_file(const std::string& path, std::uint64_t max, std::string* data, std::string* error) {
  // Only a regular file is opened, and it is checked again on the open
  // descriptor, opened without waiting: a pipe or a device named here, or
  // put in the file's place meanwhile, must neither block the engine nor be
  // read.
  if (nul_in(path, "load", error)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot load " + path + ": " + std::strerror(errno);
    return false;
  }
  int fd = -1;
  std::string why;
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0)
    why = std::strerror(errno);
  else if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (static_cast<std::uint64_t>(st.st_size) > max)
    why = "file too large (" + std::to_string(st.st_size) + " bytes)";
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  data->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data->size()) {
    ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data->resize(got);
  return true;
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

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray or missing continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF).
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string log_escape(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  char b[16];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      o += static_cast<char>(c);
      continue;
    }
    if (c == '\n') { o += "\\n"; continue; }
    if (c == '\r') { o += "\\r"; continue; }
    if (c == '\t') { o += "\\t"; continue; }
    const std::size_t n = c >= 0x80 ? utf8_sequence(s, i) : 0;
    if (n == 0) {
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
      continue;
    }
    unsigned cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
      o += b;
    } else {
      o.append(s, i, n);
    }
    i += n - 1;
  }
  return o;
}

std::string json_escape(const std::string& s) {
  std::string o;
  o.reserve(s.size() + 2);
  o += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: bytes that are not (array headers in a payload
      // summary can hold anything) show as the replacement character.
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        o += "\\ufffd";
      } else {
        o.append(s, i, n);
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
  return o;
}

std::string summarize_payload(const kolvek::Kobj& env) {
  const pb::Reflection* r = env.GetReflection();
  const pb::OneofDescriptor* data = env.GetDescriptor()->FindOneofByName("data");
  const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(env, data);
  if (f == nullptr) return "";
  std::string out = f->name() + ": ";
  if (env.data_case() == kolvek::Kobj::kNumpy || env.data_case() == kolvek::Kobj::kImage) {
    const auto& arrays = env.data_case() == kolvek::Kobj::kNumpy ? env.numpy().np_array()
                                                                 : env.image().np_array();
    out += std::to_string(arrays.size()) + (arrays.size() == 1 ? " array" : " arrays");
    for (int i = 0; i < arrays.size() && i < 4; ++i) out += (i ? "; " : " ") + npy_brief(arrays[i]);
    if (arrays.size() > 4) out += "; \xE2\x80\xA6";
    if (env.data_case() == kolvek::Kobj::kNumpy && env.numpy().read_as_1d()) out += ", read_as_1d";
    return out;
  }
  brief_message(r->GetMessage(env, f), 0, &out);
  return utf8_cut(out, 200);
}

const SceneObject* Scene::find(std::uint64_t id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

std::vector<const SceneObject*> Scene::ordered() const {
  std::vector<const SceneObject*> v;
  v.reserve(order_.size());
  for (const auto& [seq, id] : order_) v.push_back(&objects_.at(id));
  return v;
}

void Scene::wipe() {
  objects_.clear();
  order_.clear();
  assets_.clear();
}

void Scene::remove(std::uint64_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  order_.erase(it->second.seq);
  objects_.erase(it);
  assets_.erase(id);
}

void Scene::check_files(const kolvek::Kobj& env, SceneObject* obj) {
  std::vector<std::string> paths(env.filepath().begin(), env.filepath().end());
  switch (env.data_case()) {
    case kolvek::Kobj::kOnnx:
      paths.push_back(env.onnx().onnx_filepath());
      paths.push_back(env.onnx().numpy_filepath());
      paths.insert(paths.end(), env.onnx().numpy_filepaths().begin(),
                   env.onnx().numpy_filepaths().end());
      break;
    case kolvek::Kobj::kPanel:
      if (env.panel().has_bg_image()) paths.push_back(env.panel().bg_image().value());
      break;
    case kolvek::Kobj::kDotcloud:
      if (env.dotcloud().has_elevation_texture())
        paths.push_back(env.dotcloud().elevation_texture().value());
      if (env.dotcloud().has_particle_texture())
        paths.push_back(env.dotcloud().particle_texture().value());
      break;
    default:
      break;
  }
  for (const auto& p : paths) {
    if (p.empty() || is_form_asset(p)) continue;
    auto& missing = obj->missing_files;
    auto at = std::find(missing.begin(), missing.end(), p);
    struct stat st;
    if (regular_file(p, &st)) {
      if (at != missing.end()) missing.erase(at);
      continue;
    }
    log_(describe(env) + ": file not found: " + p);
    if (at == missing.end()) missing.push_back(p);
  }
}

void Scene::apply(kolvek::Kobj&& env) {
  const std::uint64_t id = env.id();
  auto [it, fresh] = objects_.try_emplace(id);
  SceneObject& obj = it->second;
  if (fresh) {
    obj.seq = next_seq_++;
    order_[obj.seq] = id;
    obj.env.set_id(id);
  }
  check_files(env, &obj);
  kolvek::Kobj& cur = obj.env;
  if (!env.type().empty() && env.type() != cur.type()) cur.set_type(env.type());
  if (!env.name().empty() && env.name() != cur.name()) cur.set_name(env.name());
  for (const auto& [key, vec] : env.transformation()) (*cur.mutable_transformation())[key] = vec;
  if (env.filepath_size() > 0) cur.mutable_filepath()->Swap(env.mutable_filepath());
  if (env.has_panel_id() && env.panel_id().value() != id)
    cur.mutable_panel_id()->set_value(env.panel_id().value());
  if (!env.to_panel().empty()) cur.set_to_panel(env.to_panel());

  if (env.data_case() != kolvek::Kobj::DATA_NOT_SET) {
    static const pb::Descriptor* const kobj = kolvek::Kobj::descriptor();
    const pb::Reflection* r = env.GetReflection();
    const pb::FieldDescriptor* f = kobj->FindFieldByNumber(env.data_case());
    pb::Message* dst = r->MutableMessage(&cur, f);  // selects the member
    pb::Message* src = r->MutableMessage(&env, f);
    // Most later envelopes carry their member emptied: nothing to merge.
    if (src->ByteSizeLong() != 0) merge_payload(dst, src);
  }
}

void Scene::place_asset(const std::string& asset, std::uint64_t panel) {
  auto& list = assets_[panel];
  list.erase(std::remove(list.begin(), list.end(), asset), list.end());
  list.push_back(asset);
}

kolvek::Form Scene::answer(const kolvek::Form& query) const {
  kolvek::Form a;
  a.set_type(query.type());
  a.set_has_subform_data(query.has_subform_data());
  auto position = [](const kolvek::Kobj& env, kolvek::Form* f) {
    auto it = env.transformation().find("position");
    const bool has = it != env.transformation().end();
    f->add_values(has ? it->second.x() : 0.0);
    f->add_values(has ? it->second.y() : 0.0);
    f->add_values(has ? it->second.z() : 0.0);
  };
  const auto all = ordered();
  // What each panel holds, in creation order: one pass over the scene
  // instead of one per selected object.
  std::unordered_map<std::uint64_t, std::vector<const SceneObject*>> held;
  if (query.has_subform_data()) {
    for (const SceneObject* c : all)
      if (c->env.has_panel_id()) held[c->env.panel_id().value()].push_back(c);
  }
  bool first = true;
  for (const SceneObject* o : all) {
    if (o->env.type() != query.type()) continue;
    a.add_words(o->env.name());
    position(o->env, &a);
    if (first) {
      first = false;
      if (o->env.has_panel_id()) {
        if (const SceneObject* p = find(o->env.panel_id().value())) a.set_parent_name(p->env.name());
      }
    }
    if (query.has_subform_data()) {
      kolvek::Form* sub = a.add_subforms();
      sub->set_type(o->env.type());
      sub->set_parent_name(o->env.name());
      auto h = held.find(o->env.id());
      if (h != held.end()) {
        for (const SceneObject* c : h->second) {
          sub->add_words(c->env.name());
          position(c->env, sub);
        }
      }
    }
  }
  return a;
}

Outcome Scene::handle(kolvek::Kobj&& env, bool debug, bool want_reply) {
  Outcome out;
  const std::uint64_t id = env.id();
  const bool stop = debug && env.opcode() == kolvek::STOP;
  kolvek::Kobj reply;
  reply.set_id(id);
  std::string error;

  if (is_command(env)) {
    if (env.data_case() == kolvek::Kobj::kForm) {
      reply.set_type("Form");
      *reply.mutable_form() = answer(env.form());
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
      else
        save(env.filepath(0), &error);
    } else if (env.type() == "Load" || env.data_case() == kolvek::Kobj::kLoad) {
      reply.set_type("Load");
      if (env.filepath_size() == 0) {
        error = "load: the envelope names no file to load";
      } else {
        std::vector<std::string> tags(env.load().load_tag().begin(), env.load().load_tag().end());
        const std::uint64_t panel = env.has_panel_id() ? env.panel_id().value() : 0;
        load(env.filepath(0), panel, tags, reply.mutable_table(), &error);
      }
    }
  } else if (id != 0) {
    if (env.opcode() == kolvek::REMOVE)
      remove(id);
    else
      apply(std::move(env));
  }

  if (!error.empty()) log_(error);
  if (want_reply) {
    out.reply = true;
    out.error = !error.empty();
    out.payload = out.error ? error : reply.SerializeAsString();
    out.hold = stop;
  }
  return out;
}

bool Scene::load(const std::string& path, std::uint64_t panel, const std::vector<std::string>& tags,
                 kolvek::Table* table, std::string* error) {
  if (is_form_asset(path)) {
    place_asset(path, panel);
    return true;
  }
  std::string data;
  if (!read_file(path, max_file_, &data, error)) return false;
  kolvek::Snapshot snap;
  if (!snap.ParseFromString(data)) {
    *error = "cannot load " + path + ": not a kolvek scene or snapshot file (it does not parse)";
    return false;
  }
  data.clear();
  data.shrink_to_fit();
  const std::set<std::string> wanted(tags.begin(), tags.end());
  // The file's ids belong to the process that recorded it and would clash
  // with the ids of the scripts talking to this engine now: every loaded
  // object gets an id of the engine's own range and a name not yet taken.
  std::set<std::string> taken;
  for (const auto& [id, o] : objects_) taken.insert(o.env.name());
  std::unordered_map<std::uint64_t, std::uint64_t> new_id;
  std::unordered_map<std::uint64_t, std::string> new_name;
  std::unordered_map<std::uint64_t, std::uint64_t> file_panel;
  std::vector<std::uint64_t> loaded;  // file ids, first-seen order
  for (kolvek::Kobj& e : *snap.mutable_kobj_pack()) {
    // A recorded scene holds objects, not commands: replaying a save, a
    // load or a wipe from a file would act on files and scenes the user
    // never named.
    if (is_command(e) || e.id() == 0) continue;
    if (!wanted.empty() && wanted.count(e.name()) == 0) continue;
    const std::uint64_t fid = e.id();
    auto mapped = new_id.find(fid);
    if (e.opcode() == kolvek::REMOVE) {
      if (mapped != new_id.end()) {
        remove(mapped->second);
        new_id.erase(mapped);
      }
      continue;
    }
    if (mapped == new_id.end()) {
      std::uint64_t nid = next_own_id_++;
      while (objects_.count(nid)) nid = next_own_id_++;
      std::string name = e.name().empty() ? (e.type().empty() ? "object" : e.type()) : e.name();
      if (taken.count(name)) {
        for (int n = 1;; ++n) {
          const std::string candidate = name + "_" + std::to_string(n);
          if (!taken.count(candidate)) {
            name = candidate;
            break;
          }
        }
      }
      taken.insert(name);
      mapped = new_id.emplace(fid, nid).first;
      new_name[fid] = name;
      loaded.push_back(fid);
    }
    if (e.has_panel_id()) file_panel[fid] = e.panel_id().value();
    e.clear_panel_id();
    e.set_id(mapped->second);
    e.set_name(new_name[fid]);
    e.set_opcode(kolvek::DEFAULT);
    apply(std::move(e));
  }
  for (std::uint64_t fid : loaded) {
    auto mapped = new_id.find(fid);
    if (mapped == new_id.end()) continue;  // removed again within the file
    kolvek::Kobj& env = objects_.at(mapped->second).env;
    // A panel loaded with the object keeps holding it; objects in no panel,
    // or in one the file does not hold, go into the target panel.
    std::uint64_t place = panel;
    auto fp = file_panel.find(fid);
    if (fp != file_panel.end()) {
      auto p = new_id.find(fp->second);
      if (p != new_id.end() && p->second != mapped->second) place = p->second;
    }
    if (place != 0)
      env.mutable_panel_id()->set_value(place);
    else
      env.clear_panel_id();
    table->add_names(env.name());
    table->add_ids(mapped->second);
  }
  return true;
}

bool Scene::save(const std::string& path, std::string* error) const {
  // Written beside the target and renamed over it, so a failed save never
  // leaves a half-written scene where a good one was.
  // A new file of our own: whatever already has that name (a link put
  // there to make us overwrite another file, a pipe) is left alone.
  if (nul_in(path, "save", error)) return false;
  const std::string base = path + ".tmp." + std::to_string(::getpid());
  std::string tmp = base;
  int fd = -1;
  for (int n = 1; n <= 100; ++n) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    tmp = base + "." + std::to_string(n);
  }
  if (fd < 0) {
    *error = "cannot save " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  {
    pb::io::FileOutputStream raw(fd);
    pb::io::CodedOutputStream out(&raw);
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    pb::Timestamp stamp;
    stamp.set_seconds(ts.tv_sec);
    stamp.set_nanos(static_cast<std::int32_t>(ts.tv_nsec));
    // Snapshot: field 1 time stamp, field 2 one envelope per object.  Written
    // field by field so the envelopes are not copied into one big message.
    out.WriteTag(0x0A);
    out.WriteVarint32(static_cast<std::uint32_t>(stamp.ByteSizeLong()));
    stamp.SerializeWithCachedSizes(&out);
    for (const SceneObject* o : ordered()) {
      const std::size_t n = o->env.ByteSizeLong();
      if (n > static_cast<std::size_t>(INT32_MAX)) {
        ok = false;
        *error = "cannot save " + path + ": " + describe(o->env) + " is too large for a scene file";
        break;
      }
      out.WriteTag(0x12);
      out.WriteVarint32(static_cast<std::uint32_t>(n));
      o->env.SerializeWithCachedSizes(&out);
    }
    out.Trim();
    if (out.HadError()) ok = false;
    if (!raw.Flush()) ok = false;
    if (!ok && error->empty()) *error = "cannot save " + path + ": write failed: " + std::strerror(raw.GetErrno());
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    *error = "cannot save " + path + ": " + std::strerror(errno);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = "cannot save " + path + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string Scene::dump_json(std::size_t held_stops) const {
  auto string_list = [](const std::vector<std::string>& v) {
    std::string o = "[";
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + json_escape(v[i]);
    return o + "]";
  };
  std::string o = "{\"window\": ";
  o += shut_ ? "\"shut\"" : "\"open\"";
  o += ", \"held_stops\": " + std::to_string(held_stops);
  o += ", \"objects\": [";
  bool first = true;
  for (const SceneObject* obj : ordered()) {
    const kolvek::Kobj& e = obj->env;
    o += first ? "\n  {" : ",\n  {";
    first = false;
    o += "\"id\": " + std::to_string(e.id());
    o += ", \"type\": " + json_escape(e.type());
    o += ", \"name\": " + json_escape(e.name());
    if (e.has_panel_id()) {
      o += ", \"panel\": " + std::to_string(e.panel_id().value());
      const SceneObject* p = find(e.panel_id().value());
      o += ", \"panel_name\": " + (p ? json_escape(p->env.name()) : std::string("null"));
    } else {
      o += ", \"panel\": null, \"panel_name\": null";
    }
    // Map order on the wire means nothing; sort the keys for stable output.
    std::map<std::string, kolvek::Vec4> tf(e.transformation().begin(), e.transformation().end());
    o += ", \"transforms\": {";
    bool f2 = true;
    for (const auto& [k, v] : tf) {
      o += (f2 ? "" : ", ") + json_escape(k) + ": [" + json_number(v.x()) + ", " + json_number(v.y()) +
           ", " + json_number(v.z()) + ", " + json_number(v.w()) + "]";
      f2 = false;
    }
    o += "}";
    o += ", \"files\": " + string_list({e.filepath().begin(), e.filepath().end()});
    o += ", \"missing_files\": " + string_list(obj->missing_files);
    auto a = assets_.find(e.id());
    o += ", \"assets\": " + string_list(a == assets_.end() ? std::vector<std::string>{} : a->second);
    const std::string payload = summarize_payload(e);
    o += ", \"payload\": " + (payload.empty() ? std::string("null") : json_escape(payload));
    o += "}";
  }
  o += first ? "]" : "\n]";
  // Assets loaded with no panel, or into a panel the engine has not seen.
  o += ", \"loose_assets\": {";
  bool f3 = true;
  for (const auto& [panel, list] : assets_) {
    if (panel != 0 && find(panel) != nullptr) continue;
    o += (f3 ? "" : ", ") + json_escape(std::to_string(panel)) + ": " + string_list(list);
    f3 = false;
  }
  o += "}}\n";
  return o;
}

}  // namespace kolvek_engine
