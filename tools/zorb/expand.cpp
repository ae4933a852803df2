// zorb expand CONTAINER -o MOVIE: a movie file rebuilt from a container. The
// chunks come back at their indices under the tags they are stored under;
// key table entries (and, for a cast library, cast list entries) of chunks
// the container does not hold are left out, so the file passes the reader's
// checks and compresses again.
//
// What it reads is checked as `zorb test` checks it (container/chunk_check.*
// holds what both run): the map against the data area and the fields the
// format fixes, the initial load segment's walk and the movie's plan
// (container/rebuild.*) before anything is written, then every chunk's size
// and checksum as it is read and every JPEG decoded, the ones held whole
// beside the writing (container/whole_chunk_check.*). Damage fails the run
// with test's line for it, and no movie is left.
//
// The engine (container/expand_engine.*) expands the chunks ahead and
// writes them at their offsets in the order that reads the container once,
// so neither a chunk that expands to gigabytes nor a map of many unused
// indices is ever held. -T N is N threads in all, this one included; the
// file and every message are the same for any N.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_support.h"
#include "container/chunk_check.h"
#include "container/container.h"
#include "container/expand_engine.h"
#include "container/rebuild.h"
#include "hostkit/files/file_descriptor.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

const char* const kCommand = "expand";

int RunExpand(const std::string& input, const std::string& output, const CommonOptions& common) {
  const std::string source = ReadableInput(kCommand, input);
  RequireKind(kCommand, source, FileKind::kContainer);
  auto c = std::make_shared<container::Container>();
  if (const container::Status s = container::Container::OpenFile(source, c.get()); !s.ok()) {
    Fail(kCommand, input + ": " + s.message);
  }
  // What test checks before a chunk is read, in its order, so that the
  // line is the first one test would print; nothing is written yet.
  std::vector<std::string> problems;
  container::AddMapProblems(*c, &problems);
  if (!problems.empty()) Fail(kCommand, input + ": " + problems.front());
  if (const container::Status s = c->CheckSegment(); !s.ok()) Fail(kCommand, input + ": " + s.message);
  container::ChunkCheck check;
  std::unique_ptr<container::MoviePlan> plan;
  if (const container::Status s =
          container::MoviePlan::Make(*c, &plan, [&](const hostkit::Movie& m) { check.Learn(m); });
      !s.ok()) {
    Fail(kCommand, input + ": " + s.message);
  }
  if (const container::Status s = check.AddKeptMediaProblems(*c, &problems); !s.ok()) {
    Fail(kCommand, input + ": " + s.message);
  }
  if (!problems.empty()) Fail(kCommand, input + ": " + problems.front());
  TempOutput out(kCommand, output, common.force, input);
  if (!out.ok()) Fail(kCommand, out.error());
  out.TakeModeAndTimeOf(input);
  const std::string name = output == "-" ? "standard output" : output;
  const auto failWrite = [&](int error) { Fail(kCommand, name + ": cannot be written: " + std::strerror(error)); };
  bool completed = false;
  Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "expanding", plan->fileSize());
  struct EndProgress {
    const bool& completed;
    ~EndProgress() { Progress::Finish(completed); }
  } endProgress{completed};
  {
    // Readable too, for the fillers that ready its pages. The temporary file
    // is new and empty, so no O_TRUNC: on ext4 a truncation to zero has the
    // file's pages flushed when it is closed (its guard for files replaced
    // by truncation), a quarter of a second on a 1 GiB movie.
    hostkit::FileDescriptor fd(::open(out.path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) Fail(kCommand, name + ": cannot be created: " + std::strerror(errno));
    const container::ExpandResult r =
        container::WriteExpandedMovie(*c, check, *plan, fd.get(), container::ShareExpandThreads(common.threads),
                                      [](uint64_t written) { Progress::Done(written); });
    if (r.writeError != 0) failWrite(r.writeError);
    if (!r.damage.empty()) Fail(kCommand, input + ": " + r.damage);
    if (!fd.Close()) failWrite(errno);
  }
  completed = true;
  Progress::Finish(true);
  if (!out.Commit()) Fail(kCommand, out.error());
  if (!common.quiet) {
    ChunkTally tally;
    for (const container::RebuiltChunk& h : plan->chunks()) {
      ++tally.chunks;
      tally.bytes += h.size();
    }
    std::fprintf(stderr, "%s: %s\n", output.c_str(), TallyText(tally).c_str());
  }
  return 0;
}

}  // namespace

void SetupExpand(CLI::App& app, CommonOptions& common) {
  struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand("expand", "rebuild movie files from containers");
  // Each input is opened in its turn, and one that is missing fails alone.
  sub->add_option("CONTAINER", o->inputs, "the containers")->required();
  sub->add_option("-o,--output", o->output, "the movie file to write (one input only; default: CONTAINER.pkmv)");
  sub->add_option("--output-dir", o->outputDir, "write each movie file into this folder");
  AddOutputFlags(sub, common);
  SetExample(sub,
             "  zorb expand movie.zorb -o again.pkmv\n"
             "  zorb expand *.zorb --output-dir rebuilt     writes rebuilt/NAME.pkmv for each");
  sub->callback([o, &common]() {
    const std::vector<std::string> outputs = OutputNames(kCommand, o->inputs, o->output, o->outputDir, ".pkmv");
    ForEachInput(kCommand, o->inputs.size(), [&](size_t i) {
      if (o->output.empty() && outputs[i] == o->inputs[i]) {
        Fail(kCommand, o->inputs[i] + ": its output would have its own name; name one with -o", kExitUsage);
      }
      RunExpand(o->inputs[i], outputs[i], common);
    });
  });
}

}  // namespace zorb::cli
