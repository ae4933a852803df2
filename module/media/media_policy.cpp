// The media policy: which of a member's media chunks are written, under
// which tag, and whether their data is stored unchanged or replaced by JPEG.
#include "module/media/media_support.h"
#include "module/object/guards.h"
#include "module/run/file_compress.h"
#include "module/writer/chunk_tags.h"
#include "module/writer/writer_support.h"

namespace zorb {

namespace {

// What a member's media format says about one of its media chunks.
bool WrittenByFormat(Tag tag, int32_t format, const Tag (&memberTags)[kMemberChunkSlots],
                     HostFormatRegistry* registry) {
  const bool embedded = tag == kTagEmbeddedMedia;
  if (format == 0) return !embedded;
  const FormatId mpeg3 = FormatId::Lookup(registry, "kTavCfFormat_MPEG3");
  const FormatId jpeg = FormatId::Lookup(registry, "kTavCfFormat_JPEG");
  const FormatId kpa = FormatId::Lookup(registry, "kTavCfFormat_KPA");
  const FormatId mpeg4 = FormatId::Lookup(registry, "kTavCfFormat_MPEG4");
  const FormatId aac = FormatId::Lookup(registry, "kTavCfFormat_AAC");
  if (jpeg.Matches(format)) {
    if (embedded) return true;
    // The bitmap or sound gives way to an "ediM" the member also holds.
    for (Tag t : memberTags) {
      if (t == kTagEmbeddedMedia) return false;
    }
    return true;
  }
  if (kpa.Matches(format) || mpeg3.Matches(format) || mpeg4.Matches(format) || aac.Matches(format)) return embedded;
  return !embedded;
}

}  // namespace

bool ZorbFile_ITavPlenkFileCompress::FilterMediaChunk(int32_t index, const MemberRef* member, Tag* tagOut,
                                                      uint32_t* sizeOut) {
  RunState& s = State();
  Tag tag = 0;
  uint32_t size = 0;
  // A chunk the host cannot describe keeps tag 0, which no rule below drops.
  (void)s.movieAccess->GetChunkInfo(s.movieFileId, index, &tag, &size, nullptr);
  if (tagOut != nullptr) *tagOut = tag;
  if (sizeOut != nullptr) *sizeOut = size;
  if (tag != kTagBitmap && tag != kTagEmbeddedMedia && tag != kTagSound) return true;

  Tag memberTags[kMemberChunkSlots] = {};
  if (s.movieAccess->GetProperty(kPropMemberChunkTags, s.source, s.castLib, member, memberTags, sizeof memberTags) !=
      kOk) {
    for (Tag& t : memberTags) t = 0;
  }
  if (s.source == nullptr || s.values == nullptr || s.formatRegistry == nullptr) return false;
  Ref<HostMember> object;
  if (s.source->GetMember(*member, object.put()) != kOk || !object) return false;
  ScopedValue value(s.values);
  if (object->GetProp(s.symbols.mediaFormat, value.Fresh()) != kOk) return false;
  int32_t format = 0;
  if (s.values->ValueToInteger(value.get(), &format) != kOk) format = 0;

  if (!WrittenByFormat(tag, format, memberTags, s.formatRegistry)) return false;
  if (tag == kTagBitmap && GetJpegQuality(object.get()) <= kMaxJpegQuality) {
    // Stored as JPEG only when the compressed JPEG is no larger.
    bool keepJpeg = true;
    if (CompareJpegSize(index, member, &keepJpeg) == kOk && keepJpeg && tagOut != nullptr) {
      *tagOut = kTagEmbeddedMedia;
    }
  }
  return true;
}

Result ZorbFile_ITavPlenkFileCompress::ConvertMediaChunk(const MemberRef* member, Tag sourceTag, uint32_t size,
                                                         Tag currentTag, ITavStream* input, ITavStream** replacement,
                                                         TavHandle* handle, bool* storeAsIs) {
  RunState& s = State();
  *replacement = nullptr;
  *handle = nullptr;
  *storeAsIs = false;
  // The input is left closed whatever happens: the dispatch opens it again.
  struct CloseInput {
    ITavStream* input;
    ~CloseInput() {
      if (input != nullptr) (void)input->Close();  // it may not be open: nothing to report
    }
  } closeInput{input};
  if (currentTag != kTagEmbeddedMedia) return kOk;

  Ref<HostMember> object;
  if (const Result r = s.source->GetMember(*member, object.put()); r != kOk) return r;
  ScopedValue value(s.values);
  if (const Result r = object->GetProp(s.symbols.mediaFormat, value.Fresh()); r != kOk) return r;
  int32_t format = 0;
  if (s.values->ValueToInteger(value.get(), &format) != kOk) format = 0;

  const FormatId mpeg3 = FormatId::Lookup(s.formatRegistry, "kTavCfFormat_MPEG3");
  const FormatId kpa = FormatId::Lookup(s.formatRegistry, "kTavCfFormat_KPA");
  const Result result = kpa.lookup;
  // Sound already compressed in these formats is stored unchanged.
  if (kpa.Matches(format) || mpeg3.Matches(format)) {
    *storeAsIs = true;
    return result;
  }
  if (sourceTag == kTagEmbeddedMedia) return result;  // media of its own format: compressed as usual
  const uint32_t quality = GetJpegQuality(object.get());
  if (quality > kMaxJpegQuality) return result;

  // A bitmap retagged "ediM": its data becomes the JPEG encoding.
  OwnedHandle jpegHandle(s.handles, s.handles->AllocHandle(size));
  if (jpegHandle.get() == nullptr) return kErrOutOfMemory;
  Ref<ITavStream> jpeg;
  if (const Result r = NewMemoryStream(jpegHandle.get(), kMemoryReadable, kMemoryWritable, jpeg.put()); r != kOk)
    return r;
  // A stream that failed to open fails its first GetPosition just below.
  (void)jpeg->Open(kStreamModeWrite, kOpenOptionStream);
  uint32_t start = 0;
  if (const Result r = jpeg->GetPosition(&start); r != kOk) return r;
  Ref<HostImage> image;
  // The memory stream's Close cannot fail once it is open, so its result is
  // not needed on these paths.
  if (const Result r = ReadBitmapImage(input, object.get(), image.put()); r != kOk || !image) {
    (void)jpeg->Close();
    return r;
  }
  Ref<HostImage> encoded;
  if (const Result r = EncodeJpegImage(image.get(), encoded.put(), quality); r != kOk || !encoded) {
    (void)jpeg->Close();
    return r;
  }
  uint32_t end = 0;
  Result r = encoded->WriteTo(jpeg.get());
  if (r == kOk) r = jpeg->GetPosition(&end);
  (void)jpeg->Close();
  if (r != kOk) return r;

  *storeAsIs = true;
  // Shrinking a handle to what it holds cannot fail for want of memory; a
  // host that refuses leaves spare bytes, which the stream's size then counts.
  (void)s.handles->SetHandleSize(jpegHandle.get(), end - start);
  *handle = jpegHandle.release();
  *replacement = jpeg.release();
  return kOk;
}

}  // namespace zorb
