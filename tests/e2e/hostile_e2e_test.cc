// Malformed files and hostile command lines, through the built program:
// every run ends quietly with status 0 and plays nothing, or only sample
// bytes that exist in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace chime::testing_support {
namespace {

// One manifest row. With "play", exactly max_bytes of sample data must come out; with "upto", any
// shorter run of them will do, even none; with "none", the capture must stay empty, padding
// silence included.
struct CorpusEntry {
  std::string name;
  std::string expect;  // play, none or upto
  size_t max_bytes = 0;
  size_t data_offset = 0;
};

// The corpus is generated once for the whole suite and then only read, while each program run gets
// its own CaptureHome, so one entry's captured sound cannot be taken for another's.
class HostileFilesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new CaptureHome;
    const std::string command = "python3 " CHIME_SOURCE_DIR
                                "/scripts/testing/make-hostile-wavs.py " +
                                (corpus_->dir() / "corpus").string() +
                                " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete corpus_; }

  static std::vector<CorpusEntry> Manifest() {
    std::ifstream in(corpus_->dir() / "corpus" / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    std::vector<CorpusEntry> entries;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      CorpusEntry e;
      std::string offset;
      std::getline(fields, e.name, '\t');
      std::getline(fields, e.expect, '\t');
      // Extraction stops in front of the tab that ends the number. The ignore() drops that tab;
      // without it the next getline would yield an empty offset, on which std::stoul throws.
      fields >> e.max_bytes;
      fields.ignore();
      std::getline(fields, offset, '\t');
      e.data_offset = offset == "-" ? 0 : std::stoul(offset);
      entries.push_back(e);
    }
    return entries;
  }

  static CaptureHome* corpus_;
};

CaptureHome* HostileFilesTest::corpus_ = nullptr;

TEST_F(HostileFilesTest, PlaysNothingOrOnlyBytesThatExist) {
  const std::vector<CorpusEntry> entries = Manifest();
  // A manifest that cannot be opened gives an empty list, and the loop below would then pass
  // without running anything.
  ASSERT_GT(entries.size(), 30u);
  const std::filesystem::path dir = corpus_->dir() / "corpus";
  for (const CorpusEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    CaptureHome home;
    RunOptions options;
    options.env = home.Env();
    options.cwd = dir;
    options.timeout_seconds = 10;
    const RunResult run = RunProgram({"play", "wav", entry.name}, options);
    ExpectQuietSuccess(run);
    EXPECT_LT(run.seconds, 5.0);

    const std::vector<std::uint8_t> played = home.Captured();
    if (entry.expect == "none") {
      EXPECT_TRUE(played.empty()) << played.size() << " bytes played";
      continue;
    }
    // The sample data (all of it, for "play"), then the silence the
    // player pads a sound with: one silent byte value of whatever format.
    const std::vector<std::uint8_t> file = ReadFileBytes(dir / entry.name);
    // The offset is clamped because a file may end before the place its data should start: offset
    // 44 in a 20-byte file gives data at the end and 0 bytes available.
    const auto data = file.begin() + static_cast<long>(
                                         std::min(entry.data_offset, file.size()));
    const auto available = static_cast<std::size_t>(file.end() - data);
    // For max_bytes 1000 and offset 44 in a 544-byte file, 500 bytes are available, so the limit
    // is 500. If 600 bytes were played, the first 500 are compared and the last 100 must be
    // silence.
    const std::size_t limit = std::min(entry.max_bytes, available);
    const auto matched = static_cast<std::size_t>(
        std::mismatch(played.begin(),
                      played.begin() + static_cast<long>(
                                           std::min(limit, played.size())),
                      data)
            .first -
        played.begin());
    if (entry.expect == "play") {
      EXPECT_EQ(matched, entry.max_bytes) << "of the sample data played";
    }
    // Starts at the first byte that differs from the file, or at the limit. When nothing is left,
    // all_of holds without calling the lambda, so back() is not reached on an empty capture.
    const bool silent_rest =
        std::all_of(played.begin() + static_cast<long>(matched), played.end(),
                    [&](std::uint8_t byte) {
                      return byte == played.back() &&
                             (byte == 0x00 || byte == 0x80 || byte == 0x55 ||
                              byte == 0x7F);
                    });
    EXPECT_TRUE(silent_rest)
        << "played bytes that are neither the file's sample data nor silence: "
        << played.size() - matched << " after the first " << matched;
  }
}

RunResult RunQuietly(const std::vector<std::string>& args) {
  CaptureHome home;
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  options.timeout_seconds = 10;
  return RunProgram(args, options);
}

TEST(HostileArgumentsTest, EndQuietly) {
  const std::string long_word(10000, 'x');
  // Some literals are split because a hex escape takes in every hex digit after it: unsplit, \x28
  // would swallow the 40 that follows.
  std::vector<std::vector<std::string>> cases = {
      {"play", "wav", long_word},
      {"play", "tone", long_word},
      {"play", "tone", std::string(10000, '9') + "," + long_word},
      {"play", "wav", "\xFF\xFE\x80.WAV"},
      {"play", "tone", "4\xC3\x28" "40,2\xED\xA0\x80" "00"},
      {"\xC3", "\xFF"},
      {long_word, long_word},
  };
  std::vector<std::string> thousand{"play", "tone", "440,100"};
  // Keeps the three real arguments and appends 997 copies of a word that contains its own quote
  // characters.
  thousand.resize(1000, "\"junk\"");
  cases.push_back(thousand);
  for (const auto& args : cases) {
    const RunResult run = RunQuietly(args);
    ExpectQuietSuccess(run);
  }
}

}  // namespace
}  // namespace chime::testing_support
