#include "hostkit/movie/chunk_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hostkit {

namespace {

bool InRange(uint32_t offset, uint32_t n, uint32_t size) { return static_cast<uint64_t>(offset) + n <= size; }

}  // namespace

MemorySource::MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() > UINT32_MAX) throw std::length_error("a chunk holds at most 4 GiB - 1 bytes");
}

tav::Result MemorySource::Read(uint32_t offset, void* dest, uint32_t n) {
  if (!InRange(offset, n, size()) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n > 0) std::memcpy(dest, bytes_.data() + offset, n);
  return tav::kOk;
}

uint8_t GeneratedSource::PatternByte(uint32_t seed, uint32_t offset) {
  // A 32-bit mix (the finalizer of a well-known hash): every bit of the
  // offset reaches the low byte.
  uint32_t x = offset ^ (seed * 0x9E3779B9u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return static_cast<uint8_t>(x);
}

std::shared_ptr<GeneratedSource> GeneratedSource::Pattern(uint32_t size, uint32_t seed) {
  return std::make_shared<GeneratedSource>(size, [seed](uint32_t offset, uint8_t* dest, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dest[i] = PatternByte(seed, offset + i);
  });
}

tav::Result GeneratedSource::Read(uint32_t offset, void* dest, uint32_t n) {
  if (!InRange(offset, n, size_) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n > 0) generator_(offset, static_cast<uint8_t*>(dest), n);
  return tav::kOk;
}

void ConcatSource::AppendBytes(const uint8_t* bytes, uint32_t n) {
  if (n == 0) return;
  // Bytes after bytes join the same piece: a file image is mostly small
  // headers between large chunk sources.
  if (pieces_.empty() || pieces_.back().source != nullptr) pieces_.push_back(Piece{total_, {}, nullptr});
  pieces_.back().bytes.insert(pieces_.back().bytes.end(), bytes, bytes + n);
  total_ += n;
}

void ConcatSource::AppendSource(std::shared_ptr<ChunkSource> source) {
  if (source == nullptr || source->size() == 0) return;
  const uint64_t n = source->size();
  pieces_.push_back(Piece{total_, {}, std::move(source)});
  total_ += n;
}

tav::Result ConcatSource::Read(uint32_t offset, void* dest, uint32_t n) {
  if (!fits() || !InRange(offset, n, size()) || (dest == nullptr && n > 0)) return tav::kErrBadParameter;
  if (n == 0) return tav::kOk;
  auto* out = static_cast<uint8_t*>(dest);
  uint64_t at = offset;
  const uint64_t end = at + n;
  // The last piece that starts at or before `at`.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                             [](uint64_t position, const Piece& p) { return position < p.start; });
  for (--it; at < end; ++it) {
    const uint64_t within = at - it->start;
    const auto count = static_cast<uint32_t>(std::min(end - at, it->size() - within));
    if (it->source != nullptr) {
      if (const tav::Result r = it->source->Read(static_cast<uint32_t>(within), out, count); r != tav::kOk) return r;
    } else {
      std::memcpy(out, it->bytes.data() + within, count);
    }
    out += count;
    at += count;
  }
  return tav::kOk;
}

tav::Result ReadWholeChunk(const Chunk& chunk, std::vector<uint8_t>* bytes) {
  const uint32_t size = chunk.size();
  bytes->assign(size, 0);
  if (size == 0) return tav::kOk;
  return chunk.data->Read(0, bytes->data(), size);
}

}  // namespace hostkit
