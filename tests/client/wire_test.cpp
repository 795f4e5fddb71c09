// Reading the service's answer: member matching, nulls, and what fails.
#include <gtest/gtest.h>


#include "client/scan_client.hpp"
#include "client/wire.hpp"

namespace brastow::client {
namespace {

// Rows list want in field order: SHA256, Verdict, Confidence, RansomwareScore, ScanTimeMs,
// Threshold, ModelVersion. Member names match regardless of case (VERDICT, ConFidence) and under
// Unicode case folding. Near names such as verdic, verdict_ or "model version" are ignored.
// Unknown members like extra are skipped even when they nest a verdict.
TEST(Unmarshal, ReadsMembersByTheMatchingRule) {
  struct Row {
    const char* body;
    ScanResponse want;
  } rows[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"sha256":"ab","verdict":"ransomware","confidence":0.75,"ransomware_score":0.9,)"
       R"("scan_time_ms":12,"threshold":0.5,"model_version":"m1","extra":[1,{"verdict":3}]})",
       {"ab", "ransomware", 0.75, 0.9, 12, 0.5, "m1"}},
      {R"({"VERDICT":"malware","Ransomware_Score":1e2,"ConFidence":-2.5})", {"", "malware", -2.5, 100, 0, 0, ""}},
      // Several members for one field: the last one met wins.
      {R"({"verdict":"a","Verdict":"b"})", {"", "b", 0, 0, 0, 0, ""}},
      {R"({"Verdict":"b","verdict":"a"})", {"", "a", 0, 0, 0, 0, ""}},
      // Null leaves the field as it was.
      {R"({"verdict":"benign","verdict":null,"confidence":null})", {"", "benign", 0, 0, 0, 0, ""}},
      // U+017F LONG S folds onto s.
      {"{\"\xC5\xBFha256\":\"x\"}", {"x", "", 0, 0, 0, 0, ""}},
      {R"({"threshold":18446744073709551615,"scan_time_ms":-9223372036854775808})",
       {"", "", 0, 0, -9223372036854775808.0, 18446744073709551615.0, ""}},
      {R"({"verdict_":"x","verdic":"y","model version":"z"})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = unmarshalScanResponse(row.body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->SHA256, row.want.SHA256);
    EXPECT_EQ(r->Verdict, row.want.Verdict);
    EXPECT_EQ(r->Confidence, row.want.Confidence);
    EXPECT_EQ(r->RansomwareScore, row.want.RansomwareScore);
    EXPECT_EQ(r->ScanTimeMs, row.want.ScanTimeMs);
    // The threshold row expects 2^64-1 and -2^63 as the nearest doubles: integers past double
    // precision are converted, not refused.
    EXPECT_EQ(r->Threshold, row.want.Threshold);
    EXPECT_EQ(r->ModelVersion, row.want.ModelVersion);
  }
}

// Text that is not JSON fails as a parse error even when a wrong type appears earlier in it. A
// wrong type names the member in its lower-case wire form, even when the body spelled it
// Model_Version. 1e400 fails as out_of_range.406, not as a wrong type.
TEST(Unmarshal, WrongTypesAndBrokenTextFail) {
  struct Row {
    const char* body;
    const char* textStart;
  } rows[] = {
      {"", "[json.exception.parse_error.101]"},
      {"not json", "[json.exception.parse_error.101]"},
      {R"({"verdict":"x"} trailing)", "[json.exception.parse_error.101]"},
      {R"({"verdict":"x")", "[json.exception.parse_error.101]"},
      // Broken text outranks a wrong type met before the break.
      {R"({"verdict":1,)", "[json.exception.parse_error.101]"},
      {R"({"verdict":1})", "member \"verdict\": cannot read a JSON number as a string"},
      {R"({"confidence":"high"})", "member \"confidence\": cannot read a JSON string as a number"},
      {R"({"Model_Version":false})", "member \"model_version\": cannot read a JSON boolean as a string"},
      {R"({"threshold":[0.5]})", "member \"threshold\": cannot read a JSON array as a number"},
      {R"({"sha256":{}})", "member \"sha256\": cannot read a JSON object as a string"},
      {R"({"ransomware_score":1e400})", "[json.exception.out_of_range.406]"},
      {"[]", "cannot read a JSON array as a scan response object"},
      {"\"benign\"", "cannot read a JSON string as a scan response object"},
      {"7", "cannot read a JSON number as a scan response object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = unmarshalScanResponse(row.body);
    ASSERT_FALSE(r.has_value());
    // Only a prefix is compared, since the parser's text goes on with position details that the
    // rows do not pin down.
    EXPECT_TRUE(r.error().text().starts_with(row.textStart)) << r.error().text();
  }
}

// Only short texts are kept from an answer: a long verdict or model version
// fails the answer, and the parser's own text quotes no more than an excerpt.
TEST(Unmarshal, AnswersAreBoundedWhereTheyAreKept) {
  // A text of exactly kMaxAnswerText bytes is accepted in both kept string members; the rows below
  // show the limit is 1024.
  const std::string limit(kMaxAnswerText, 'v');
  auto ok = unmarshalScanResponse(R"({"verdict":")" + limit + R"(","model_version":")" + limit + "\"}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Verdict, limit);

  // Each over-long text fails with its exact length, from 1025 up to 4 << 20 = 4194304 bytes, and
  // with the member's lower-case wire name.
  struct Row {
    std::string body;
    std::string text;
  } rows[] = {
      {R"({"verdict":")" + limit + "v\"}", "member \"verdict\": a text of 1025 bytes, more than 1024"},
      {R"({"Model_Version":")" + std::string(4 << 20, 'm') + "\"}",
       "member \"model_version\": a text of 4194304 bytes, more than 1024"},
      {R"({"sha256":")" + std::string(2000, 'a') + "\"}", "member \"sha256\": a text of 2000 bytes, more than 1024"},
  };
  for (const Row& row : rows) {
    auto r = unmarshalScanResponse(row.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), row.text);
  }

  // An unterminated string of 4 MiB: the parser quotes the whole token.
  auto broken = unmarshalScanResponse(R"({"verdict":")" + std::string(4 << 20, 'x'));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("[json.exception.parse_error.101]")) << broken.error().text();
  // Whatever the parser quotes of the 4 MiB token, the error text handed back stays under 1100
  // bytes.
  EXPECT_LT(broken.error().text().size(), 1100u);
}

// has_value means the key may be sent to the URL. Accepted hosts are localhost in any case, [::1]
// in either spelling, and dotted 127.x.y.z with parts 0-255 and no leading zero. Refused are short
// or numeric forms of 127, userinfo that hides another host, IPv4-mapped or zoned IPv6, and
// schemes other than http and https.
TEST(ServiceURL, OnlyHttpsOrLoopbackHttpCarriesTheKey) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://scanner.example/api/v1/scan", true},
      {"HTTPS://scanner.example:8443//api/v1/scan", true},
      {"http://127.0.0.1:8080/api/v1/scan", true},
      {"http://127.255.3.4/api/v1/scan", true},
      {"http://localhost/api/v1/scan", true},
      {"HTTP://LocalHost:1/api/v1/scan", true},
      {"http://[::1]:9000/api/v1/scan", true},
      {"http://[0:0:0:0:0:0:0:1]/api/v1/scan", true},
      {"http://user:pw@127.0.0.1/api/v1/scan", true},
      {"http://scanner.example/api/v1/scan", false},
      {"http://10.0.0.1/api/v1/scan", false},
      {"http://128.0.0.1/api/v1/scan", false},
      {"http://127.0.0.1.evil.example/api/v1/scan", false},
      {"http://127.0.0.1@evil.example/api/v1/scan", false},
      {"http://a@127.0.0.1@evil.example/api/v1/scan", false},
      {"http://0127.0.0.1/api/v1/scan", false},
      {"http://127.1/api/v1/scan", false},
      {"http://2130706433/api/v1/scan", false},
      {"http://127.0.0.256/api/v1/scan", false},
      {"http://localhost.evil.example/api/v1/scan", false},
      {"http://[::2]/api/v1/scan", false},
      {"http://[::ffff:127.0.0.1]/api/v1/scan", false},
      {"http://[::1%25lo]/api/v1/scan", false},
      {"http://127.0.0.1:80x/api/v1/scan", false},
      {"http://127.0.0.1\\@evil.example/api/v1/scan", false},
      {"ftp://127.0.0.1/api/v1/scan", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:8080/api/v1/scan", false},
      {"/api/v1/scan", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(checkServiceURL(row.url).has_value(), row.allowed);
  }
}

// A URL that can never work is refused, each refusal naming what is wrong.
TEST(ServiceURL, EachRefusalNamesWhatIsWrong) {
  // Ports outside 1-65535 are named as written, even past 64 bits, while an empty port after ':'
  // is accepted.
  const struct {
    const char* url;
    const char* why;  // "" when the URL is taken
  } rows[] = {
      {"https://", "no host"},
      {"https:///path", "no host"},
      {"https://user@/x", "no host"},
      {"http://:8080", "no host"},
      {"https://host:99999", "port 99999 is not in 1-65535"},
      {"https://host:0", "port 0 is not in 1-65535"},
      {"https://host:65536/", "port 65536 is not in 1-65535"},
      {"https://host:18446744073709551617", "port 18446744073709551617 is not in 1-65535"},
      {"https://host:65535", ""},
      {"https://host:1", ""},
      {"https://host:/", ""},  // an empty port is the scheme's own
      {"https://[::1]:443", ""},
      {"https://sub.host-name_x.example", ""},
      {"https://ho st", "the URL holds a space"},
      {"https://host/a b", "the URL holds a space"},
      {"https://host\n", "the URL holds a control character"},
      {"https://ho<st", "invalid character \"<\" in the host"},
      {"https://[::1x]", "invalid character \"x\" in the host"},
      {"", "the URL is empty"},
      {"scanner.example", "missing \"scheme://\""},
      {"ftp://h", "unsupported scheme \"ftp\" (https, or http to localhost or a loopback address)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto r = checkServiceURL(row.url);
    // An empty why means the URL must be accepted; otherwise the error must read parse
    // "<excerpt>": <why>.
    if (*row.why == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The URL is quoted as an excerpt: without its control characters.
    EXPECT_TRUE(r.error().text().starts_with("parse \"")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("\": " + std::string(row.why))) << r.error().text();
  }
  // Blanks around a URL are no part of it: taken away before the check.
  EXPECT_EQ(trimServiceURL(" \thttps://scanner.example \r\n"), "https://scanner.example");
  EXPECT_TRUE(checkServiceURL(trimServiceURL("  https://scanner.example  ")).has_value());
  EXPECT_EQ(serviceHost("https://user:pw@scanner.example:8443/base"), "scanner.example:8443");
}

}  // namespace
}  // namespace brastow::client
