#include "hostkit/movie_access/movie_objects.h"

#include <new>

#include "hostkit/host.h"
#include "hostkit/memory/guard.h"
#include "hostkit/movie/format_numbers.h"
#include "hostkit/values/values.h"

namespace hostkit {

namespace {

tav::TavValue ValueOf(Host& host, const PropertyView& p) {
  switch (p.kind) {
    case PropertyKind::kSymbol:
      return host.MakeSymbol(std::string(p.text));
    case PropertyKind::kString:
      return host.MakeString(std::string(p.text));
    case PropertyKind::kInteger:
      break;
  }
  return host.MakeInteger(p.integer);
}

// Looks the symbol's name up in `list`: kErrNotFound when it is absent.
tav::Result GetListed(Host& host, const PropertyList& list, tav::TavSymbol symbol, tav::TavValue* value) {
  if (value == nullptr) return tav::kErrBadParameter;
  *value = EmptyValue();
  return Guarded([&] {
    const std::optional<PropertyView> p = LookUpProperty(list, host.SymbolName(symbol));
    if (!p) return tav::kErrNotFound;
    *value = ValueOf(host, *p);
    return tav::kOk;
  });
}

}  // namespace

MovieObject::MovieObject(Host& host, MovieAccess* access, std::shared_ptr<const Movie> movie, int32_t fileId)
    : Object(host.accounting()),
      host_(host),
      access_(tav::Ref<MovieAccess>::Retain(access)),
      movie_(std::move(movie)),
      fileId_(fileId) {}

MovieObject::~MovieObject() {
  access_->Forget(this);
  access_->CloseFile(fileId_);
}

MovieObject* MovieObject::From(tav::ITavUnknown* object) {
  return OwnObject<MovieObject>(object, kIID_HostKitMovieObject);
}

void* MovieObject::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostKitMovieObject) ? static_cast<void*>(this) : nullptr;
}

tav::Result MovieObject::GetProp(tav::TavSymbol symbol, tav::TavValue* value) {
  return GetListed(host_, movie_->config(), symbol, value);
}

tav::Result MovieObject::GetMember(const tav::MemberRef& member, tav::HostMember** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  const Member* found = movie_->FindMember(member);
  if (found == nullptr) return tav::kErrNotFound;
  auto* object = new (std::nothrow) MemberObject(host_, movie_, found);
  if (object == nullptr) return tav::kErrOutOfMemory;
  *out = object;
  return tav::kOk;
}

CastLibObject::CastLibObject(Host& host, MovieAccess* access, std::shared_ptr<const Movie> movie, const CastLib* lib,
                             int32_t viewId)
    : Object(host.accounting()),
      host_(host),
      access_(tav::Ref<MovieAccess>::Retain(access)),
      movie_(std::move(movie)),
      lib_(lib),
      viewId_(viewId) {}

CastLibObject::~CastLibObject() {
  access_->Forget(this);
  access_->CloseFile(viewId_);
}

CastLibObject* CastLibObject::From(tav::ITavUnknown* object) {
  return OwnObject<CastLibObject>(object, kIID_HostKitCastLibObject);
}

void* CastLibObject::FindExtraInterface(const tav::TavId& iid) {
  return tav::SameId(iid, kIID_HostKitCastLibObject) ? static_cast<void*>(this) : nullptr;
}

tav::Result CastLibObject::GetProp(tav::TavSymbol symbol, tav::TavValue* value) {
  if (value == nullptr) return tav::kErrBadParameter;
  *value = EmptyValue();
  return Guarded([&] {
    const PropertyList props = {Property("version", lib_->version), Property("name", Str{lib_->name})};
    return GetListed(host_, props, symbol, value);
  });
}

tav::Result CastLibObject::GetCastLibId(tav::HostMovie* movie, int32_t* number) {
  if (number == nullptr) return tav::kErrBadParameter;
  *number = 0;
  const MovieObject* owner = MovieObject::From(movie);
  if (owner == nullptr) return tav::kErrBadParameter;
  if (owner->movie() != movie_) return tav::kErrNotFound;
  *number = lib_->number;
  return tav::kOk;
}

tav::Result CastLibObject::GetFirstMember(int32_t* number) {
  if (number == nullptr) return tav::kErrBadParameter;
  *number = 0;
  for (size_t s = 0; s < lib_->slots.size(); ++s) {
    if (lib_->slots[s] != 0) {
      *number = static_cast<int32_t>(s + 1);
      return tav::kOk;
    }
  }
  return tav::kErrEmpty;
}

tav::Result CastLibObject::GetNextMember(int32_t number, int32_t* next) {
  if (next == nullptr) return tav::kErrBadParameter;
  *next = 0;
  // Slot `number` is the one after member `number`; numbers below 1 start at
  // the first slot.
  for (size_t s = number < 0 ? 0 : static_cast<size_t>(number); s < lib_->slots.size(); ++s) {
    if (lib_->slots[s] != 0) {
      *next = static_cast<int32_t>(s + 1);
      return tav::kOk;
    }
  }
  return tav::kErrNotFound;
}

tav::Result CastLibObject::GetLastMember(int32_t* number) {
  if (number == nullptr) return tav::kErrBadParameter;
  *number = 0;
  for (size_t s = lib_->slots.size(); s > 0; --s) {
    if (lib_->slots[s - 1] != 0) {
      *number = static_cast<int32_t>(s);
      return tav::kOk;
    }
  }
  return tav::kErrEmpty;
}

MemberObject::MemberObject(Host& host, std::shared_ptr<const Movie> movie, const Member* member)
    : Object(host.accounting()), host_(host), movie_(std::move(movie)), member_(member) {}

tav::Result MemberObject::GetProp(tav::TavSymbol symbol, tav::TavValue* value) {
  if (value == nullptr) return tav::kErrBadParameter;
  *value = EmptyValue();
  return Guarded([&] {
    const std::string name = host_.SymbolName(symbol);
    const std::optional<PropertyView> p = LookUpProperty(member_->properties, name);
    if (SamePropertyName(name, "mediaFormat")) {
      // Absent is no format; a key is its format number.
      const bool named = p && p->kind != PropertyKind::kInteger;
      *value = IntegerValue(!p ? 0 : named ? static_cast<int32_t>(FormatNumber(p->text)) : p->integer);
      return tav::kOk;
    }
    if (!p) return tav::kErrNotFound;
    *value = ValueOf(host_, *p);
    return tav::kOk;
  });
}

}  // namespace hostkit
