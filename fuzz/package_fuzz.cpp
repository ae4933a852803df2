// What `zorb unpack` (and `zorb inspect` of a package) does, over arbitrary
// bytes: open the package from a file on disk where a writer began at 0,
// else at 1 (a package written at an odd position), expand each input and
// check the package's integrity as `zorb test` does.
// The file and the bytes in memory must give the same answers; a refusal is
// a status with one line; an input that expands has the size the header
// records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/integrity.h"
#include "container/package.h"
#include "fuzz_check.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void CheckRefusal(const container::Status& s) {
  FUZZ_CHECK(!s.message.empty(), "a refusal without a message");
  FUZZ_CHECK(s.message.find('\n') == std::string::npos, s.message.c_str());
}

bool Same(const container::Status& a, const container::Status& b) { return a.code == b.code && a.message == b.message; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  zorb::fuzz::MemoryFile file(input);
  container::Package package;
  container::Package fromMemory;
  container::Status opened;
  for (const uint64_t start : {0, 1}) {
    container::Package p, m;
    opened = container::Package::OpenFile(file.path(), &p, start);
    const container::Status openedBytes = container::Package::OpenBytes(input, &m, start);
    FUZZ_CHECK(Same(opened, openedBytes), (opened.message + " / " + openedBytes.message).c_str());
    if (!opened.ok()) {
      CheckRefusal(opened);
      // Only a start past the end is a wrong call rather than a damaged file.
      const tav::Result expected = start > size ? tav::kErrBadParameter : tav::kErrBadData;
      FUZZ_CHECK(opened.code == expected, opened.message.c_str());
      continue;
    }
    package = std::move(p);
    fromMemory = std::move(m);
    break;
  }
  if (!opened.ok()) return 0;

  const container::PackageHeader& h = package.header();
  FUZZ_CHECK(h.riffOffset % 2 == 0, "a package that starts at an odd position");
  const int inputs = package.hasSecondInput() ? 2 : 1;
  bool allExpanded = true;
  for (int which = 1; which <= inputs; ++which) {
    Bytes bytes, again;
    const container::Status s = package.ExpandInput(which, &bytes);
    FUZZ_CHECK(Same(s, fromMemory.ExpandInput(which, &again)) && bytes == again,
               "an input expands differently from the file and from the bytes");
    if (!s.ok()) {
      CheckRefusal(s);
      allExpanded = false;
      continue;
    }
    FUZZ_CHECK(bytes.size() == (which == 1 ? h.inputSize1 : h.inputSize2), "an input of another size than recorded");
  }
  // What `zorb test` does: one line per problem, and a package it calls
  // intact is one whose inputs all expand.
  const container::IntegrityReport r = container::CheckPackage(package);
  for (const std::string& line : r.problems) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos, line.c_str());
  }
  if (r.ok()) FUZZ_CHECK(allExpanded, "zorb test calls intact a package whose inputs do not all expand");
  return 0;
}
