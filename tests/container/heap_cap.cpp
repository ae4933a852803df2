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

void* operator new(size_t size) {
  using container::testing::limit;
  using container::testing::seen;
  if (const size_t cap = limit.load(); cap != 0) {
    size_t largest = seen.load();
    while (size > largest && !seen.compare_exchange_weak(largest, size)) {
    }
    if (size > cap) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
