// The file-compress interface a compressor module offers to the host, and the
// entry points every module exports.
#pragma once

#include "module/host/host_movie.h"

namespace tav {

// Module-implemented. Each operation sets up a run on the object, does the
// work and tears the run down again, whatever happened. The caller's objects
// are borrowed for the call; the progress callback may be null.
struct ITavPlenkFileCompress : ITavUnknown {
  // Writes a movie container of `movie` to `output`, open and positioned
  // where the container begins. The output must be the host's output stream
  // (HostOutputStream): the run reserves and moves space with its Seek and
  // SetSize. kErrBadParameter for a null movie or output.
  virtual Result CompressMovie(HostMovie* movie, ITavStream* output, ProgressCallback progress) = 0;
  // The same for one cast library of the movie.
  virtual Result CompressCast(HostMovie* movie, HostCastLib* castLib, ITavStream* output,
                              ProgressCallback progress) = 0;
  // CompressMovie into a host file, which is emptied or created first and
  // deleted when the run fails. kErrBadParameter when the file is a folder.
  virtual Result CompressMovieToFile(HostMovie* movie, HostFile* file, ProgressCallback progress) = 0;
  virtual Result CompressCastToFile(HostMovie* movie, HostCastLib* castLib, HostFile* file,
                                    ProgressCallback progress) = 0;
  // Wraps `file` (and `second`, may be null) into a compressed package at the
  // output's position. `tag` points to 8 bytes stored with the second file,
  // or is null to keep the object's earlier tag.
  virtual Result PackagePluxFile(HostFile* file, ITavStream* output, ProgressCallback progress, HostFile* second,
                                 const uint8_t* tag) = 0;
};
TAV_INTERFACE_ID(ITavPlenkFileCompress, 0x85774fd9, 0x99a6, 0x48b9, {0xa3, 0x30, 0x14, 0x91, 0xf2, 0x1b, 0x09, 0x3d});

// The module's exports, with C linkage; the host finds them by name.
//
// Exceptions to the ownership rule of tav_types.h: DllGetClassForm and
// DllGetInterface leave their places untouched when they fail for a class or
// interface the module does not offer, and DllGetClassObject never writes.
extern "C" {
// Called on a new object before use, and on an object whose last reference is
// gone, before the host frees its block.
typedef Result (*ClassCreateFn)(TavObject* object);
typedef void (*ClassDestroyFn)(TavObject* object);
// Makes a new interface object of `object`; the caller owns its reference.
typedef Result (*InterfaceCreatorFn)(TavObject* object, void** out);

// The instance size and the two class functions of `clsid` (null: the
// module's class). kErrClassNotFound, places untouched (an exception to the
// ownership rule), for another class.
typedef Result (*DllGetClassFormFn)(const TavId* clsid, uint32_t* instanceSize, ClassCreateFn* create,
                                    ClassDestroyFn* destroy);
// A table of kClassInfoRecordSize-byte class-info records from `allocator`,
// ending in a record of zero identifiers; the host frees it with the same
// allocator. kErrOutOfMemory with null in the place.
typedef Result (*DllGetClassInfoFn)(HostAllocator* allocator, void** table);
// A new interface object `iid` of `object` (class `clsid`, null for the
// module's class), with one reference for the caller. kErrBadParameter,
// place untouched (an exception to the ownership rule), for an interface the
// class does not offer; kErrOutOfMemory with null in the place.
typedef Result (*DllGetInterfaceFn)(TavObject* object, const TavId* clsid, const TavId* iid, void** out);
// 0 when no interface object of the module is alive, else kErrModuleInUse.
typedef Result (*DllCanUnloadNowFn)();
// Always kErrClassNotFound, writing nothing (an exception to the ownership
// rule): objects come only from the host's creation path.
typedef Result (*DllGetClassObjectFn)(const TavId* clsid, const TavId* iid, void** out);
}

// Size of one class-info record.
inline constexpr uint32_t kClassInfoRecordSize = 40;

}  // namespace tav
