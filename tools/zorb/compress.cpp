// zorb compress MOVIE... [-o OUT | --output-dir DIR] [--cast N] [-1..-12]:
// movie files, or one cast library of each, into compressed containers.
#include <cstdio>
#include <optional>

#include "chunk_fate.h"
#include "cli_support.h"
#include "container/container.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/movie/movie_file.h"
#include "hostkit/movie_access/movie_access.h"
#include "hostkit/tag_text.h"
#include "hostkit/threads/phase_account.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

const char* const kCommand = "compress";

struct CompressOptions {
  std::vector<std::string> inputs;
  std::string output;
  std::string outputDir;
  int32_t castLib = 0;
};

// -v: one line per chunk the container lists, read back from it: where it
// went, by which compressor, and what became of a bitmap.
void ExplainChunks(const std::string& path, const std::string& input, const hostkit::Movie& movie) {
  container::Container c;
  if (const container::Status s = container::Container::OpenFile(path, &c); !s.ok()) {
    Fail(kCommand, input + ": the container written cannot be read back: " + s.message);
  }
  const std::vector<const hostkit::Member*> owners = OwnersOf(movie);
  for (const container::MapEntry& e : c.entries()) {
    if (e.index < 3) continue;
    const hostkit::Chunk* source = movie.ChunkAt(e.index);
    const tav::Tag tag = source != nullptr ? source->tag : e.tag;
    container::Placement placement = container::Placement::kNotWritten;
    if (const container::Status s = c.Locate(e.index, &placement); !s.ok()) Fail(kCommand, input + ": " + s.message);
    std::string line = container::ChunkName(e.index, tag) + ": " + WhereItWent(c, e, placement);
    if (placement == container::Placement::kDataArea) {
      line += ", " + std::to_string(e.uncompressedSize) + " -> " + std::to_string(e.compressedSize) + " bytes";
    }
    if (const std::string what = WhatBecameOfIt(movie, owners, e); !what.empty()) line += "; " + what;
    std::fprintf(stderr, "  %s\n", line.c_str());
  }
}

// A score order entry naming a member the movie lacks leaves the load order
// unmade; said here with the entry, before anything is written.
void CheckScoreOrder(const char* command, const std::string& input, const hostkit::Movie& movie) {
  if (movie.scoreOrderIndex() == -1) return;
  int64_t position = 0;
  int64_t missing = -1;
  tav::MemberRef ref{};
  const tav::Result r = movie.scoreOrder().ForEach([&](const tav::MemberRef& e) {
    if (missing == -1 && movie.FindMember(e) == nullptr) {
      missing = position;
      ref = e;
    }
    ++position;
  });
  const std::string sord = "score order (chunk " + std::to_string(movie.scoreOrderIndex()) + " \"Sord\")";
  if (r != tav::kOk) Fail(command, WithResult(input + ": its " + sord + " cannot be read", r));
  if (missing == -1) return;
  const std::string why = movie.FindCastLib(ref.castLibNumber) == nullptr
                              ? "; the movie has no cast library " + std::to_string(ref.castLibNumber)
                              : ", which that cast library lacks";
  Fail(command, input + ": entry " + std::to_string(missing) + " of its " + sord + " names member " +
                    std::to_string(ref.memberNumber) + " of cast library " + std::to_string(ref.castLibNumber) + why);
}

void CompressOne(const CompressOptions& o, const std::string& input, const std::string& output,
                 const CommonOptions& common) {
  const std::string moviePath = ReadableInput(kCommand, input);
  RequireKind(kCommand, moviePath, FileKind::kMovie);
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (const tav::Result r = hostkit::ReadMovieFile(moviePath, &movie, &error); r != tav::kOk) {
    Fail(kCommand, error);
  }
  if (o.castLib != 0 && movie->FindCastLib(o.castLib) == nullptr) {
    Fail(kCommand, input + ": has no cast library " + std::to_string(o.castLib));
  }
  if (o.castLib == 0) CheckScoreOrder(kCommand, input, *movie);
  TempOutput out(kCommand, output, common.force, input);
  if (!out.ok()) Fail(kCommand, out.error());
  out.TakeModeAndTimeOf(input);

  Session session(kCommand, common);
  hostkit::Host& host = session.host();
  tav::Ref<tav::HostMovie> movieObject;
  if (const tav::Result r = hostkit::OpenMovie(host, movie, movieObject.put()); r != tav::kOk) {
    Fail(kCommand, WithResult(input + ": cannot be opened on the host", r));
  }
  tav::Ref<tav::HostCastLib> castLib;
  if (o.castLib != 0) {
    if (const tav::Result r = hostkit::OpenCastLib(movieObject.get(), o.castLib, castLib.put()); r != tav::kOk) {
      Fail(kCommand, WithResult(input + ": cast library " + std::to_string(o.castLib), r));
    }
  }
  // The chunks the run reads: the movie's, or its cast library's view.
  const ChunkTally source = TallyOf(*movie, o.castLib);
  tav::Ref<tav::ITavPlenkFileCompress> compress = session.NewCompressor();
  tav::Result result;
  uint32_t written = 0;
  std::string ioError;
  {
    tav::Ref<hostkit::FileStream> file(hostkit::FileStream::New(host.accounting(), host.faults(), out.path()));
    if (!file) Fail(kCommand, WithResult(output, tav::kErrOutOfMemory));
    // The container is written behind the thread that drives the module.
    file->WriteBehindOn(host.workers());
    tav::Ref<ProgressStream> stream(ProgressStream::New(file.get()));
    if (!stream) Fail(kCommand, WithResult(output, tav::kErrOutOfMemory));
    result = stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream);
    if (result != tav::kOk) {
      Fail(kCommand,
           WithResult(UserNames(file->lastError().empty() ? out.path() + ": cannot be created" : file->lastError(),
                                out.path(), output),
                      result));
    }
    // The module closes its output after every piece; the bytes go out as
    // the buffer fills, and the rest when the hold ends below.
    (void)file->HoldWrites(true);
    CancelOnSignal cancel(host.cancelFlag());
    Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "compressing", source.bytes);
    hostkit::phases::Mark("module called");
    result = castLib ? compress->CompressCast(movieObject.get(), castLib.get(), stream.get(), Progress::Report)
                     : compress->CompressMovie(movieObject.get(), stream.get(), Progress::Report);
    hostkit::phases::Mark("module done");
    if (result == tav::kOk) result = file->HoldWrites(false);
    if (result == tav::kOk) result = stream->GetSize(&written);
    if (result == tav::kOk) result = stream->Close();
    Progress::Finish(result == tav::kOk && CancelOnSignal::Signal() == 0);
    // The system's reason, when a write or the file failed.
    if (result != tav::kOk) ioError = UserNames(file->lastError(), out.path(), output);
  }
  if (const int signal = CancelOnSignal::Signal(); signal != 0) {
    Fail(kCommand, "cancelled; " + output + " was not written", SignalExitCode(signal));
  }
  if (result == tav::kErrLoadOrder && o.castLib == 0 && movie->scoreOrderIndex() == -1) {
    Fail(kCommand, WithResult("compressing " + input +
                                  " failed: the movie has no score order (\"Sord\"); "
                                  "compress one cast library of it with --cast N",
                              result));
  }
  if (result == tav::kErrSourceTooOld) {
    // The version the module read: the cast library's, or the movie's configuration's.
    std::optional<int32_t> version;
    if (o.castLib != 0) {
      version = movie->FindCastLib(o.castLib)->version;
    } else if (const hostkit::Property* p = hostkit::FindProperty(movie->config(), "version");
               p != nullptr && p->kind == hostkit::PropertyKind::kInteger) {
      version = p->integer;
    }
    if (version) {
      Fail(kCommand, input + ": the " + (o.castLib != 0 ? "cast library's" : "movie's") + " version " +
                         std::to_string(*version) + " is below 1951, the oldest the module takes");
    }
  }
  // The system's reason, when a write failed, is the cause; the code the
  // module returned after it only says that it stopped.
  if (result != tav::kOk && !ioError.empty()) Fail(kCommand, "compressing " + input + " failed: " + ioError);
  if (result != tav::kOk) Fail(kCommand, WithResult("compressing " + input + " into " + output + " failed", result));
  if (common.verbose) {
    const std::string level =
        common.level == 0 ? "levels fitted to the content" : "level " + std::to_string(common.level);
    std::fprintf(stderr, "%s: %s, %s\n", output.c_str(), level.c_str(),
                 o.castLib != 0 ? ("cast library " + std::to_string(o.castLib)).c_str() : "the whole movie");
    ExplainChunks(out.path(), input, *movie);
  }
  hostkit::phases::Mark("commit");
  if (!out.Commit()) Fail(kCommand, out.error());
  hostkit::phases::Mark("committed");
  if (!common.quiet) PrintWritten(output, written, TallyText(source), source.bytes);
}

void RunCompress(const CompressOptions& o, const CommonOptions& common) {
  const std::vector<std::string> outputs = OutputNames(kCommand, o.inputs, o.output, o.outputDir, ".zorb");
  ForEachInput(kCommand, o.inputs.size(), [&](size_t i) {
    // A container named as its own output is named as what it is first.
    if (o.inputs[i] != "-") RequireKind(kCommand, o.inputs[i], FileKind::kMovie);
    if (o.output.empty() && outputs[i] == o.inputs[i]) {
      Fail(kCommand, o.inputs[i] + ": its output would have its own name; name one with -o", kExitUsage);
    }
    CompressOne(o, o.inputs[i], outputs[i], common);
  });
}

}  // namespace

void SetupCompress(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<CompressOptions>();
  CLI::App* sub = app.add_subcommand("compress", "compress movies, or one cast library of each, into containers");
  // Each input is read in its turn, and one that is missing fails alone.
  sub->add_option("MOVIE", options->inputs, "the movie files")->required();
  sub->add_option("-o,--output", options->output, "the container to write (one input only; default: MOVIE.zorb)");
  sub->add_option("--output-dir", options->outputDir, "write each container into this folder");
  sub->add_option("--cast", options->castLib, "compress only this cast library (its number)")
      ->check(CLI::PositiveNumber);
  // Without one, each piece's level follows from its own bytes.
  sub->add_option("--level", common.level,
                  "one level of the general compressor for every piece: 1 fastest to 12 smallest; -1 to -12 say "
                  "the same (default: each piece's level fitted to its content)")
      ->check(CLI::Range(1, 12))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // -1 -9 is -9, as elsewhere
  // Read as --level 1 and --level 12 before parsing (main.cpp); here for
  // the help.
  static bool fastOrBest = false;
  sub->add_flag("--fast", fastOrBest, "level 1, the fastest");
  sub->add_flag("--best", fastOrBest, "level 12, the smallest");
  AddSharedFlags(sub, common, kForce | kQuiet | kVerbose | kNoProgress | kThreads);
  SetExample(sub,
             "  zorb compress movie.pkmv                 writes movie.zorb, levels fitted to the content\n"
             "  zorb compress -9 a.pkmv b.pkmv --output-dir out   writes out/a.zorb and out/b.zorb");
  sub->callback([options, &common]() { RunCompress(*options, common); });
}

}  // namespace zorb::cli
