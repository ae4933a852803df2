/*
 * Gathers a movie piece by piece and turns it into file-form chunks, then into a parsed Movie. The
 * adding calls claim chunk indices at once, with placeholder chunks for the structures whose
 * contents are still growing. BuildChunks later encodes those structures into a copy of the list
 * and lays the file out, and Build runs the parser over the result. Misuse while adding is not
 * reported by the call itself: the first problem is kept as text and makes BuildChunks refuse. A
 * member must be added before its chunks, since a key entry needs the member's record index.
 */
#include "hostkit/movie/movie_builder.h"

#include <algorithm>

#include "hostkit/memory/guard.h"

namespace hostkit {

namespace {

// These must match the positions in the constructor's chunk list: BuildChunks fills by index and
// keeps the tag it finds there, so a mismatch would put bytes under the wrong tag.
constexpr int32_t kKeyTableIndex = 3;
constexpr int32_t kConfigIndex = 4;
constexpr int32_t kCastListIndex = 5;
constexpr int32_t kDefaultVersion = 2000;

}  // namespace

MovieBuilder::MovieBuilder(ByteOrder order) : order_(order), config_{Property("version", kDefaultVersion)} {
  // Placeholders: the layout fills 0 to 2 and Build the structures.
  chunks_ = {Chunk::Of(kTagFileHeader, nullptr), Chunk::Of(kTagIndexMap, nullptr), Chunk::Of(kTagMemoryMap, nullptr),
             Chunk::Of(kTagKeyTable, nullptr),   Chunk::Of(kTagConfig, nullptr),   Chunk::Of(kTagCastList, nullptr)};
}

void MovieBuilder::SetConfig(Property property) { SetProperty(config_, std::move(property)); }

// An index is a position in chunks_, so the list may only grow at its end; inserting or removing
// would shift indices already stored in libraries, members and key entries.
int32_t MovieBuilder::NextIndex(Chunk chunk) {
  chunks_.push_back(std::move(chunk));
  return static_cast<int32_t>(chunks_.size() - 1);
}

// The pointer goes into libs_ and may dangle after the next AddCastLib.
MovieBuilder::PendingLib* MovieBuilder::FindLib(int32_t number) {
  // Library n is libs_[n - 1]: AddCastLib numbers them in call order.
  if (number < 1 || static_cast<size_t>(number) > libs_.size()) return nullptr;
  return &libs_[static_cast<size_t>(number) - 1];
}

int32_t MovieBuilder::AddCastLib(std::string name, int32_t version) {
  const auto number = static_cast<int32_t>(libs_.size() + 1);
  // With nothing else added yet, the first library gets number 1 and index 6, after the six fixed
  // chunks.
  const int32_t slots = NextIndex(Chunk::Of(kTagCastSlots, nullptr));
  libs_.push_back(PendingLib{CastLibEntry{number, slots, version, std::move(name)}, 0});
  return number;
}

tav::MemberRef MovieBuilder::AddMember(int32_t castLib, MemberType type, PropertyList properties) {
  const PendingLib* lib = FindLib(castLib);
  // Numbers skipped earlier are not reused: after an explicit member 5 the next is 6. For an
  // unknown library the 1 only serves the message that AddMemberAt records.
  return AddMemberAt(castLib, lib != nullptr ? lib->highest + 1 : 1, type, std::move(properties));
}

tav::MemberRef MovieBuilder::AddMemberAt(int32_t castLib, int32_t memberNumber, MemberType type,
                                         PropertyList properties) {
  const tav::MemberRef ref{castLib, memberNumber};
  PendingLib* lib = FindLib(castLib);
  const bool taken = FindMember(ref) != nullptr;
  if (lib == nullptr || memberNumber < 1 || taken) {
    // Only the first problem is kept, since later ones often follow from it, such as a chunk added
    // to a member refused here.
    if (problem_.empty()) {
      problem_ = "member " + std::to_string(memberNumber) + " of cast library " + std::to_string(castLib) +
                 (lib == nullptr     ? ": no such cast library"
                  : memberNumber < 1 ? ": not a member number"
                                     : ": taken twice");
    }
    return ref;
  }
  lib->highest = std::max(lib->highest, memberNumber);
  const int32_t record = NextIndex(Chunk::Of(kTagMemberRecord, nullptr));
  // The size before the push is the position the new member takes, so this must come first.
  memberAt_.emplace(std::make_pair(castLib, memberNumber), members_.size());
  members_.push_back(PendingMember{ref, record, type, std::move(properties)});
  return ref;
}

const MovieBuilder::PendingMember* MovieBuilder::FindMember(const tav::MemberRef& ref) const {
  const auto it = memberAt_.find({ref.castLibNumber, ref.memberNumber});
  return it == memberAt_.end() ? nullptr : &members_[it->second];
}

int32_t MovieBuilder::AddMemberChunk(const tav::MemberRef& member, ChunkTag tag, std::vector<uint8_t> bytes) {
  return AddMemberChunk(member, tag, std::make_shared<MemorySource>(std::move(bytes)));
}

int32_t MovieBuilder::AddMemberChunk(const tav::MemberRef& member, ChunkTag tag, std::shared_ptr<ChunkSource> data) {
  // The chunk takes its index even when the member is unknown; ShareChunk then records the
  // problem.
  const int32_t index = NextIndex(Chunk::Of(tag.value, std::move(data)));
  ShareChunk(member, index);
  return index;
}

void MovieBuilder::ShareChunk(const tav::MemberRef& member, int32_t index) {
  const PendingMember* owner = FindMember(member);
  // An index left by SkipIndices counts as unknown too.
  const bool known = index >= 0 && static_cast<size_t>(index) < chunks_.size() && chunks_[index].used;
  if (owner == nullptr || !known) {
    if (problem_.empty()) {
      problem_ = "chunk " + std::to_string(index) + " for member " + std::to_string(member.memberNumber) +
                 " of cast library " + std::to_string(member.castLibNumber) +
                 (owner == nullptr ? ": no such member" : ": no such chunk");
    }
    return;
  }
  keys_.push_back(KeyEntry{index, owner->recordIndex, chunks_[index].tag});
}

void MovieBuilder::SetScoreOrder(std::vector<tav::MemberRef> order) {
  scoreOrder_ = std::move(order);
  // A second call replaces the entries but keeps the index, so the builder does not claim a second
  // "Sord".
  if (scoreOrderIndex_ == -1) scoreOrderIndex_ = NextIndex(Chunk::Of(kTagScoreOrder, nullptr));
}

int32_t MovieBuilder::AddChunk(ChunkTag tag, std::vector<uint8_t> bytes) {
  return AddChunk(tag, std::make_shared<MemorySource>(std::move(bytes)));
}

int32_t MovieBuilder::AddChunk(ChunkTag tag, std::shared_ptr<ChunkSource> data) {
  return NextIndex(Chunk::Of(tag.value, std::move(data)));
}

void MovieBuilder::SkipIndices(int32_t count) {
  for (int32_t i = 0; i < count; ++i) NextIndex(Chunk::Unused());
}

tav::Result MovieBuilder::BuildChunks(std::vector<Chunk>* chunks, std::string* error) const {
  if (chunks == nullptr) return tav::kErrBadParameter;
  chunks->clear();
  const auto fail = [error](const std::string& message) {
    if (error != nullptr) *error = message;
    return tav::kErrBadParameter;
  };
  if (!problem_.empty()) return fail(problem_);
  return Guarded([&] {
    // Working on a copy leaves the placeholders as they were, so more can be added and built
    // again.
    std::vector<Chunk> out = chunks_;
    const auto fill = [&](int32_t index, std::vector<uint8_t> bytes) {
      out[index] = Chunk::Of(out[index].tag, std::move(bytes));
    };
    fill(kKeyTableIndex, EncodeKeyTable(order_, keys_));
    fill(kConfigIndex, EncodePropertyList(order_, config_));
    // Libraries are numbered 1, 2, ... in libs_ order; one pass over the
    // members fills every library's slots.
    std::vector<std::vector<int32_t>> slots(libs_.size());
    // Gaps stay 0: members 1 and 3 with records 7 and 8 give {7, 0, 8}. A library without members
    // gets no slots.
    for (size_t k = 0; k < libs_.size(); ++k) slots[k].assign(static_cast<size_t>(libs_[k].highest), 0);
    // Unchecked indexing holds because AddMemberAt admits only existing libraries and numbers from
    // 1 up to highest.
    for (const PendingMember& m : members_) slots[m.ref.castLibNumber - 1][m.ref.memberNumber - 1] = m.recordIndex;
    std::vector<CastLibEntry> entries;
    for (size_t k = 0; k < libs_.size(); ++k) {
      entries.push_back(libs_[k].entry);
      fill(libs_[k].entry.slotsIndex, EncodeCastSlots(order_, slots[k]));
    }
    fill(kCastListIndex, EncodeCastList(order_, entries));
    for (const PendingMember& m : members_) {
      fill(m.recordIndex, EncodeMemberRecord(order_, static_cast<uint32_t>(m.type), m.properties));
    }
    if (scoreOrderIndex_ != -1) {
      std::vector<uint8_t> bytes;
      if (EncodeScoreOrder(scoreOrder_, &bytes) != tav::kOk) {
        return fail("the score order names a number outside 0 to 65535");
      }
      fill(scoreOrderIndex_, std::move(bytes));
    }
    // Layout comes last because it needs the final size of every chunk. On failure the caller's
    // list stays empty.
    if (const tav::Result r = LayOutMovieFile(order_, &out, error); r != tav::kOk) return r;
    *chunks = std::move(out);
    return tav::kOk;
  });
}

std::shared_ptr<const Movie> MovieBuilder::Build(std::string* error) const {
  std::vector<Chunk> chunks;
  if (BuildChunks(&chunks, error) != tav::kOk) return nullptr;
  std::shared_ptr<const Movie> movie;
  // The result can be dropped: a refused movie leaves the pointer null, which is what the caller
  // tests.
  Movie::FromChunks(order_, std::move(chunks), &movie, error);
  return movie;
}

}  // namespace hostkit
