// A listed chunk of a container as a byte source of its expanded bytes, for
// code that reads byte sources (the movie writer, the movie model). Reads
// that go forward cost one expansion in all; a read behind the last one
// starts the expansion again. Only the chunk's reader is held, and it is let
// go once the chunk has been read to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "container/container.h"
#include "hostkit/files/byte_source.h"

namespace container {

class ExpandedChunkSource final : public hostkit::ByteSource {
 public:
  // `size` is the chunk's recorded expanded size; the container is shared.
  ExpandedChunkSource(std::shared_ptr<Container> container, int32_t index, uint64_t size)
      : container_(std::move(container)), index_(index), size_(size) {}

  uint64_t size() const override { return size_; }
  // kErrBadParameter for a range past size(); the reader's result when the
  // chunk cannot be read, with lastError() saying why.
  tav::Result Read(uint64_t offset, void* dest, size_t n) override;
  std::string lastError() const override { return error_; }

 private:
  std::shared_ptr<Container> container_;
  int32_t index_;
  uint64_t size_;
  std::unique_ptr<ChunkReader> reader_;
  std::string error_;
};

}  // namespace container
