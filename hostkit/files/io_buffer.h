// Buffers that file reads land in.
//
// The kernel's copy into a reader's buffer runs about four times slower on
// some processors when the destination lies 1 to 31 bytes past the source
// modulo the 4 KiB page (the two alias in the store buffer). A large block
// from malloc starts 16 bytes into a page, which is exactly that case for
// every read at a page-aligned file offset: a buffer that is refilled by
// whole blocks (a read window, the writer's move of its data area) starts
// on a page instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace hostkit {

inline constexpr std::align_val_t kIoAlignment{4096};

struct IoBufferDelete {
  void operator()(uint8_t* bytes) const { ::operator delete[](bytes, kIoAlignment); }
};
using IoBuffer = std::unique_ptr<uint8_t[], IoBufferDelete>;

// `size` bytes starting on a page, uninitialised; null when memory runs out.
inline IoBuffer NewIoBuffer(size_t size) {
  return IoBuffer(static_cast<uint8_t*>(::operator new[](size, kIoAlignment, std::nothrow)));
}

}  // namespace hostkit
