// Memory the engine gives back, and memory it counts: payloads of hundreds
// of megabytes come and go, and an engine that kept their peak for its
// whole life would hold gigabytes for a scene of a few objects; a frame of
// a few megabytes can parse into gigabytes, so what a payload will take is
// known before it is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace kolvek_engine {

// Allocations from this size on get pages of their own, returned to the
// system as soon as they are freed.
constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;

// Sets the allocator up for the above; called once at start.
void tune_allocator();

// Returns the free space inside the heap to the system.
void trim_heap();

// What the engine may use: the machine's memory, or where one is lower
// the memory limit of the process's control group (a container's, a
// service's) or its address-space or data-size limit.
std::uint64_t usable_memory();

// The lowest memory limit of the control group `self_cgroup` (the text of
// /proc/self/cgroup) names and of the groups above it, under the cgroup
// file system mounted at `root`: cgroup v2's memory.max, v1's
// memory.limit_in_bytes.  UINT64_MAX when none is set.
std::uint64_t cgroup_memory_limit(const std::string& root, const std::string& self_cgroup);

// Where usable_memory() looks for the cgroup file system: this variable
// when set (tests point it at a tree of their own), else /sys/fs/cgroup.
constexpr const char* kCgroupRootVariable = "KOLVEK_ENGINE_CGROUP_ROOT";

// What a parse has put so far into one message it makes, or merges into
// again (a singular message field given again is merged into the one
// before): the runs of values of its repeated scalar fields.  An array
// given in one packed run of fixed-size values takes just their size; one
// given in more runs grows by doubling, to up to twice its values.
class MessageSeen {
 public:
  MessageSeen();
  ~MessageSeen();
  MessageSeen(const MessageSeen&) = delete;
  MessageSeen& operator=(const MessageSeen&) = delete;
  // What `bytes` more of the values of repeated field `number` take;
  // `exact` when, as the field's first run, they take just their size.
  std::uint64_t run(int number, std::uint64_t bytes, bool exact);
  // What the parse has put into its singular message field `number`.
  MessageSeen* child(int number);
  // As a message the parse has put nothing into.
  void clear();

 private:
  struct Run {
    int number;
    std::uint64_t once;  // of its values so far, the bytes counted once only
  };
  static constexpr int kInline = 4;  // a type's arrays, mostly
  Run inline_[kInline];
  int count_ = 0;
  std::vector<Run> more_;
  std::vector<std::pair<int, std::unique_ptr<MessageSeen>>> children_;
};

// What parsing `bytes` as a message of `type` allocates, at most: found
// from the wire format alone, allocating next to nothing.  Counts every
// message, string, repeated element and unknown field the parser would
// make, with the allocator's own bytes.  Where the bytes stop being what a parser
// takes, the rest counts as its size (the parser refuses it there).
// `elements` (may be null) gets the number of top-level fields that are
// messages (a scene file's objects); `well_formed` (may be null) whether
// the bytes were a message to their end (when not, the parser refuses
// them).  The walk stops once the count passes `stop_above`: what it
// returns then is only known to be more.  `seen` (may be null: nothing)
// is what the parse has put into the message before, when the bytes are
// merged into one (a payload parsed in parts); it is kept up to date.
std::uint64_t parse_cost(std::string_view bytes, const google::protobuf::Descriptor* type,
                         std::uint64_t* elements = nullptr, bool* well_formed = nullptr,
                         std::uint64_t stop_above = UINT64_MAX, MessageSeen* seen = nullptr);

// Whether the parser takes a field given in wire type `wire` with `f`'s
// number as `f`: in the wire type `f` is declared with, or length-delimited
// (packed) where `f` is a repeated scalar field.  Given in any other, the
// field is kept as an unknown one.
bool takes_wire_type(const google::protobuf::FieldDescriptor* f, int wire);

// The allocator's bookkeeping per block, counted on top of what each
// parsed string or message takes.
constexpr std::uint64_t kBlockOverhead = 16;

// What a block of `n` bytes takes from the allocator: its header and
// rounding included.
std::uint64_t heap_block(std::uint64_t n);

// What `m` takes on the heap beyond its own object: what SpaceUsedLong
// counts, and the allocator's header and rounding for each block of it
// (for objects of small strings, maps or messages, as much again).  Maps
// are read without reflection (see maps.h).
std::uint64_t heap_bytes_excluding_self(const google::protobuf::Message& m);

// What a message object of `m`'s type takes as a block of its own.
std::uint64_t heap_object(const google::protobuf::Message& m);

// The size of the huge pages the system may back large buffers with (0
// when it has none).
std::size_t huge_page_size();

}  // namespace kolvek_engine
