/*
 * Lists the host's codecs and opens images through them. Each enumeration builds new codec
 * objects, keeps those that fit the request and hands them to an enumerator that owns them. To
 * read data, a caller makes a format info, records a descriptor and stream in it with
 * DescribeStream, and passes it to a codec's OpenReader. To write, it passes a host image to
 * OpenWriter. Format infos are recognised by a private interface id, so foreign ones are refused
 * before their fields are used.
 */
#include "hostkit/media/media_format.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/media/bitmap_reader.h"
#include "hostkit/media/format_registry.h"
#include "hostkit/media/image.h"
#include "hostkit/media/jpeg_writer.h"
#include "hostkit/memory/guard.h"

namespace hostkit {
namespace {

// Answered only by the host's own format infos, so that a codec can tell
// one (whose description it can read) from a foreign implementation.
constexpr tav::TavId kIID_HostFormatInfoObject{
    0xb10e9516, 0x558a, 0x4263, {0x8a, 0xa6, 0x74, 0x57, 0x32, 0x46, 0x08, 0x16}};

// The public methods check arguments, flags and ownership, then call MakeReader or MakeWriter
// inside Guarded. A derived codec overrides just the one it supports; the defaults return null,
// which becomes kErrNotHandled.
class Codec : public Object<tav::HostCodec> {
 public:
  tav::Result GetFormat(uint32_t* format, uint32_t* flags) override {
    if (format == nullptr) return tav::kErrBadParameter;
    *format = format_;
    if (flags != nullptr) *flags = flags_;
    return tav::kOk;
  }

  tav::Result OpenReader(tav::HostFormatInfo* info, tav::HostImage** image) override {
    if (image == nullptr) return tav::kErrBadParameter;
    *image = nullptr;
    FormatInfo* own = AsFormatInfo(info);
    if (own == nullptr) return tav::kErrBadParameter;
    // This check also guarantees a stream, so MakeReader may use info.stream() without testing it.
    if (!CanRead(*own)) return tav::kErrNotHandled;
    return Guarded([&] {
      *image = MakeReader(*own);
      return *image != nullptr ? tav::kOk : tav::kErrNotHandled;
    });
  }

  tav::Result OpenWriter(tav::HostImage* source, tav::HostImage** image) override {
    if (image == nullptr) return tav::kErrBadParameter;
    *image = nullptr;
    // Tested before the source, so a codec that cannot write answers kErrNotHandled even for a
    // null or foreign image.
    if ((flags_ & kCodecWrites) == 0) return tav::kErrNotHandled;
    Image* own = AsImage(source);
    if (own == nullptr) return tav::kErrBadParameter;
    return Guarded([&] {
      *image = MakeWriter(own);
      return *image != nullptr ? tav::kOk : tav::kErrNotHandled;
    });
  }

  bool CanRead(const FormatInfo& info) const {
    // A null stream means the info was never described. The info holds a 16-bit number while
    // format_ has 32 bits, so only the bits under kFormatNumberMask are compared.
    return (flags_ & kCodecReads) != 0 && info.stream() != nullptr &&
           info.format() == (format_ & tav::kFormatNumberMask);
  }

 protected:
  Codec(Host& host, uint32_t format, uint32_t flags)
      : Object(host.accounting()), host_(host), format_(format), flags_(flags) {}

  Host& host() const { return host_; }
  // Each gives a new image with one reference (null: the codec does not do
  // it), or throws std::bad_alloc.
  virtual Image* MakeReader(const FormatInfo&) { return nullptr; }
  virtual Image* MakeWriter(Image*) { return nullptr; }

 private:
  // A plain reference: the host must outlive its codecs.
  Host& host_;
  const uint32_t format_;
  const uint32_t flags_;
};

class BitmapReaderCodec final : public Codec {
 public:
  explicit BitmapReaderCodec(Host& host) : Codec(host, kFormatBitmap, kCodecReads) {}

 protected:
  Image* MakeReader(const FormatInfo& info) override { return NewBitmapImage(host(), info.stream()); }
};

class JpegWriterCodec final : public Codec {
 public:
  explicit JpegWriterCodec(Host& host) : Codec(host, kFormatJpeg, kCodecWrites) {}

 protected:
  Image* MakeWriter(Image* source) override { return NewJpegWriterImage(host(), source); }
};

// A JPEG codec of another maker that writes nothing here.
class DecliningJpegCodec final : public Codec {
 public:
  explicit DecliningJpegCodec(Host& host) : Codec(host, kFormatJpeg, kCodecWrites) {}
};

// Holds a fixed list of references and a position in it. Items stay in the list after being handed
// out, so Reset can start the same sequence again.
class CodecEnumerator final : public Object<tav::HostEnumerator> {
 public:
  explicit CodecEnumerator(Accounting& accounting) : Object(accounting) {}

  tav::Result Next(uint32_t count, tav::ITavUnknown** item, uint32_t* fetched) override {
    // Cleared before the checks, so a caller that reads it after a failure finds 0.
    if (fetched != nullptr) *fetched = 0;
    if (item == nullptr) return tav::kErrBadParameter;
    *item = nullptr;
    if (count != 1) return tav::kErrBadParameter;
    // With two items, the first two calls succeed and the third ends here, leaving next_ at 2
    // until Reset. The caller gets a reference of its own for each item, besides the one the list
    // keeps.
    if (next_ >= items_.size()) return tav::kErrEndOfStream;
    *item = tav::Retain(items_[next_++].get());
    if (fetched != nullptr) *fetched = 1;
    return tav::kOk;
  }

  tav::Result Reset() override {
    next_ = 0;
    return tav::kOk;
  }

  // Takes over the reference of `item`; throws std::bad_alloc (and then
  // releases it).
  void Add(tav::Ref<tav::ITavUnknown> item) { items_.push_back(std::move(item)); }

 private:
  std::vector<tav::Ref<tav::ITavUnknown>> items_;
  size_t next_ = 0;
};

}  // namespace

void FormatInfo::Describe(const tav::StreamDescriptor& descriptor, tav::ITavStream* stream) {
  // The new reference is taken before the old one is dropped, so describing the info again with
  // the same stream cannot release that stream in between.
  stream_ = tav::Ref<tav::ITavStream>::Retain(stream);
  format_ = descriptor.format;
  for (int i = 0; i < 4; ++i) values_[i] = descriptor.values[i];
}

void* FormatInfo::FindExtraInterface(const tav::TavId& iid) {
  // The pointer is returned as a FormatInfo*, the type AsFormatInfo asks OwnObject for.
  return tav::SameId(iid, kIID_HostFormatInfoObject) ? this : nullptr;
}

FormatInfo* AsFormatInfo(tav::HostFormatInfo* info) { return OwnObject<FormatInfo>(info, kIID_HostFormatInfoObject); }

MediaFormat::MediaFormat(Host& host) : Object(host.accounting()), host_(host) {}

tav::Result MediaFormat::LookupFormat(const char* key, uint32_t* format) {
  if (format == nullptr) return tav::kErrBadParameter;
  *format = 0;
  if (key == nullptr) return tav::kErrBadParameter;
  const std::vector<std::string>& unknown = host_.options().unknownFormatKeys;
  // Keys the options declare unknown are refused even if FormatNumber has a number for them;
  // *format is still 0 here.
  if (std::find(unknown.begin(), unknown.end(), key) != unknown.end()) return tav::kErrNotFound;
  *format = FormatNumber(key);
  return *format == 0 ? tav::kErrNotFound : tav::kOk;
}

tav::Result MediaFormat::EnumerateCodecs(uint32_t kind, const tav::TavId& iid, tav::HostEnumerator** out) {
  return Enumerate(nullptr, kind, iid, out);
}

tav::Result MediaFormat::EnumerateCodecsFor(tav::HostFormatInfo* info, uint32_t kind, const tav::TavId& iid,
                                            tav::HostEnumerator** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  FormatInfo* own = AsFormatInfo(info);
  // A null must not reach Enumerate, where it means "no filter": a foreign info would then list
  // codecs that cannot read it.
  if (own == nullptr) return tav::kErrBadParameter;
  return Enumerate(own, kind, iid, out);
}

// Serves both public enumerations. A null `readable` lists codecs whatever they do; otherwise just
// those whose CanRead accepts it. If nothing matches, the result is still kOk with an empty
// enumerator.
tav::Result MediaFormat::Enumerate(FormatInfo* readable, uint32_t kind, const tav::TavId& iid,
                                   tav::HostEnumerator** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  if (kind != tav::kCodecKindMedia) return tav::kErrBadParameter;
  return Guarded([&] {
    // Held by a Ref until release() below, so an exception while codecs are made or added frees
    // the enumerator and leaves *out null.
    tav::Ref<CodecEnumerator> enumerator(new CodecEnumerator(accounting()));
    std::vector<tav::Ref<Codec>> codecs;
    codecs.emplace_back(new BitmapReaderCodec(host_));
    codecs.emplace_back(new JpegWriterCodec(host_));
    // The option is a position after the bitmap reader: 0 gives reader, declining, writer, and 1
    // gives reader, writer, declining. Other values add nothing.
    if (const int at = host_.options().decliningJpegCodecAt; at == 0 || at == 1) {
      codecs.insert(codecs.begin() + 1 + at, tav::Ref<Codec>(new DecliningJpegCodec(host_)));
    }
    for (const tav::Ref<Codec>& codec : codecs) {
      if (readable != nullptr && !codec->CanRead(*readable)) continue;
      void* item = nullptr;
      // A codec without the requested interface is skipped rather than failing the call. On
      // success the reference QueryInterface gave passes to the Ref and on to the enumerator;
      // codecs that were skipped are released with the local vector.
      if (codec->QueryInterface(iid, &item) != tav::kOk) continue;
      enumerator->Add(tav::Ref<tav::ITavUnknown>(static_cast<tav::ITavUnknown*>(item)));
    }
    *out = enumerator.release();
    return tav::kOk;
  });
}

tav::Result MediaFormat::NewFormatInfo(tav::HostFormatInfo** out) {
  if (out == nullptr) return tav::kErrBadParameter;
  *out = nullptr;
  return Guarded([&] {
    *out = new FormatInfo(accounting());
    return tav::kOk;
  });
}

tav::Result MediaFormat::DescribeStream(tav::HostFormatInfo* info, const tav::StreamDescriptor* descriptor,
                                        tav::ITavStream* stream) {
  FormatInfo* own = AsFormatInfo(info);
  // Refusing a null stream keeps the rule that a described info has one, on which CanRead relies.
  if (own == nullptr || descriptor == nullptr || stream == nullptr) return tav::kErrBadParameter;
  own->Describe(*descriptor, stream);
  return tav::kOk;
}

}  // namespace hostkit
