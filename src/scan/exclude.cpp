#include "scan/exclude.hpp"

#include <cstdint>

namespace brastow::scan {
namespace {

#ifdef _WIN32
constexpr bool kPlatformFoldsCase = true;
bool isSeparator(char c) { return c == '/' || c == '\\'; }
#else
constexpr bool kPlatformFoldsCase = false;
bool isSeparator(char c) { return c == '/'; }
#endif

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the UTF-8 character starting at `s[i]`, so that "?" stands
// for a character and not a byte; a stray continuation or a cut sequence
// counts as one.
std::size_t charLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  std::size_t len = 1;
  while (len < n && i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xc0) == 0x80) ++len;
  return len;
}

std::size_t skipSeparators(std::string_view path, std::size_t i) {
  while (i < path.size() && isSeparator(path[i])) ++i;
  return i;
}

// The element of `path` that starts at `i`.
std::string_view elementAt(std::string_view path, std::size_t i) {
  std::size_t end = i;
  while (end < path.size() && !isSeparator(path[end])) ++end;
  return path.substr(i, end - i);
}

// The last element of `path`, trailing separators left out.
std::string_view lastElementOf(std::string_view path) {
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

ExcludeRules::ExcludeRules(const std::vector<std::string>& globs) : ExcludeRules(globs, kPlatformFoldsCase) {}

ExcludeRules::ExcludeRules(const std::vector<std::string>& globs, bool foldCase) : foldCase_(foldCase) {
  for (const std::string& text : globs) {
    Glob g;
    g.dirOnly = !text.empty() && isSeparator(text.back());
    for (std::string_view e : splitElements(text)) {
      // A path below the root has no "." elements: "./build" is "build".
      if (e == ".") continue;
      // Two "**" in a row say no more than one.
      if (e == "**" && !g.elements.empty() && g.elements.back() == "**") continue;
      g.elements.emplace_back(e);
    }
    if (g.elements.empty()) continue;  // "" or "/" would exclude the root itself
    globs_.push_back(std::move(g));
    text_.push_back(text);
  }
}

// "*" and "?" within one element: the greedy match that goes back only to
// the latest "*", linear in the name for each "*" of the pattern, so a name
// planted to be slow to match (thousands of "a" against "*a*a*a*b") is not.
bool ExcludeRules::elementMatches(std::string_view p, std::string_view s) const {
  std::size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      si += charLength(s, si);
    } else if (pi < p.size() && (foldCase_ ? foldAscii(p[pi]) == foldAscii(s[si]) : p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      starS += charLength(s, starS);
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The same greedy match one level up: elements for characters, "**" for "*",
// and each other pattern element matching exactly one path element, so the
// work is bounded by the pattern's elements times the path's. The path's
// elements are found in place, by position (each one's start), since the walk
// asks about every entry.
bool ExcludeRules::matches(const Glob& g, std::string_view path) const {
  const std::vector<std::string>& p = g.elements;
  // Most entries fail on their last name ("**/*.iso" against "f.exe"), which
  // is told first: otherwise each entry of a deep tree would cost its whole
  // path again.
  if (p.back() != "**" && !elementMatches(p.back(), lastElementOf(path))) return false;
  std::size_t pi = 0, si = skipSeparators(path, 0), starP = SIZE_MAX, starS = 0;
  while (si < path.size()) {
    if (pi < p.size() && p[pi] == "**") {
      starP = pi++;
      starS = si;
      continue;
    }
    const std::string_view e = elementAt(path, si);
    if (pi < p.size() && elementMatches(p[pi], e)) {
      ++pi;
      si = skipSeparators(path, si + e.size());
    } else if (starP != SIZE_MAX) {
      pi = starP + 1;
      starS = skipSeparators(path, starS + elementAt(path, starS).size());
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "**") ++pi;
  return pi == p.size();
}

bool ExcludeRules::excluded(std::string_view relative, bool isDir) const {
  if (globs_.empty() || skipSeparators(relative, 0) == relative.size()) return false;
  for (const Glob& g : globs_) {
    if (g.dirOnly && !isDir) continue;
    if (matches(g, relative)) return true;
  }
  return false;
}

std::string relativeBelow(std::string_view root, std::string_view path) {
  while (root.size() > 1 && isSeparator(root.back())) root.remove_suffix(1);
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return {};
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && !isSeparator(rest.front()) && !(root.size() >= 1 && isSeparator(root.back()))) return {};
  while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
  std::string out(rest);
  for (char& c : out)
    if (isSeparator(c)) c = '/';
  return out;
}

}  // namespace brastow::scan
