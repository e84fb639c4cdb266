#include "memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "maps.h"

namespace kolvek_engine {

namespace pb = google::protobuf;

void tune_allocator() {
  // A fixed threshold: the allocator otherwise raises it to the size of
  // each large block freed, and later blocks of that size stay in the heap.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
  // Read buffers (256K) come and go with each burst of frames: the heap's
  // top is not handed back to the system each time one goes.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kOwnPagesFrom));
}

void trim_heap() { ::malloc_trim(0); }

namespace {

// The first few hundred bytes of a small system file.
bool read_small(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  out->assign(buf, n);
  return true;
}

}  // namespace

std::uint64_t usable_memory() {
  std::uint64_t most = UINT64_MAX;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) most = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r;
    if (::getrlimit(which, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      most = std::min<std::uint64_t>(most, r.rlim_cur);
  }
  // A container or service limit: past it the kernel kills the process
  // long before any of the above refuses an allocation.
  const char* root = std::getenv(kCgroupRootVariable);
  std::string self;
  if (read_small("/proc/self/cgroup", &self))
    most = std::min(most, cgroup_memory_limit(root != nullptr && *root != '\0' ? root
                                                                                : "/sys/fs/cgroup",
                                              self));
  return most;
}

std::uint64_t cgroup_memory_limit(const std::string& root_given, const std::string& self_cgroup) {
  std::string root = root_given;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::uint64_t most = UINT64_MAX;
  // The group's limit and every one above it, up to the mount, hold; a
  // group the mount does not show (the mount is a container's own part of
  // the tree) has none of its own.
  const auto lowest = [&](const std::string& mount, const std::string& path, const char* file) {
    std::string dir = mount + path;
    for (;;) {
      std::string text;
      if (read_small(dir + "/" + file, &text)) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (end != text.c_str() && errno == 0 && v > 0) most = std::min<std::uint64_t>(most, v);
      }
      const std::size_t slash = dir.rfind('/');
      if (slash == std::string::npos || slash < mount.size()) break;
      dir.erase(slash);
    }
  };
  std::size_t pos = 0;
  while (pos < self_cgroup.size()) {
    std::size_t eol = self_cgroup.find('\n', pos);
    if (eol == std::string::npos) eol = self_cgroup.size();
    const std::string line = self_cgroup.substr(pos, eol - pos);
    pos = eol + 1;
    // "ID:CONTROLLERS:PATH"; cgroup v2's line is "0::PATH".
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string path = line.substr(b + 1);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") path.clear();
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (line.compare(0, a, "0") == 0 && controllers == ",,")
      lowest(root, path, "memory.max");
    else if (controllers.find(",memory,") != std::string::npos)
      lowest(root + "/memory", path, "memory.limit_in_bytes");
  }
  return most;
}

std::uint64_t heap_block(std::uint64_t n) {
  // The allocator's chunks: an 8-byte header, 16-byte steps, 32 at least;
  // from its mapping threshold on, pages of their own and a 16-byte header.
  if (n >= kOwnPagesFrom) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t p = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    return (n + 16 + p - 1) / p * p;
  }
  return std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15});
}

namespace {

// What the allocator adds to a string's heap buffer, beyond the capacity
// SpaceUsedLong counts (none when the string is kept inline).
std::uint64_t string_extra(const std::string& s) {
  return s.capacity() > 15 ? heap_block(s.capacity() + 1) - s.capacity() : 0;
}

// The same for a string a message holds in a block of its own, as it holds
// every string field and unknown field's value: that block's header and
// rounding too.
std::uint64_t own_string_extra(const std::string& s) {
  return heap_block(sizeof(std::string)) - sizeof(std::string) + string_extra(s);
}

// The allocator's bytes for the blocks of `m`, beyond SpaceUsedLong's.
std::uint64_t block_extra(const pb::Message& m, int depth);

// A message's object: what SpaceUsedLong counts of an empty one.
std::uint64_t object_size(const pb::Message& m) {
  static std::unordered_map<const pb::Descriptor*, std::uint64_t> sizes;
  const pb::Descriptor* d = m.GetDescriptor();
  auto it = sizes.find(d);
  if (it == sizes.end())
    it = sizes.emplace(d, m.GetReflection()->GetMessageFactory()->GetPrototype(d)->SpaceUsedLong())
             .first;
  return it->second;
}

std::uint64_t object_extra(const pb::Message& m, int depth) {
  return heap_object(m) - object_size(m) + block_extra(m, depth + 1);
}

std::uint64_t unknown_extra(const pb::UnknownFieldSet& u, int depth) {
  if (u.empty()) return 0;
  std::uint64_t n = kBlockOverhead;  // its list of fields
  for (int i = 0; i < u.field_count(); ++i) {
    const pb::UnknownField& f = u.field(i);
    if (f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
      n += own_string_extra(f.length_delimited());
    else if (f.type() == pb::UnknownField::TYPE_GROUP && depth < 100)
      n += kBlockOverhead + unknown_extra(f.group(), depth + 1);
  }
  return n;
}

std::uint64_t block_extra(const pb::Message& m, int depth) {
  const pb::Reflection* r = m.GetReflection();
  std::uint64_t n = unknown_extra(r->GetUnknownFields(m), depth);
  if (depth > 100) return n;
  // One list per depth, kept: measuring is done for every object made.
  // (A deque: growing it leaves the lists of the callers where they are.)
  static std::deque<std::vector<const pb::FieldDescriptor*>> lists;
  if (lists.size() <= static_cast<std::size_t>(depth)) lists.resize(depth + 1);
  std::vector<const pb::FieldDescriptor*>& fields = lists[depth];
  fields.clear();
  r->ListFields(m, &fields);  // lists maps without copying them
  std::string scratch;
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_map()) {
      with_map(m, f, [&n](const auto& map) {
        n += kBlockOverhead;  // its buckets
        for (const auto& entry : map) n += kBlockOverhead + string_extra(entry.first);
      });
      continue;
    }
    const bool repeated = f->is_repeated();
    if (repeated) n += kBlockOverhead;  // the list's own block
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (!repeated) {
          n += own_string_extra(r->GetStringReference(m, f, &scratch));
          break;
        }
        for (int i = 0, k = r->FieldSize(m, f); i < k; ++i)
          n += own_string_extra(r->GetRepeatedStringReference(m, f, i, &scratch));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (!repeated) {
          n += object_extra(r->GetMessage(m, f), depth);
          break;
        }
        for (int i = 0, k = r->FieldSize(m, f); i < k; ++i)
          n += object_extra(r->GetRepeatedMessage(m, f, i), depth);
        break;
      default:
        break;
    }
  }
  return n;
}

}  // namespace

std::uint64_t heap_object(const pb::Message& m) { return heap_block(object_size(m)); }

std::uint64_t heap_bytes_excluding_self(const pb::Message& m) {
  const std::uint64_t used = m.SpaceUsedLong(), self = object_size(m);
  return used - std::min(used, self) + block_extra(m, 0);
}

std::size_t huge_page_size() {
  static const std::size_t size = [] {
    std::size_t n = 0;
    if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
      unsigned long long v = 0;
      if (std::fscanf(f, "%llu", &v) == 1) n = static_cast<std::size_t>(v);
      std::fclose(f);
    }
    return n;
  }();
  return size;
}

namespace {

// What the parser takes for the pieces of a message, beyond their bytes.
constexpr std::uint64_t kStringObject = 32 + kBlockOverhead;  // a std::string of its own
constexpr std::uint64_t kSlot = 16;           // a pointer in a repeated field, grown by doubling
constexpr std::uint64_t kMapNode = 48;        // a map entry's node and bucket
constexpr std::uint64_t kUnknownField = 64;   // an unknown field, its list and set
constexpr std::uint64_t kUnknownGroup = 64;   // the set an unknown group's fields go into
constexpr int kDepthMax = 100;                // the parser's own nesting limit

std::uint64_t message_size(const pb::Descriptor* d) {
  static std::unordered_map<const pb::Descriptor*, std::uint64_t> sizes;
  auto it = sizes.find(d);
  if (it != sizes.end()) return it->second;
  // A map's entries are parsed into its nodes (kMapNode), not kept as
  // messages; their prototypes cannot measure themselves.
  const pb::Message* proto = d->options().map_entry()
                                 ? nullptr
                                 : pb::MessageFactory::generated_factory()->GetPrototype(d);
  const std::uint64_t n = (proto ? proto->SpaceUsedLong() : 64) + kBlockOverhead;
  sizes.emplace(d, n);
  return n;
}

// Wire type a field of this type is written with.
int wire_type_of(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case pb::FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

bool takes_wire_type(const pb::FieldDescriptor* f, int wire) {
  return wire == wire_type_of(f) || (wire == 2 && f->is_packable());
}

namespace {

// Bytes one element of a repeated scalar field takes in memory.
std::uint64_t element_size(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return 8;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    default:
      return 4;
  }
}

// What the walk needs of one field, looked up once per field of a type:
// descriptor lookups cost more than the walk of a small envelope itself.
struct FieldInfo {
  const pb::FieldDescriptor* f = nullptr;  // null: not a field of the type
  int wire = 0;                            // the wire type it is written with
  bool repeated = false;
  bool message = false;
  bool text = false;  // string or bytes
  bool packable = false;
  std::uint64_t element = 0;         // element_size, for repeated scalars
  std::uint64_t message_bytes = 0;   // for messages: the message, its slot, its map node
  const struct FieldTable* child = nullptr;  // for messages, once looked up
};

struct FieldTable {
  const pb::Descriptor* type = nullptr;
  std::vector<FieldInfo> by_number;  // numbers up to kTabled
  // Whether its repeated scalar fields, or those of its singular message
  // fields, are to be followed across runs (see MessageSeen).
  bool runs = true;
};

constexpr int kTabled = 256;

FieldInfo info_for(const pb::FieldDescriptor* f) {
  FieldInfo info;
  info.f = f;
  info.wire = wire_type_of(f);
  info.repeated = f->is_repeated();
  info.message = f->type() == pb::FieldDescriptor::TYPE_MESSAGE;
  info.text = f->type() == pb::FieldDescriptor::TYPE_STRING ||
              f->type() == pb::FieldDescriptor::TYPE_BYTES;
  info.packable = f->is_packable();
  info.element = element_size(f);
  if (info.message)
    info.message_bytes = message_size(f->message_type()) + (info.repeated ? kSlot : 0) +
                         (f->is_map() ? kMapNode : 0);
  return info;
}

FieldTable& table_for(const pb::Descriptor* d) {
  // (Tables stay where they are as others are added: the map's nodes do
  // not move.)
  static std::unordered_map<const pb::Descriptor*, FieldTable> tables;
  auto [it, fresh] = tables.try_emplace(d);
  FieldTable& t = it->second;
  if (!fresh) return t;
  t.type = d;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->number() > kTabled) continue;  // looked up when met
    if (static_cast<int>(t.by_number.size()) <= f->number()) t.by_number.resize(f->number() + 1);
    t.by_number[f->number()] = info_for(f);
  }
  // (A type met again while this is worked out, in a schema that nests
  // itself, is followed: `runs` stays true for it meanwhile.)
  bool runs = false;
  for (int i = 0; i < d->field_count() && !runs; ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_repeated())
      runs = f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE &&
             f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING;
    else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
      runs = table_for(f->message_type()).runs;
  }
  t.runs = runs;
  return t;
}

class Walker {
 public:
  std::uint64_t cost = 0;
  std::uint64_t elements = 0;
  std::uint64_t stop_above = UINT64_MAX;
  const char* stop = nullptr;  // where the bytes stopped being a message
  bool over = false;           // stopped for passing stop_above

  // The fields in [p, end) of a message of type `d` (null: unknown fields
  // of a group numbered `group`), into which the parse has put `seen`
  // before (null where no arrays are followed).  False where malformed.
  bool fields(const char* p, const char* end, const FieldTable* t, MessageSeen* seen, int depth,
              int group, const char** after);

 private:
  // What a run of values of a repeated scalar field takes.
  static std::uint64_t run(MessageSeen* seen, int number, std::uint64_t bytes, bool exact) {
    return seen != nullptr ? seen->run(number, bytes, exact) : 2 * bytes;
  }

  static bool varint(const char*& p, const char* end, int most, std::uint64_t* v) {
    *v = 0;
    for (int i = 0; i < most && p < end; ++i) {
      const auto b = static_cast<unsigned char>(*p++);
      *v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

bool Walker::fields(const char* p, const char* end, const FieldTable* t, MessageSeen* seen,
                    int depth, int group, const char** after) {
  FieldInfo unlisted;
  if (depth > kDepthMax) {
    stop = p;
    return false;
  }
  while (p < end) {
    if (cost > stop_above) {
      over = true;
      stop = p;
      return false;
    }
    const char* field_at = p;
    std::uint64_t tag = 0;
    // The parser keeps a tag's low 32 bits, whatever its fifth byte holds.
    const bool read = varint(p, end, 5, &tag);
    tag &= 0xFFFFFFFFull;
    if (!read || (tag >> 3) == 0) {
      stop = field_at;
      return false;
    }
    const int number = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    if (wire == 4) {
      if (group == number) {
        *after = p;
        return true;
      }
      stop = field_at;
      return false;
    }
    const FieldInfo* info = nullptr;
    if (t != nullptr) {
      if (number < static_cast<int>(t->by_number.size())) {
        info = &t->by_number[number];
      } else if (number > kTabled) {
        if (const pb::FieldDescriptor* f = t->type->FindFieldByNumber(number)) {
          // Rare: a field numbered past the table, worked out here.
          unlisted = info_for(f);
          info = &unlisted;
        }
      }
      if (info != nullptr && info->f == nullptr) info = nullptr;
    }
    std::uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!varint(p, end, 10, &v)) break;
        if (info && info->repeated && info->wire == 0)
          cost += run(seen, number, info->element, false);
        else if (!info || info->wire != 0)
          cost += kUnknownField;
        continue;
      case 1:
      case 5: {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < n) break;
        p += n;
        if (info && info->repeated && info->wire == wire)
          cost += run(seen, number, info->element, false);
        else if (!info || info->wire != wire)
          cost += kUnknownField;
        continue;
      }
      case 2: {
        if (!varint(p, end, 5, &v) || v > static_cast<std::uint64_t>(end - p)) break;
        const char* body = p;
        p += v;
        if (info && info->message) {
          cost += info->message_bytes;
          if (depth == 0 && info->repeated) ++elements;
          const FieldTable* child = info->child;
          if (child == nullptr) {
            child = &table_for(info->f->message_type());
            if (info != &unlisted) const_cast<FieldInfo*>(info)->child = child;
          }
          // A singular message given again is merged into the one before;
          // an element (or a map's entry) is a message of its own.
          const char* ignored = nullptr;
          bool ok;
          if (child->runs && (info->repeated || seen == nullptr)) {
            MessageSeen element;
            ok = fields(body, p, child, &element, depth + 1, 0, &ignored);
          } else {
            ok = fields(body, p, child, child->runs ? seen->child(number) : nullptr, depth + 1, 0,
                        &ignored);
          }
          if (!ok) return false;
        } else if (info && info->text) {
          cost += kStringObject + (v > 15 ? v + 1 + kBlockOverhead : 0) +
                  (info->repeated ? kSlot : 0);
        } else if (info && info->repeated && info->packable) {
          // Packed: each element one byte at least in a varint, 4 or 8 as
          // a fixed-size value; a varint list grows by doubling.
          cost += (info->wire == 0 ? run(seen, number, v * info->element, false)
                                   : run(seen, number, v, true)) +
                  kBlockOverhead;
        } else {
          cost += kUnknownField + kStringObject + v + 1 + kBlockOverhead;
        }
        continue;
      }
      case 3: {
        // An unknown group: a set of unknown fields of its own.
        cost += kUnknownField + kUnknownGroup;
        const char* rest = nullptr;
        if (!fields(p, end, nullptr, nullptr, depth + 1, number, &rest)) return false;
        p = rest;
        continue;
      }
      default:
        break;
    }
    stop = field_at;
    return false;
  }
  if (group != 0) {  // a group that never ends
    stop = p;
    return false;
  }
  *after = p;
  return true;
}

}  // namespace

MessageSeen::MessageSeen() = default;
MessageSeen::~MessageSeen() = default;

std::uint64_t MessageSeen::run(int number, std::uint64_t bytes, bool exact) {
  Run* r = nullptr;
  for (int i = 0; i < count_ && r == nullptr; ++i)
    if (inline_[i].number == number) r = &inline_[i];
  for (std::size_t i = 0; i < more_.size() && r == nullptr; ++i)
    if (more_[i].number == number) r = &more_[i];
  if (r == nullptr) {
    const Run first{number, exact ? bytes : 0};
    if (count_ < kInline)
      inline_[count_++] = first;
    else
      more_.push_back(first);
    return exact ? bytes : 2 * bytes;
  }
  // The array grows: up to twice all its values, those counted once too.
  const std::uint64_t again = r->once;
  r->once = 0;
  return again + 2 * bytes;
}

MessageSeen* MessageSeen::child(int number) {
  for (auto& [n, c] : children_)
    if (n == number) return c.get();
  children_.emplace_back(number, std::make_unique<MessageSeen>());
  return children_.back().second.get();
}

void MessageSeen::clear() {
  count_ = 0;
  more_.clear();
  children_.clear();
}

std::uint64_t parse_cost(std::string_view bytes, const pb::Descriptor* type,
                         std::uint64_t* elements, bool* well_formed, std::uint64_t stop_above,
                         MessageSeen* seen) {
  Walker w;
  w.stop_above = stop_above;
  const char* end = bytes.data() + bytes.size();
  const char* after = nullptr;
  std::uint64_t cost = message_size(type);
  MessageSeen fresh;
  const FieldTable& t = table_for(type);
  const bool whole = w.fields(bytes.data(), end, &t, t.runs ? (seen ? seen : &fresh) : nullptr,
                              0, 0, &after);
  if (!whole) cost += static_cast<std::uint64_t>(end - w.stop);
  if (well_formed != nullptr) *well_formed = whole && !w.over;
  if (elements != nullptr) *elements = w.elements;
  return cost + w.cost;
}

}  // namespace kolvek_engine
