// Runs a fuzz target's entry function over every file of the folders (or the
// files) it is given, so a normal build checks the committed corpus. A
// failing input aborts inside the target; an empty corpus is an error too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "hostkit/files/whole_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (std::filesystem::is_directory(argv[i], error)) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const auto& path : inputs) {
    const hostkit::WholeFile file = hostkit::ReadWholeFile(path.string());
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), file.Reason().c_str());
      return 1;
    }
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), file.bytes.size());
    LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
