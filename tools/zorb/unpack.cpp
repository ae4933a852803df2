// zorb unpack PACKAGE -o DIR: the files of a package, expanded again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_support.h"
#include "container/package.h"
#include "hostkit/files/file_descriptor.h"
#include "output_file.h"

namespace zorb::cli {

namespace {

struct UnpackOptions {
  std::string input;
  std::string folder;
};

// One input of the package into `path`, written block by block as it is
// expanded, so an input is never held whole; its size when done.
// Messages name the file as `name`, where it ends up, not the temporary one.
uint64_t WriteInput(const char* command, const std::string& input, container::Package& package, int which,
                    const std::string& path, const std::string& name) {
  uint64_t written = 0;
  hostkit::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) Fail(command, name + ": cannot be created: " + std::strerror(errno));
  // Written as it comes: ReadInput hands over blocks of kReadStep.
  const container::Status s = package.ReadInput(which, [&](const uint8_t* bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t put = ::write(file.get(), bytes + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        return container::Status::FileIo(name + ": cannot be written: " + std::strerror(put < 0 ? errno : ENOSPC));
      done += static_cast<size_t>(put);
    }
    written += n;
    return container::Status::Ok();
  });
  if (!s.ok()) Fail(command, s.code == tav::kErrFileIo ? s.message : input + ": " + s.message);
  if (!file.Close()) Fail(command, name + ": cannot be written: " + std::strerror(errno));
  return written;
}

int RunUnpack(const UnpackOptions& o, const CommonOptions& common) {
  const char* command = "unpack";
  if (o.folder == "-") Fail(command, "-: a package unpacks into a folder, not to standard output", kExitUsage);
  const std::string source = ReadableInput(command, o.input);
  RequireKind(command, source, FileKind::kPackage);
  container::Package package;
  // A package written at an odd position starts with one zero byte.
  container::Status opened = container::Package::OpenFile(source, &package);
  if (!opened.ok()) {
    container::Package shifted;
    if (container::Package::OpenFile(source, &shifted, 1).ok()) {
      package = std::move(shifted);
      opened = container::Status::Ok();
    }
  }
  if (!opened.ok()) Fail(command, o.input + ": " + opened.message);
  const int inputs = package.hasSecondInput() ? 2 : 1;
  std::vector<std::string> names;
  for (int which = 1; which <= inputs; ++which) names.push_back("file" + std::to_string(which));
  // Every file is checked before any is written, and none is in place
  // until all are complete.
  TempFolder out(command, o.folder, names, common.force);
  if (!out.ok()) Fail(command, out.error());
  std::vector<uint64_t> sizes;
  for (int which = 1; which <= inputs; ++which) {
    sizes.push_back(WriteInput(command, o.input, package, which, out.path(which - 1), out.output(which - 1)));
  }
  if (!out.Commit()) Fail(command, out.error());
  for (size_t i = 0; i < sizes.size() && !common.quiet; ++i) {
    std::fprintf(stderr, "%s: %llu bytes\n", out.output(i).c_str(), static_cast<unsigned long long>(sizes[i]));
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
  sub->add_option("PACKAGE", options->input, "the package")->required();
  sub->add_option("-o,--output", options->folder, "the folder to write the files to")->required();
  AddSharedFlags(sub, common, kForce | kQuiet);
  SetExample(sub, "  zorb unpack plugin.plux -o unpacked      writes unpacked/file1 (and unpacked/file2)");
  sub->callback([options, &common]() { RunUnpack(*options, common); });
}

}  // namespace zorb::cli
