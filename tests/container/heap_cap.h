// The largest single allocation the code under test asks for, watched while
// a HeapCap lives: a reader that allocates what a file claims, or holds a
// whole chunk, asks for one block of that size. A request above the cap is
// refused with std::bad_alloc, so such a fault fails fast instead of taking
// the memory. (This test binary replaces the global operator new.)
#pragma once

#include <cstddef>

namespace container::testing {

class HeapCap {
 public:
  explicit HeapCap(size_t cap);
  ~HeapCap();
  HeapCap(const HeapCap&) = delete;
  HeapCap& operator=(const HeapCap&) = delete;

  // The largest request since the cap was set, refused ones included.
  size_t largest() const;
};

}  // namespace container::testing
