// The bounds the README, docs/usage.md and the manual page tell users are
// the ones the program has: each document's list of waits is read and
// compared with platform/bounds.h, so that neither can change alone.
#include "platform/bounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace chime {
namespace {

constexpr char kReadme[] = "README.md";
constexpr char kUsage[] = "docs/usage.md";
constexpr char kManPage[] = "docs/chime.1";

std::string ReadSourceFile(const std::string& name) {
  std::ifstream in(std::string(CHIME_SOURCE_DIR) + "/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::string Between(const std::string& text, const std::string& first,
                    const std::string& next) {
  const std::size_t start = text.find(first);
  if (start == std::string::npos) return {};
  return text.substr(start, text.find(next, start + first.size()) - start);
}

// Each document's part that lists the waits, with every run of white space
// made one space, as the line breaks of a paragraph fall anywhere.
std::string WaitsOf(const std::string& document) {
  const std::string text = ReadSourceFile(document);
  std::string part;
  if (document == kReadme) {
    part = Between(text, "- No wait without a bound", "\n\n");
  } else if (document == kUsage) {
    std::istringstream lines(
        Between(text, "## No wait without a bound", "\n## "));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("|")) part += line + "\n";
    }
  } else {
    part = Between(text, ".SH WAITING", "\n.SH ");
  }
  EXPECT_FALSE(part.empty()) << document;
  return std::regex_replace(part, std::regex("\\s+"), " ");
}

// 3000 ms as "3", 200 ms as "0.2".
std::string Seconds(std::chrono::milliseconds bound) {
  std::string text = std::to_string(bound.count() / 1000);
  const auto thousandths = bound.count() % 1000;
  if (thousandths != 0) {
    std::string fraction = std::to_string(1000 + thousandths).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// "4 GiB + 8 bytes" with separator " ", "4\~GiB and 8\~bytes" with "\\~".
std::string Size(std::uint64_t bytes, const std::string& space,
                 const std::string& plus) {
  return std::to_string(bytes / kGiB) + space + "GiB" + plus +
         std::to_string(bytes % kGiB) + space + "bytes";
}

struct Mention {
  const char* bound;
  const char* document;
  std::string phrase;
};

std::vector<Mention> Mentions() {
  const std::string open = Seconds(kOpenLimit);
  const std::string start = Seconds(kStartLimit);
  const std::string stall = Seconds(kStallLimit);
  const std::string reader = Seconds(kReaderStopLimit);
  const std::string leave = Seconds(kThreadLeaveLimit);
  const std::string tail = Seconds(kLargestSoundTail);
  const std::string near_end = Seconds(kNearEndWait);
  const std::string man_seconds = "\\~seconds";
  const std::string narrow = std::to_string(kNarrowFileBytes / kGiB);
  return {
      {"kOpenLimit", kReadme, open + " s to open the device"},
      {"kOpenLimit", kUsage,
       "opening and configuring the device gets " + open + " s"},
      {"kOpenLimit", kManPage,
       "Opening and configuring the device may take up to " + open +
           man_seconds},
      {"kStartLimit", kReadme,
       start + " s for the server to take the first buffer"},
      {"kStartLimit", kUsage, "(" + start + " s at the start)"},
      {"kStartLimit", kManPage,
       "(" + start + man_seconds +
           " at the start, which a sound server may spend on its first "
           "buffer)"},
      {"kStallLimit", kReadme, stall + " s for a stalled server or pipe"},
      {"kStallLimit", kReadme, stall + " s to look up and open a file"},
      {"kStallLimit", kUsage,
       "finished " + stall + " s after the device last took data"},
      {"kStallLimit", kUsage, "gives no byte for " + stall + " s"},
      {"kStallLimit", kUsage, "examining the file get " + stall + " s"},
      {"kStallLimit", kUsage, "has not delivered for " + stall + " s"},
      {"kStallLimit", kManPage,
       "a device that takes no data for " + stall + man_seconds},
      {"kStallLimit", kManPage,
       "not played its last frames " + stall + man_seconds +
           " after they were due"},
      {"kStallLimit", kManPage,
       "examining the named file may take up to " + stall + man_seconds},
      {"kStallLimit", kManPage, "gives no byte for " + stall + man_seconds},
      {"kStallLimit", kManPage, "has not delivered for " + stall + man_seconds},
      {"kReaderStopLimit", kReadme, reader + " s for a file's reader"},
      {"kThreadLeaveLimit", kReadme,
       leave + " s for a playback thread to stop at the end"},
      {"kThreadLeaveLimit", kUsage,
       "the thread is given " + leave + " s to leave the audio library"},
      {"kThreadLeaveLimit", kManPage,
       "is given " + leave + man_seconds + " to leave the audio library"},
      {"kNearEndWait", kReadme,
       near_end + " s for a look at a sound's status to wait for an end"},
      {"kNearEndWait", kUsage,
       "the look waits for it, up to " + near_end + " s"},
      {"kNearEndWait", kManPage,
       "that look waits for it, up to " + near_end + man_seconds},
      {"kLargestSoundTail", kReadme,
       "on Windows at most " + tail + " s of silence after a sound"},
      {"kLargestSoundTail", kUsage,
       "at most " + tail + " s of silence after a sound"},
      {"kLargestSoundTail", kManPage,
       "at most " + tail + man_seconds + " of silence after a sound"},
      {"kReaderStopLimit", kUsage, "the reader is given " + reader + " s"},
      {"kReaderStopLimit", kManPage, "reader is given " + reader + man_seconds},
      {"kRiffFileBytes", kReadme,
       "at most " + Size(kRiffFileBytes, " ", " + ") + " read"},
      {"kRiffFileBytes", kUsage,
       "at most " + Size(kRiffFileBytes, " ", " + ") +
           " (the largest RIFF file)"},
      {"kRiffFileBytes", kManPage,
       "up to " + Size(kRiffFileBytes, "\\~", " and ")},
      {"kNarrowFileBytes", kReadme, narrow + " GiB on 32-bit ARM"},
      {"kNarrowFileBytes", kUsage,
       narrow + " GiB in the 32-bit ARM build (armhf)"},
      {"kNarrowFileBytes", kManPage,
       "reads at most " + narrow + "\\~GiB of any file or stream"},
  };
}

TEST(BoundsDocsTest, EachDocumentShowsEachBoundAsTheHeaderHasIt) {
  for (const Mention& mention : Mentions()) {
    EXPECT_NE(WaitsOf(mention.document).find(mention.phrase),
              std::string::npos)
        << mention.document << " does not say \"" << mention.phrase
        << "\" for " << mention.bound;
  }
}

// A time or size written into a list of waits by hand, not one of the
// bounds, is one the program does not have.
TEST(BoundsDocsTest, EveryTimeAndSizeInTheListsIsABound) {
  const std::set<std::string> seconds = {
      Seconds(kOpenLimit),        Seconds(kStartLimit),
      Seconds(kStallLimit),       Seconds(kReaderStopLimit),
      Seconds(kThreadLeaveLimit), Seconds(kLargestSoundTail),
      Seconds(kNearEndWait)};
  const std::regex time("([0-9]+(\\.[0-9]+)?)( |\\\\~)(s|seconds)\\b");
  const std::regex size("([0-9]+)( |\\\\~)GiB");
  for (const char* document : {kReadme, kUsage, kManPage}) {
    const std::string waits = WaitsOf(document);
    int times = 0;
    for (std::sregex_iterator it(waits.begin(), waits.end(), time), end;
         it != end; ++it, ++times) {
      EXPECT_TRUE(seconds.contains((*it)[1].str()))
          << document << ": \"" << it->str() << "\" is no bound";
    }
    EXPECT_GE(times, 3) << document;
    for (std::sregex_iterator it(waits.begin(), waits.end(), size), end;
         it != end; ++it) {
      const std::string gib = (*it)[1].str();
      EXPECT_TRUE(gib == std::to_string(kRiffFileBytes / kGiB) ||
                  gib == std::to_string(kNarrowFileBytes / kGiB))
          << document << ": \"" << it->str() << "\" is no bound";
    }
  }
}

}  // namespace
}  // namespace chime
