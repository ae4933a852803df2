// Movies made in memory in a few lines, for tests, benchmarks and tools:
//
//   MovieBuilder b(ByteOrder::kBig);
//   b.SetVersion(2000);
//   const int32_t lib = b.AddCastLib("Internal", 2000);
//   const tav::MemberRef m = b.AddMember(lib, MemberType::kBitmap, {{"width", 16}, {"height", 8}, {"depth", 32}});
//   b.AddMemberChunk(m, "BITD", pixels);
//   b.SetScoreOrder({m});
//   std::shared_ptr<const Movie> movie = b.Build();
//
// Build serializes every structure as a movie file holds it ("PKCF",
// "MCsL", "CAS*", "CASt", "KEY*", "Sord", "imap", "mmap", and index 0 as
// the file after its first 8 bytes) and parses the result with
// Movie::FromChunks, so the model is exactly what a file would give.
//
// Indices are given out in call order: 0 "RIFX", 1 "imap", 2 "mmap", 3
// "KEY*", 4 "PKCF", 5 "MCsL"; then each cast library's "CAS*", each member's
// "CASt", each chunk and each unused index take the next one as they are
// added, and "Sord" takes the next one at the first SetScoreOrder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/movie/movie.h"

namespace hostkit {

// A tag from its four characters ("BITD") or from its number.
struct ChunkTag {
  tav::Tag value;
  ChunkTag(tav::Tag tag) : value(tag) {}                          // NOLINT: implicit by design
  ChunkTag(const char (&text)[5]) : value(tav::MakeTag(text)) {}  // NOLINT
};

class MovieBuilder {
 public:
  explicit MovieBuilder(ByteOrder order = ByteOrder::kBig);

  // The configuration starts as {"version": 2000}. SetVersion sets the
  // "version" property; SetConfig sets a property by name (replacing one of
  // the same name) or, given a list, replaces the whole configuration.
  void SetVersion(int32_t version) { SetConfig(Property("version", version)); }
  void SetConfig(Property property);
  void SetConfig(PropertyList properties) { config_ = std::move(properties); }

  // A new cast library, numbered 1, 2, ... in call order; returns its
  // number.
  int32_t AddCastLib(std::string name, int32_t version);
  // A member in the library's slot after its highest member, or in slot
  // `memberNumber` - 1 (earlier empty slots stay empty). An unknown library
  // or a slot already taken makes Build fail.
  tav::MemberRef AddMember(int32_t castLib, MemberType type, PropertyList properties = {});
  tav::MemberRef AddMemberAt(int32_t castLib, int32_t memberNumber, MemberType type, PropertyList properties = {});

  // A chunk the member owns: a new index, and an entry in the key table in
  // call order (the member's slot order). Returns the chunk's index. Each
  // data source is shared, never copied.
  int32_t AddMemberChunk(const tav::MemberRef& member, ChunkTag tag, std::vector<uint8_t> bytes);
  int32_t AddMemberChunk(const tav::MemberRef& member, ChunkTag tag, std::shared_ptr<ChunkSource> data);
  // A key table entry making the member an owner of an existing chunk too
  // (a chunk that several members list), under the chunk's own tag.
  void ShareChunk(const tav::MemberRef& member, int32_t index);

  // The score order; members need not exist (a score may name a member that
  // the movie lacks).
  void SetScoreOrder(std::vector<tav::MemberRef> order);

  // A chunk that no structure names (any tag: "junk", "free", "FXmp", one
  // in no table; of any size, 0 included). Returns its index.
  int32_t AddChunk(ChunkTag tag, std::vector<uint8_t> bytes = {});
  int32_t AddChunk(ChunkTag tag, std::shared_ptr<ChunkSource> data);
  // Leaves `count` indices unused (map entries flagged unused).
  void SkipIndices(int32_t count = 1);

  // The chunks as a file holds them, unparsed: a starting point for damaged
  // movies (change a chunk, then Movie::FromChunks). kErrBadParameter with
  // `error` for a member of an unknown library, a slot taken twice, a
  // score number past 65535, or a file past 4 GiB.
  tav::Result BuildChunks(std::vector<Chunk>* chunks, std::string* error = nullptr) const;
  // The movie; null with `error` set when BuildChunks or the parser refuses
  // (more than six chunks for one member, for instance).
  std::shared_ptr<const Movie> Build(std::string* error = nullptr) const;

  ByteOrder byteOrder() const { return order_; }

 private:
  struct PendingMember {
    tav::MemberRef ref;
    int32_t recordIndex;
    MemberType type;
    PropertyList properties;
  };
  struct PendingLib {
    CastLibEntry entry;
    int32_t highest = 0;  // highest member number given out
  };

  int32_t NextIndex(Chunk chunk);
  PendingLib* FindLib(int32_t number);
  const PendingMember* FindMember(const tav::MemberRef& ref) const;

  ByteOrder order_;
  PropertyList config_;
  std::vector<Chunk> chunks_;  // placeholders at the structural indices
  std::vector<PendingLib> libs_;
  std::vector<PendingMember> members_;
  // (library, member number) -> position in members_: a movie may have
  // hundreds of thousands of members, each found again for its chunks.
  std::map<std::pair<int32_t, int32_t>, size_t> memberAt_;
  std::vector<KeyEntry> keys_;
  std::vector<tav::MemberRef> scoreOrder_;
  int32_t scoreOrderIndex_ = -1;
  std::string problem_;  // the first misuse, reported by Build
};

}  // namespace hostkit
