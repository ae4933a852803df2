#include "container/read_ahead.h"

#include <libdeflate.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "container/wire.h"
#include "hostkit/threads/worker_pool.h"

namespace container {

namespace {

// At most this many chunks are planned ahead, however small they are.
constexpr size_t kMaxPlanned = 4096;

// The expanded bytes of a chunk, held whole.
class HeldReader final : public ChunkReader {
 public:
  HeldReader(std::string name, std::unique_ptr<uint8_t[]> bytes, uint64_t size)
      : ChunkReader(std::move(name), size), bytes_(std::move(bytes)) {}

 protected:
  Status ReadAt(uint64_t at, uint8_t* dest, size_t n) override {
    std::memcpy(dest, bytes_.get() + at, n);
    return Status::Ok();
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Expands a whole zlib stream into exactly `size` bytes. False for anything
// but a stream that ends, checksum checked, at the last of its `length`
// bytes with exactly `size` bytes expanded: the caller's thread then finds
// out why with the streaming reader.
bool InflateWhole(const uint8_t* packed, size_t length, uint8_t* out, size_t size) {
  // One per worker, for as long as the worker runs.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
  if (decompressor == nullptr) decompressor.reset(libdeflate_alloc_decompressor());
  if (decompressor == nullptr) return false;
  size_t used = 0;
  return libdeflate_zlib_decompress_ex(decompressor.get(), packed, length, out, size, &used, nullptr) ==
             LIBDEFLATE_SUCCESS &&
         used == length;
}

}  // namespace

// One chunk of the order. A worker writes `ok` and `bytes`, then sets
// `done` under the shared mutex; the caller's thread reads them after.
struct ReadAhead::Slot {
  int32_t index = 0;
  bool ahead = false;  // expanded by a worker; else opened when asked for
  bool zlib = false;
  uint64_t at = 0;      // of the stored bytes in the container
  uint64_t length = 0;  // stored
  uint64_t size = 0;    // expanded
  uint64_t cost = 0;    // counted against the budget while in flight
  std::unique_ptr<uint8_t[]> packed;  // read on the caller's thread, when the source cannot share
  std::unique_ptr<uint8_t[]> bytes;
  bool ok = false;
  bool done = false;
};

struct ReadAhead::Shared {
  std::mutex mutex;
  std::condition_variable done;
};

ReadAhead::ReadAhead(Container& container, std::vector<int32_t> order, unsigned threads, uint64_t budget)
    : container_(container), order_(std::move(order)), threads_(threads), budget_(budget) {
  if (threads == 1 || container_.source() == nullptr) return;
  ahead_ = true;
  for (size_t i = 0; i < order_.size(); ++i) positions_.emplace(order_[i], i);
  uint8_t probe = 0;
  sharedReads_ = container_.size() > 0 && container_.source()->ReadShared(0, &probe, 1) == tav::kOk;
  shared_ = std::make_shared<Shared>();
  Fill();
}

ReadAhead::~ReadAhead() = default;

std::shared_ptr<ReadAhead::Slot> ReadAhead::Plan(int32_t index) {
  auto slot = std::make_shared<Slot>();
  slot->index = index;
  const MapEntry* e = container_.Find(index);
  // Chunks in the initial load segment, unwritten ones and empty ones are
  // opened when asked for: there is nothing to expand on their own.
  if (e == nullptr || e->offset < 0 || e->uncompressedSize == 0) return slot;
  const CompressorKind kind = KindOf(container_.compressors()[static_cast<size_t>(e->compressorIndex)].id);
  const uint64_t length = e->compressedSize;
  const uint64_t size = e->uncompressedSize;
  if (length > kWholeChunkLimit || size > kWholeChunkLimit) return slot;
  // A size the stored bytes cannot expand to is damage, reported when asked.
  if (kind == CompressorKind::kZlib && size > length * kMaxDeflateRatio) return slot;
  if (kind == CompressorKind::kUnknown || (kind == CompressorKind::kStored && !sharedReads_)) return slot;
  slot->ahead = true;
  slot->zlib = kind == CompressorKind::kZlib;
  slot->at = container_.header().dataStart + static_cast<uint32_t>(e->offset);
  slot->length = length;
  slot->size = size;
  slot->cost = slot->zlib ? length + size : size;
  return slot;
}

void ReadAhead::Fill() {
  while (planned_ < order_.size() && slots_.size() < kMaxPlanned) {
    std::shared_ptr<Slot> slot = Plan(order_[planned_]);
    if (!slots_.empty() && inFlight_ + slot->cost > budget_) break;
    ++planned_;
    if (slot->ahead) Start(slot);
    inFlight_ += slot->cost;
    slots_.push_back(std::move(slot));
  }
}

void ReadAhead::Start(const std::shared_ptr<Slot>& slot) {
  if (!sharedReads_) {
    // The stored bytes are read here; a failing read is reported when the
    // chunk is asked for.
    slot->packed.reset(new (std::nothrow) uint8_t[slot->length]);
    if (slot->packed == nullptr ||
        !ReadRange(*container_.source(), slot->at, slot->packed.get(), static_cast<size_t>(slot->length))) {
      slot->packed.reset();
      slot->ahead = false;
      return;
    }
  }
  // Started on the first chunk that needs it, so a container with nothing
  // to expand ahead costs no threads.
  if (pool_ == nullptr) pool_ = std::make_unique<hostkit::WorkerPool>(hostkit::WorkerPool::Resolve(threads_));
  pool_->Submit([slot, shared = shared_, source = container_.source()] {
    bool ok = false;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[slot->size]);
    if (bytes != nullptr) {
      const auto size = static_cast<size_t>(slot->size);
      if (!slot->zlib) {
        ok = source->ReadShared(slot->at, bytes.get(), size) == tav::kOk;
      } else {
        std::unique_ptr<uint8_t[]> packed = std::move(slot->packed);
        if (packed == nullptr) {
          packed.reset(new (std::nothrow) uint8_t[slot->length]);
          if (packed != nullptr && source->ReadShared(slot->at, packed.get(), slot->length) != tav::kOk) packed.reset();
        }
        ok = packed != nullptr && InflateWhole(packed.get(), static_cast<size_t>(slot->length), bytes.get(), size);
      }
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    slot->ok = ok;
    if (ok) slot->bytes = std::move(bytes);
    slot->done = true;
    shared->done.notify_all();
  });
}

Status ReadAhead::Open(int32_t index, std::unique_ptr<ChunkReader>* reader, Placement* placement) {
  if (!ahead_) return container_.OpenChunk(index, reader, placement);
  const auto found = positions_.find(index);
  if (found == positions_.end() || found->second < next_) return container_.OpenChunk(index, reader, placement);
  const size_t position = found->second;
  // Chunks the caller passed over are dropped; a worker still at one lets
  // its bytes go when it ends.
  while (next_ < position && !slots_.empty()) {
    inFlight_ -= slots_.front()->cost;
    slots_.pop_front();
    ++next_;
  }
  if (next_ < position) next_ = planned_ = position;
  Fill();
  std::shared_ptr<Slot> slot = std::move(slots_.front());
  slots_.pop_front();
  ++next_;
  if (slot->ahead) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return slot->done; });
  }
  inFlight_ -= slot->cost;
  Fill();
  if (!slot->ahead || !slot->ok) return container_.OpenChunk(index, reader, placement);
  const MapEntry* e = container_.Find(index);
  *reader = std::make_unique<HeldReader>(ChunkName(index, e->tag), std::move(slot->bytes), slot->size);
  if (placement != nullptr) *placement = Placement::kDataArea;
  return Status::Ok();
}

}  // namespace container
