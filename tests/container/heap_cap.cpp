#include "heap_cap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace container::testing {

namespace {

std::atomic<size_t> limit{0};  // 0: not watching
std::atomic<size_t> seen{0};

}  // namespace

HeapCap::HeapCap(size_t cap) {
  seen = 0;
  limit = cap;
}

HeapCap::~HeapCap() { limit = 0; }

size_t HeapCap::largest() const { return seen; }

}  // namespace container::testing

namespace {

// Every plain and array form comes here, and every one is given back with
// free, so the forms pair up whoever allocates (the standard library asks
// for some blocks with the nothrow form).
void* Allocate(size_t size) {
  using container::testing::limit;
  using container::testing::seen;
  if (const size_t cap = limit.load(); cap != 0) {
    size_t largest = seen.load();
    while (size > largest && !seen.compare_exchange_weak(largest, size)) {
    }
    if (size > cap) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
