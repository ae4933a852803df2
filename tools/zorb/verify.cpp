// zorb verify MOVIE CONTAINER: chunk by chunk, equal, transformed or wrong.
#include "container/verify.h"

#include <cstdio>

#include "cli_support.h"
#include "hostkit/movie/movie_file.h"

namespace zorb::cli {

namespace {

// The arguments of one verify command, filled in by the parser and only read afterwards.
struct VerifyCommandOptions {
  std::string movie;
  std::string container;
  // 0 means not given: VerifyAgainst then tries the movie's libraries in turn. It has no effect on
  // a container that is not a cast library.
  int32_t castLib = 0;
  bool listAll = false;
};

// A cast-library container does not say which library it holds: the first
// one that verifies is taken.
container::VerifyReport VerifyAgainst(const VerifyCommandOptions& o, unsigned threads, container::Container& c,
                                      const hostkit::Movie& movie) {
  const char* command = "verify";
  std::vector<int32_t> candidates;
  if (!c.isCastLibrary()) {
    // One candidate, 0, so the loop below runs once and --cast is not looked at.
    candidates.push_back(0);
  } else if (o.castLib != 0) {
    candidates.push_back(o.castLib);
  } else {
    for (const hostkit::CastLib& lib : movie.castLibs()) candidates.push_back(lib.number);
  }
  // Reached only for a cast container without --cast, when the movie lists no libraries. Past this
  // point the loop runs at least once, so `first` holds a real report.
  if (candidates.empty()) Fail(command, o.movie + ": has no cast library");
  container::VerifyReport first;
  for (size_t i = 0; i < candidates.size(); ++i) {
    container::VerifyOptions options;
    options.castLibNumber = candidates[i];
    options.threads = threads;
    container::VerifyReport report;
    // A failed status is not a mismatch: it ends the command at once, with the remaining
    // candidates untried.
    if (const container::Status s = container::Verify(c, movie, options, &report); !s.ok()) {
      Fail(command, o.container + ": " + s.message);
    }
    if (report.ok()) return report;
    // If no candidate verifies, the first one's report is returned, not the closest match: with
    // libraries 1, 2 and 3 all failing, the user sees the verdicts against 1.
    if (i == 0) first = std::move(report);
  }
  return first;
}

int RunVerify(const VerifyCommandOptions& o, const CommonOptions& common) {
  const char* command = "verify";
  // Checked before either input is read, since standard input cannot supply both files.
  if (o.movie == "-" && o.container == "-") Fail(command, "-: standard input is only one of the two", kExitUsage);
  const std::string moviePath = ReadableInput(command, o.movie);
  const std::string containerPath = ReadableInput(command, o.container);
  RequireKind(command, moviePath, FileKind::kMovie);
  RequireKind(command, containerPath, FileKind::kContainer);
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  if (const tav::Result r = hostkit::ReadMovieFile(moviePath, &movie, &error); r != tav::kOk) Fail(command, error);
  container::Container c;
  if (const container::Status s = container::Container::OpenFile(containerPath, &c); !s.ok()) {
    Fail(command, o.container + ": " + s.message);
  }
  const container::VerifyReport report = VerifyAgainst(o, common.threads, c, *movie);
  // Against the wrong movie every chunk is wrong: the first few say so,
  // and --all lists the rest.
  constexpr size_t kWrongShown = 20;
  size_t wrong = 0;
  for (const container::ChunkVerdict& v : report.chunks) {
    const bool isWrong = v.status == container::ChunkStatus::kWrong;
    if (isWrong) ++wrong;
    // `wrong` already counts this chunk, so the 20th wrong one is still printed and the 21st is
    // not. With 25 wrong chunks, 20 are listed and the line after the loop says 5 more.
    if (o.listAll || (isWrong && wrong <= kWrongShown)) std::printf("%s\n", container::Describe(v).c_str());
  }
  if (!o.listAll && wrong > kWrongShown) {
    std::printf("and %zu more wrong chunks (--all lists every chunk)\n", wrong - kWrongShown);
  }
  for (const std::string& p : report.headerProblems) std::printf("header: %s\n", p.c_str());
  if (!report.orderProblem.empty()) std::printf("%s\n", report.orderProblem.c_str());
  const auto& s = report.summary;
  // --quiet drops the totals only on a match; a mismatch still prints them.
  if (!common.quiet || !report.ok()) {
    std::printf("%zu equal, %zu transformed, %zu wrong, %zu omitted, %zu not compared\n", s.equal, s.transformed,
                s.wrong, s.omitted, s.notCompared);
  }
  if (!report.ok()) Fail(command, o.container + " does not match " + o.movie);
  return 0;
}

}  // namespace

void SetupVerify(CLI::App& app, CommonOptions& common) {
  // Shared with the callback, which runs after this function has returned; the parser writes into
  // the same object.
  auto options = std::make_shared<VerifyCommandOptions>();
  CLI::App* sub = app.add_subcommand("verify", "compare a container with its movie, chunk by chunk");
  sub->add_option("MOVIE", options->movie, "the source movie file (- for standard input)")->required();
  sub->add_option("CONTAINER", options->container, "the container (- for standard input)")->required();
  sub->add_option("--cast", options->castLib, "the cast library a cast container holds (found when left out)");
  sub->add_flag("-a,--all", options->listAll, "list every chunk, not only the wrong ones");
  AddSharedFlags(sub, common, kQuiet | kThreads);
  SetExample(sub, "  zorb verify movie.pkmv movie.zorb --all   every chunk's verdict");
  // The returned int is dropped, so a failure has to leave RunVerify through Fail to reach the
  // exit code. `common` is captured by reference and must outlive the parse.
  sub->callback([options, &common]() { RunVerify(*options, common); });
}

}  // namespace zorb::cli
