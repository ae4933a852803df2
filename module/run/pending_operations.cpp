// Operations of the file-compress table that are not built yet: the media
// policy keeps every chunk as it is, and the package writer declines with
// kErrNotHandled.
#include "module/run/file_compress.h"

namespace zorb {

// Until the media policy is built every media chunk is kept under its own tag.
bool ZorbFile_ITavPlenkFileCompress::FilterMediaChunk(int32_t index, const MemberRef*, Tag* tag, uint32_t* size) {
  RunState& s = State();
  Tag t = 0;
  uint32_t n = 0;
  s.movieAccess->GetChunkInfo(s.movieFileId, index, &t, &n, nullptr);
  if (tag != nullptr) *tag = t;
  if (size != nullptr) *size = n;
  return true;
}
Result ZorbFile_ITavPlenkFileCompress::ConvertMediaChunk(const MemberRef*, Tag, uint32_t, Tag, ITavStream* input,
                                                         ITavStream** replacement, TavHandle* handle,
                                                         bool* storeAsIs) {
  *replacement = nullptr;
  *handle = nullptr;
  *storeAsIs = false;
  if (input != nullptr) input->Close();
  return kOk;
}
Result ZorbFile_ITavPlenkFileCompress::WritePackage() { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::ReadBitmapImage(ITavStream*, HostMember*, HostImage** image) {
  *image = nullptr;
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::EncodeJpegImage(HostImage*, HostImage** encoded, uint32_t) {
  *encoded = nullptr;
  return kErrNotHandled;
}
uint32_t ZorbFile_ITavPlenkFileCompress::GetJpegQuality(HostMember*) { return 252; }
Result ZorbFile_ITavPlenkFileCompress::CompareJpegSize(int32_t, const MemberRef*, bool* keepJpeg) {
  *keepJpeg = false;
  return kErrNotHandled;
}

}  // namespace zorb
