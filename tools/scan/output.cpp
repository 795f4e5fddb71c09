/*
 * Builds what brastow-scan writes: rows in table, JSON lines or CSV form, the CSV header, the
 * closing summary and the exit status. Tally is filled one row at a time by add, then read by
 * summary and exitStatus. displayLength and clipToColumns count UTF-8 sequences rather than bytes,
 * which keeps the table aligned when names hold non-ASCII text.
 */
#include "output.hpp"

#include <cmath>
#include <cstdio>

#include "scan/row_text.hpp"
#include "platform.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace brastow::scantool {
namespace {

// A row the service answered shows its score, 0 included (its Detail is the
// answer's "Score: ..., Confidence: ..."); "-" is kept for the rows it gave
// nothing for (errors, skipped files).
std::string fixedScore(const scan::ScanEntry& e) {
  const double score = e.Score;
  // A score of 0 cannot tell an answered row from one with no answer, so in that case the Detail
  // prefix decides.
  const bool answered = score > 0 || std::string_view(e.Detail).starts_with("Score: ");
  if (!answered || !std::isfinite(score)) return "-";
  // The first call only measures. For 0.5 it returns 6, the string is sized 7 to hold the NUL the
  // second call writes, and pop_back drops that NUL, leaving "0.5000".
  const int n = std::snprintf(nullptr, 0, "%.4f", score);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.4f", score);
  s.pop_back();
  return s;
}

void padTo(std::string& s, std::size_t width) {
  // Pads by decoded characters, not bytes. Text already at or past the width is left unchanged.
  const std::size_t len = displayLength(s);
  if (len < width) s.append(width - len, ' ');
}

}  // namespace

void Tally::add(std::string_view status, bool fromCache, bool member) {
  ++rows;
  if (member) ++members;
  if (fromCache) ++cached;
  if (status == "benign") ++benign;
  else if (status == "ransomware") ++ransomware;
  else if (status == "malware") ++malware;
  else if (status == "error") ++error;
  else if (status == "skipped") ++skipped;
  else ++other;
}

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Tally::summary() const {
  // With 5 rows, 2 of them members, 4 benign, 1 error and 1 cached, this gives "3 files, 2
  // members: 4 benign, 1 error (1 from the cache)". Parts with a count of 0 are left out.
  std::string s = counted(rows - members, "file", "files");
  if (members > 0) s += ", " + counted(members, "member", "members");
  const struct {
    const char* one;
    const char* many;
    std::int64_t n;
  } parts[] = {
      {"benign", "benign", benign},    {"ransomware", "ransomware", ransomware},
      {"malware", "malware", malware}, {"other verdict", "other verdicts", other},
      {"error", "errors", error},      {"skipped", "skipped", skipped},
  };
  bool first = true;
  for (const auto& p : parts) {
    if (p.n == 0) continue;
    s += first ? ": " : ", ";
    s += counted(p.n, p.one, p.many);
    first = false;
  }
  if (cached > 0) s += " (" + std::to_string(cached) + " from the cache)";
  if (excluded > 0) s += ", " + std::to_string(excluded) + " excluded";
  if (notExamined > 0) s += ", " + std::to_string(notExamined) + " not examined";
  // run sets windowSent only when a stop cut a wait short, so the clause appears only then.
  if (windowSent >= 0) s += "; " + counted(windowSent, "request", "requests") + " sent in this window";
  return s;
}

int exitStatus(const Tally& t, bool failOnError, bool interrupted, bool serviceFailed) {
  // The checks run in order of precedence. A found verdict, or an error under --fail-on error,
  // gives 1 even after an interruption or a service failure. An interruption outranks a service
  // failure, and plain errors give 2 only when neither happened.
  if (t.found() || (failOnError && t.error > 0)) return 1;
  if (interrupted) return kInterruptedStatus;
  if (serviceFailed) return kServiceFailedStatus;
  return t.error > 0 ? 2 : 0;
}

std::string formatHeader(Format f, bool withCached) {
  switch (f) {
    case Format::Table: return "STATUS      SCORE   PATH\n";
    case Format::Csv:
      return std::string(scan::kCsvHeader) + (withCached ? ",cached\r\n" : "\r\n");
    case Format::Jsonl: break;
  }
  return {};
}

std::string formatRow(Format f, const scan::ScanEntry& e, std::optional<bool> cached, bool toTerminal) {
  std::string out;
  switch (f) {
    case Format::Jsonl: {
      support::JsonWriter w;
      scan::writeScanEntry(w, e);
      out = w.text();
      if (cached) {
        // The row's object is compact and ends with its closing brace.
        out.pop_back();
        out += *cached ? ",\"cached\":true}" : ",\"cached\":false}";
      }
      out.push_back('\n');
      break;
    }
    case Format::Csv: {
      // A name or a service's text could hold ESC, BEL or CR and drive the
      // terminal; on one, each field is shown as the table shows it.
      scan::appendCsvRow(out, e, toTerminal ? printable : nullptr);
      if (cached) out += *cached ? ",true" : ",false";
      out += "\r\n";
      break;
    }
    case Format::Table: {
      out = printable(e.Status);
      padTo(out, 10);
      out += "  ";
      std::string score = fixedScore(e);
      // The score is right-aligned in six columns, the width of "0.5000". A "-" gets five spaces
      // before it, and a longer score pushes the path to the right.
      if (score.size() < 6) out.append(6 - score.size(), ' ');
      out += score + "  " + printable(e.Path);
      for (const std::string& m : e.Member) out += " \u203A " + printable(m);
      out += "\n";
      break;
    }
  }
  return out;
}

std::size_t displayLength(std::string_view text) {
  std::size_t n = 0;
  // Each step advances by the length of one decoded sequence, so "é", which is two bytes, counts
  // as 1.
  for (std::size_t i = 0; i < text.size(); i += support::decodeUtf8(text, i).length) ++n;
  return n;
}

std::string clipToColumns(std::string_view text, std::size_t columns) {
  std::size_t i = 0;
  // Stops after `columns` sequences or at the end of the text, always on a sequence boundary:
  // "héllo" clipped to 2 keeps "hé", which is three bytes.
  for (std::size_t n = 0; i < text.size() && n < columns; ++n) i += support::decodeUtf8(text, i).length;
  return std::string(text.substr(0, i));
}

}  // namespace brastow::scantool
