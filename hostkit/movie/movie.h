// The movie model: the chunks of a movie file by index, each with a source
// of its bytes, and the structures the host interprets, parsed from those
// chunks: configuration ("PKCF"), cast libraries ("MCsL", "CAS*"), member
// records ("CASt"), the key table ("KEY*") and the score order ("Sord").
//
// A Movie is immutable once made and is shared (std::shared_ptr<const
// Movie>) by everything that reads it: the movie access service, the movie,
// cast library and member objects, readers. Chunk data stays in its sources;
// only the structures above are held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_format.h"
#include "module/host/tav_types.h"

namespace hostkit {

struct CastLib : CastLibEntry {
  // Per member slot the index of the member's "CASt", 0 for an empty slot;
  // member number = slot + 1.
  std::vector<int32_t> slots;
};

struct Member {
  tav::MemberRef ref{0, 0};
  int32_t recordIndex = 0;  // its "CASt"
  uint32_t type = 0;        // a MemberType, kept as stored
  PropertyList properties;
  // The key table's entries that it owns, in the table's order (its slots).
  std::vector<KeyEntry> chunks;
};

class Movie {
 public:
  // Builds the model over `chunks` (index = position; index 0 "RIFX", 1
  // "imap" and 2 "mmap" in use) and checks what the host interprets:
  // exactly one "PKCF", "MCsL" and "KEY*", at most one "Sord"; no structure
  // running past its chunk; property kinds 1 to 3; each "MCsL" entry
  // naming a "CAS*" of its own, with a number of 1 or more that no other
  // library has; each "CAS*" slot naming 0 or a "CASt" that no other slot
  // names; "KEY*" entries of size 12 whose owner is a "CASt" and whose child
  // is an index in use; at most six chunks per owner. The map's own
  // consistency with a file (offsets, sizes) is the file reader's to check.
  //
  // kErrBadData with `error` set to one line naming the chunk index and tag
  // at fault ("chunk 5 \"MCsL\": ..."); a failing chunk source's result with
  // such a line; kErrOutOfMemory. *out is null on failure.
  static tav::Result FromChunks(ByteOrder order, std::vector<Chunk> chunks, std::shared_ptr<const Movie>* out,
                                std::string* error);

  ByteOrder byteOrder() const { return order_; }
  // Every index of the memory map, used or not.
  const std::vector<Chunk>& chunks() const { return chunks_; }
  int32_t chunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  bool InUse(int32_t index) const { return index >= 0 && index < chunkCount() && chunks_[index].used; }
  // Null for an index not in use.
  const Chunk* ChunkAt(int32_t index) const { return InUse(index) ? &chunks_[index] : nullptr; }

  const PropertyList& config() const { return config_; }
  int32_t configIndex() const { return configIndex_; }
  int32_t castListIndex() const { return castListIndex_; }
  int32_t keyTableIndex() const { return keyTableIndex_; }
  int32_t scoreOrderIndex() const { return scoreOrderIndex_; }  // -1 without "Sord"

  // In "MCsL" order.
  const std::vector<CastLib>& castLibs() const { return castLibs_; }
  const CastLib* FindCastLib(int32_t number) const;
  // In cast library order, then member number.
  const std::vector<Member>& members() const { return members_; }
  const Member* FindMember(const tav::MemberRef& ref) const;
  const Member* MemberOfRecord(int32_t recordIndex) const;
  const std::vector<KeyEntry>& keyTable() const { return keyTable_; }
  const std::vector<tav::MemberRef>& scoreOrder() const { return scoreOrder_; }

  // The indices a run over cast library `number` sees, ascending: 0, 1, 2,
  // the library's "CAS*", its members' "CASt" and the chunks they own, and
  // "KEY*", "MCsL" and "PKCF". Empty for an unknown library.
  std::vector<int32_t> CastLibView(int32_t number) const;
  // The member's record as "CASt" bytes in the movie's byte order.
  std::vector<uint8_t> MemberRecordBytes(const Member& member) const {
    return EncodeMemberRecord(order_, member.type, member.properties);
  }

 private:
  class Parser;
  Movie() = default;

  ByteOrder order_ = ByteOrder::kBig;
  std::vector<Chunk> chunks_;
  PropertyList config_;
  int32_t configIndex_ = -1;
  int32_t castListIndex_ = -1;
  int32_t keyTableIndex_ = -1;
  int32_t scoreOrderIndex_ = -1;
  std::vector<CastLib> castLibs_;
  std::vector<Member> members_;
  std::unordered_map<int32_t, size_t> memberByRecord_;
  std::vector<KeyEntry> keyTable_;
  std::vector<tav::MemberRef> scoreOrder_;
};

}  // namespace hostkit
