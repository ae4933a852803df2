// A host output stream over bytes in memory, for tests and for hosts that
// write to memory. It follows the same rules as the file stream (see
// stream_base.h): content and position kept across Close and Open, Open
// accepted while open, positioning and resizing open or closed, and the
// same fault points.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hostkit/files/stream_base.h"

namespace hostkit {

class ByteStream final : public StreamBase {
 public:
  // A closed stream holding a copy of `initial`, with one reference for the
  // caller; null when memory runs out.
  static ByteStream* New(Accounting& accounting, FaultPlan& faults, std::span<const uint8_t> initial = {});

  // The stream's bytes; valid until the next write or resize.
  const std::vector<uint8_t>& data() const { return bytes_; }

 protected:
  tav::Result Acquire(bool write) override;
  tav::Result StoredSize(uint32_t* size) override;
  tav::Result ReadAt(uint32_t position, void* buffer, uint32_t count) override;
  tav::Result WriteAt(uint32_t position, const void* buffer, uint32_t count) override;
  tav::Result Resize(uint32_t size) override;
  tav::Result FlushStored() override;

 private:
  ByteStream(Accounting& accounting, FaultPlan& faults) : StreamBase(accounting, faults) {}
  ~ByteStream() override = default;

  std::vector<uint8_t> bytes_;
};

}  // namespace hostkit
