// Allocations counted while a test asks for it: a large field copied where
// it should be moved, or work in step with a long list, shows in the
// counts; and memory that runs out where a test says.  Replaces the global operator new: one file of a test program
// includes it.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

static bool g_counting = false;
static std::size_t g_allocs = 0;
static std::size_t g_large_allocs = 0;  // of half a megabyte or more
// Allocations from this size on fail, as they do once memory runs out.
static std::size_t g_fail_from = SIZE_MAX;
// Once this many more allocations succeeded, memory runs out: every later
// one fails until a block of g_room_from bytes or more is freed.
static std::size_t g_fail_after = SIZE_MAX;
static bool g_out = false;
static constexpr std::size_t g_room_from = std::size_t{64} << 10;
// What the heap holds, and what it may (as under an address-space limit).
static std::size_t g_heap_in_use = 0;
static std::size_t g_heap_limit = SIZE_MAX;

static void* counted(std::size_t n) noexcept {
  if (n >= g_fail_from || g_out) return nullptr;
  if (g_fail_after != SIZE_MAX && g_fail_after-- == 0) {
    g_out = true;
    return nullptr;
  }
  if (g_heap_limit != SIZE_MAX && g_heap_in_use + n > g_heap_limit) return nullptr;
  if (g_counting) {
    ++g_allocs;
    if (n >= (std::size_t{1} << 19)) ++g_large_allocs;
  }
  void* p = std::malloc(n ? n : 1);
  if (p != nullptr) g_heap_in_use += ::malloc_usable_size(p);
  return p;
}
static void released(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t n = ::malloc_usable_size(p);
  g_heap_in_use -= n;
  if (n >= g_room_from) g_out = false;
  std::free(p);
}
void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { released(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { released(p); }
