/*
 * Turns messages and the scene into short text for people and into JSON. summarize_payload walks a
 * message by reflection through brief_message and brief_value, which call each other until a depth
 * or length limit stops them. Scene::dump_to writes the whole scene through a DumpOut, and runs
 * twice for dump_json: once to count the bytes and once to fill a string reserved to that size.
 * Text bound for JSON goes through json_pieces, which copes with bytes that are not UTF-8.
 */
#include "dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "maps.h"
#include "scene.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

namespace {

bool is_wrapper(const pb::Descriptor* d) {
  return d->file()->name() == "google/protobuf/wrappers.proto";
}

// How much of a panel's name each of its children shows in the dump.
constexpr std::size_t kPanelNameShown = 64;

std::string utf8_cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back over continuation bytes so that no character is split: "a\xC3\xA9" cut at 2 becomes
  // "a" and the ellipsis. The ellipsis adds three bytes beyond `max`.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "\xE2\x80\xA6";  // ellipsis
}

// The shortest text that reads back to the same value: 0.9f shows as 0.9,
// not 0.899999976.
std::string fmt_double(double v) {
  char b[32];
  // 17 significant digits bring back any finite double, so the loop ends with a faithful text at
  // the latest there. NaN equals nothing, runs through every precision and still prints as nan.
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
    // Read back as a float: the double nearest to 0.9 differs from 0.9f widened to double, and
    // that comparison would run on to more digits.
    if (std::strtof(b, nullptr) == v) break;
  }
  return b;
}

std::string json_number(float v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  return fmt_float(v);
}

// "(3, 4) <f8" from the header of one .npy image.
std::string npy_brief(const std::string& blob) {
  static const char kMagic[] = "\x93NUMPY";
  // Ten bytes cover the magic, two version bytes and the two-byte header length of version 1, so
  // the reads up to u[9] stay inside the blob.
  if (blob.size() < 10 || blob.compare(0, 6, kMagic, 6) != 0)
    return "<" + std::to_string(blob.size()) + " bytes>";
  const auto* u = reinterpret_cast<const unsigned char*>(blob.data());
  std::size_t hlen, off;
  // Version 1 stores the header length in two bytes, later ones in four, low byte first. Bytes
  // 0x76 0x00 give 118, so that header runs from offset 10 to 128.
  if (u[6] == 1) {
    hlen = u[8] | (u[9] << 8);
    off = 10;
  } else {
    if (blob.size() < 12) return "<" + std::to_string(blob.size()) + " bytes>";
    // The top byte is widened before the shift, since shifting 0x80 or more by 24 does not fit an
    // int.
    hlen = u[8] | (u[9] << 8) | (u[10] << 16) | (static_cast<std::size_t>(u[11]) << 24);
    off = 12;
  }
  // The length comes from the blob itself and may point past its end.
  if (off + hlen > blob.size()) return "<" + std::to_string(blob.size()) + " bytes>";
  const std::string h = blob.substr(off, hlen);
  std::string descr = "?", shape = "?";
  // The key with its colon is 8 characters long, so the search from d + 8 finds the quote that
  // opens the value. A header without the key, or with an unclosed value, leaves "?".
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

// A map's first entries by key (hash order would change from run to run),
// as "[{key=..., value=...}, ..., … N items]".
template <class Map, class Show>
void brief_map(const Map& map, int depth, Show show_value, std::string* out) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> first;  // the smallest keys, in order
  for (const Entry& e : map) {
    // Keeps the four smallest keys without sorting the whole map. With a, c, e, g held, h is
    // skipped, while b drops g and goes in between a and c.
    if (first.size() == 4 && !(e.first < first.back()->first)) continue;
    if (first.size() == 4) first.pop_back();
    auto at = std::upper_bound(first.begin(), first.end(), &e,
                               [](const Entry* a, const Entry* b) { return a->first < b->first; });
    first.insert(at, &e);
  }
  *out += "[";
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i) *out += ", ";
    if (depth > 2) {
      *out += "{\xE2\x80\xA6}";
      continue;
    }
    *out += "{key=\"" + utf8_cut(first[i]->first, 40) + "\", value=";
    show_value(first[i]->second);
    *out += "}";
  }
  // The number is the map's full size, not what is left: six entries show four and then "6 items".
  if (map.size() > first.size()) *out += ", \xE2\x80\xA6 " + std::to_string(map.size()) + " items";
  *out += "]";
}

// A map's value as the dump shows it.
void brief_scalar(float v, std::string* out) { *out += fmt_float(v); }
void brief_scalar(std::int32_t v, std::string* out) { *out += std::to_string(v); }
void brief_scalar(const kolvek::Vec4&, std::string* out) { *out += "{\xE2\x80\xA6}"; }

void brief_message(const pb::Message& m, int depth, std::string* out) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so a plain scalar at its default value does not
  // appear in the summary.
  r->ListFields(m, &fields);
  // A wrapper shows as its bare value, without a field name or braces. One that holds the default
  // lists no field and shows as 0.
  if (is_wrapper(m.GetDescriptor()) && fields.size() <= 1) {
    if (fields.empty()) {
      *out += "0";
    } else {
      brief_value(m, fields[0], -1, depth, out);
    }
    return;
  }
  // The outermost message has depth 0 and no braces. Messages at depths 1 and 2 are written out,
  // and deeper ones shrink to a placeholder, which also bounds the recursion.
  if (depth > 2) {
    *out += fields.empty() ? "{}" : "{\xE2\x80\xA6}";
    return;
  }
  if (depth > 0) *out += "{";
  bool first = true;
  for (const auto* f : fields) {
    // Stops work on large messages. summarize_payload cuts at 200 bytes anyway, so the fields left
    // out here would not have been seen.
    if (out->size() > 400) break;
    if (!first) *out += ", ";
    first = false;
    *out += f->name();
    *out += "=";
    if (f->is_map()) {
      const bool known = with_map(m, f, [&](const auto& map) {
        brief_map(map, depth + 1, [out](const auto& v) { brief_scalar(v, out); }, out);
      });
      if (!known) *out += "[\xE2\x80\xA6]";
    } else if (f->is_repeated()) {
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
  // A negative index marks a singular field. Reflection has separate getters for singular and
  // repeated fields, and they cannot stand in for each other.
  const bool rep = i >= 0;
  using F = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32:
      *out += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
      break;
    case F::CPPTYPE_INT64:
      *out += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
      break;
    case F::CPPTYPE_UINT32:
      *out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
      break;
    case F::CPPTYPE_UINT64:
      *out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
      break;
    case F::CPPTYPE_DOUBLE:
      *out += fmt_double(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      break;
    case F::CPPTYPE_FLOAT:
      *out += fmt_float(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
      break;
    case F::CPPTYPE_BOOL:
      *out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case F::CPPTYPE_ENUM:
      *out += (rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f))->name();
      break;
    case F::CPPTYPE_STRING: {
      const std::string v = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      // Text and bytes share one C++ type; only the declared type tells them apart. Bytes are
      // taken for an array image, and npy_brief falls back to their size.
      if (f->type() == F::TYPE_BYTES)
        *out += npy_brief(v);
      else
        *out += "\"" + utf8_cut(v, 40) + "\"";
      break;
    }
    case F::CPPTYPE_MESSAGE:
      // `depth` goes on unchanged because brief_message already added one for the field.
      brief_message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), depth, out);
      break;
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray or missing continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second byte excludes what the lead byte alone lets through: overlong forms
    // after 0xE0 and 0xF0, surrogates after 0xED, and code points past U+10FFFF after 0xF4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so the later reads stay within `s`.
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// `lines`: line ends stay, and the other control characters are written
// as \uNNNN, so that JSON text stays JSON.
std::string escape(const std::string& s, bool lines) {
  std::string o;
  o.reserve(s.size());
  char b[16];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      o += static_cast<char>(c);
      continue;
    }
    if (c == '\n') {
      o += lines ? "\n" : "\\n";
      continue;
    }
    if (lines && c < 0x80) {
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
      continue;
    }
    if (c == '\r') {
      o += "\\r";
      continue;
    }
    if (c == '\t') {
      o += "\\t";
      continue;
    }
    // An ASCII control byte gets n = 0 as well, so escape character 27 shows as \x1b, just as a
    // stray high byte shows as \xff.
    const std::size_t n = c >= 0x80 ? utf8_sequence(s, i) : 0;
    if (n == 0) {
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
      continue;
    }
    // The shift leaves the lead byte's payload bits: five for n = 2, four for 3, three for 4. For
    // C3 A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // These are valid UTF-8 but still act as controls or line breaks, so they are spelled out even
    // when `lines` is set.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
      o += b;
    } else {
      o.append(s, i, n);
    }
    // The loop's own increment steps over the last byte.
    i += n - 1;
  }
  return o;
}

}  // namespace

// Line ends become \n here, so one logged text stays on one line.
std::string log_escape(const std::string& s) { return escape(s, false); }

std::string print_escape(const std::string& s) { return escape(s, true); }

namespace {

// Hands `put` the pieces of `s` as a JSON string literal, quotes included:
// runs of bytes that stay as they are, and escapes.
template <class Put>
void json_pieces(std::string_view s, Put&& put) {
  static const char kHex[] = "0123456789abcdef";
  put("\"");
  // Only the last two digits are ever filled in, as the escapes built here are below 0x20. `put`
  // gets a view of this buffer, so it must use the piece before it returns.
  char u[6] = {'\\', 'u', '0', '0', '0', '0'};
  std::size_t run = 0;  // where the bytes that stay as they are began
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view escaped;
    if (c >= 0x80) {
      // JSON text is UTF-8: bytes that are not (array headers in a payload
      // summary can hold anything) show as the replacement character.
      const std::size_t n = utf8_sequence(s, i);
      if (n != 0) {
        i += n - 1;
        continue;
      }
      escaped = "\\ufffd";
    } else if (c == '"') {
      escaped = "\\\"";
    } else if (c == '\\') {
      escaped = "\\\\";
    } else if (c == '\n') {
      escaped = "\\n";
    } else if (c == '\r') {
      escaped = "\\r";
    } else if (c == '\t') {
      escaped = "\\t";
    } else if (c < 0x20) {
      u[4] = kHex[c >> 4];
      u[5] = kHex[c & 15];
      escaped = std::string_view(u, sizeof u);
    } else {
      continue;
    }
    // First the untouched run, then the escape. For a"b the pieces are the opening quote, a, the
    // escaped quote, b and the closing quote; a run may be empty.
    put(s.substr(run, i - run));
    put(escaped);
    run = i + 1;
  }
  put(s.substr(run));
  put("\"");
}

}  // namespace

std::string json_escape(const std::string& s) {
  std::string o;
  o.reserve(s.size() + 2);
  json_pieces(s, [&o](std::string_view piece) { o.append(piece); });
  return o;
}

DumpOut& DumpOut::json(std::string_view s) {
  json_pieces(s, [this](std::string_view piece) { *this += piece; });
  return *this;
}

std::string summarize_payload(const kolvek::Kobj& env) {
  const pb::Reflection* r = env.GetReflection();
  const pb::OneofDescriptor* data = env.GetDescriptor()->FindOneofByName("data");
  const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(env, data);
  // No payload set; dump_to turns the empty text into null.
  if (f == nullptr) return "";
  std::string out = f->name() + ": ";
  // Array payloads skip the reflection walk and read like "numpy: 2 arrays (3, 4) <f8; (3,) <f4",
  // with at most four arrays described.
  if (env.data_case() == kolvek::Kobj::kNumpy || env.data_case() == kolvek::Kobj::kImage) {
    const auto& arrays =
        env.data_case() == kolvek::Kobj::kNumpy ? env.numpy().np_array() : env.image().np_array();
    out += std::to_string(arrays.size()) + (arrays.size() == 1 ? " array" : " arrays");
    for (int i = 0; i < arrays.size() && i < 4; ++i) out += (i ? "; " : " ") + npy_brief(arrays[i]);
    if (arrays.size() > 4) out += "; \xE2\x80\xA6";
    if (env.data_case() == kolvek::Kobj::kNumpy && env.numpy().read_as_1d()) out += ", read_as_1d";
    return utf8_cut(out, 200);  // an array's header may hold anything, of any length
  }
  brief_message(r->GetMessage(env, f), 0, &out);
  return utf8_cut(out, 200);
}

std::string Scene::dump_json(std::size_t held_stops) const {
  std::string text;
  text.reserve(dump_size(held_stops));
  DumpOut o(&text);
  dump_to(o, held_stops);
  return text;
}

std::uint64_t Scene::dump_size(std::size_t held_stops) const {
  DumpOut counted;
  dump_to(counted, held_stops);
  return counted.size();
}

void Scene::dump_to(DumpOut& o, std::size_t held_stops) const {
  // Lists go out an entry at a time: an object's files are never copied
  // whole.
  auto string_list = [&o](const auto& v) {
    o += "[";
    bool first = true;
    for (const std::string& s : v) {
      if (!first) o += ", ";
      first = false;
      o.json(s);
    }
    o += "]";
  };
  o += "{\"window\": ";
  o += shut_ ? "\"shut\"" : "\"open\"";
  o += ", \"held_stops\": " + std::to_string(held_stops);
  o += ", \"objects\": [";
  // Stays true when there are no objects, so the list then closes as [] on the same line.
  bool first = true;
  for (const SceneObject* obj : ordered()) {
    const kolvek::Kobj& e = obj->env;
    o += first ? "\n  {" : ",\n  {";
    first = false;
    o += "\"id\": " + std::to_string(e.id());
    o += ", \"type\": ";
    o.json(e.type());
    o += ", \"name\": ";
    o.json(e.name());
    if (e.has_panel_id()) {
      o += ", \"panel\": " + std::to_string(e.panel_id().value());
      // The panel may be unknown to the scene: its id is still written, and its name becomes null.
      const SceneObject* p = find(e.panel_id().value());
      // Every child repeats it: cut short, so that a long name cannot make
      // the dump grow with the name's length times the panel's children.
      o += ", \"panel_name\": ";
      if (p != nullptr)
        o.json(utf8_cut(p->env.name(), kPanelNameShown));
      else
        o += "null";
    } else {
      o += ", \"panel\": null, \"panel_name\": null";
    }
    // Map order on the wire means nothing; sort the keys for stable output.
    std::map<std::string, kolvek::Vec4> tf(e.transformation().begin(), e.transformation().end());
    o += ", \"transforms\": {";
    bool f2 = true;
    for (const auto& [k, v] : tf) {
      o += f2 ? "" : ", ";
      o.json(k);
      // A value that is not finite becomes null, so each transform keeps its four places.
      o += ": [" + json_number(v.x()) + ", " + json_number(v.y()) + ", " + json_number(v.z()) +
           ", " + json_number(v.w()) + "]";
      f2 = false;
    }
    o += "}";
    o += ", \"files\": ";
    string_list(e.filepath());
    o += ", \"missing_files\": ";
    string_list(obj->missing_files);
    auto a = assets_.find(e.id());
    o += ", \"assets\": ";
    if (a == assets_.end())
      o += "[]";
    else
      string_list(a->second);
    const std::string payload = summarize_payload(e);
    o += ", \"payload\": ";
    if (payload.empty())
      o += "null";
    else
      o.json(payload);
    o += "}";
  }
  o += first ? "]" : "\n]";
  // Assets loaded with no panel, or into a panel the engine has not seen.
  o += ", \"loose_assets\": {";
  bool f3 = true;
  for (const auto& [panel, list] : assets_) {
    // Lists under a known object's id were already written as that object's "assets", so they are
    // skipped here.
    if (panel != 0 && find(panel) != nullptr) continue;
    o += f3 ? "" : ", ";
    // JSON keys have to be strings, so the id is quoted.
    o.json(std::to_string(panel));
    o += ": ";
    string_list(list);
    f3 = false;
  }
  o += "}}\n";
}

}  // namespace kolvek_engine
