/*
 * Cleans a path by text alone: the volume prefix is kept as given, runs of separators collapse,
 * "." elements drop, and each ".." removes the element before it, or is kept when a relative path
 * has nothing left to remove. An empty result becomes ".".
 */
#include "scan/file_system.hpp"

namespace brastow::scan {

std::string cleanPathWith(std::string_view path, std::size_t volumeLen, char sep) {
  const std::string_view volume = path.substr(0, volumeLen);
  const std::string_view p = path.substr(volume.size());
  if (p.empty()) {
    // A UNC volume (\\host\share) stands for itself; "C:" becomes "C:.".
    if (volume.size() > 1 && volume[0] == sep && volume[1] == sep) return std::string(volume);
    return std::string(volume) + ".";
  }
  const bool rooted = p.front() == sep;
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  // Below `dotdot` the output cannot be backtracked over by "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    i = dotdot = 1;
  }
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == sep) {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == sep)) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == sep)) {
      i += 2;
      if (out.size() > dotdot) {
        // Backs up to the last separator above `dotdot`: "a/b" becomes "a", and "a" becomes empty,
        // since the scan stops at `dotdot` 0.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (i < n && p[i] != sep) out.push_back(p[i++]);
    }
  }
  if (out.empty()) out.push_back('.');
  return std::string(volume) + out;
}

}  // namespace brastow::scan
