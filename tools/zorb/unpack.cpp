// zorb unpack PACKAGE -o DIR: the files of a package, expanded again.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli_support.h"
#include "container/package.h"
#include "output_file.h"

namespace zorb::cli {

namespace {

struct UnpackOptions {
  std::string input;
  std::string folder;
};

void WriteOutput(const char* command, const std::string& path, const std::vector<uint8_t>& bytes, bool force) {
  TempOutput out(path, force);
  if (!out.ok()) Fail(command, out.error());
  {
    std::ofstream file(out.path(), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) Fail(command, out.path() + ": cannot be written");
  }
  if (!out.Commit()) Fail(command, out.error());
}

int RunUnpack(const UnpackOptions& o, const CommonOptions& common) {
  const char* command = "unpack";
  container::Package package;
  // A package written at an odd position starts with one zero byte.
  container::Status opened = container::Package::OpenFile(o.input, &package);
  if (!opened.ok()) {
    container::Package shifted;
    if (container::Package::OpenFile(o.input, &shifted, 1).ok()) {
      package = std::move(shifted);
      opened = container::Status::Ok();
    }
  }
  if (!opened.ok()) Fail(command, o.input + ": " + opened.message);
  std::error_code ec;
  std::filesystem::create_directories(o.folder, ec);
  if (!std::filesystem::is_directory(o.folder)) Fail(command, o.folder + ": cannot be made a folder");
  const int inputs = package.hasSecondInput() ? 2 : 1;
  for (int which = 1; which <= inputs; ++which) {
    std::vector<uint8_t> bytes;
    if (const container::Status s = package.ExpandInput(which, &bytes); !s.ok())
      Fail(command, o.input + ": " + s.message);
    const std::string path = (std::filesystem::path(o.folder) / ("file" + std::to_string(which))).string();
    WriteOutput(command, path, bytes, common.force);
    if (!common.quiet) std::fprintf(stderr, "%s: %zu bytes\n", path.c_str(), bytes.size());
  }
  if (inputs == 2 && !common.quiet) {
    std::fprintf(stderr, "tag:");
    for (uint8_t b : package.header().tag) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
  }
  return 0;
}

}  // namespace

void SetupUnpack(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<UnpackOptions>();
  CLI::App* sub = app.add_subcommand("unpack", "expand the files of a package into a folder (file1, file2)");
  sub->add_option("PACKAGE", options->input, "the package")->required()->check(CLI::ExistingFile);
  sub->add_option("-o,--output", options->folder, "the folder to write the files to")->required();
  sub->add_flag("-f,--force", common.force, "overwrite existing files");
  sub->add_flag("-q,--quiet", common.quiet, "print nothing but errors");
  sub->callback([options, &common]() { RunUnpack(*options, common); });
}

}  // namespace zorb::cli
