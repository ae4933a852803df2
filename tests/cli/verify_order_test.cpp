// zorb verify and zorb test on containers the module wrote and a test then
// damaged: media the policy keeps gone from the map fails verify; a data
// area out of load order fails verify and is a warning of test, which still
// calls the file intact.
#include <fstream>

#include "cli_fixture.h"
#include "container/container.h"
#include "hostkit/media/jpeg.h"
#include "hostkit/movie/movie_builder.h"
#include "support/container_edit.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using test::ContainerEdit;

// An 8 x 8 grey JPEG, as the host kit encodes one.
Bytes GreyJpeg() {
  struct Grey final : hostkit::PixelRows {
    uint32_t width() const override { return 8; }
    uint32_t height() const override { return 8; }
    void Row(uint32_t, uint8_t* rgb) const noexcept override { std::fill(rgb, rgb + 24, uint8_t{128}); }
  };
  Bytes jpeg;
  const auto append = [](void* to, const uint8_t* bytes, size_t n) noexcept {
    static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), bytes, bytes + n);
    return tav::kOk;
  };
  EXPECT_EQ(hostkit::EncodeJpeg(Grey(), {}, append, &jpeg, nullptr), tav::kOk);
  return jpeg;
}

class VerifyOrderCli : public CliTest, public ::testing::WithParamInterface<hostkit::ByteOrder> {
 protected:
  // The movie of WriteMovie compressed, and the index of its chunk tagged
  // `tag`.
  Bytes Compressed() {
    const std::string movie = WriteMovie("movie.pkmv", GetParam());
    const Outcome o = Zorb({"compress", movie, "-o", Path("movie.zorb").string(), "-q"});
    EXPECT_EQ(o.code, 0) << o.err;
    return test::ReadFile(Path("movie.zorb"));
  }
  static int32_t IndexOf(const Bytes& bytes, const char (&tag)[5]) {
    container::Container c;
    EXPECT_TRUE(container::Container::OpenBytes(bytes, &c).ok());
    for (const container::MapEntry& e : c.entries()) {
      if (e.tag == tav::MakeTag(tag)) return e.index;
    }
    ADD_FAILURE() << "no " << tag;
    return -1;
  }
  std::string Save(const Bytes& bytes) {
    std::ofstream(Path("damaged.zorb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Path("damaged.zorb").string();
  }
};

TEST_P(VerifyOrderCli, ADataAreaOutOfLoadOrderFailsVerifyAndIsAWarningOfTest) {
  const Bytes written = Compressed();
  // The score plays "XMED" (library 2) first, then "STXT", then "snd ".
  const int32_t xmed = IndexOf(written, "XMED");
  const int32_t stxt = IndexOf(written, "STXT");
  const std::string damaged = Save(ContainerEdit(written).Swap(xmed, stxt).Assemble());
  container::Container c;
  ASSERT_TRUE(container::Container::OpenFile(damaged, &c).ok());
  const std::string line = "data area out of load order: chunk " + std::to_string(stxt) + " (\"STXT\") at " +
                           std::to_string(c.Find(stxt)->offset) + " stands where chunk " + std::to_string(xmed) +
                           " (\"XMED\") of cast library 2 member 1 (score position 1) belongs";

  Outcome o = Zorb({"test", damaged});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("warning: " + line + " (intact, but it does not stream in playback order)\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(damaged + ": intact: "), std::string::npos) << o.out;
  o = Zorb({"test", "-q", damaged});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");

  o = Zorb({"verify", Path("movie.pkmv").string(), damaged});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(", 0 wrong, "), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("does not match"), std::string::npos) << o.err;

  // The writer's own passes both, without a warning.
  o = Zorb({"test", Path("movie.zorb").string()});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.find("warning"), std::string::npos) << o.out;
  o = Zorb({"verify", Path("movie.pkmv").string(), Path("movie.zorb").string()});
  EXPECT_EQ(o.code, 0) << o.out;
}

TEST_P(VerifyOrderCli, MediaThePolicyKeepsGoneFromTheMapFailsVerify) {
  const Bytes written = Compressed();
  const int32_t sound = IndexOf(written, "snd ");
  const std::string damaged = Save(ContainerEdit(written).Remove(sound).Assemble());
  const Outcome o = Zorb({"verify", Path("movie.pkmv").string(), damaged});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("chunk " + std::to_string(sound) +
                       " (\"snd \"): wrong: not listed in the map, but the media policy keeps it (cast library 1 "
                       "member 2 has no media format)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(", 1 wrong, "), std::string::npos) << o.out;
}

// Each media chunk the policy keeps, lost from the map or listed and not
// written: verify calls it wrong, test damaged with one line naming it, and
// expand refuses it with that line. Media the policy drops stays intact.
TEST_P(VerifyOrderCli, MediaThePolicyKeepsLostIsDamagedForTestAndExpand) {
  hostkit::MovieBuilder b(GetParam());
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const auto picture =
      b.AddMember(lib, hostkit::MemberType::kBitmap,
                  {{"width", 16}, {"height", 8}, {"depth", 16}, {"imageCompression", hostkit::Sym{"Standard"}}});
  b.AddMemberChunk(picture, "BITD", Bytes(16 * 8 * 2, 3));
  const auto sound = b.AddMember(lib, hostkit::MemberType::kSound);
  b.AddMemberChunk(sound, "snd ", Bytes(5000, 7));
  const auto text = b.AddMember(lib, hostkit::MemberType::kText);
  b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
  b.AddMemberChunk(text, "RTE0", Bytes(40, 'r'));
  const auto palette = b.AddMember(lib, hostkit::MemberType::kOther);
  b.AddMemberChunk(palette, "CLUT", Bytes(768, 1));
  const auto song =
      b.AddMember(lib, hostkit::MemberType::kSound, {{"mediaFormat", hostkit::Sym{"kTavCfFormat_MPEG3"}}});
  b.AddMemberChunk(song, "ediM", Bytes(4000, 5));
  // No media format: the policy leaves its "ediM" out.
  const auto plain = b.AddMember(lib, hostkit::MemberType::kSound);
  b.AddMemberChunk(plain, "snd ", Bytes(900, 2));
  b.AddMemberChunk(plain, "ediM", Bytes(600, 4));
  // JPEG media: a bitmap gives way to an "ediM" of its own member only, so
  // the one of a member without one is kept, though the next member in the
  // order holds one.
  const hostkit::PropertyList jpegMedia = {{"width", 4},
                                           {"height", 2},
                                           {"depth", 16},
                                           {"imageCompression", hostkit::Sym{"Standard"}},
                                           {"mediaFormat", hostkit::Sym{"kTavCfFormat_JPEG"}}};
  const auto jpeg = b.AddMember(lib, hostkit::MemberType::kBitmap, jpegMedia);
  const int32_t jpegBitmap = b.AddMemberChunk(jpeg, "BITD", Bytes(16, 9));
  const auto withMedia = b.AddMember(lib, hostkit::MemberType::kBitmap, jpegMedia);
  b.AddMemberChunk(withMedia, "BITD", Bytes(16, 6));
  b.AddMemberChunk(withMedia, "ediM", GreyJpeg());
  b.SetScoreOrder({picture, sound, text, palette, song, plain, jpeg, withMedia});
  const std::string movie = Write(b, "movie.pkmv");
  Outcome o = Zorb({"compress", movie, "-o", Path("movie.zorb").string(), "-q"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Bytes written = test::ReadFile(Path("movie.zorb"));
  o = Zorb({"test", Path("movie.zorb").string()});
  EXPECT_EQ(o.code, 0) << o.out;

  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(written, &c).ok());
  // The chunks by their place in the movie's index, which the builder gives
  // in the order they were added: the first of each tag.
  const auto first = [&](const char(&tag)[5]) { return IndexOf(written, tag); };
  const struct {
    int32_t index;
    const char* tag;
    const char* why;
  } kept[] = {
      {first("BITD"), "BITD", "cast library 1 member 1 has no media format"},
      {first("snd "), "snd ", "cast library 1 member 2 has no media format"},
      {first("STXT"), "STXT", "it writes every \"STXT\""},
      {first("RTE0"), "RTE0", "it writes every \"RTE0\""},
      {first("CLUT"), "CLUT", "it writes every \"CLUT\""},
      {first("ediM"), "ediM", "cast library 1 member 5 is kTavCfFormat_MPEG3"},
      {jpegBitmap, "BITD", "cast library 1 member 7 is kTavCfFormat_JPEG and holds no \"ediM\""},
  };
  for (const auto& k : kept) {
    for (const bool listed : {false, true}) {
      SCOPED_TRACE(std::string(k.tag) + (listed ? " not written" : " not listed"));
      ContainerEdit edit(written);
      if (listed) {
        edit.MarkNotWritten(k.index);
      } else {
        edit.Remove(k.index);
      }
      const std::string damaged = Save(edit.Assemble());
      const std::string line = "chunk " + std::to_string(k.index) + " (\"" + k.tag +
                               "\"): " + (listed ? "listed and not written" : "not listed in the map") +
                               ", but the media policy keeps it (" + k.why + ")";
      o = Zorb({"test", damaged});
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.out.substr(0, o.out.find('\n')), line) << o.out;
      o = Zorb({"expand", "-q", "-f", damaged, "-o", Path("out.pkmv").string()});
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err, "zorb expand: " + damaged + ": " + line + "\n");
      EXPECT_FALSE(fs::exists(Path("out.pkmv")));
      o = Zorb({"verify", movie, damaged});
      EXPECT_EQ(o.code, 1) << o.out;
      EXPECT_NE(o.out.find(", 1 wrong, "), std::string::npos) << o.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, VerifyOrderCli,
                         ::testing::Values(hostkit::ByteOrder::kBig, hostkit::ByteOrder::kLittle),
                         [](const auto& info) {
                           return info.param == hostkit::ByteOrder::kBig ? "BigEndian" : "LittleEndian";
                         });

}  // namespace
}  // namespace zorb::cli
