#include "hostkit/movie_access/movie_access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "hostkit/codecs/compress_ahead.h"
#include "hostkit/codecs/compressors.h"
#include "hostkit/codecs/trial_results.h"
#include "hostkit/files/byte_stream.h"
#include "hostkit/host.h"
#include "hostkit/memory/guard.h"
#include "hostkit/movie/format_numbers.h"
#include "hostkit/movie_access/chunk_stream.h"
#include "hostkit/movie_access/movie_objects.h"

namespace hostkit {

namespace {

// Whether a member's bitmap asks to be stored as JPEG: of more than 8 bits
// a pixel, with "Jpeg" for its image compression, or the movie's setting
// when that is "Jpeg". Only those are weighed against their JPEG form; a
// piece made ahead for any other would be made in vain.
bool AsksForJpeg(const Movie& movie, const Member& member) {
  const auto symbol = [](const auto& list, std::string_view name, std::string_view value) {
    const std::optional<PropertyView> p = LookUpProperty(list, name);
    return p && p->kind == PropertyKind::kSymbol && SamePropertyName(p->text, value);
  };
  const std::optional<PropertyView> depth = LookUpProperty(member.properties, "depth");
  if (!depth || depth->kind != PropertyKind::kInteger || depth->integer <= 8) return false;
  if (symbol(member.properties, "imageCompression", "Jpeg")) return true;
  return symbol(member.properties, "imageCompression", "MovieSetting") &&
         symbol(movie.config(), "movieImageCompression", "Jpeg");
}

// The bitmaps of the score's members (of one library for a view) that ask
// for JPEG, in the score's order: the order in which the module weighs
// their JPEG forms.
TrialResults::Order BitmapsInScoreOrder(const Movie& movie, int32_t castLib) {
  TrialResults::Order order;
  const tav::Tag bitmap = tav::MakeTag("BITD");
  // A score that cannot be read gives the members read so far.
  (void)movie.scoreOrder().ForEach([&](const tav::MemberRef& ref) {
    if (castLib != 0 && ref.castLibNumber != castLib) return;
    const Member* member = movie.FindMember(ref);
    if (member == nullptr || !AsksForJpeg(movie, *member)) return;
    for (const KeyEntry& e : member->chunks) {
      if (e.tag == bitmap && movie.InUse(e.child) && movie.chunks()[e.child].hasData()) {
        order.push_back(movie.chunks()[e.child].source());
      }
    }
  });
  return order;
}

constexpr uint32_t kMemberRecordChunkSize = 4;
constexpr uint32_t kMemberChunksSize = tav::kMemberChunkSlots * 4;

// Movie::FindMember, for the calls the module makes for every member, which
// come library by library: the library of the last call is checked first (a
// library's number is its own in a movie), then a movie of a few libraries
// is looked along, which costs less than the hash of the number.
const Member* FindMemberOf(const Movie& movie, const tav::MemberRef& ref) {
  constexpr size_t kLookedAlong = 8;
  // Only ever used once it is seen to be one of this movie's libraries.
  thread_local const CastLib* last = nullptr;
  const std::vector<CastLib>& libs = movie.castLibs();
  const auto address = [](const CastLib* lib) { return reinterpret_cast<uintptr_t>(lib); };
  const CastLib* lib = last;
  const bool known = lib != nullptr && address(lib) >= address(libs.data()) &&
                     address(lib) < address(libs.data() + libs.size()) &&
                     (address(lib) - address(libs.data())) % sizeof(CastLib) == 0 && lib->number == ref.castLibNumber;
  if (!known) {
    if (libs.size() > kLookedAlong) {
      lib = movie.FindCastLib(ref.castLibNumber);
    } else {
      const auto it =
          std::find_if(libs.begin(), libs.end(), [&](const CastLib& l) { return l.number == ref.castLibNumber; });
      lib = it == libs.end() ? nullptr : &*it;
    }
    if (lib == nullptr) return nullptr;
    last = lib;
  }
  if (ref.memberNumber < 1) return nullptr;
  return movie.MemberInSlot(*lib, static_cast<size_t>(ref.memberNumber) - 1);
}

// Whether `tag` is one of `tags`.
template <size_t N>
bool Among(const std::array<tav::Tag, N>& tags, tav::Tag tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

using tav::MakeTag;
// The chunks the writer copies into its initial load segment, where they are
// compressed with the segment and never on their own.
constexpr std::array<tav::Tag, 21> kLoadSegmentTags = {
    MakeTag("KEY*"), MakeTag("PKCF"), MakeTag("QNCF"), MakeTag("PLXl"), MakeTag("Sord"), MakeTag("CAS*"),
    MakeTag("CASt"), MakeTag("Lctx"), MakeTag("LctX"), MakeTag("Lnam"), MakeTag("QNSC"), MakeTag("Lscr"),
    MakeTag("Fmap"), MakeTag("QNLB"), MakeTag("QNTL"), MakeTag("QNFM"), MakeTag("QNFI"), MakeTag("MCsL"),
    MakeTag("Cinf"), MakeTag("ccl "), MakeTag("Chan")};
// The chunks it never writes.
constexpr std::array<tav::Tag, 18> kUnwrittenTags = {
    MakeTag("mmap"), MakeTag("imap"), MakeTag("junk"), MakeTag("free"), MakeTag("THUM"), MakeTag("Thum"),
    MakeTag("FCOL"), MakeTag("ACOL"), MakeTag("SCRF"), MakeTag("Lval"), MakeTag("QNtc"), MakeTag("sndH"),
    MakeTag("sndS"), MakeTag("QNtk"), MakeTag("OLED"), MakeTag("PUBL"), MakeTag("GRID"), MakeTag("MDFL")};
// Media, which it writes only for the members of its load order.
constexpr std::array<tav::Tag, 13> kMediaTags = {MakeTag("BITD"), MakeTag("STXT"), MakeTag("CLUT"), MakeTag("PICT"),
                                                 MakeTag("snd "), MakeTag("SCQN"), MakeTag("RTE1"), MakeTag("RTE2"),
                                                 MakeTag("XMED"), MakeTag("cupt"), MakeTag("RTE0"), MakeTag("ediM"),
                                                 MakeTag("ALFA")};

// Whether the writer is expected to compress a chunk tagged `tag` as a
// piece of its own: `member` owns it and the module asked for it, or (null)
// no member the module asked for does. Not a chunk of the load segment, one
// it never writes, nor media no member of its load order owns; not a
// member's media in a compressed sound format, which goes into the
// container unchanged, nor the bitmap or sound data of a member whose media
// is compressed already, which is left out. Only what the workers compress
// ahead follows from it: a chunk left out of the plan is compressed when it
// is asked for, and one planned in vain costs the workers its bytes (at
// -T 2, a third of a movie of songs and scripts).
bool CompressedWhenWritten(tav::Tag tag, const Member* member) {
  if (Among(kLoadSegmentTags, tag) || Among(kUnwrittenTags, tag)) return false;
  if (member == nullptr) return !Among(kMediaTags, tag);
  const bool media = tag == MakeTag("ediM");
  if (!media && tag != MakeTag("BITD") && tag != MakeTag("snd ")) return true;
  const std::optional<PropertyView> p = LookUpProperty(member->properties, "mediaFormat");
  if (!p) return true;
  const uint32_t format =
      (p->kind == PropertyKind::kInteger ? static_cast<uint32_t>(p->integer) : FormatNumber(p->text)) & 0xffff;
  const bool sound = format == kFormatKpa || format == kFormatMpeg3;
  if (sound || format == kFormatMpeg4 || format == kFormatAac) return media && !sound;
  return true;
}

}  // namespace

// A reader's own copy of a key table: the movie's entries it holds (all of
// them, or a view's rows) and a tag of its own for each, which is all a
// retag changes. A counted object, so a reader left open shows in the
// host's leak report.
class MovieAccess::Reader final : public Object<tav::ITavUnknown> {
 public:
  // `rows`: the positions in the movie's table of a view's entries; empty
  // with `whole` for every entry.
  Reader(Accounting& accounting, const Movie* movie, bool whole, std::vector<uint32_t> rows)
      : Object(accounting), movie(movie), whole_(whole), rows_(std::move(rows)) {
    const size_t n = size();
    // A table written in (owner, child) order, without repeats, is its own
    // order: the one a sort would give, so it needs no positions of its own.
    bool ordered = true;
    for (size_t i = 1; i < n && ordered; ++i) ordered = Key(Entry(i - 1)) < Key(Entry(i));
    if (!ordered) {
      positions_.resize(n);
      for (size_t i = 0; i < n; ++i) positions_[i] = static_cast<uint32_t>(i);
      std::sort(positions_.begin(), positions_.end(),
                [this](uint32_t a, uint32_t b) { return Key(Entry(a)) < Key(Entry(b)); });
    }
    bitmapsAsMedia.resize(static_cast<size_t>(movie->chunkCount()));
  }

  size_t size() const { return whole_ ? movie->keyTable().size() : rows_.size(); }
  // Entry i as the movie has it; its tag here is tag(i).
  const KeyEntry& Entry(size_t i) const { return movie->keyTable()[whole_ ? i : rows_[i]]; }
  tav::Tag tag(size_t i) const { return tags_.empty() ? Entry(i).tag : tags_[i]; }
  // Throws std::bad_alloc.
  void Retag(size_t i, tav::Tag tag) {
    if (tags_.empty()) {
      tags_.resize(size());
      for (size_t k = 0; k < tags_.size(); ++k) tags_[k] = Entry(k).tag;
    }
    tags_[i] = tag;
  }
  // The position of (owner, child), or -1.
  int64_t Find(int32_t owner, int32_t child) const {
    const std::pair<int32_t, int32_t> key{owner, child};
    if (positions_.empty()) {
      size_t lo = 0;
      size_t hi = size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (Key(Entry(mid)) < key) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo < size() && Key(Entry(lo)) == key ? static_cast<int64_t>(lo) : -1;
    }
    const auto it = std::lower_bound(positions_.begin(), positions_.end(), key,
                                     [this](uint32_t p, const auto& k) { return Key(Entry(p)) < k; });
    return it != positions_.end() && Key(Entry(*it)) == key ? int64_t{*it} : -1;
  }

  const Movie* movie;
  // By chunk index: the members (their records) whose "BITD" this reader
  // saw retagged "ediM"; how many there are.
  std::vector<bool> bitmapsAsMedia;
  size_t bitmapsAsMediaCount = 0;

 private:
  ~Reader() override = default;
  static std::pair<int32_t, int32_t> Key(const KeyEntry& e) { return {e.owner, e.child}; }

  const bool whole_;
  std::vector<uint32_t> rows_;
  // The tags once one is changed; until then the movie's own are read.
  std::vector<tav::Tag> tags_;
  // The entries' positions by (owner, child), so that retags stay cheap in
  // large tables: an array, not a map of a node per entry. Empty when the
  // table is in that order already.
  std::vector<uint32_t> positions_;
};

MovieAccess::MovieAccess(Host& host) : Object(host.accounting()), host_(host) {}

MovieAccess::~MovieAccess() = default;

MovieAccess* MovieAccess::From(tav::ITavUnknown* object) {
  return OwnObject<MovieAccess>(object, kIID_HostKitMovieAccess);
}

void* MovieAccess::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostKitMovieAccess) ? static_cast<void*>(this) : nullptr;
}

int32_t MovieAccess::OpenFile(std::shared_ptr<const Movie> movie, int32_t castLib) {
  File file;
  file.castLib = castLib;
  if (castLib != 0) {
    file.indices = movie->CastLibView(castLib);
    if (file.indices.empty()) return 0;
    file.places.assign(static_cast<size_t>(movie->chunkCount()), -1);
    for (size_t k = 0; k < file.indices.size(); ++k) file.places[file.indices[k]] = static_cast<int32_t>(k);
  }
  file.movie = std::move(movie);
  const std::lock_guard lock(mutex_);
  while (nextFile_ <= 0 || files_.contains(nextFile_)) nextFile_ = nextFile_ <= 0 ? 1 : nextFile_ + 1;
  const int32_t id = nextFile_++;
  file.id = id;
  files_.emplace(id, std::move(file));
  return id;
}

void MovieAccess::CloseFile(int32_t fileId) {
  const std::lock_guard lock(mutex_);
  if (const File* last = lastFile_.load(std::memory_order_relaxed); last != nullptr && last->id == fileId) {
    lastFile_.store(nullptr, std::memory_order_release);
  }
  files_.erase(fileId);
}

size_t MovieAccess::openFiles() const {
  const std::lock_guard lock(mutex_);
  return files_.size();
}

void MovieAccess::Forget(const MovieObject* movie) {
  const MovieObject* expected = movie;
  lastMovie_.compare_exchange_strong(expected, nullptr);
}

void MovieAccess::Forget(const CastLibObject* lib) {
  const CastLibObject* expected = lib;
  lastCastLib_.compare_exchange_strong(expected, nullptr);
}

// The object behind `handed`, the one handed last when it is that again; an
// object of this service is remembered for the next time.
template <class Own, class Interface>
const Own* MovieAccess::Remembered(std::atomic<const Own*>& last, Interface* handed) {
  if (handed == nullptr) return nullptr;
  const Own* known = last.load(std::memory_order_acquire);
  if (known != nullptr && static_cast<const Interface*>(known) == handed) return known;
  const Own* found = Own::From(handed);
  if (found != nullptr && found->access() == this) last.store(found, std::memory_order_release);
  return found;
}

const MovieObject* MovieAccess::MovieOf(tav::HostMovie* movie) { return Remembered(lastMovie_, movie); }

const CastLibObject* MovieAccess::CastLibOf(tav::HostCastLib* lib) { return Remembered(lastCastLib_, lib); }

const MovieAccess::File* MovieAccess::FindFile(int32_t fileId) const {
  const auto it = files_.find(fileId);
  return it == files_.end() ? nullptr : &it->second;
}

const MovieAccess::File* MovieAccess::OpenedFile(int32_t fileId) {
  if (const File* known = lastFile_.load(std::memory_order_acquire); known != nullptr && known->id == fileId) {
    return known;
  }
  // A map's entries stay where they are while others come and go.
  const std::lock_guard lock(mutex_);
  const File* found = FindFile(fileId);
  if (found != nullptr) lastFile_.store(found, std::memory_order_release);
  return found;
}

tav::Result MovieAccess::GetProperty(int32_t code, tav::HostMovie* movie, tav::HostCastLib* castLib, const void* input,
                                     void* output, uint32_t outputSize) {
  if (output == nullptr) return tav::kErrBadParameter;
  const MovieObject* source = MovieOf(movie);
  if (source == nullptr) return tav::kErrBadParameter;
  const CastLibObject* lib = nullptr;
  if (castLib != nullptr) {
    lib = CastLibOf(castLib);
    if (lib == nullptr || lib->movie() != source->movie()) return tav::kErrBadParameter;
  }
  const Movie& m = *source->movie();
  const auto put = [&](const void* bytes, uint32_t n) {
    if (outputSize < n) return tav::kErrBadParameter;
    std::memcpy(output, bytes, n);
    return tav::kOk;
  };

  switch (code) {
    case tav::kPropByteOrder: {
      const uint32_t big = m.byteOrder() == ByteOrder::kBig ? 1 : 0;
      return put(&big, 4);
    }
    case tav::kPropMovieFileId: {
      const int32_t id = lib != nullptr ? lib->viewId() : source->fileId();
      return put(&id, 4);
    }
    case tav::kPropMemberRecordChunk:
    case tav::kPropMemberChunkTags:
    case tav::kPropMemberChunks: {
      if (input == nullptr) return tav::kErrBadParameter;
      if (outputSize < (code == tav::kPropMemberRecordChunk ? kMemberRecordChunkSize : kMemberChunksSize)) {
        return tav::kErrBadParameter;
      }
      tav::MemberRef ref;
      std::memcpy(&ref, input, sizeof ref);
      // A view holds the members of its own library only.
      if (lib != nullptr && ref.castLibNumber != lib->lib().number) return tav::kErrNotFound;
      const Member* member = FindMemberOf(m, ref);
      if (member == nullptr) return tav::kErrNotFound;
      if (code == tav::kPropMemberRecordChunk) {
        // The record goes into the load segment, written by the host; a
        // "CASt" is never planned, so it needs no mark as read.
        return put(&member->recordIndex, kMemberRecordChunkSize);
      }
      int32_t slots[tav::kMemberChunkSlots];
      for (int i = 0; i < tav::kMemberChunkSlots; ++i) {
        const bool used = static_cast<size_t>(i) < member->chunks.size();
        if (code == tav::kPropMemberChunkTags) {
          slots[i] = used ? static_cast<int32_t>(member->chunks[i].tag) : 0;
        } else {
          slots[i] = used ? member->chunks[i].child : -1;
        }
      }
      if (code == tav::kPropMemberChunks) NoteMemberChunks(m, *member, slots);
      return put(slots, kMemberChunksSize);
    }
    default:
      return tav::kErrBadParameter;
  }
}

void MovieAccess::NoteMemberChunks(const Movie& movie, const Member& member, const int32_t* slots) {
  const std::lock_guard lock(mutex_);
  if (run_.movie != &movie || run_.planned) return;
  // The module weighs a member's media right after it asks for the
  // member's chunks, and says then whether its bitmap becomes a JPEG: the
  // chunks join the plan once the next member is asked for, or the plan is
  // closed, so that the workers never compress a bitmap the module
  // replaces, nor one whose piece the trial made already.
  PlanDeferredLocked();
  run_.deferred = &member;
  std::copy(slots, slots + tav::kMemberChunkSlots, run_.deferredSlots.begin());
}

void MovieAccess::PlanDeferredLocked() {
  const Member* member = std::exchange(run_.deferred, nullptr);
  if (member == nullptr) return;
  const Movie& movie = *run_.movie;
  CompressAhead* ahead = host_.compressAhead();
  const auto reader = readers_.find(run_.reader);
  const auto record = static_cast<size_t>(member->recordIndex);
  const bool asJpeg = reader != readers_.end() && record < reader->second->bitmapsAsMedia.size() &&
                      reader->second->bitmapsAsMedia[record];
  for (size_t i = 0; i < run_.deferredSlots.size(); ++i) {
    const int32_t slot = run_.deferredSlots[i];
    const auto x = static_cast<size_t>(slot);
    if (slot < 0 || x >= run_.member.size() || run_.member[x]) continue;
    run_.member[x] = true;  // the first time only
    const tav::Tag tag = member->chunks[i].tag;
    if (ahead == nullptr || !CompressedWhenWritten(tag, member)) continue;
    // The plan holds the source by address; the movie keeps it.
    const ChunkSource* data = movie.chunks()[x].sourcePointer();
    if (tag == tav::MakeTag("BITD") && (asJpeg || TrialPieceKept(host_, data))) continue;
    try {
      run_.toPlan.push_back(data);
    } catch (...) {
      // Only the plan is the poorer for it.
    }
  }
  // Enough for a batch of the engine's jobs.
  constexpr size_t kPlanBatch = 256;
  if (run_.toPlan.size() >= kPlanBatch) FlushPlanLocked();
}

void MovieAccess::FlushPlanLocked() {
  if (run_.toPlan.empty()) return;
  CompressAhead* ahead = host_.compressAhead();
  try {
    if (ahead != nullptr) ahead->Append(run_.toPlan);
  } catch (...) {
    // Only the plan is the poorer for it.
  }
  run_.toPlan.clear();
}

void MovieAccess::NoteOpened(int32_t index) {
  const std::lock_guard lock(mutex_);
  NoteOpenedLocked(index);
}

void MovieAccess::NoteOpenedLocked(int32_t index) {
  if (run_.planned || index < 0 || static_cast<size_t>(index) >= run_.opened.size()) return;
  run_.opened[static_cast<size_t>(index)] = true;
}

void MovieAccess::PlanRunLocked() {
  PlanDeferredLocked();
  FlushPlanLocked();
  CompressAhead* ahead = host_.compressAhead();
  run_.planned = true;
  // The trials are over: the module writes from now on.
  host_.trialResults().SetKeeping(false);
  const File* file = FindFile(run_.fileId);
  if (ahead == nullptr || file == nullptr) return;
  try {
    const Movie& movie = *file->movie;
    std::vector<const ByteSource*> first;
    // Indices 0 to 2 are the file's own header and maps.
    file->ForEachIndex([&](int32_t i) {
      const auto x = static_cast<size_t>(i);
      if (i > 2 && (x >= run_.member.size() || (!run_.member[x] && !run_.opened[x])) &&
          CompressedWhenWritten(movie.chunks()[x].tag, nullptr)) {
        first.push_back(movie.chunks()[x].sourcePointer());
      }
    });
    ahead->Close(first);
  } catch (...) {
    // The appended pieces stay unclosed, and every piece is compressed as it
    // comes.
  }
}

tav::Result MovieAccess::GetChunkInfo(int32_t fileId, int32_t index, tav::Tag* tag, uint32_t* size, int32_t* next) {
  if (tag != nullptr) *tag = 0;
  if (size != nullptr) *size = 0;
  if (next != nullptr) *next = -1;
  const File* file = OpenedFile(fileId);
  if (file == nullptr) return tav::kErrNotFound;
  if (index == -1) {
    if (next != nullptr) *next = file->After(-1);
    return tav::kOk;
  }
  if (!file->Lists(index)) return tav::kErrNotFound;
  const Chunk& chunk = file->movie->chunks()[index];
  if (tag != nullptr) *tag = chunk.tag;
  if (size != nullptr) *size = chunk.size();
  if (next != nullptr) *next = file->After(index);
  return tav::kOk;
}

tav::Result MovieAccess::ChunkStreamOf(const Movie& movie, int32_t index, tav::ITavStream** stream, tav::Tag* tag,
                                       uint32_t* size) {
  const Chunk* chunk = movie.ChunkAt(index);
  if (chunk == nullptr) return tav::kErrNotFound;
  ChunkStream* opened = ChunkStream::New(host_.accounting(), host_.faults(), chunk->source(), movie.byteOrder());
  if (opened == nullptr) return tav::kErrOutOfMemory;
  *stream = opened;
  if (tag != nullptr) *tag = chunk->tag;
  if (size != nullptr) *size = chunk->size();
  return tav::kOk;
}

tav::Result MovieAccess::OpenChunk(int32_t fileId, int32_t index, void*, tav::ITavStream** stream, tav::Tag* tag,
                                   uint32_t* size) {
  if (stream == nullptr) return tav::kErrBadParameter;
  *stream = nullptr;
  if (tag != nullptr) *tag = 0;
  if (size != nullptr) *size = 0;
  std::shared_ptr<const Movie> movie;
  {
    // One lock for finding the file and noting the read: the module opens
    // every chunk it writes.
    const std::lock_guard lock(mutex_);
    const File* file = FindFile(fileId);
    if (file == nullptr || !file->Lists(index)) return tav::kErrNotFound;
    movie = file->movie;
    if (fileId == run_.fileId) NoteOpenedLocked(index);
  }
  return ChunkStreamOf(*movie, index, stream, tag, size);
}

bool MovieAccess::BitmapRetaggedAsMediaLocked(const Movie& movie, const Member& member) const {
  if (bitmapsAsMedia_ == 0) return false;
  for (const auto& [id, reader] : readers_) {
    if (reader->movie == &movie && reader->bitmapsAsMedia[static_cast<size_t>(member.recordIndex)]) return true;
  }
  return false;
}

tav::Result MovieAccess::WriteMemberRecord(tav::HostMovie* movie, tav::HostCastLib* castLib,
                                           const tav::MemberRef* member, tav::ITavStream* stream) {
  if (member == nullptr || stream == nullptr) return tav::kErrBadParameter;
  const MovieObject* source = MovieOf(movie);
  if (source == nullptr) return tav::kErrBadParameter;
  if (castLib != nullptr) {
    const CastLibObject* lib = CastLibOf(castLib);
    if (lib == nullptr || lib->movie() != source->movie()) return tav::kErrBadParameter;
    if (member->castLibNumber != lib->lib().number) return tav::kErrNotFound;
  }
  const Movie& m = *source->movie();
  const Member* found = FindMemberOf(m, *member);
  if (found == nullptr) return tav::kErrNotFound;
  // Called for every member of the load order: the lock is taken only
  // while some reader has a bitmap retagged (the record, a "CASt", is
  // never planned and needs no mark as read).
  bool asMedia = false;
  if (bitmapsAsMedia_.load(std::memory_order_acquire) != 0) {
    const std::lock_guard lock(mutex_);
    asMedia = BitmapRetaggedAsMediaLocked(m, *found);
  }
  return Guarded([&] {
    // The record is encoded as EncodeMemberRecord does, into a buffer the
    // thread keeps: a movie's records are written one after another, and
    // each would otherwise grow a vector of its own from nothing.
    thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    Put32(bytes, m.byteOrder(), found->type);
    // A bitmap a reader saw retagged "ediM" is stored as JPEG from now on,
    // and its record says so; any other record is the member's own.
    if (asMedia) {
      PropertyList properties = found->properties.ToList();
      SetProperty(properties, Property("mediaFormat", Sym{"kTavCfFormat_JPEG"}));
      AppendPropertyList(bytes, m.byteOrder(), properties);
    } else {
      AppendPropertyList(bytes, m.byteOrder(), found->properties);
    }
    const auto n = static_cast<uint32_t>(bytes.size());
    uint32_t written = 0;
    if (const tav::Result r = stream->Write(bytes.data(), n, &written); r != tav::kOk) return r;
    return written == n ? tav::kOk : tav::kErrFileIo;
  });
}

tav::Result MovieAccess::OpenSoundChunk(tav::HostMovie* movie, const tav::MemberRef*, int32_t index,
                                        tav::ITavStream** stream, tav::Tag* tag, uint32_t* size) {
  if (stream == nullptr) return tav::kErrBadParameter;
  *stream = nullptr;
  if (tag != nullptr) *tag = 0;
  if (size != nullptr) *size = 0;
  const MovieObject* source = MovieOf(movie);
  if (source == nullptr) return tav::kErrBadParameter;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = soundAnswers_.find(index); it != soundAnswers_.end()) {
      if (!it->second.bytes) return tav::kOk;
      *stream = ByteStream::New(host_.accounting(), host_.faults(), *it->second.bytes);
      if (*stream == nullptr) return tav::kErrOutOfMemory;
      if (tag != nullptr) *tag = it->second.tag;
      if (size != nullptr) *size = static_cast<uint32_t>(it->second.bytes->size());
      return tav::kOk;
    }
  }
  return ChunkStreamOf(*source->movie(), index, stream, tag, size);
}

void MovieAccess::AnswerSound(int32_t index, SoundAnswer answer) {
  const std::lock_guard lock(mutex_);
  soundAnswers_[index] = std::move(answer);
}

tav::Result MovieAccess::OpenMovieReader(int32_t fileId, tav::MovieReader* reader) {
  if (reader == nullptr) return tav::kErrBadParameter;
  *reader = 0;
  const std::lock_guard lock(mutex_);
  const File* file = FindFile(fileId);
  if (file == nullptr) return tav::kErrNotFound;
  return Guarded([&] {
    std::vector<uint32_t> rows;
    const std::vector<KeyEntry>& table = file->movie->keyTable();
    if (file->castLib != 0) {
      // A view's table holds its members' chunks: owner and child both in it.
      for (size_t k = 0; k < table.size(); ++k) {
        if (file->Lists(table[k].child) && file->Lists(table[k].owner)) rows.push_back(static_cast<uint32_t>(k));
      }
    }
    tav::Ref<Reader> copy(new (std::nothrow)
                              Reader(host_.accounting(), file->movie.get(), file->castLib == 0, std::move(rows)));
    if (!copy) return tav::kErrOutOfMemory;
    while (nextReader_ == 0 || readers_.contains(nextReader_)) ++nextReader_;
    const tav::MovieReader id = nextReader_++;
    readers_.emplace(id, std::move(copy));
    *reader = id;
    // A run starts with its reader; the plan of its writing starts afresh,
    // and what its trials make is kept until it writes.
    const size_t chunks = file->movie->chunks().size();
    run_ = RunRecord{id, fileId, file->movie.get(), std::vector<bool>(chunks), std::vector<bool>(chunks)};
    if (CompressAhead* ahead = host_.compressAhead()) ahead->Open(file->movie);
    host_.trialResults().Clear();
    host_.trialResults().SetKeeping(true);
    host_.trialResults().ExpectOrder(
        [movie = file->movie, castLib = file->castLib] { return BitmapsInScoreOrder(*movie, castLib); });
    return tav::kOk;
  });
}

tav::Result MovieAccess::CloseMovieReader(tav::MovieReader* reader) {
  if (reader == nullptr) return tav::kErrBadParameter;
  const tav::MovieReader id = *reader;
  *reader = 0;
  const std::lock_guard lock(mutex_);
  if (id == run_.reader && id != 0) {
    if (CompressAhead* ahead = host_.compressAhead()) ahead->Reset();
    host_.trialResults().Clear();
    host_.trialResults().SetKeeping(false);
    run_ = RunRecord{};
  }
  const auto it = readers_.find(id);
  if (it == readers_.end()) return tav::kErrNotFound;
  bitmapsAsMedia_ -= it->second->bitmapsAsMediaCount;
  readers_.erase(it);
  return tav::kOk;
}

tav::Result MovieAccess::RetagMemberChunk(tav::MovieReader reader, int32_t recordIndex, int32_t chunkIndex, tav::Tag,
                                          tav::Tag newTag) {
  const std::lock_guard lock(mutex_);
  const auto it = readers_.find(reader);
  if (it == readers_.end()) return tav::kErrNotFound;
  Reader& r = *it->second.get();
  const int64_t at = r.Find(recordIndex, chunkIndex);
  if (at == -1) return tav::kErrNotFound;
  if (const tav::Result g = Guarded([&] {
        r.Retag(static_cast<size_t>(at), newTag);
        return tav::kOk;
      });
      g != tav::kOk) {
    return g;
  }
  // The owner is a "CASt" of the movie: an index of it.
  const Chunk* chunk = r.movie->ChunkAt(chunkIndex);
  if (chunk != nullptr && chunk->tag == tav::MakeTag("BITD")) {
    const bool asMedia = newTag == tav::MakeTag("ediM");
    auto bit = r.bitmapsAsMedia[static_cast<size_t>(recordIndex)];
    if (bit != asMedia) {
      if (asMedia) {
        ++r.bitmapsAsMediaCount;
        ++bitmapsAsMedia_;
      } else {
        --r.bitmapsAsMediaCount;
        --bitmapsAsMedia_;
      }
      bit = asMedia;
    }
  }
  return tav::kOk;
}

tav::Result MovieAccess::WriteKeyTable(tav::MovieReader reader, uint8_t bigEndian, uint32_t room, void* dest,
                                       uint32_t* written) {
  if (written == nullptr) return tav::kErrBadParameter;
  *written = 0;
  const std::lock_guard lock(mutex_);
  const auto it = readers_.find(reader);
  if (it == readers_.end()) return tav::kErrNotFound;
  if (reader == run_.reader && !run_.planned) PlanRunLocked();
  // Written straight into `dest`, with the reader's tags: a table of a
  // hundred thousand entries needs no copy of its own.
  Reader& r = *it->second.get();
  const ByteOrder order = bigEndian != 0 ? ByteOrder::kBig : ByteOrder::kLittle;
  const uint64_t size = KeyTableSize(r.size());
  if (size > room) {
    *written = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    return tav::kErrBadData;
  }
  if (dest == nullptr) return tav::kErrBadParameter;
  auto* out = static_cast<uint8_t*>(dest);
  const auto put = [&](uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    for (int b = 0; b < 4; ++b) *out++ = bytes[order == ByteOrder::kBig ? b : 3 - b];
  };
  put(kKeyEntrySize);
  put(static_cast<uint32_t>(r.size()));
  for (size_t i = 0; i < r.size(); ++i) {
    const KeyEntry& e = r.Entry(i);
    put(static_cast<uint32_t>(e.child));
    put(static_cast<uint32_t>(e.owner));
    put(r.tag(i));
  }
  *written = static_cast<uint32_t>(size);
  return tav::kOk;
}

MovieAccess* InstallMovieAccess(Host& host) {
  void* found = nullptr;
  if (host.QueryService(tav::kIID_HostMovieAccess, &found) == tav::kOk) {
    const tav::Ref<tav::ITavUnknown> service(static_cast<tav::ITavUnknown*>(found));
    if (MovieAccess* own = MovieAccess::From(service.get())) return own;
  }
  const tav::Ref<MovieAccess> access(new MovieAccess(host));
  host.ProvideService(tav::kIID_HostMovieAccess, access.get());
  // The host's reference keeps it once ours goes.
  return access.get();
}

tav::Result OpenMovie(Host& host, std::shared_ptr<const Movie> movie, tav::HostMovie** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (movie == nullptr) return tav::kErrBadParameter;
  return Guarded([&] {
    MovieAccess* access = InstallMovieAccess(host);
    const int32_t id = access->OpenFile(movie, 0);
    auto* object = new (std::nothrow) MovieObject(host, access, std::move(movie), id);
    if (object == nullptr) {
      access->CloseFile(id);
      return tav::kErrOutOfMemory;
    }
    *out = object;
    return tav::kOk;
  });
}

tav::Result OpenCastLib(tav::HostMovie* movie, int32_t number, tav::HostCastLib** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  const MovieObject* source = MovieObject::From(movie);
  if (source == nullptr) return tav::kErrBadParameter;
  const CastLib* lib = source->movie()->FindCastLib(number);
  if (lib == nullptr) return tav::kErrNotFound;
  return Guarded([&] {
    const int32_t id = source->access()->OpenFile(source->movie(), number);
    auto* object = new (std::nothrow) CastLibObject(source->host(), source->access(), source->movie(), lib, id);
    if (object == nullptr) {
      source->access()->CloseFile(id);
      return tav::kErrOutOfMemory;
    }
    *out = object;
    return tav::kOk;
  });
}

}  // namespace hostkit
