// The host's movies as a module sees them: movie, cast library and member
// objects, the movie access service, and host files. Host-implemented.
#pragma once

#include "module/host/tav_stream.h"

namespace tav {

// GetProperty codes of HostMovieAccess.
inline constexpr int32_t kPropByteOrder = 23;          // out 4 bytes: low byte nonzero = big-endian
inline constexpr int32_t kPropMemberRecordChunk = 24;  // in MemberRef, out 4 bytes: index of its "CASt"
inline constexpr int32_t kPropMemberChunkTags = 25;    // in MemberRef, out 24 bytes: six tags
inline constexpr int32_t kPropMemberChunks = 26;       // in MemberRef, out 24 bytes: six indices, -1 = none
inline constexpr int32_t kPropMovieFileId = 27;        // out 4 bytes: the source file's number

// Size of the scratch record OpenChunk is handed.
inline constexpr uint32_t kChunkScratchSize = 52;

// A reader of a movie file kept by the host; 0 is none.
using MovieReader = uint32_t;

struct HostMember : ITavUnknown {
  // Fills `value` with the property named by `symbol`; the caller releases it
  // with HostValues::ReleaseValue. kErrNotFound for a property it lacks.
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
};

struct HostMovie : ITavUnknown {
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
  // The member object of `member`; the caller releases it. kErrNotFound.
  virtual Result GetMember(const MemberRef& member, HostMember** out) = 0;
};

struct HostCastLib : ITavUnknown {
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
  // The library's number within `movie`.
  virtual Result GetCastLibId(HostMovie* movie, int32_t* number) = 0;
  // The first member number; kErrEmpty when the library has none.
  virtual Result GetFirstMember(int32_t* number) = 0;
  // The member number after `number`; kErrNotFound after the last.
  virtual Result GetNextMember(int32_t number, int32_t* next) = 0;
  virtual Result GetLastMember(int32_t* number) = 0;
};

struct HostMovieAccess : ITavUnknown {
  // Answers one of the kProp codes for the movie (or, when given, the cast
  // library viewed as a file of its own). kErrBadParameter when outputSize is
  // too small or the code is unknown; kErrNotFound for an unknown member.
  virtual Result GetProperty(int32_t code, HostMovie* movie, HostCastLib* castLib, const void* input, void* output,
                             uint32_t outputSize) = 0;
  // Index -1 gives the first index as next; after the last chunk next is -1.
  // Any place may be null. kErrNotFound for an index not in use.
  virtual Result GetChunkInfo(int32_t fileId, int32_t index, Tag* tag, uint32_t* size, int32_t* next) = 0;
  // A readable stream over the chunk's bytes (closed); the caller releases
  // it. The scratch record is the caller's, kChunkScratchSize bytes.
  virtual Result OpenChunk(int32_t fileId, int32_t index, void* scratch, ITavStream** stream, Tag* tag,
                           uint32_t* size) = 0;
  // Writes the member's record ("CASt" bytes) into `stream`, open for
  // writing, at its position.
  virtual Result WriteMemberRecord(HostMovie* movie, HostCastLib* castLib, const MemberRef* member,
                                   ITavStream* stream) = 0;
  // What to write for a sound chunk: a stream (the caller releases it), its
  // tag and its size. A null stream with success means write nothing.
  virtual Result OpenSoundChunk(HostMovie* movie, const MemberRef* member, int32_t index, ITavStream** stream,
                                Tag* tag, uint32_t* size) = 0;
  // Opens the host's reader of a movie file; CloseMovieReader ends it.
  virtual Result OpenMovieReader(int32_t fileId, MovieReader* reader) = 0;
  // Closes *reader and sets it to 0.
  virtual Result CloseMovieReader(MovieReader* reader) = 0;
  // From now on the reader's key table gives `newTag` for `chunkIndex`,
  // owned by the member whose record is `recordIndex`.
  virtual Result RetagMemberChunk(MovieReader reader, int32_t recordIndex, int32_t chunkIndex, Tag oldTag,
                                  Tag newTag) = 0;
  // Writes the reader's key table in the byte order `bigEndian` (nonzero) at
  // dest, at most `room` bytes; *written gets the count. When it does not
  // fit: kErrBadData, nothing written, and *written gets the room it needs.
  virtual Result WriteKeyTable(MovieReader reader, uint8_t bigEndian, uint32_t room, void* dest,
                               uint32_t* written) = 0;
};

// Host-implemented file object.
struct HostFile : ITavUnknown {
  virtual int32_t Exists() = 0;
  virtual int32_t IsFolder() = 0;
  // Empties an existing file.
  virtual Result Truncate(int32_t size) = 0;
  virtual Result Create() = 0;
  // A stream over the file's bytes (a HostOutputStream); the caller releases
  // it.
  virtual Result GetStream(int32_t flags, ITavStream** stream) = 0;
  virtual Result Delete() = 0;
};

}  // namespace tav
