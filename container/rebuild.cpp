#include "container/rebuild.h"

#include <algorithm>

namespace container {

namespace {

bool LibraryHeld(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                 const hostkit::CastLibEntry& lib) {
  std::vector<uint8_t> slots;
  if (!held(lib.slotsIndex) || !bytesOf(lib.slotsIndex, &slots)) return false;
  for (size_t at = 0; at + 4 <= slots.size(); at += 4) {
    const uint32_t record = hostkit::Get32(slots.data() + at, order);
    if (record != 0 && (record > INT32_MAX || !held(static_cast<int32_t>(record)))) return false;
  }
  return true;
}

}  // namespace

bool KeepHeldKeyEntries(hostkit::ByteOrder order, const HeldFn& held, std::vector<uint8_t>* keyTable,
                        std::string* problem) {
  std::vector<hostkit::KeyEntry> entries;
  if (!hostkit::DecodeKeyTable(order, *keyTable, &entries, problem)) return false;
  std::erase_if(entries, [&](const hostkit::KeyEntry& e) { return !held(e.child); });
  *keyTable = hostkit::EncodeKeyTable(order, entries);
  return true;
}

bool KeepHeldCastLibraries(hostkit::ByteOrder order, const HeldFn& held, const HeldBytesFn& bytesOf,
                           std::vector<uint8_t>* castList, std::string* problem) {
  std::vector<hostkit::CastLibEntry> libs;
  if (!hostkit::DecodeCastList(order, *castList, &libs, problem)) return false;
  std::erase_if(libs, [&](const hostkit::CastLibEntry& l) { return !LibraryHeld(order, held, bytesOf, l); });
  *castList = hostkit::EncodeCastList(order, libs);
  return true;
}

}  // namespace container
