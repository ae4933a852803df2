// The movie, cast library and member objects a module is handed: host
// objects over a shared movie model. Property values come from the host's
// value service; the module releases them.
//
// Property names are matched ignoring ASCII case, as the host's symbols are.
// A symbol property reads as a symbol value, an integer one as an integer,
// a string one as a string; a property the object lacks is kErrNotFound.
#pragma once

#include <memory>

#include "hostkit/movie/movie.h"
#include "hostkit/movie_access/movie_access.h"
#include "hostkit/object.h"

namespace hostkit {

class Host;

// Answered only by the host's own movie and cast library objects, so that
// the movie access service can tell them from foreign implementations.
inline constexpr tav::TavId kIID_HostKitMovieObject{
    0x8d2e6f13, 0x0b4c, 0x4a97, {0xa5, 0x3e, 0x71, 0xc0, 0x9b, 0x26, 0xe4, 0x58}};
inline constexpr tav::TavId kIID_HostKitCastLibObject{
    0x5b71c2e0, 0x9a3d, 0x4f16, {0xb8, 0x0d, 0x43, 0xe5, 0x6a, 0x9f, 0x12, 0xc7}};

// A movie opened on the host; it holds the file number of the whole movie.
class MovieObject final : public Object<tav::HostMovie> {
 public:
  // One reference for the caller.
  MovieObject(Host& host, MovieAccess* access, std::shared_ptr<const Movie> movie, int32_t fileId);

  // The host's own movie object behind `object`; null for a foreign one.
  static MovieObject* From(tav::ITavUnknown* object);

  // The configuration's properties ("version", "movieImageCompression",
  // "movieimageQuality", and any other "PKCF" holds).
  tav::Result GetProp(tav::TavSymbol symbol, tav::TavValue* value) override;
  // kErrNotFound for a member the movie lacks.
  tav::Result GetMember(const tav::MemberRef& member, tav::HostMember** out) override;

  Host& host() const { return host_; }
  MovieAccess* access() const { return access_.get(); }
  const std::shared_ptr<const Movie>& movie() const { return movie_; }
  int32_t fileId() const { return fileId_; }

 protected:
  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  ~MovieObject() override;

  Host& host_;
  tav::Ref<MovieAccess> access_;
  std::shared_ptr<const Movie> movie_;
  int32_t fileId_;
};

// A cast library of an opened movie; it holds the file number of its view.
class CastLibObject final : public Object<tav::HostCastLib> {
 public:
  CastLibObject(Host& host, MovieAccess* access, std::shared_ptr<const Movie> movie, const CastLib* lib,
                int32_t viewId);

  static CastLibObject* From(tav::ITavUnknown* object);

  // "version" (integer) and "name" (string) of its "MCsL" entry.
  tav::Result GetProp(tav::TavSymbol symbol, tav::TavValue* value) override;
  // Its number; kErrBadParameter for a null movie or one that is not the
  // host's own, kErrNotFound for a movie the library is not part of.
  tav::Result GetCastLibId(tav::HostMovie* movie, int32_t* number) override;
  // Over the occupied slots; member number = slot + 1. kErrEmpty when the
  // library has no member.
  tav::Result GetFirstMember(int32_t* number) override;
  // The next occupied number after `number`; kErrNotFound after the last.
  tav::Result GetNextMember(int32_t number, int32_t* next) override;
  tav::Result GetLastMember(int32_t* number) override;

  MovieAccess* access() const { return access_.get(); }
  const std::shared_ptr<const Movie>& movie() const { return movie_; }
  const CastLib& lib() const { return *lib_; }
  int32_t viewId() const { return viewId_; }

 protected:
  void* FindExtraInterface(const tav::TavId& iid) override;

 private:
  ~CastLibObject() override;

  Host& host_;
  tav::Ref<MovieAccess> access_;
  std::shared_ptr<const Movie> movie_;
  const CastLib* lib_;  // inside *movie_
  int32_t viewId_;
};

// A member of an opened movie.
class MemberObject final : public Object<tav::HostMember> {
 public:
  MemberObject(Host& host, std::shared_ptr<const Movie> movie, const Member* member);

  // Its record's properties. "mediaFormat" reads as an integer, the format
  // number of the key it names ("kTavCfFormat_JPEG"; 0 for a key the host
  // does not know), and as the integer 0 when the member has none: the
  // module compares it with the numbers of the host's format registry.
  tav::Result GetProp(tav::TavSymbol symbol, tav::TavValue* value) override;

  const Member& member() const { return *member_; }

 private:
  ~MemberObject() override = default;

  Host& host_;
  std::shared_ptr<const Movie> movie_;
  const Member* member_;  // inside *movie_
};

}  // namespace hostkit
