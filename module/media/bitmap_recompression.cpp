// Bitmap recompression: the JPEG quality a bitmap member asks for, reading a
// bitmap chunk into a host image, encoding an image as JPEG, and the size
// test that decides whether the JPEG form is kept.
#include "module/host/host_media.h"
#include "module/media/media_support.h"
#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

constexpr int32_t kMinimumJpegDepth = 9;

// A quality read as an integer, kept only when it lies from 0 to 100.
template <class Object>
uint32_t QualityFrom(HostValues* values, Object* object, TavSymbol symbol, ScopedValue& value) {
  int32_t quality = -1;
  if (ReadIntegerProp(values, object, symbol, value, &quality) != kOk) return kNoJpegQuality;
  return quality >= 0 && static_cast<uint32_t>(quality) <= kMaxJpegQuality ? static_cast<uint32_t>(quality)
                                                                           : kNoJpegQuality;
}

template <class I>
Result CreateMediaObject(HostCallback* callback, Ref<I>& out) {
  return CreateInstanceOf(callback, kCLSID_MediaFormat, out.put());
}

}  // namespace

uint32_t ZorbFile_ITavPlenkFileCompress::GetJpegQuality(HostMember* member) {
  RunState& s = State();
  if (member == nullptr || s.values == nullptr || s.source == nullptr) return kNoJpegQuality;
  ScopedValue value(s.values);
  int32_t depth = 0;
  // Only bitmaps of more than 8 bits per pixel are recompressed.
  if (ReadIntegerProp(s.values, member, s.symbols.depth, value, &depth) != kOk || depth < kMinimumJpegDepth) {
    return kNoJpegQuality;
  }
  TavSymbol setting = 0;
  if (ReadSymbolProp(s.values, member, s.symbols.imageCompression, value, &setting) != kOk) return kNoJpegQuality;
  if (setting == s.symbols.jpeg) return QualityFrom(s.values, member, s.symbols.imageQuality, value);
  if (setting == s.symbols.movieSetting) {
    TavSymbol movieSetting = 0;
    if (ReadSymbolProp(s.values, s.source, s.symbols.movieImageCompression, value, &movieSetting) != kOk ||
        movieSetting != s.symbols.jpeg) {
      return kNoJpegQuality;
    }
    return QualityFrom(s.values, s.source, s.symbols.movieimageQuality, value);
  }
  return kNoJpegQuality;  // "Standard", "Gif" or any other setting
}

Result ZorbFile_ITavPlenkFileCompress::ReadBitmapImage(ITavStream* input, HostMember* member, HostImage** image) {
  RunState& s = State();
  *image = nullptr;
  Ref<HostCodecCatalog> catalog;
  Ref<HostFormatRegistry> registry;
  if (const Result r = CreateMediaObject(Callback(), catalog); r != kOk) return r;
  if (const Result r = CreateMediaObject(Callback(), registry); r != kOk) return r;
  uint32_t format = 0;
  if (const Result r = registry->LookupFormat("kTavCfFormat_ReadBitd", &format); r != kOk) return r;
  Ref<HostFormatInfoFactory> factory;
  if (const Result r = CreateMediaObject(Callback(), factory); r != kOk) return r;
  Ref<HostFormatInfo> info;
  if (const Result r = factory->NewFormatInfo(info.put()); r != kOk) return r;
  const StreamDescriptor descriptor{static_cast<uint16_t>(format), 0, {0, 1, -1, 0}};
  if (const Result r = factory->DescribeStream(info.get(), &descriptor, input); r != kOk) return r;
  Ref<HostEnumerator> codecs;
  if (const Result r = catalog->EnumerateCodecsFor(info.get(), kCodecKindMedia, kIID_HostCodec, codecs.put());
      r != kOk) {
    return r;
  }
  (void)codecs->Reset();  // a fresh enumerator: the reset only makes the start explicit
  // The reader of the last codec able to read the data is the one kept.
  Ref<HostImage> reader;
  for (;;) {
    Ref<ITavUnknown> item;
    if (codecs->Next(1, item.put(), nullptr) != kOk || !item) break;
    Ref<HostImage> made;
    if (const Result r = static_cast<HostCodec*>(item.get())->OpenReader(info.get(), made.put()); r != kOk) return r;
    if (made) reader = std::move(made);
  }
  if (!reader || member == nullptr || s.values == nullptr) return kErrOutOfMemory;

  ScopedValue value(s.values);
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  if (const Result r = ReadIntegerProp(s.values, member, s.symbols.width, value, &width); r != kOk) return r;
  if (const Result r = ReadIntegerProp(s.values, member, s.symbols.height, value, &height); r != kOk) return r;
  if (const Result r = ReadIntegerProp(s.values, member, s.symbols.depth, value, &depth); r != kOk) return r;
  Ref<HostAttributes> attributes;
  if (reader->GetAttributes(attributes.put()) != kOk || !attributes) return kErrOutOfMemory;
  if (const Result r = attributes->SetValue(kAttrInteger, &width, 0, "kPixelFormatRegKey_xPixels"); r != kOk) return r;
  if (const Result r = attributes->SetValue(kAttrInteger, &height, 0, "kPixelFormatRegKey_yPixels"); r != kOk) return r;
  if (const Result r = attributes->SetValue(kAttrInteger, &depth, 0, "kPixelFormatRegKey_BitDepth"); r != kOk) return r;
  if (const Result r = reader->SetAttributes(attributes.get()); r != kOk) return r;
  *image = reader.release();
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::EncodeJpegImage(HostImage* image, HostImage** encoded, uint32_t quality) {
  *encoded = nullptr;
  Ref<HostCodecCatalog> catalog;
  Ref<HostFormatRegistry> registry;
  if (const Result r = CreateMediaObject(Callback(), catalog); r != kOk) return r;
  if (const Result r = CreateMediaObject(Callback(), registry); r != kOk) return r;
  uint32_t jpegFormat = 0;
  if (const Result r = registry->LookupFormat("kTavCfFormat_JPEG", &jpegFormat); r != kOk) return r;
  Ref<HostEnumerator> codecs;
  if (const Result r = catalog->EnumerateCodecs(kCodecKindMedia, kIID_HostCodec, codecs.put()); r != kOk) return r;
  (void)codecs->Reset();  // a fresh enumerator: the reset only makes the start explicit
  // The first codec, in the host's order, of the JPEG format.
  Ref<ITavUnknown> jpeg;
  for (;;) {
    Ref<ITavUnknown> item;
    if (codecs->Next(1, item.put(), nullptr) != kOk || !item) break;
    uint32_t format = 0;
    if (const Result r = static_cast<HostCodec*>(item.get())->GetFormat(&format, nullptr); r != kOk) return r;
    if ((format & kFormatNumberMask) == (jpegFormat & kFormatNumberMask)) {
      jpeg = std::move(item);
      break;
    }
  }
  if (!jpeg) return kErrOutOfMemory;
  Ref<HostImage> writer;
  if (const Result r = static_cast<HostCodec*>(jpeg.get())->OpenWriter(image, writer.put()); r != kOk) return r;
  Ref<HostAttributes> attributes;
  if (writer->GetAttributes(attributes.put()) != kOk || !attributes) return kErrOutOfMemory;
  const int32_t q = static_cast<int32_t>(quality);
  const uint8_t interlaced = 0;
  if (const Result r = attributes->SetValue(kAttrInteger, &q, 4, "PixelFormat_QFactor"); r != kOk) return r;
  if (const Result r = attributes->SetValue(kAttrFlag, &interlaced, 1, "PixelFormat_Interlaced"); r != kOk) return r;
  if (const Result r = writer->SetAttributes(attributes.get()); r != kOk) return r;
  *encoded = writer.release();
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::CompareJpegSize(int32_t index, const MemberRef* member, bool* keepJpeg) {
  RunState& s = State();
  *keepJpeg = true;
  if (index == -1) return kOk;
  SourceChunk chunk;
  Tag tag = 0;
  uint32_t size = 0;
  if (const Result r = chunk.Open(s, index, &tag, &size); r != kOk) return r;
  // Both compressed forms go to one scratch handle, one after the other.
  OwnedHandle scratchHandle(s.handles, s.handles->AllocHandle(size));
  if (scratchHandle.get() == nullptr) return kErrOutOfMemory;
  Ref<ITavStream> packed;
  if (const Result r = NewMemoryStream(scratchHandle.get(), kMemoryReadable, kMemoryWritable, packed.put()); r != kOk)
    return r;
  if (const Result r = packed->Open(kStreamModeReadWrite, kOpenOptionStream); r != kOk) return r;
  uint32_t start = 0;
  if (const Result r = packed->GetPosition(&start); r != kOk) return r;

  // The trial's JPEG is dropped when the comparison is made: the chunk writer
  // encodes it again when it writes the member, so a run never holds the
  // JPEGs of every bitmap between the load order and the writing.
  Ref<ITavStream> jpeg;
  TavHandle jpegHandleValue = nullptr;
  bool storeAsIs = false;
  const Result converted = ConvertMediaChunk(member, kTagBitmap, size, kTagEmbeddedMedia, chunk.get(), jpeg.put(),
                                             &jpegHandleValue, &storeAsIs);
  OwnedHandle jpegHandle(s.handles, jpegHandleValue);
  if (converted != kOk) return converted;
  if (!jpeg) {
    *keepJpeg = false;  // nothing to compare
    return kOk;
  }

  uint16_t index16 = 0;
  uint32_t end = 0;
  if (const Result r = jpeg->Open(kStreamModeReadWrite, kOpenOptionStream); r != kOk) return r;
  Result r = CompressWithGeneral(jpeg.get(), packed.get(), &index16);
  if (r == kOk) r = packed->GetPosition(&end);
  // Closing open memory streams cannot fail; the sizes are what count.
  (void)jpeg->Close();
  if (r != kOk) return r;
  const uint32_t jpegSize = end - start;

  (void)packed->Close();
  if (const Result e = NewMemoryStream(scratchHandle.get(), kMemoryReadable, kMemoryWritable, packed.put()); e != kOk)
    return e;
  if (const Result e = packed->Open(kStreamModeReadWrite, kOpenOptionStream); e != kOk) return e;
  if (const Result e = chunk->Open(kStreamModeRead, kOpenOptionNone); e != kOk) return e;
  r = packed->GetPosition(&start);
  if (r == kOk) r = CompressWithGeneral(chunk.get(), packed.get(), &index16);
  if (r == kOk) r = packed->GetPosition(&end);
  (void)chunk->Close();
  (void)packed->Close();
  if (r != kOk) return r;
  // Equal sizes keep the JPEG.
  if (end - start < jpegSize) *keepJpeg = false;
  return kOk;
}

}  // namespace zorb
