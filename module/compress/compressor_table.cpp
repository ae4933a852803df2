// The compressor table of a run: a count, the 16-byte compressor identifiers
// and their names, in one host handle. Map entries name a compressor by its
// index here.
#include <cstring>

#include "module/object/guards.h"
#include "module/run/file_compress.h"

namespace zorb {

namespace {

constexpr uint32_t kIdSize = 16;
constexpr uint32_t kCountSize = 2;

int16_t CountOf(const uint8_t* table) {
  int16_t count;
  std::memcpy(&count, table, sizeof count);
  return count;
}

void SetCount(uint8_t* table, int16_t count) { std::memcpy(table, &count, sizeof count); }

void Reverse(uint8_t* bytes, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
}

}  // namespace

uint16_t ZorbFile_ITavPlenkFileCompress::FindCompressor(const TavId& id) {
  RunState& s = State();
  LockedHandle table(s.handles, s.compressorTable);
  if (table.bytes() == nullptr) return kNoCompressorIndex;
  const int16_t count = CountOf(table.bytes());
  for (int16_t i = 0; i < count; ++i) {
    if (std::memcmp(table.bytes() + kCountSize + kIdSize * i, &id, kIdSize) == 0) return static_cast<uint16_t>(i);
  }
  return kNoCompressorIndex;
}

Result ZorbFile_ITavPlenkFileCompress::AddCompressor(const TavId& id, const char* name) {
  RunState& s = State();
  const uint32_t nameSize = static_cast<uint32_t>(std::strlen(name)) + 1;
  uint32_t size = s.handles->GetHandleSize(s.compressorTable);
  {
    LockedHandle table(s.handles, s.compressorTable);
    if (table.bytes() == nullptr) return kErrOutOfMemory;
    // The empty table carries 16 spare bytes that the first identifier takes.
    if (CountOf(table.bytes()) == 0) size -= kIdSize;
  }
  if (s.handles->SetHandleSize(s.compressorTable, size + kIdSize + nameSize) == 0) return kErrOutOfMemory;
  LockedHandle table(s.handles, s.compressorTable);
  uint8_t* bytes = table.bytes();
  if (bytes == nullptr) return kErrOutOfMemory;
  const int16_t count = CountOf(bytes);
  const uint32_t idEnd = kCountSize + kIdSize * static_cast<uint32_t>(count);
  if (count != 0) std::memmove(bytes + idEnd + kIdSize, bytes + idEnd, size - idEnd);
  std::memcpy(bytes + idEnd, &id, kIdSize);
  SetCount(bytes, static_cast<int16_t>(count + 1));
  std::memcpy(bytes + size + kIdSize, name, nameSize);
  return kOk;
}

Result ZorbFile_ITavPlenkFileCompress::SwapCompressorTable(uint8_t toMachine) {
  RunState& s = State();
  LockedHandle table(s.handles, s.compressorTable);
  uint8_t* bytes = table.bytes();
  if (bytes == nullptr) return kOk;
  // The count is read in the machine's order, so it is turned first when
  // coming back from the file's order and last when going to it.
  if (toMachine != 0) Reverse(bytes, kCountSize);
  const int16_t count = CountOf(bytes);
  for (int16_t i = 0; i < count; ++i) {
    uint8_t* id = bytes + kCountSize + kIdSize * i;
    Reverse(id, 4);
    Reverse(id + 4, 2);
    Reverse(id + 6, 2);
  }
  if (toMachine == 0) Reverse(bytes, kCountSize);
  return kOk;
}

}  // namespace zorb
