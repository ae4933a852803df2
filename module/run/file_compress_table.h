// The full operation table of ZorbFile_ITavPlenkFileCompress: the five public
// operations of ITavPlenkFileCompress, then the class's own operations, which
// the module calls only through the same interface object's table. The order
// is fixed.
#pragma once

#include "module/host/plenk_file_compress.h"
#include "module/run/run_state.h"
#include "module/stream/stream_state.h"

namespace zorb {

// What FindCompressor answers for an identifier the table does not hold.
inline constexpr uint16_t kNoCompressorIndex = 0xFFFF;

struct FileCompressTable : ITavPlenkFileCompress {
  // Run setup and teardown.
  virtual Result BeginRun(HostMovie* movie, HostCastLib* castLib, HostFile* packageInput1, ITavStream* output,
                          HostFile* packageInput2) = 0;
  virtual Result EndRun() = 0;
  // Compressor registry and table.
  virtual Result BuildRegistry() = 0;
  virtual Result FreeRegistry() = 0;
  // The index of `id` in the compressor table, or kNoCompressorIndex.
  virtual uint16_t FindCompressor(const TavId& id) = 0;
  virtual Result AddCompressor(const TavId& id, const char* name) = 0;
  // toMachine 0: machine order -> file order; nonzero: back.
  virtual Result SwapCompressorTable(uint8_t toMachine) = 0;
  virtual Result CheckSourceVersion() = 0;
  // A new memory stream over `handle`, readable and writable as the flags
  // say (kMemoryReadable, kMemoryWritable or kMemoryReadOnly); the caller
  // keeps owning the handle and owns the stream's reference.
  virtual Result NewMemoryStream(TavHandle handle, int32_t readable, int32_t writable, ITavStream** out) = 0;
  // The container writer.
  virtual Result WriteCompressedMovie() = 0;
  virtual Result ClassifyChunks(int32_t* sordIndex) = 0;
  virtual Result BuildLoadOrder(int32_t sordIndex) = 0;
  virtual Result WriteInitialLoadSegment() = 0;
  virtual Result WriteSourceChunk(int32_t index) = 0;
  virtual Result WriteOrderedChunks() = 0;
  virtual bool FilterMediaChunk(int32_t index, const MemberRef* member, Tag* tag, uint32_t* size) = 0;
  virtual Result ReportChunkRetag(int32_t index, const MemberRef* member, Tag oldTag, Tag newTag) = 0;
  virtual Result ReserveHeaderSpace(uint32_t room) = 0;
  virtual Result WriteChunkData(ITavStream* input, const ChunkRecord* record) = 0;
  virtual Result WriteHeader(ITavStream* mapBody, const ChunkRecord* mapRecord, uint32_t sourceVersionA,
                             uint32_t sourceVersionB, const char* versionText) = 0;
  virtual Result ConvertMediaChunk(const MemberRef* member, Tag sourceTag, uint32_t size, Tag currentTag,
                                   ITavStream* input, ITavStream** replacement, TavHandle* handle, bool* storeAsIs) = 0;
  // Compression dispatch.
  virtual Result CompressChunk(Tag tag, uint32_t size, int32_t index, ITavStream* input, ITavStream* output,
                               uint32_t* compressedSize, uint32_t* uncompressedSize, Tag typeTag,
                               uint16_t* compressorIndex) = 0;
  virtual Result CompressWithStandard(ITavStream* input, ITavStream* output, uint32_t* compressedSize) = 0;
  virtual Result CompressWithGeneral(ITavStream* input, ITavStream* output, uint16_t* compressorIndex) = 0;
  virtual Result StoreAsIs(ITavStream* input, ITavStream* output, uint32_t* uncompressedSize,
                           uint16_t* compressorIndex) = 0;
  virtual Result CompressWithTyped(Tag typeTag, ITavStream* input, ITavStream* output, uint16_t* compressorIndex,
                                   uint32_t* uncompressedSize) = 0;
  virtual Result CloseHeaderGap(uint32_t headerEndPosition, uint32_t* end) = 0;
  // Package writer.
  virtual Result WritePackage() = 0;
  // Bitmap recompression.
  virtual Result ReadBitmapImage(ITavStream* input, HostMember* member, HostImage** image) = 0;
  virtual Result EncodeJpegImage(HostImage* image, HostImage** encoded, uint32_t quality) = 0;
  virtual uint32_t GetJpegQuality(HostMember* member) = 0;
  virtual Result CompareJpegSize(int32_t index, const MemberRef* member, bool* keepJpeg) = 0;

 protected:
  ~FileCompressTable() = default;
};

}  // namespace zorb
