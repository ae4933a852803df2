// ZorbFile_ITavPlenkFileCompress: the file-compress interface of ZorbFile.
// Its operations are spread over the folders of the subsystems they belong
// to (run/, writer/, compress/, media/, package/); all of them work on the
// run state of the object the interface object belongs to.
#pragma once

#include "module/object/interface_object.h"
#include "module/run/file_compress_table.h"

namespace zorb {

class ZorbFile_ITavPlenkFileCompress final : public InterfaceObject<FileCompressTable, ZorbFile_ITavPlenkFileCompress> {
 public:
  // Public operations.
  Result CompressMovie(HostMovie* movie, ITavStream* output, ProgressCallback progress) override;
  Result CompressCast(HostMovie* movie, HostCastLib* castLib, ITavStream* output, ProgressCallback progress) override;
  Result CompressMovieToFile(HostMovie* movie, HostFile* file, ProgressCallback progress) override;
  Result CompressCastToFile(HostMovie* movie, HostCastLib* castLib, HostFile* file, ProgressCallback progress) override;
  Result PackagePluxFile(HostFile* file, ITavStream* output, ProgressCallback progress, HostFile* second,
                         const uint8_t* tag) override;

  // The class's own operations.
  Result BeginRun(HostMovie* movie, HostCastLib* castLib, HostFile* packageInput1, ITavStream* output,
                  HostFile* packageInput2) override;
  Result EndRun() override;
  Result BuildRegistry() override;
  Result FreeRegistry() override;
  uint16_t FindCompressor(const TavId& id) override;
  Result AddCompressor(const TavId& id, const char* name) override;
  Result SwapCompressorTable(uint8_t toMachine) override;
  Result CheckSourceVersion() override;
  Result NewMemoryStream(TavHandle handle, int32_t readable, int32_t writable, ITavStream** out) override;
  Result WriteCompressedMovie() override;
  Result ClassifyChunks(int32_t* sordIndex) override;
  Result BuildLoadOrder(int32_t sordIndex) override;
  Result WriteInitialLoadSegment() override;
  Result WriteSourceChunk(int32_t index) override;
  Result WriteOrderedChunks() override;
  bool FilterMediaChunk(int32_t index, const MemberRef* member, Tag* tag, uint32_t* size) override;
  Result ReportChunkRetag(int32_t index, const MemberRef* member, Tag oldTag, Tag newTag) override;
  Result ReserveHeaderSpace(uint32_t room) override;
  Result WriteChunkData(ITavStream* input, const ChunkRecord* record) override;
  Result WriteHeader(ITavStream* mapBody, const ChunkRecord* mapRecord, uint32_t sourceVersionA,
                     uint32_t sourceVersionB, const char* versionText) override;
  Result ConvertMediaChunk(const MemberRef* member, Tag sourceTag, uint32_t size, Tag currentTag, ITavStream* input,
                           ITavStream** replacement, TavHandle* handle, bool* storeAsIs) override;
  Result CompressChunk(Tag tag, uint32_t size, int32_t index, ITavStream* input, ITavStream* output,
                       uint32_t* compressedSize, uint32_t* uncompressedSize, Tag typeTag,
                       uint16_t* compressorIndex) override;
  Result CompressWithStandard(ITavStream* input, ITavStream* output, uint32_t* compressedSize) override;
  Result CompressWithGeneral(ITavStream* input, ITavStream* output, uint16_t* compressorIndex) override;
  Result StoreAsIs(ITavStream* input, ITavStream* output, uint32_t* uncompressedSize,
                   uint16_t* compressorIndex) override;
  Result CompressWithTyped(Tag typeTag, ITavStream* input, ITavStream* output, uint16_t* compressorIndex,
                           uint32_t* uncompressedSize) override;
  Result CloseHeaderGap(uint32_t headerEndPosition, uint32_t* end) override;
  Result WritePackage() override;
  Result ReadBitmapImage(ITavStream* input, HostMember* member, HostImage** image) override;
  Result EncodeJpegImage(HostImage* image, HostImage** encoded, uint32_t quality) override;
  uint32_t GetJpegQuality(HostMember* member) override;
  Result CompareJpegSize(int32_t index, const MemberRef* member, bool* keepJpeg) override;

 private:
  RunState& State() const { return StateOf(instance); }
  HostCallback* Callback() const { return instance->callback; }
  HostAllocator* Allocator() const { return instance->allocator; }
  // Setup, the driver and teardown of a movie (castLib null) or cast run.
  Result RunCompression(HostMovie* movie, HostCastLib* castLib, ITavStream* output, ProgressCallback progress);
  // Prepares a host file for writing and runs `compress` into a stream on it;
  // the file is deleted when anything fails.
  template <class Compress>
  Result CompressToFile(HostFile* file, Compress compress);
};

}  // namespace zorb
