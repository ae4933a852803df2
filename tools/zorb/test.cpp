// zorb test CONTAINER|PACKAGE...: the integrity of containers and packages
// without their source, like gzip -t. Each problem is one line naming the
// chunk, then one summary line per file; 0 when every file is intact.
#include <cstdio>
#include <fstream>

#include "cli_support.h"
#include "container/integrity.h"

namespace zorb::cli {

namespace {

struct TestOptions {
  std::vector<std::string> inputs;
  bool quiet = false;
};

// Where a package starts: 0 for "RIFF" and "Plux" at the file's start, 1 for
// one written after a byte of something else, behind its zero pad byte; -1
// otherwise: anything else is read as a container, whose reader says what is
// wrong with it.
int PackageStart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[14] = {};
  in.read(head, sizeof head);
  const std::string h(head, static_cast<size_t>(in.gcount()));
  const auto at = [&](size_t offset, const char* text) {
    return h.size() >= offset + 4 && h.compare(offset, 4, text) == 0;
  };
  if (at(0, "RIFF") && at(8, "Plux")) return 0;
  if (h.size() > 1 && h[1] == '\0' && at(2, "RIFF") && at(10, "Plux")) return 1;
  return -1;
}

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Tests one file and prints what it found; true when it is intact.
bool TestFile(const std::string& path, bool prefix, bool quiet) {
  const int packageStart = PackageStart(path);
  container::IntegrityReport report;
  container::Status opened;
  if (packageStart >= 0) {
    container::Package p;
    opened = container::Package::OpenFile(path, &p, static_cast<uint64_t>(packageStart));
    if (opened) report = container::CheckPackage(p);
  } else {
    container::Container c;
    opened = container::Container::OpenFile(path, &c);
    if (opened) report = container::CheckContainer(c);
  }
  if (!opened) report.problems.push_back(opened.message);
  const std::string lead = prefix ? path + ": " : "";
  for (const std::string& p : report.problems) std::printf("%s%s\n", lead.c_str(), p.c_str());
  if (!quiet) {
    for (const std::string& u : report.unchecked) std::printf("%s%s\n", lead.c_str(), u.c_str());
  }
  const char* part = packageStart >= 0 ? "input" : "chunk";
  const char* parts = packageStart >= 0 ? "inputs" : "chunks";
  std::string summary = path + ": ";
  if (!opened) {
    summary += "damaged: cannot be read as a ";
    summary += packageStart >= 0 ? "package" : "container";
  } else {
    summary += report.ok() ? "intact: " : "damaged: " + Count(report.problems.size(), "problem", "problems") + "; ";
    summary += Count(report.chunks, part, parts) + ", " + std::to_string(report.checked) + " checked";
    if (!report.unchecked.empty()) summary += ", " + std::to_string(report.unchecked.size()) + " without a checksum";
    if (report.notWritten != 0) summary += ", " + std::to_string(report.notWritten) + " not written";
    if (report.damaged != 0) summary += ", " + std::to_string(report.damaged) + " damaged";
  }
  if (!quiet || !report.ok()) std::printf("%s\n", summary.c_str());
  return report.ok();
}

void RunTest(const TestOptions& o) {
  size_t damaged = 0;
  for (const std::string& input : o.inputs) {
    if (!TestFile(input, o.inputs.size() > 1, o.quiet)) ++damaged;
  }
  std::fflush(stdout);
  if (damaged == 1 && o.inputs.size() == 1) Fail("test", o.inputs.front() + " is damaged");
  if (damaged != 0)
    Fail("test", std::to_string(damaged) + " of " + std::to_string(o.inputs.size()) + " files are damaged");
}

}  // namespace

void SetupTest(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<TestOptions>();
  CLI::App* sub = app.add_subcommand(
      "test", "check containers and packages without their source: structure, sizes, checksums, JPEGs, the map");
  sub->add_option("FILE", options->inputs, "containers or packages")->required()->check(CLI::ExistingFile);
  sub->add_flag("-q,--quiet", options->quiet, "print only what is wrong");
  AddSharedFlags(sub, common, 0);
  SetExample(sub, "  zorb test *.zorb *.plux                  one summary line per file");
  sub->callback([options]() { RunTest(*options); });
}

}  // namespace zorb::cli
