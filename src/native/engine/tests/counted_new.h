// Allocations counted while a test asks for it: a large field copied where
// it should be moved, or work in step with a long list, shows in the
// counts.  Replaces the global operator new: one file of a test program
// includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

static bool g_counting = false;
static std::size_t g_allocs = 0;
static std::size_t g_large_allocs = 0;  // of half a megabyte or more
// Allocations from this size on fail, as they do once memory runs out.
static std::size_t g_fail_from = SIZE_MAX;

static void* counted(std::size_t n) noexcept {
  if (n >= g_fail_from) return nullptr;
  if (g_counting) {
    ++g_allocs;
    if (n >= (std::size_t{1} << 19)) ++g_large_allocs;
  }
  return std::malloc(n ? n : 1);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
