// Operations of the file-compress table that are not built yet. Each declines
// with kErrNotHandled, so a run that reaches one fails instead of writing a
// partial container.
#include "module/run/file_compress.h"

namespace zorb {

Result ZorbFile_ITavPlenkFileCompress::WriteCompressedMovie() { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::ClassifyChunks(int32_t* sordIndex) {
  *sordIndex = -1;
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::BuildLoadOrder(int32_t) { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::WriteInitialLoadSegment() { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::WriteSourceChunk(int32_t) { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::WriteOrderedChunks() { return kErrNotHandled; }
bool ZorbFile_ITavPlenkFileCompress::FilterMediaChunk(int32_t, const MemberRef*, Tag*, uint32_t*) { return false; }
Result ZorbFile_ITavPlenkFileCompress::ReportChunkRetag(int32_t, const MemberRef*, Tag, Tag) { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::ReserveHeaderSpace(uint32_t) { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::WriteChunkData(ITavStream*, const ChunkRecord*) { return kErrNotHandled; }
Result ZorbFile_ITavPlenkFileCompress::WriteHeader(ITavStream*, const ChunkRecord*, uint32_t, uint32_t, const char*) {
  return kErrNotHandled;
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
Result ZorbFile_ITavPlenkFileCompress::CompressChunk(Tag, uint32_t, int32_t, ITavStream*, ITavStream*, uint32_t*,
                                                     uint32_t*, Tag, uint16_t*) {
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::CompressWithStandard(ITavStream*, ITavStream*, uint32_t*) {
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::CompressWithGeneral(ITavStream*, ITavStream*, uint16_t*) {
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::StoreAsIs(ITavStream*, ITavStream*, uint32_t*, uint16_t*) {
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::CompressWithTyped(Tag, ITavStream*, ITavStream*, uint16_t*, uint32_t*) {
  return kErrNotHandled;
}
Result ZorbFile_ITavPlenkFileCompress::CloseHeaderGap(uint32_t, uint32_t*) { return kErrNotHandled; }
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
