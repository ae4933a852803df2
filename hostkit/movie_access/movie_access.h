// The host's movie access service (HostMovieAccess) over movie models, and
// the calls that open a movie on a host.
//
// Files. Every movie opened on the host gets a file number, and so does
// every cast library object (a view of its movie: the cast library as a
// file of its own). The movie's file lists every index in use; a view lists
// 0, 1 and 2, the library's "CAS*", its members' "CASt" and the chunks they
// own, and "KEY*", "MCsL" and "PKCF", under the movie's indices. A file
// number lives as long as the object that holds it.
//
// Readers. OpenMovieReader copies the key table of a file (a view's copy
// holds only the entries whose child and owner are both in the view);
// RetagMemberChunk changes the copy, WriteKeyTable writes it. An open reader
// counts as a live object until CloseMovieReader.
//
// Typical use:
//   tav::Ref<tav::HostMovie> movie;
//   OpenMovie(host, builder.Build(), movie.put());
//   tav::Ref<tav::HostCastLib> lib;
//   OpenCastLib(movie.get(), 1, lib.put());
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hostkit/movie/movie.h"
#include "hostkit/object.h"

namespace hostkit {

class CastLibObject;
class Host;
class MovieObject;

// Answered only by the host's own movie access service.
inline constexpr tav::TavId kIID_HostKitMovieAccess{
    0x3f0c9a41, 0x52d7, 0x4b0e, {0x8e, 0x61, 0x2a, 0x94, 0xc7, 0x1d, 0x05, 0xb3}};

class MovieAccess final : public Object<tav::HostMovieAccess> {
 public:
  explicit MovieAccess(Host& host);

  // The host's own service among the objects a caller hands in; null for
  // a foreign one.
  static MovieAccess* From(tav::ITavUnknown* object);

  // Host side. A new file number for `movie` as a whole (castLib 0) or for
  // the view of its cast library `castLib`; 0 for an unknown library.
  // Throws std::bad_alloc when memory runs out.
  int32_t OpenFile(std::shared_ptr<const Movie> movie, int32_t castLib);
  void CloseFile(int32_t fileId);
  size_t openFiles() const;
  // A movie or cast library object of this service is going away: it is
  // no longer the one the last call named.
  void Forget(const MovieObject* movie);
  void Forget(const CastLibObject* lib);

  // What OpenSoundChunk hands back for the chunk at `index` from now on, as
  // a host that converts its sounds would: a stream of `bytes` under `tag`
  // (their size), or no stream at all without `bytes`. For tests.
  struct SoundAnswer {
    tav::Tag tag = 0;
    std::optional<std::vector<uint8_t>> bytes;
  };
  void AnswerSound(int32_t index, SoundAnswer answer);

  // Codes kPropByteOrder (1 when big-endian, else 0), kPropMemberRecordChunk,
  // kPropMemberChunkTags and kPropMemberChunks (the key table's entries of
  // the member in slot order, 0 and -1 for empty slots), kPropMovieFileId
  // (the view's number when a cast library is given). The movie and the
  // cast library must be the host's own objects, of the same movie. In a
  // view only the library's members are found.
  tav::Result GetProperty(int32_t code, tav::HostMovie* movie, tav::HostCastLib* castLib, const void* input,
                          void* output, uint32_t outputSize) override;
  // kErrNotFound for an unknown file number or an index the file does not
  // list.
  tav::Result GetChunkInfo(int32_t fileId, int32_t index, tav::Tag* tag, uint32_t* size, int32_t* next) override;
  // A ChunkStream over the chunk's source (the scratch record is not used).
  tav::Result OpenChunk(int32_t fileId, int32_t index, void* scratch, tav::ITavStream** stream, tav::Tag* tag,
                        uint32_t* size) override;
  // The member's "CASt" bytes in the movie's byte order, written with one
  // Write; a short write is kErrFileIo. When an open reader of the movie has
  // the member's "BITD" retagged "ediM", the record's "mediaFormat" becomes
  // "kTavCfFormat_JPEG".
  tav::Result WriteMemberRecord(tav::HostMovie* movie, tav::HostCastLib* castLib, const tav::MemberRef* member,
                                tav::ITavStream* stream) override;
  // The sound as stored: the chunk's own stream, tag and size, unless
  // AnswerSound said otherwise for the index. The member is not consulted.
  // kErrNotFound for an index not in use.
  tav::Result OpenSoundChunk(tav::HostMovie* movie, const tav::MemberRef* member, int32_t index,
                             tav::ITavStream** stream, tav::Tag* tag, uint32_t* size) override;
  tav::Result OpenMovieReader(int32_t fileId, tav::MovieReader* reader) override;
  // kErrNotFound for a reader that is not open; *reader is 0 afterwards.
  tav::Result CloseMovieReader(tav::MovieReader* reader) override;
  // The copy's entry of (recordIndex, chunkIndex) gets `newTag`, whatever
  // tag it had. kErrNotFound when the reader or the entry does not exist.
  tav::Result RetagMemberChunk(tav::MovieReader reader, int32_t recordIndex, int32_t chunkIndex, tav::Tag oldTag,
                               tav::Tag newTag) override;
  // The copy in "KEY*" layout. Too little room: kErrBadData, nothing
  // written, *written = the bytes needed.
  tav::Result WriteKeyTable(tav::MovieReader reader, uint8_t bigEndian, uint32_t room, void* dest,
                            uint32_t* written) override;

 protected:
  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  ~MovieAccess() override;

  struct File {
    int32_t id = 0;
    std::shared_ptr<const Movie> movie;
    int32_t castLib = 0;  // 0: the whole movie
    // A view's indices, ascending. Empty for the whole movie, which lists
    // every index in use: a copy of them would cost 4 bytes a chunk for the
    // whole run, where the movie answers the same from its own map.
    std::vector<int32_t> indices;
    // Per index of the movie its place in `indices`, -1 when not listed: the
    // module asks about every chunk several times over. Empty for the whole
    // movie.
    std::vector<int32_t> places;
    bool Lists(int32_t index) const {
      if (castLib == 0) return movie->InUse(index);
      return index >= 0 && static_cast<size_t>(index) < places.size() && places[index] != -1;
    }
    // The first listed index after `index` (-1: from the start), or -1.
    int32_t After(int32_t index) const {
      if (castLib == 0) {
        for (int32_t i = index + 1; i < movie->chunkCount(); ++i) {
          if (movie->InUse(i)) return i;
        }
        return -1;
      }
      const size_t after = index < 0 ? 0 : static_cast<size_t>(places[index]) + 1;
      return after < indices.size() ? indices[after] : -1;
    }
    // Calls visit(i) for every listed index, ascending.
    template <class Visit>
    void ForEachIndex(Visit visit) const {
      if (castLib != 0) {
        for (const int32_t i : indices) visit(i);
        return;
      }
      for (int32_t i = 0; i < movie->chunkCount(); ++i) {
        if (movie->InUse(i)) visit(i);
      }
    }
  };
  class Reader;
  // What the module asks of the movie while it settles its load order,
  // from which the host foresees the chunks it will write, and in what
  // order, for the compress-ahead engine: first the chunks it did not read
  // to make the load segment, in index order, then the members' chunks in
  // the order it asked for them (a member's appended to the plan once the
  // module has weighed its media). Only chunks it compresses as pieces of
  // their own are planned: not those of the load segment, media it stores
  // or drops, nor a bitmap it writes as JPEG or whose trial piece is kept.
  struct RunRecord {
    tav::MovieReader reader = 0;
    int32_t fileId = 0;
    const Movie* movie = nullptr;
    std::vector<bool> member;  // by chunk index: a member's chunk the module asked for
    std::vector<bool> opened;  // by chunk index: read, or its record written
    bool planned = false;
    // The member last asked for, whose chunks are not planned yet, and its
    // chunk slots.
    const Member* deferred = nullptr;
    std::array<int32_t, tav::kMemberChunkSlots> deferredSlots{};
    // Planned chunks not yet handed to the engine: they go in batches, as a
    // lock of the engine and a look at its budget for each member's chunk
    // cost the caller more than the plan gains by having them at once.
    std::vector<const ByteSource*> toPlan{};
  };
  // Closes the engine's plan once a run's key table is written: by then the
  // load order is settled. The caller holds mutex_.
  void PlanRunLocked();
  void NoteMemberChunks(const Movie& movie, const Member& member, const int32_t* slots);
  // Plans the chunks of the member asked for last; the caller holds mutex_.
  void PlanDeferredLocked();
  // Hands the gathered chunks to the engine; the caller holds mutex_.
  void FlushPlanLocked();
  // A chunk the module read, or whose record it had written, for the load
  // segment.
  void NoteOpened(int32_t index);
  void NoteOpenedLocked(int32_t index);

  // The host's own object behind `movie` (`lib`), or null for a foreign
  // one. The module names the same objects in call after call, over every
  // member: the last one found is known without asking it again.
  const MovieObject* MovieOf(tav::HostMovie* movie);
  const CastLibObject* CastLibOf(tav::HostCastLib* lib);
  template <class Own, class Interface>
  const Own* Remembered(std::atomic<const Own*>& last, Interface* handed);

  // Whether an open reader of `movie` has the member's "BITD" retagged
  // "ediM"; the caller holds mutex_.
  bool BitmapRetaggedAsMediaLocked(const Movie& movie, const Member& member) const;
  // Null when unknown; the caller holds mutex_.
  const File* FindFile(int32_t fileId) const;
  // The same without the caller holding mutex_: the module asks about
  // every chunk of its file several times over, millions of calls at a
  // million members, so the file found last is known without the lock. A
  // file's entry does not change while it is open, and the module uses a
  // file only while it holds the object the file was opened for.
  const File* OpenedFile(int32_t fileId);
  tav::Result ChunkStreamOf(const Movie& movie, int32_t index, tav::ITavStream** stream, tav::Tag* tag, uint32_t* size);

  Host& host_;
  mutable std::mutex mutex_;
  std::map<int32_t, SoundAnswer> soundAnswers_;  // under mutex_
  std::map<int32_t, File> files_;
  std::map<tav::MovieReader, tav::Ref<Reader>> readers_;
  int32_t nextFile_ = 1;
  tav::MovieReader nextReader_ = 1;
  RunRecord run_;
  // Bitmaps the open readers saw retagged "ediM", all told: while there are
  // none, no record needs looking up.
  // Changed under mutex_; read without it to skip the lock while it is 0.
  std::atomic<size_t> bitmapsAsMedia_{0};
  // Only objects of this service are kept: they Forget themselves here
  // before their memory goes, so a later object at the same address is
  // never taken for them.
  std::atomic<const MovieObject*> lastMovie_{nullptr};
  std::atomic<const CastLibObject*> lastCastLib_{nullptr};
  std::atomic<const File*> lastFile_{nullptr};  // set and cleared under mutex_
};

// The host's movie access service, installed on `host` when it has none of
// the host's own (a foreign one is replaced). Borrowed: the host holds it.
// Throws std::bad_alloc when memory runs out.
MovieAccess* InstallMovieAccess(Host& host);

// Opens `movie` on the host: a movie object with a file number of its own,
// installing the movie access service first if needed. The caller releases
// *out. kErrBadParameter for a null movie or place; kErrOutOfMemory.
tav::Result OpenMovie(Host& host, std::shared_ptr<const Movie> movie, tav::HostMovie** out);

// The cast library `number` of a movie the host opened, with the file
// number of its view. The caller releases *out. kErrBadParameter for a
// movie that is not the host's own; kErrNotFound for an unknown library.
tav::Result OpenCastLib(tav::HostMovie* movie, int32_t number, tav::HostCastLib** out);

}  // namespace hostkit
