// zorb build MANIFEST.json -o MOVIE: a movie file from a manifest and the
// media files it names.
#include <cstdio>
#include <filesystem>
#include <new>

#include "cli_support.h"
#include "hostkit/movie/movie_file.h"
#include "manifest.h"
#include "output_file.h"

namespace zorb::cli {

namespace {

// Turns a JSON manifest into a movie in memory, writes it to a temporary file and only then
// commits that under the output's name. SetupBuild registers the subcommand, and its callback
// settles the output name before RunBuild does the work. Failures leave through Fail, which
// throws, so Commit is reached only once WriteMovieFile has returned kOk.
struct BuildOptions {
  std::string manifest;
  std::string output;
};

void RunBuild(const BuildOptions& o, const CommonOptions& common) {
  const char* command = "build";
  RequireRegularFile(command, o.manifest);
  TempOutput out(command, o.output, common.force, o.manifest);
  if (!out.ok()) Fail(command, out.error());
  std::string error;
  std::shared_ptr<const hostkit::Movie> movie;
  try {
    std::vector<std::string> reads;
    const std::unique_ptr<hostkit::MovieBuilder> builder = LoadManifest(o.manifest, &error, &reads);
    if (builder == nullptr) Fail(command, error);
    // Even with -f: the movie would take the place of its own media.
    for (const std::string& read : reads) {
      if (SameFile(read, o.output)) Fail(command, o.output + ": is a file the manifest reads (" + read + ")");
    }
    movie = builder->Build(&error);
  } catch (const CLI::Error&) {
    // CLI::RuntimeError is a std::exception too, so without this earlier handler the last one
    // would catch it and report the same failure twice.
    throw;  // a failure Fail reported
  } catch (const std::bad_alloc&) {
    Fail(command, o.manifest + ": out of memory");
  } catch (const std::exception& e) {
    Fail(command, o.manifest + ": " + e.what());
  }
  if (movie == nullptr) Fail(command, o.manifest + ": the movie cannot be built: " + error);
  if (const tav::Result r = hostkit::WriteMovieFile(*movie, out.path(), &error); r != tav::kOk) {
    Fail(command, WithResult(UserNames(error, out.path(), o.output), r));
  }
  // Measured under the temporary name, before Commit. With `ec` a failure does not throw: the
  // build still succeeds and the summary gives 0 bytes.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(out.path(), ec);
  if (!out.Commit()) Fail(command, out.error());
  if (!common.quiet) {
    const size_t members = movie->members().size();
    const size_t libs = movie->castLibs().size();
    std::fprintf(stderr, "%s: %zu %s in %zu %s, %s, a file of %llu bytes\n", o.output.c_str(), members,
                 members == 1 ? "member" : "members", libs, libs == 1 ? "cast library" : "cast libraries",
                 TallyText(TallyOf(*movie)).c_str(), static_cast<unsigned long long>(ec ? 0 : bytes));
  }
}

}  // namespace

void SetupBuild(CLI::App& app, CommonOptions& common) {
  // Shared because the parser fills these fields after SetupBuild has returned; the callback's
  // copy of the pointer keeps them alive. `common` is held by reference and must outlive the
  // parse.
  auto options = std::make_shared<BuildOptions>();
  CLI::App* sub = app.add_subcommand("build", "make a movie file from a manifest and media files");
  sub->add_option("MANIFEST", options->manifest, "the manifest (JSON)")->required();
  sub->add_option("-o,--output", options->output, "the movie file to write (default: MANIFEST.pkmv)");
  AddSharedFlags(sub, common, kForce | kQuiet);
  SetExample(sub, "  zorb build example.json                  writes example.pkmv");
  sub->callback([options, &common]() {
    BuildOptions o = *options;
    // Without -o, "a/example.json" gives "a/example.pkmv", beside the manifest.
    if (o.output.empty()) o.output = DefaultOutputName(o.manifest, ".pkmv");
    RunBuild(o, common);
  });
}

}  // namespace zorb::cli
