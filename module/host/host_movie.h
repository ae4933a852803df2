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
// A member owns at most this many chunks: the slots of kPropMemberChunkTags
// and kPropMemberChunks.
inline constexpr int kMemberChunkSlots = 6;

// A reader of a movie file kept by the host; 0 is none.
using MovieReader = uint32_t;

// Host-implemented. The GetProp of all three objects fills `value` with the
// property named by `symbol`, which the caller gives back with
// HostValues::ReleaseValue, also after a failure; kErrNotFound for a property
// the object lacks, kErrBadParameter for a null place.
struct HostMember : ITavUnknown {
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
};
TAV_INTERFACE_ID(HostMember, 0x13cb4159, 0x46b6, 0x4f19, {0xaa, 0x52, 0x4b, 0xd3, 0x8a, 0x1e, 0x88, 0xf8});

struct HostMovie : ITavUnknown {
  // The movie's properties ("version" among them).
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
  // The member object of `member`, with one reference for the caller;
  // kErrNotFound, null in the place, for a member the movie lacks.
  virtual Result GetMember(const MemberRef& member, HostMember** out) = 0;
};
TAV_INTERFACE_ID(HostMovie, 0x24feed95, 0xa888, 0x47d2, {0xa7, 0x74, 0x82, 0xc3, 0x02, 0xd8, 0xd9, 0x61});

struct HostCastLib : ITavUnknown {
  // The library's properties ("version" among them).
  virtual Result GetProp(TavSymbol symbol, TavValue* value) = 0;
  // The library's number within `movie`; kErrNotFound when it is not one of
  // that movie's.
  virtual Result GetCastLibId(HostMovie* movie, int32_t* number) = 0;
  // The first member number; kErrEmpty when the library has none.
  virtual Result GetFirstMember(int32_t* number) = 0;
  // The member number after `number`; kErrNotFound after the last.
  virtual Result GetNextMember(int32_t number, int32_t* next) = 0;
  // The last member number; kErrEmpty when the library has none.
  virtual Result GetLastMember(int32_t* number) = 0;
};
TAV_INTERFACE_ID(HostCastLib, 0xea4031ba, 0x0a3f, 0x4e18, {0xbd, 0x43, 0x7c, 0xc6, 0x24, 0xaa, 0x15, 0x47});

struct HostMovieAccess : ITavUnknown {
  // Answers one of the kProp codes for the movie (or, when given, the cast
  // library viewed as a file of its own). kErrBadParameter when outputSize is
  // too small or the code is unknown; kErrNotFound for an unknown member.
  virtual Result GetProperty(int32_t code, HostMovie* movie, HostCastLib* castLib, const void* input, void* output,
                             uint32_t outputSize) = 0;
  // Index -1 gives the first index as next; after the last chunk next is -1.
  // Any place may be null. kErrNotFound for an index not in use.
  virtual Result GetChunkInfo(int32_t fileId, int32_t index, Tag* tag, uint32_t* size, int32_t* next) = 0;
  // A readable stream over the chunk's bytes (closed) with one reference for
  // the caller, and its tag and size (either place may be null). The scratch
  // record is the caller's, kChunkScratchSize bytes, and must outlive the
  // stream. kErrNotFound for an index not in use, kErrOutOfMemory.
  virtual Result OpenChunk(int32_t fileId, int32_t index, void* scratch, ITavStream** stream, Tag* tag,
                           uint32_t* size) = 0;
  // Writes the member's record ("CASt" bytes) into `stream`, open for
  // writing, at its position. kErrNotFound for an unknown member; a failure
  // of the stream is returned as it came.
  virtual Result WriteMemberRecord(HostMovie* movie, HostCastLib* castLib, const MemberRef* member,
                                   ITavStream* stream) = 0;
  // What to write for a sound chunk: a stream with one reference for the
  // caller, its tag and its size. A null stream with success means write
  // nothing. kErrNotFound for an index not in use.
  virtual Result OpenSoundChunk(HostMovie* movie, const MemberRef* member, int32_t index, ITavStream** stream, Tag* tag,
                                uint32_t* size) = 0;
  // Opens the host's reader of a movie file, which the caller ends with
  // CloseMovieReader. kErrNotFound for an unknown file, kErrOutOfMemory.
  virtual Result OpenMovieReader(int32_t fileId, MovieReader* reader) = 0;
  // Closes *reader and sets it to 0; a reader of 0 is fine.
  virtual Result CloseMovieReader(MovieReader* reader) = 0;
  // From now on the reader's key table gives `newTag` for `chunkIndex`,
  // owned by the member whose record is `recordIndex`. kErrNotFound for an
  // unknown reader or a chunk the key table does not list under that owner.
  virtual Result RetagMemberChunk(MovieReader reader, int32_t recordIndex, int32_t chunkIndex, Tag oldTag,
                                  Tag newTag) = 0;
  // Writes the reader's key table in the byte order `bigEndian` (nonzero) at
  // dest, at most `room` bytes; *written gets the count. When it does not
  // fit: kErrBadData, nothing written, and *written gets the room it needs.
  // kErrNotFound for an unknown reader.
  virtual Result WriteKeyTable(MovieReader reader, uint8_t bigEndian, uint32_t room, void* dest, uint32_t* written) = 0;
};
TAV_INTERFACE_ID(HostMovieAccess, 0x58633029, 0x7314, 0x4d6b, {0x9c, 0xab, 0x7b, 0xba, 0x55, 0xb9, 0xce, 0xc1});

// Host-implemented file object: a place in the file system, which need not
// exist yet.
struct HostFile : ITavUnknown {
  // Nonzero when something exists at the file's place.
  virtual int32_t Exists() = 0;
  // Nonzero when that is a folder.
  virtual int32_t IsFolder() = 0;
  // Cuts or extends an existing regular file to `size` bytes.
  // kErrBadParameter for a size below 0, kErrFileIo when the file is missing,
  // no regular file, or cannot be resized.
  virtual Result Truncate(int32_t size) = 0;
  // Creates the file, empty, if it does not exist; kErrFileIo when it cannot.
  virtual Result Create() = 0;
  // A stream over the file's bytes (a HostOutputStream, closed) with one
  // reference for the caller. `flags` must be 0 (kErrBadParameter);
  // kErrOutOfMemory.
  virtual Result GetStream(int32_t flags, ITavStream** stream) = 0;
  // Removes the file; kErrFileIo when it cannot.
  virtual Result Delete() = 0;
};
TAV_INTERFACE_ID(HostFile, 0x91e1b47f, 0x6abd, 0x432f, {0x95, 0xc0, 0xe9, 0xf6, 0xf8, 0x2f, 0x35, 0x81});

}  // namespace tav
