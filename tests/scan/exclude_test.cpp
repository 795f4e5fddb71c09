#include "scan/exclude.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brastow::scan {
namespace {

TEST(ExcludeRulesTest, GlobsAreAnchoredAndMatchWholeElements) {
  const std::string many(10000, 'a');
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += i ? "/a" : "a";
  const struct {
    std::vector<std::string> globs;
    std::string path;
    bool isDir;
    bool foldCase;
    bool want;
  } cases[] = {
      // Anchored: "dev" is the folder below the root, never a name that
      // begins with it nor one further down.
      {{"dev"}, "dev", true, false, true},
      {{"dev"}, "development", true, false, false},
      {{"dev"}, "home/dev", true, false, false},
      {{"dev"}, "dev/null", false, false, false},  // asked directly; the walk never enters dev
      {{"build"}, "build", false, false, true},    // without "/" a file too
      // "**" at the start, in the middle, at the end: none or any number of elements.
      {{"**/node_modules"}, "node_modules", true, false, true},
      {{"**/node_modules"}, "a/b/node_modules", true, false, true},
      {{"**/node_modules"}, "a/node_modules2", true, false, false},
      {{"**/dev"}, "home/user/development", true, false, false},
      {{"a/**/b"}, "a/b", true, false, true},
      {{"a/**/b"}, "a/x/y/b", false, false, true},
      {{"a/**/b"}, "a/x/y/c", false, false, false},
      {{"a/**/b"}, "x/a/b", false, false, false},
      {{"a/**/**/b"}, "a/b", false, false, true},
      {{"cache/**"}, "cache/x/y", false, false, true},
      {{"cache/**"}, "cache2/x", false, false, false},
      {{"**/*.iso"}, "vm/disk.iso", false, false, true},
      {{"**/*.iso"}, "vm/disk.iso.txt", false, false, false},
      // "*" and "?" never cross a separator.
      {{"*.iso"}, "disk.iso", false, false, true},
      {{"*.iso"}, "vm/disk.iso", false, false, false},
      {{"a*b"}, "a/b", false, false, false},
      {{"a?b"}, "a/b", false, false, false},
      {{"*"}, "a/b", false, false, false},
      {{"*"}, "a", false, false, true},
      // "?" is one character, however many bytes it takes.
      {{"?.txt"}, "\xC3\xA9.txt", false, false, true},
      {{"??.txt"}, "\xC3\xA9.txt", false, false, false},
      {{"x?z"}, "x\xE6\x97\xA5z", false, false, true},
      {{"*\xE6\x97\xA5"}, "a\xE6\x97\xA5", false, false, true},
      // A trailing "/" is for folders only.
      {{"build/"}, "build", true, false, true},
      {{"build/"}, "build", false, false, false},
      {{"**/"}, "a/b", true, false, true},
      // Case, folded or not.
      {{"Build"}, "build", true, false, false},
      {{"Build"}, "bUILD", true, true, true},
      {{"**/*.ISO"}, "Vm/Disk.iso", false, true, true},
      {{"\xC3\x89"}, "\xC3\xA9", false, true, false},  // ASCII letters only
      // Spelling that says nothing: a leading "/", "./", doubled separators.
      {{"/build"}, "build", true, false, true},
      {{"./build"}, "build", true, false, true},
      {{"src//gen"}, "src/gen", true, false, true},
      // What would name the root is no glob at all, and the root is never excluded.
      {{"", "/", ".", "./"}, "a", false, false, false},
      {{"**"}, "a/b", false, false, true},
      {{"**"}, "", true, false, false},
      // Any of several.
      {{"x", "**/*.iso", "tmp/"}, "a/b.iso", false, false, true},
      {{"x", "**/*.iso", "tmp/"}, "tmp", false, false, false},
      // Names planted to make a backtracking matcher take forever.
      {{"*a*a*a*b"}, many, false, false, false},
      {{"*a*a*a*a"}, many, false, false, true},
      {{"**/a/**/a/**/a/**/b"}, deep, false, false, false},
      {{"**/a/**/a/**/a/**/a"}, deep, false, false, true},
  };
  for (const auto& c : cases) {
    const ExcludeRules rules(c.globs, c.foldCase);
    EXPECT_EQ(rules.excluded(c.path, c.isDir), c.want)
        << ::testing::PrintToString(c.globs) << " " << c.path.substr(0, 40) << (c.isDir ? " (folder)" : "")
        << (c.foldCase ? " folding" : "");
  }
}

}  // namespace
}  // namespace brastow::scan
