// zorb test CONTAINER|PACKAGE...: the integrity of containers and packages
// without their source, like gzip -t. Each problem is one line naming the
// chunk, then one summary line per file; 0 when every file is intact.
#include <cstdio>

#include "cli_support.h"
#include "container/integrity.h"
#include "container/load_order.h"

namespace zorb::cli {

namespace {

struct TestOptions {
  std::vector<std::string> inputs;
  bool quiet = false;
};

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Tests one file and prints what it found; true when it is intact.
// A package by its first bytes; anything else is read as a container, whose
// reader says what is wrong with it, but a movie, which is named as one.
// `path` is read; `name` is what the lines call it.
bool TestFile(const std::string& path, const std::string& name, bool prefix, bool quiet) {
  uint64_t start = 0;
  const FileKind kind = SniffKind(path, &start);
  const int packageStart = kind == FileKind::kPackage ? static_cast<int>(start) : -1;
  container::IntegrityReport report;
  container::Status opened;
  container::DataAreaOrder order;
  if (kind == FileKind::kMovie) {
    opened = container::Status::BadData(
        "a movie, not a container or a package; zorb verify checks a container against its movie");
  } else if (packageStart >= 0) {
    container::Package p;
    opened = container::Package::OpenFile(path, &p, static_cast<uint64_t>(packageStart));
    if (opened) report = container::CheckPackage(p);
  } else {
    container::Container c;
    opened = container::Container::OpenFile(path, &c);
    if (opened) report = container::CheckContainer(c);
    if (opened && report.ok()) (void)container::CheckDataAreaOrder(c, &order);
  }
  if (!opened) report.problems.push_back(opened.message);
  const std::string lead = prefix ? name + ": " : "";
  for (const std::string& p : report.problems) std::printf("%s%s\n", lead.c_str(), p.c_str());
  if (!quiet) {
    for (const std::string& u : report.unchecked) std::printf("%s%s\n", lead.c_str(), u.c_str());
    if (!order.ok())
      std::printf("%swarning: %s (intact, but it does not stream in playback order)\n", lead.c_str(),
                  order.problem.c_str());
  }
  const char* part = packageStart >= 0 ? "input" : "chunk";
  const char* parts = packageStart >= 0 ? "inputs" : "chunks";
  std::string summary = name + ": ";
  if (kind == FileKind::kMovie) {
    summary += "not tested: a movie";
  } else if (!opened) {
    summary += "damaged: cannot be read as a ";
    summary += packageStart >= 0 ? "package" : "container";
  } else {
    summary += report.ok() ? "intact: " : "damaged: " + Count(report.problems.size(), "problem", "problems") + "; ";
    summary += Count(report.chunks, part, parts) + ", " + std::to_string(report.checked) + " checked";
    if (!report.unchecked.empty()) summary += ", " + std::to_string(report.unchecked.size()) + " without a checksum";
    if (report.notWritten != 0) summary += ", " + std::to_string(report.notWritten) + " not written";
    if (report.damaged != 0) summary += ", " + std::to_string(report.damaged) + " damaged";
  }
  if (!quiet) std::printf("%s\n", summary.c_str());
  return report.ok();
}

void RunTest(const TestOptions& o) {
  size_t damaged = 0;
  size_t unreadable = 0;
  size_t movies = 0;
  // Each input in its turn, like gzip -t: one that cannot be read is said
  // in its line and the others are still tested. With -q every line names
  // its file, since it may be the only one printed.
  for (const std::string& input : o.inputs) {
    std::string source;
    try {
      source = ReadableInput("test", input);
    } catch (const CLI::RuntimeError& e) {
      if (e.get_exit_code() > 128) throw;  // a signal ends them all
      ++unreadable;
      continue;
    }
    if (!TestFile(source, input == "-" ? "standard input" : input, o.inputs.size() > 1 || o.quiet, o.quiet)) {
      ++damaged;
    }
    if (SniffKind(source) == FileKind::kMovie) ++movies;
  }
  std::fflush(stdout);
  if (damaged + unreadable == 0) return;
  // Quiet, or a single input whose own line said it: nothing to add.
  if (o.quiet || unreadable == o.inputs.size()) throw CLI::RuntimeError(kExitFailure);
  if (damaged == 1 && movies == 1 && o.inputs.size() == 1) {
    Fail("test", o.inputs.front() + " is a movie, not a container or a package");
  }
  if (damaged == 1 && o.inputs.size() == 1) Fail("test", o.inputs.front() + " is damaged");
  const std::string of = " of " + std::to_string(o.inputs.size()) + " files ";
  if (unreadable == 0) Fail("test", std::to_string(damaged) + of + "are damaged");
  Fail("test", std::to_string(damaged + unreadable) + of + "failed: " + std::to_string(damaged) + " damaged, " +
                   std::to_string(unreadable) + " cannot be read");
}

}  // namespace

void SetupTest(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<TestOptions>();
  CLI::App* sub = app.add_subcommand(
      "test", "check containers and packages without their source: structure, sizes, checksums, JPEGs, the map");
  sub->add_option("FILE", options->inputs, "containers or packages (- for standard input)")->required();
  sub->add_flag("-q,--quiet", options->quiet, "print only what is wrong");
  AddSharedFlags(sub, common, 0);
  SetExample(sub, "  zorb test *.zorb *.plux                  one summary line per file");
  sub->callback([options]() { RunTest(*options); });
}

}  // namespace zorb::cli
