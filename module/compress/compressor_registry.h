// The compressor registry of a run: one descriptor per compressor plug-in the
// host registered, in three lists (general, typed, image), each sorted into
// the order in which its members are tried.
#pragma once

#include "module/host/compressors.h"
#include "module/run/run_state.h"

namespace zorb {

struct CompressorDescriptor {
  CompressorDescriptor* next;
  ITavUnknown* plugin;      // one reference, from the registry build on
  ITavUnknown* compressor;  // the kind's interface, asked for on first use; one reference when set
  char name[kCompressorNameAttributeSize];
  int32_t speed;
  int32_t level;
  uint8_t* typeList;  // typed kind: the "PlenkTypes" bytes (a block of the allocator)
  uint32_t typeListLength;
  int32_t imageQuality;
  int32_t imageTypes;
};

// Inserts behind every descriptor of a higher level and behind those of the
// same level and a lower speed: highest level first, then lowest speed; of
// two equal ones the later comes first.
void InsertSorted(CompressorDescriptor** head, CompressorDescriptor* descriptor);

}  // namespace zorb
