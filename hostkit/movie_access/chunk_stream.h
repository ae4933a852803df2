// The readable stream the movie access service hands out for a chunk. It
// reads through the chunk's source, so nothing of the chunk is held.
//
// - Open accepts only kStreamModeRead (kErrStreamNoAccess for the writing
//   modes, kErrStreamBadMode for others; kErrStreamAlreadyOpen when open)
//   and puts the position at 0: every reader of a chunk starts at its
//   first byte, however often it opens the stream.
// - Read and Peek need the stream open. With a count location a read near
//   the end is shortened and succeeds; without one, asking for more than
//   remains is kErrEndOfStream. At or past the end: kErrEndOfStream with a
//   count of 0.
// - Write is always kErrStreamNoAccess.
// - GetPosition, SetPosition and GetSize work open or closed; a position
//   past the end is allowed (reads there end the stream).
// - The fault plan counts every Read and Peek as a kFileRead call; a failed
//   call changes nothing and returns kErrFileIo.
#pragma once

#include <memory>

#include "hostkit/memory/accounting.h"
#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_format.h"
#include "hostkit/object.h"

namespace hostkit {

class ChunkStream final : public Object<tav::ITavStream> {
 public:
  // A closed stream over `data` (null reads as empty) with one reference
  // for the caller; null when memory runs out.
  static ChunkStream* New(Accounting& accounting, FaultPlan& faults, std::shared_ptr<ChunkSource> data,
                          ByteOrder order = ByteOrder::kBig);
  // The host's own chunk stream behind an interface pointer, or null.
  static ChunkStream* From(tav::ITavUnknown* object);
  // The byte order of the movie the chunk belongs to, for readers of data
  // laid out in it (16-bit pixels, sound samples).
  ByteOrder order() const { return order_; }
  // The bytes behind the stream (null for an empty chunk).
  const std::shared_ptr<ChunkSource>& source() const { return data_; }

  tav::Result Open(int32_t mode, uint32_t option) override;
  tav::Result Close() override;
  tav::Result Read(void* buffer, uint32_t count, uint32_t* got) override;
  tav::Result Peek(void* buffer, uint32_t count, uint32_t* got) override;
  tav::Result Write(const void* buffer, uint32_t count, uint32_t* written) override;
  tav::Result GetPosition(uint32_t* position) override;
  tav::Result SetPosition(uint32_t position) override;
  tav::Result GetSize(uint32_t* size) override;
  tav::Result Flush() override { return tav::kOk; }
  tav::Result GetModes(int32_t* mode, uint32_t* option) override;

 private:
  ChunkStream(Accounting& accounting, FaultPlan& faults, std::shared_ptr<ChunkSource> data, ByteOrder order)
      : Object(accounting), faults_(faults), data_(std::move(data)), order_(order) {}
  void* FindExtraInterface(const tav::TavId& iid) override;
  ~ChunkStream() override = default;
  tav::Result ReadOrPeek(void* buffer, uint32_t count, uint32_t* got, bool advance);
  uint32_t size() const { return data_ != nullptr ? data_->size() : 0; }

  FaultPlan& faults_;
  std::shared_ptr<ChunkSource> data_;
  ByteOrder order_;
  bool open_ = false;
  uint32_t option_ = 0;
  uint32_t position_ = 0;
};

}  // namespace hostkit
