// zorb compress MOVIE -o OUT [--cast N]: a movie file, or one cast library of
// it, into a compressed container.
#include <cstdio>
#include <optional>

#include "cli_support.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/movie/movie_access.h"
#include "hostkit/movie/movie_file.h"
#include "output_file.h"
#include "progress.h"

namespace zorb::cli {

namespace {

struct CompressOptions {
  std::string input;
  std::string output;
  int32_t castLib = 0;
};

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

int RunCompress(const CompressOptions& o, const CommonOptions& common) {
  const char* command = "compress";
  RequireRegularFile(command, o.input);
  RequireKind(command, o.input, FileKind::kMovie);
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (const tav::Result r = hostkit::ReadMovieFile(o.input, &movie, &error); r != tav::kOk) {
    Fail(command, error + " (" + tav::ResultName(r) + ")");
  }
  if (o.castLib != 0 && movie->FindCastLib(o.castLib) == nullptr) {
    Fail(command, o.input + ": has no cast library " + std::to_string(o.castLib));
  }
  if (o.castLib == 0) CheckScoreOrder(command, o.input, *movie);
  TempOutput out(command, o.output, common.force, o.input);
  if (!out.ok()) Fail(command, out.error());

  Session session(command, common);
  hostkit::Host& host = session.host();
  tav::Ref<tav::HostMovie> movieObject;
  if (const tav::Result r = hostkit::OpenMovie(host, movie, movieObject.put()); r != tav::kOk) {
    Fail(command, WithResult(o.input + ": cannot be opened on the host", r));
  }
  tav::Ref<tav::HostCastLib> castLib;
  if (o.castLib != 0) {
    if (const tav::Result r = hostkit::OpenCastLib(movieObject.get(), o.castLib, castLib.put()); r != tav::kOk) {
      Fail(command, WithResult(o.input + ": cast library " + std::to_string(o.castLib), r));
    }
  }
  tav::Ref<tav::ITavPlenkFileCompress> compress = session.NewCompressor();
  tav::Result result;
  uint32_t written = 0;
  std::string ioError;
  {
    tav::Ref<hostkit::FileStream> stream(hostkit::FileStream::New(host.accounting(), host.faults(), out.path()));
    if (!stream) Fail(command, WithResult(o.output, tav::kErrOutOfMemory));
    result = stream->Open(tav::kStreamModeReadWrite, tav::kOpenOptionStream);
    if (result != tav::kOk) {
      Fail(command,
           WithResult(UserNames(stream->lastError().empty() ? out.path() + ": cannot be created" : stream->lastError(),
                                out.path(), o.output),
                      result));
    }
    // The module closes its output after every piece; the bytes go out as
    // the buffer fills, and the rest when the hold ends below.
    (void)stream->HoldWrites(true);
    CancelOnSignal cancel(host.cancelFlag());
    Progress::Start(ChooseProgressStyle(common.quiet, common.noProgress), "compressing");
    result = castLib ? compress->CompressCast(movieObject.get(), castLib.get(), stream.get(), Progress::Report)
                     : compress->CompressMovie(movieObject.get(), stream.get(), Progress::Report);
    Progress::Finish();
    if (result == tav::kOk) result = stream->HoldWrites(false);
    if (result == tav::kOk) result = stream->GetSize(&written);
    if (result == tav::kOk) result = stream->Close();
    // The system's reason, when a write or the file failed.
    if (result != tav::kOk) ioError = UserNames(stream->lastError(), out.path(), o.output);
  }
  if (const int signal = CancelOnSignal::Signal(); signal != 0) {
    Fail(command, "cancelled; " + o.output + " was not written", SignalExitCode(signal));
  }
  if (result == tav::kErrLoadOrder && o.castLib == 0 && movie->scoreOrderIndex() == -1) {
    Fail(command, WithResult("compressing " + o.input +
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
      Fail(command, o.input + ": the " + (o.castLib != 0 ? "cast library's" : "movie's") + " version " +
                        std::to_string(*version) + " is below 1951, the oldest the module takes (" +
                        tav::ResultName(result) + ")");
    }
  }
  if (result != tav::kOk) {
    Fail(command, WithResult("compressing " + o.input + " into " + o.output + " failed" +
                                 (ioError.empty() ? "" : ": " + ioError),
                             result));
  }
  if (!out.Commit()) Fail(command, out.error());
  if (!common.quiet) {
    // The chunks the run read: the movie's, or its cast library's view.
    const ChunkTally source = TallyOf(*movie, o.castLib);
    std::fprintf(stderr, "%s: %u bytes from %s (%.1f%%)\n", o.output.c_str(), written, TallyText(source).c_str(),
                 source.bytes ? 100.0 * written / double(source.bytes) : 0.0);
  }
  return 0;
}

}  // namespace

void SetupCompress(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<CompressOptions>();
  CLI::App* sub = app.add_subcommand("compress", "compress a movie, or one cast library of it, into a container");
  sub->add_option("MOVIE", options->input, "the movie file")->required()->check(CLI::ExistingFile);
  sub->add_option("-o,--output", options->output, "the container to write")->required();
  sub->add_option("--cast", options->castLib, "compress only this cast library (its number)")
      ->check(CLI::PositiveNumber);
  sub->add_option("--level", common.level, "the general compressor's level: 1 fastest to 12 smallest")
      ->check(CLI::Range(1, 12))
      ->default_val(5);
  AddOutputFlags(sub, common);
  sub->callback([options, &common]() { RunCompress(*options, common); });
}

}  // namespace zorb::cli
