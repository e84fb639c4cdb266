// Memory the engine gives back, and memory it counts: payloads of hundreds
// of megabytes come and go, and an engine that kept their peak for its
// whole life would hold gigabytes for a scene of a few objects; a frame of
// a few megabytes can parse into gigabytes, so what a payload will take is
// known before it is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace kolvek_engine {

// Allocations from this size on get pages of their own, returned to the
// system as soon as they are freed.
constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;

// Sets the allocator up for the above; called once at start.
void tune_allocator();

// Returns the free space inside the heap to the system.
void trim_heap();

// What the engine may use: the machine's memory, or the address-space or
// data-size limit of the process where one is lower.
std::uint64_t usable_memory();

// What parsing `bytes` as a message of `type` allocates, at most: found
// from the wire format alone, without allocating.  Counts every message,
// string, repeated element and unknown field the parser would make, with
// the allocator's own bytes.  Where the bytes stop being what a parser
// takes, the rest counts as its size (the parser refuses it there).
// `elements` (may be null) gets the number of top-level fields that are
// messages (a scene file's objects); `well_formed` (may be null) whether
// the bytes were a message to their end (when not, the parser refuses
// them).  The walk stops once the count passes `stop_above`: what it
// returns then is only known to be more.
std::uint64_t parse_cost(std::string_view bytes, const google::protobuf::Descriptor* type,
                         std::uint64_t* elements = nullptr, bool* well_formed = nullptr,
                         std::uint64_t stop_above = UINT64_MAX);

// The allocator's bookkeeping per block, counted on top of what each
// parsed string or message takes.
constexpr std::uint64_t kBlockOverhead = 16;

// The size of the huge pages the system may back large buffers with (0
// when it has none).
std::size_t huge_page_size();

}  // namespace kolvek_engine
