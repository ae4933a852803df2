// `zorb build` run as a user runs it: exit codes, one line on failure, the
// output written only on success; and the example movie, built from the
// media its generator makes, compressed with one bitmap turned into JPEG and
// one kept.
#include <gtest/gtest.h>

#include "container/container.h"
#include "hostkit/movie/movie_file.h"
#include "tools_support.h"

namespace zorb::testing {
namespace {

class BuildCommand : public ScratchTest {
 protected:
  ChildResult Zorb(const std::vector<std::string>& args) { return RunChild(ZORB_BINARY, args, dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
};

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(BuildCommand, WritesTheMovieWithPathsRelativeToTheManifest) {
  WriteBytes(dir_ / "project" / "media" / "dot.png", EncodePng(1, 1, 3, {1, 2, 3}));
  WriteText(dir_ / "project" / "m.json", R"({"castLibraries": [{"name": "Internal", "members": [
      {"name": "dot", "type": "bitmap", "image": "media/dot.png"}]}]})");
  const ChildResult r = Zorb({"build", Path("project/m.json"), "-o", Path("out.pkmv")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  ASSERT_EQ(hostkit::ReadMovieFile(Path("out.pkmv"), &movie, &error), tav::kOk) << error;
  // Chunks are counted from index 3 on, as inspect and compress count them.
  uint64_t bytes = 0;
  for (int32_t i = 3; i < movie->chunkCount(); ++i) bytes += movie->InUse(i) ? movie->ChunkAt(i)->size() : 0;
  EXPECT_EQ(r.err, Path("out.pkmv") + ": 1 member in 1 cast library, 6 chunks of " + std::to_string(bytes) +
                       " bytes, a file of " + std::to_string(fs::file_size(dir_ / "out.pkmv")) + " bytes\n");
  ASSERT_EQ(movie->members().size(), 1u);
  EXPECT_EQ(movie->members()[0].chunks.size(), 1u);

  // Quiet: nothing printed; an existing output needs -f.
  const ChildResult again = Zorb({"build", Path("project/m.json"), "-o", Path("out.pkmv"), "-q"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "zorb build: " + Path("out.pkmv") + ": already exists (use -f to overwrite it)\n");
  const ChildResult forced = Zorb({"build", Path("project/m.json"), "-o", Path("out.pkmv"), "-q", "-f"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(forced.err, "");
}

TEST_F(BuildCommand, ABadManifestFailsWithOneLineAndLeavesTheOutputAsItWas) {
  WriteText(dir_ / "m.json", R"({"castLibraries": [{"name": "A", "members": [
      {"type": "sound", "sound": "gone.wav"}]}]})");
  const ChildResult r = Zorb({"build", Path("m.json"), "-o", Path("out.pkmv")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "zorb build: " + Path("m.json") +
                       ": castLibraries[0].members[0].sound: gone.wav: cannot be read (No such file or directory)\n");
  EXPECT_EQ(Lines(r.err), 1u);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"m.json"}));

  // With -f over an earlier output: still untouched, no temporary file left.
  WriteText(dir_ / "out.pkmv", "earlier");
  const ChildResult forced = Zorb({"build", Path("m.json"), "-o", Path("out.pkmv"), "-f"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_EQ(Lines(forced.err), 1u);
  EXPECT_EQ(ReadText(dir_ / "out.pkmv"), "earlier");
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"m.json", "out.pkmv"}));

  const ChildResult usage = Zorb({"build"});
  EXPECT_EQ(usage.exitCode, 2);
}

TEST_F(BuildCommand, TheExampleBuildsAndCompresses) {
  const ChildResult media = RunChild(ZORB_EXAMPLE_MEDIA, {dir_.string()}, dir_);
  ASSERT_EQ(media.exitCode, 0) << media.err;
  fs::copy_file(ZORB_EXAMPLE_MANIFEST, dir_ / "example.json");
  const ChildResult built = Zorb({"build", Path("example.json"), "-o", Path("example.pkmv"), "-q"});
  ASSERT_EQ(built.exitCode, 0) << built.err;

  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  ASSERT_EQ(hostkit::ReadMovieFile(Path("example.pkmv"), &movie, &error), tav::kOk) << error;
  ASSERT_EQ(movie->castLibs().size(), 2u);
  EXPECT_FALSE(movie->scoreOrder().empty());
  const auto named = [&](const std::string& name) -> const hostkit::Member& {
    for (const hostkit::Member& m : movie->members()) {
      const std::optional<hostkit::PropertyView> p = hostkit::LookUpProperty(m.properties, "name");
      if (p && p->text == name) return m;
    }
    ADD_FAILURE() << "no member " << name;
    return movie->members().front();
  };
  const hostkit::Member& photo = named("photo");
  const hostkit::Member& logo = named("logo");
  const hostkit::Member& song = named("song");
  ASSERT_EQ(photo.chunks.size(), 1u);
  ASSERT_EQ(logo.chunks.size(), 1u);
  ASSERT_EQ(song.chunks.size(), 1u);
  EXPECT_EQ(song.chunks[0].tag, tav::MakeTag("ediM"));
  EXPECT_EQ(hostkit::LookUpProperty(song.properties, "mediaFormat")->text, "kTavCfFormat_MPEG3");

  const ChildResult compressed = Zorb({"compress", Path("example.pkmv"), "-o", Path("example.zorb"), "-q"});
  ASSERT_EQ(compressed.exitCode, 0) << compressed.err;
  container::Container c;
  const container::Status s = container::Container::OpenFile(Path("example.zorb"), &c);
  ASSERT_TRUE(s.ok()) << s.message;
  // The photograph-like image is stored as JPEG; the flat logo stays a bitmap
  // since its deflated pixels are smaller; the MPEG audio is kept as it was.
  ASSERT_NE(c.Find(photo.chunks[0].child), nullptr);
  ASSERT_NE(c.Find(logo.chunks[0].child), nullptr);
  EXPECT_EQ(c.Find(photo.chunks[0].child)->tag, tav::MakeTag("ediM"));
  EXPECT_EQ(c.Find(logo.chunks[0].child)->tag, tav::MakeTag("BITD"));
  std::vector<uint8_t> songBytes;
  ASSERT_TRUE(c.ExpandChunk(song.chunks[0].child, &songBytes).ok());
  EXPECT_EQ(songBytes, ReadFile(dir_ / "media" / "song.mp3"));
}

}  // namespace
}  // namespace zorb::testing
