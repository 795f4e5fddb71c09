#pragma once
// Exclusions: what a scan or a watch leaves alone, as globs matched against
// an entry's path relative to the scanned or watched root.
//
// A glob is anchored: it must match the whole relative path, from its first
// element to its last, never a part of it. "build" is the folder build
// directly below the root and nothing else; "**/build" is a folder build at
// any depth; "*.iso" only the images directly below the root, "**/*.iso"
// every one. Matching whole elements is what keeps "dev" from also catching
// "development", the trap of unanchored patterns.
//   *   any run of characters within one element (never a separator)
//   ?   one character within one element
//   **  as a whole element: any number of elements, none included
// A glob ending in "/" matches folders only. A leading "/" is dropped (every
// glob is anchored at the root anyway), and on Windows "\" separates
// elements like "/". Any other character stands for itself; letters match
// either case where the platform's names do (Windows; ASCII letters).

#include <string>
#include <string_view>
#include <vector>

namespace brastow::scan {

class ExcludeRules {
 public:
  // No globs: nothing is excluded.
  ExcludeRules() = default;
  // `foldCase`: letters match either case (the platform's default when not given).
  explicit ExcludeRules(const std::vector<std::string>& globs);
  ExcludeRules(const std::vector<std::string>& globs, bool foldCase);

  bool empty() const { return globs_.empty(); }
  const std::vector<std::string>& globs() const { return text_; }

  // Whether the entry at `relative` (elements joined by "/", no leading
  // separator; "" is the root, which is never excluded) is excluded.
  bool excluded(std::string_view relative, bool isDir) const;

 private:
  struct Glob {
    std::vector<std::string> elements;  // "**" stands for any number of elements
    bool dirOnly = false;
  };
  bool matches(const Glob& g, std::string_view path) const;
  bool elementMatches(std::string_view pattern, std::string_view name) const;

  std::vector<Glob> globs_;
  std::vector<std::string> text_;
  bool foldCase_ = false;
};

// The path of `path` below `root`, elements joined by "/"; "" for the root
// itself and for a path that does not lie below it (which nothing excludes).
// Both are compared as given, so both must be cleaned alike.
std::string relativeBelow(std::string_view root, std::string_view path);

}  // namespace brastow::scan
