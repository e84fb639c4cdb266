// Memory the engine gives back: payloads of hundreds of megabytes come and
// go, and an engine that kept their peak for its whole life would hold
// gigabytes for a scene of a few objects.
#pragma once

#include <cstddef>

namespace kolvek_engine {

// Allocations from this size on get pages of their own, returned to the
// system as soon as they are freed.
constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;

// Sets the allocator up for the above; called once at start.
void tune_allocator();

// Returns the free space inside the heap to the system.
void trim_heap();

}  // namespace kolvek_engine
