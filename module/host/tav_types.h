// Basic types shared by the host and the module: result codes, identifiers,
// chunk tags, member references, host values, handles and stream modes.
//
// Ownership rule for the whole interface set, stated once: an operation that
// hands out an interface pointer writes null to its place first, and on
// success the caller owns exactly one reference, which it gives up with
// Release. Borrowed pointers are named as such on the operation. The only
// exceptions are three of the module's exports, marked where they are
// declared (plenk_file_compress.h).
#pragma once

#include <cstdint>

namespace tav {

// Every operation returns a signed 32-bit result; 0 is success. Callers test
// against 0 only: a few results are positive or -1 and still mean failure.
using Result = int32_t;

inline constexpr Result kOk = 0;
inline constexpr Result kErrOutOfMemory = static_cast<Result>(0x80040002);
inline constexpr Result kErrModuleInUse = static_cast<Result>(0x80040003);
inline constexpr Result kErrBadParameter = static_cast<Result>(0x80040004);
inline constexpr Result kErrClassNotFound = static_cast<Result>(0x80040005);
// The host's own code for a key, entry or service that it does not have.
inline constexpr Result kErrNotFound = static_cast<Result>(0x80040006);
inline constexpr Result kErrBadData = static_cast<Result>(0x80040014);
// The host's own code for an input/output failure of a file.
inline constexpr Result kErrFileIo = static_cast<Result>(0x80040030);
inline constexpr Result kErrStreamNotOpen = static_cast<Result>(0x80040050);
inline constexpr Result kErrStreamAlreadyOpen = static_cast<Result>(0x80040051);
inline constexpr Result kErrStreamBadMode = static_cast<Result>(0x80040052);
inline constexpr Result kErrEndOfStream = static_cast<Result>(0x80040054);
inline constexpr Result kErrStreamNoAccess = static_cast<Result>(0x80040055);
// A compressor has consumed its input and asks for Finish.
inline constexpr Result kErrCompressDone = static_cast<Result>(0x8004044C);
// A compressor declines the data it was offered.
inline constexpr Result kErrNotHandled = static_cast<Result>(0x8004044D);
// A cast library has no members.
inline constexpr Result kErrEmpty = static_cast<Result>(0x80040BC5);
inline constexpr Result kErrCancelled = static_cast<Result>(0x80045208);
// Results that are not of the 0x8004xxxx form.
inline constexpr Result kErrLoadOrder = 208;
inline constexpr Result kErrSourceTooOld = 224;
inline constexpr Result kErrHeaderOverflow = -1;
// The module's own: the data area would pass 2 GiB - 1 bytes. The chunk map
// holds each chunk's offset in the data area as a signed 32-bit number, which
// readers take as it stands, so no chunk may start or end past that. The
// module fails the run before a byte beyond it reaches the output.
inline constexpr Result kErrDataAreaFull = static_cast<Result>(0x80040F01);

// The name of a result code ("kErrOutOfMemory"), or "unknown result" for a
// code outside this list. The text is static.
constexpr const char* ResultName(Result r) {
  switch (r) {
    case kOk:
      return "kOk";
    case kErrOutOfMemory:
      return "kErrOutOfMemory";
    case kErrModuleInUse:
      return "kErrModuleInUse";
    case kErrBadParameter:
      return "kErrBadParameter";
    case kErrClassNotFound:
      return "kErrClassNotFound";
    case kErrNotFound:
      return "kErrNotFound";
    case kErrBadData:
      return "kErrBadData";
    case kErrFileIo:
      return "kErrFileIo";
    case kErrStreamNotOpen:
      return "kErrStreamNotOpen";
    case kErrStreamAlreadyOpen:
      return "kErrStreamAlreadyOpen";
    case kErrStreamBadMode:
      return "kErrStreamBadMode";
    case kErrEndOfStream:
      return "kErrEndOfStream";
    case kErrStreamNoAccess:
      return "kErrStreamNoAccess";
    case kErrCompressDone:
      return "kErrCompressDone";
    case kErrNotHandled:
      return "kErrNotHandled";
    case kErrEmpty:
      return "kErrEmpty";
    case kErrCancelled:
      return "kErrCancelled";
    case kErrLoadOrder:
      return "kErrLoadOrder";
    case kErrSourceTooOld:
      return "kErrSourceTooOld";
    case kErrHeaderOverflow:
      return "kErrHeaderOverflow";
    case kErrDataAreaFull:
      return "kErrDataAreaFull";
    default:
      return "unknown result";
  }
}

// A 16-byte identifier in GUID layout, naming a class, an interface, a host
// service or a compressor. Two identifiers are equal when all 16 bytes are.
struct TavId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(TavId) == 16);

// Compared as four 32-bit words, the way the host compares them.
inline bool SameId(const TavId& a, const TavId& b) {
  const auto word = [](const TavId& id, int i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&id) + 4 * i;
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  };
  for (int i = 0; i < 4; ++i) {
    if (word(a, i) != word(b, i)) return false;
  }
  return true;
}

// A four-character chunk tag: the first character is the most significant
// byte ("RIFX" is 0x52494658). Compared as a whole value.
using Tag = uint32_t;

constexpr Tag MakeTag(const char (&s)[5]) {
  return static_cast<Tag>(static_cast<uint8_t>(s[0])) << 24 | static_cast<Tag>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<Tag>(static_cast<uint8_t>(s[2])) << 8 | static_cast<Tag>(static_cast<uint8_t>(s[3]));
}

// (castLibNumber, memberNumber); (0, 0) names no member.
struct MemberRef {
  int32_t castLibNumber;
  int32_t memberNumber;
};

// A host value: 8 bytes that property reads fill and that only HostValues
// interprets. The module sets a value up as (kValueEmptyKind, 0) before a read
// and releases it with ReleaseValue afterwards.
struct TavValue {
  uint32_t words[2];
};
inline constexpr uint32_t kValueEmptyKind = 2;

// A host symbol: the same name always gives the same symbol; compared by
// equality only.
using TavSymbol = uint32_t;

// A relocatable block of host memory; null means none. Only HostHandles
// interprets it.
struct TavHandleRecord;
using TavHandle = TavHandleRecord*;

// Open modes of ITavStream::Open.
inline constexpr int32_t kStreamModeRead = 0;
inline constexpr int32_t kStreamModeReadWrite = 1;
inline constexpr int32_t kStreamModeWrite = 2;

// A function of the caller: units done, units in all. Its result is ignored.
using ProgressCallback = int32_t (*)(int32_t done, int32_t total);

}  // namespace tav
