/*
 * Turns reads at any offset of one chunk into moves of a forward-only reader, opened when first
 * needed and kept between calls.
 */
#include "container/chunk_source.h"

namespace container {

tav::Result ExpandedChunkSource::Read(uint64_t offset, void* dest, size_t n) {
  if (!hostkit::InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  Status s;
  if (reader_ == nullptr || reader_->position() > offset) s = container_->OpenChunk(index_, &reader_);
  if (s && reader_->size() != size_) {
    s = Status::BadData(ChunkName(index_, container_->Find(index_)->tag) + ": " + std::to_string(reader_->size()) +
                        " bytes, " + std::to_string(size_) + " expected");
  }
  // A newly opened reader stands at 0 and skips the whole offset; a kept one at 100, asked for
  // 150, skips 50.
  if (s) s = reader_->Skip(offset - reader_->position());
  if (s) s = reader_->Read(static_cast<uint8_t*>(dest), n);
  if (s && reader_->position() == size_) reader_.reset();
  if (s) return tav::kOk;
  reader_.reset();
  error_ = s.message;
  return s.code;
}

}  // namespace container
