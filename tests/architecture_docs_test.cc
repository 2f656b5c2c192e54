// docs/architecture.md against the tree: every unit of src/ is named in
// its tables, and every unit its tables name is in src/, so that the map a
// newcomer reads and the code cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace chime {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = CHIME_SOURCE_DIR;

std::string ReadDocument() {
  std::ifstream in(kSource / "docs" / "architecture.md");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file's unit: its name without the extension, and without the suffix
// of the platform CMake picks it for.
std::string UnitOf(const fs::path& file) {
  static const std::regex kPlatform("_(linux|posix|win)$");
  return std::regex_replace(file.stem().string(), kPlatform, "");
}

// What the tables name in their first column: `unit` or `unit.h`, several
// to a cell.
std::set<std::string> NamedUnits(const std::string& document) {
  static const std::regex kRow("^\\| ([^|]*) \\|");
  static const std::regex kName("`([a-z0-9_]+)(\\.h)?`");
  std::set<std::string> names;
  std::istringstream lines(document);
  for (std::string line; std::getline(lines, line);) {
    std::smatch row;
    if (!std::regex_search(line, row, kRow)) continue;
    const std::string cell = row[1];
    for (std::sregex_iterator it(cell.begin(), cell.end(), kName), end;
         it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

std::set<fs::path> SourceFiles() {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    if (path.extension() != ".cc" && path.extension() != ".h") continue;
    // The entry points are named in the page's opening.
    if (path.stem().string().starts_with("main_")) continue;
    files.insert(path);
  }
  return files;
}

TEST(ArchitectureDocsTest, EveryUnitOfTheSourceIsNamed) {
  const std::set<std::string> named = NamedUnits(ReadDocument());
  ASSERT_FALSE(named.empty());
  for (const fs::path& file : SourceFiles()) {
    const bool found =
        named.contains(file.stem().string()) || named.contains(UnitOf(file));
    EXPECT_TRUE(found) << fs::relative(file, kSource).string()
                       << " is not in docs/architecture.md's tables";
  }
}

TEST(ArchitectureDocsTest, EveryUnitNamedIsInTheSource) {
  std::set<std::string> units;
  for (const fs::path& file : SourceFiles()) {
    units.insert(file.stem().string());
    units.insert(UnitOf(file));
  }
  for (const std::string& name : NamedUnits(ReadDocument())) {
    EXPECT_TRUE(units.contains(name))
        << "docs/architecture.md names " << name << ", which src/ lacks";
  }
}

}  // namespace
}  // namespace chime
