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
// Chunks are expanded ahead (container/read_ahead.*) and written at their
// offsets in the order that reads the container once (hostkit/movie/
// movie_writer.*), so neither a chunk that expands to gigabytes nor a map
// of many unused indices is ever held. -T N is N threads in all, this one
// included; the file and every message are the same for any N.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli_support.h"
#include "container/chunk_check.h"
#include "container/container.h"
#include "container/read_ahead.h"
#include "container/rebuild.h"
#include "container/whole_chunk_check.h"
#include "hostkit/files/file_descriptor.h"
#include "hostkit/movie/movie_writer.h"
#include "hostkit/threads/pipeline.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

const char* const kCommand = "expand";

using container::RebuiltChunk;

hostkit::PlacedChunk Placed(const RebuiltChunk& h) { return {h.tag, h.size(), h.offset}; }

// The threads beside this one: the pipeline's workers, which expand ahead,
// write and check, and from the fourth spare thread on up to two page
// fillers.
struct Threads {
  unsigned workers = 0;
  unsigned fillers = 0;
};
Threads ShareThreads(unsigned requested) {
  Threads t;
  // Room for the stacks, the read-ahead's budget and the writer's steps.
  t.workers = hostkit::Pipeline::WorkersThatFit(hostkit::Pipeline::WorkersFor(requested),
                                                container::kReadAheadBudget + (16u << 20));
  while (t.fillers < 2 && t.workers > 3) {
    --t.workers;
    ++t.fillers;
  }
  return t;
}

// Writes a chunk that is checked beyond being read, decoding it as its bytes
// are read: the decoder asks for them, and each is written as it comes. What
// the check found wrong, or "".
std::string WriteChecking(hostkit::MovieWriter& file, const container::ChunkCheck& check, const container::MapEntry& e,
                          const RebuiltChunk& h, container::ChunkReader& reader) {
  file.BeginChunk(Placed(h));
  // An allocation that fails is carried past the decoder, which must not be
  // thrown through, and raised once it is done.
  std::exception_ptr failed;
  const container::Status s = check.Read(e, reader, [&](const uint8_t* bytes, size_t n) {
    if (failed) return;
    try {
      file.AddToChunk(bytes, n);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (std::string why = container::DamageIn(s); !why.empty()) return why;
  file.EndChunk(Placed(h));
  return "";
}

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
  const std::vector<RebuiltChunk>& held = plan->chunks();

  // The structures are in memory by now; every other chunk is read from
  // the container, in the order that reads it once. So are the chunks the
  // movie does not hold but the container does (indices 0 and 1): read to
  // be checked, as test reads them. (Entry 2's segment was walked above.)
  struct Step {
    const container::MapEntry* entry;
    const RebuiltChunk* chunk;  // null: checked, not written
  };
  std::vector<Step> steps;
  std::vector<int32_t> reads;
  for (const int32_t index : c->ReadOrder()) {
    const RebuiltChunk* h = plan->Find(index);
    if (h == nullptr && index >= container::kSegmentIndex) continue;
    steps.push_back({c->Find(index), h});
    if (h == nullptr || !container::ReadWhole(h->tag)) reads.push_back(index);
  }
  const Threads threads = ShareThreads(common.threads);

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
    // First, so that it outlives every user of its jobs.
    hostkit::Pipeline pipeline(threads.workers);
    hostkit::MovieWriter file(fd.get(), plan->order(), plan->fileSize(), {&pipeline, threads.fillers},
                              [](uint64_t written) { Progress::Done(written); });
    file.WriteHead(static_cast<uint64_t>(plan->last()) + 1);
    auto next = held.begin();
    for (int32_t i = 3; i <= plan->last(); ++i) {
      const bool in = next != held.end() && next->index == i;
      file.WriteMapEntry(in ? hostkit::MemoryMapEntry{next->tag, next->size(), next->offset, 0}
                            : hostkit::MemoryMapEntry{hostkit::kTagFree, 0, 0, hostkit::kMemoryMapFlagUnused});
      if (in) ++next;
    }
    // The read-ahead leaves a worker to the writing and the checks.
    container::ReadAhead ahead(*c, std::move(reads), &pipeline, pipeline.workers() > 1 ? pipeline.workers() - 1 : 1);
    container::WholeChunkCheck wholeCheck(check, &pipeline);
    const auto fail = [&](size_t k, std::string why) {
      // Damage found on the checking thread in an earlier chunk is named
      // first, as it would be were it checked on this one; a failed write
      // before all, as when every write is made before the next read.
      if (std::string earlier = wholeCheck.FirstDamage(k); !earlier.empty()) why = std::move(earlier);
      file.WriteStaged(UINT64_MAX);
      if (const int error = file.Settle(); error != 0) failWrite(error);
      Fail(kCommand, input + ": " + why);
    };
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[k];
      const RebuiltChunk* h = step.chunk;
      if (wholeCheck.failed()) fail(k, "");
      std::string why;
      if (h != nullptr && container::ReadWhole(h->tag)) {
        why = file.StageChunk(Placed(*h), [&](uint64_t at, uint8_t* dest, size_t n) {
          return h->bytes->Read(at, dest, n) == tav::kOk ? std::string() : h->bytes->lastError();
        });
      } else {
        std::unique_ptr<container::ChunkReader> reader;
        container::Placement where{};
        const container::Status s = ahead.Open(step.entry->index, &reader, &where);
        const bool looked = check.LooksInto(*step.entry);
        // A chunk of the initial load segment is staged, one of the data
        // area written after the staged ones before it.
        const bool staged = h != nullptr && where != container::Placement::kDataArea;
        if (s && h != nullptr && !staged) file.WriteStaged(h->offset);
        if (!s) {
          why = s.message;
        } else if (h == nullptr) {
          why = container::DamageIn(check.Read(*step.entry, *reader, {}));
        } else if (looked && reader->held() == nullptr) {
          why = WriteChecking(file, check, *step.entry, *h, *reader);
        } else {
          // Held whole, it is checked where it is, beside its writing, and
          // written from where it is when it is large.
          std::shared_ptr<container::ChunkReader> shared = std::move(reader);
          if (looked) wholeCheck.Add(k, *step.entry, shared);
          const auto read = [&](uint64_t, uint8_t* dest, size_t n) {
            const container::Status r = shared->Read(dest, n);
            return r.ok() ? std::string() : r.message;
          };
          if (staged) {
            why = file.StageChunk(Placed(*h), read);
          } else if (shared->held() != nullptr && h->size() >= hostkit::MovieWriter::kDirectWrite) {
            file.WriteChunk(Placed(*h), shared->held(), shared);
          } else {
            why = file.WriteChunk(Placed(*h), read);
          }
        }
      }
      if (!why.empty()) fail(k, std::move(why));
      if (const int error = file.writeError(); error != 0) failWrite(error);
    }
    // Every check is done before the movie is put in place.
    if (std::string why = wholeCheck.FirstDamage(steps.size()); !why.empty()) fail(steps.size(), std::move(why));
    if (const int error = file.Finish(); error != 0) failWrite(error);
    if (!fd.Close()) failWrite(errno);
  }
  completed = true;
  Progress::Finish(true);
  if (!out.Commit()) Fail(kCommand, out.error());
  if (!common.quiet) {
    ChunkTally tally;
    for (const RebuiltChunk& h : held) {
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
