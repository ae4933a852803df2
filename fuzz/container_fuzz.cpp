// The container reader over arbitrary bytes: open, then expand every chunk
// the map lists. Failures must be statuses with a message, never a crash or
// an allocation that the input's size does not justify.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/container.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  container::Container c;
  const container::Status opened = container::Container::OpenBytes(std::vector<uint8_t>(data, data + size), &c);
  if (!opened.ok()) {
    FUZZ_CHECK(!opened.message.empty(), "a refusal without a message");
    return 0;
  }
  for (const container::MapEntry& entry : c.entries()) {
    std::vector<uint8_t> bytes;
    container::Placement placement = container::Placement::kNotWritten;
    const container::Status expanded = c.ExpandChunk(entry.index, &bytes, &placement);
    if (!expanded.ok()) {
      FUZZ_CHECK(!expanded.message.empty(), "a refusal without a message");
      continue;
    }
    if (placement == container::Placement::kNotWritten) FUZZ_CHECK(bytes.empty(), "bytes for a chunk not written");
  }
  const std::vector<uint8_t>* segment = nullptr;
  c.Segment(&segment);
  return 0;
}
