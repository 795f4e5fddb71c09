// The client's budget, its 429 handling and its failure texts, driven through
// a scripted transport and a fake clock so no test waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/scan_client.hpp"
#include "fakes.hpp"

namespace brastow::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Harness;
using testing::sampleRequest;

// Makes calls until one of them has to wait and returns how many went
// through at once before it (the waiting call is made too).
int callsBeforeWait(Harness& h) {
  for (int i = 0; i < 200; ++i) {
    std::size_t before = h.sleeper->sleeps.size();
    auto r = h.client->Scan(sampleRequest());
    EXPECT_TRUE(r.has_value());
    if (h.sleeper->sleeps.size() != before) return i;
  }
  return -1;
}

std::string budgetNotice(const char* secs) {
  return std::string("  Rate limit reached (55/55), waiting ") + secs + "s...\n";
}

TEST(Budget, CreationWindowAdmits55AndTheWaitingCallCountsAsOne) {
  Harness h;
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
  EXPECT_TRUE(h.sleeper->sleeps.empty());
  h.clock->advance(10500ms);

  ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());  // the 56th
  ASSERT_EQ(h.sleeper->sleeps, std::vector<nanoseconds>{50500ms});  // up to 61 s after creation
  EXPECT_EQ(h.notices, std::vector<std::string>{budgetNotice("50")});
  EXPECT_EQ(h.transport->sent.size(), 56u);

  // The new window began with the waiting call counted: 54 more go at once.
  EXPECT_EQ(callsBeforeWait(h), 54);
  EXPECT_EQ(h.sleeper->sleeps.back(), nanoseconds(61s));
  EXPECT_EQ(h.notices.back(), budgetNotice("61"));
}

TEST(Budget, AWindowOpenedAfterSixtySecondsAdmits55) {
  for (auto used : {0, 20, 55}) {
    SCOPED_TRACE(used);
    Harness h;
    for (int i = 0; i < used; ++i) ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
    h.clock->advance(60s);
    // The opening call is counted like any other: no window sends more
    // than the budget.
    EXPECT_EQ(callsBeforeWait(h), 55);
    EXPECT_EQ(h.sleeper->sleeps.back(), nanoseconds(61s));
  }
}

// Senders to one service share its budget: whatever the mix of their calls,
// they get what one sender would, and each waits its own wait.
TEST(Budget, SendersSharingABudgetGetOneSendersShare) {
  Harness a;
  auto budget = std::make_shared<RequestBudget>(a.clock);
  auto sleeperB = std::make_shared<testing::FakeSleeper>(a.clock);
  std::vector<std::string> noticesB;
  auto make = [&](std::shared_ptr<Sleeper> sleeper, std::vector<std::string>* notices) {
    ClientSeams seams;
    seams.transport = a.transport;
    seams.sleeper = std::move(sleeper);
    seams.budget = budget;
    seams.notice = [notices](std::string_view t) { notices->emplace_back(t); };
    return NewClientWithSeams("https://scanner.test", "key", std::move(seams));
  };
  auto clientA = make(a.sleeper, &a.notices);
  auto clientB = make(sleeperB, &noticesB);
  // 30 and 25 in turn spend the window; the next call of either waits.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE((i % 2 == 0 || i >= 50 ? clientA : clientB)->Scan(sampleRequest()).has_value());
  EXPECT_TRUE(a.sleeper->sleeps.empty());
  EXPECT_TRUE(sleeperB->sleeps.empty());
  a.clock->advance(1s);
  ASSERT_TRUE(clientB->Scan(sampleRequest()).has_value());
  EXPECT_EQ(sleeperB->sleeps, std::vector<nanoseconds>{60s});
  EXPECT_EQ(noticesB, std::vector<std::string>{budgetNotice("60")});
  // The waiting call opened the new window counted: 54 more, from either.
  for (int i = 0; i < 54; ++i) ASSERT_TRUE((i % 3 == 0 ? clientB : clientA)->Scan(sampleRequest()).has_value());
  EXPECT_TRUE(a.sleeper->sleeps.empty());
  ASSERT_TRUE(clientA->Scan(sampleRequest()).has_value());
  EXPECT_EQ(a.sleeper->sleeps, std::vector<nanoseconds>{61s});
}

// A sleeper that returns at once (a benchmark's, which skips the waits) opens
// the window it waited for: the budget never loops on a clock that did not
// move.
TEST(Budget, ASleeperThatSkipsTheWaitOpensTheNextWindow) {
  struct Skipping final : Sleeper {
    void sleep(nanoseconds d) override { asked.push_back(d); }
    std::vector<nanoseconds> asked;
  };
  Harness h;
  auto skipping = std::make_shared<Skipping>();
  ClientSeams seams;
  seams.transport = h.transport;
  seams.clock = h.clock;
  seams.sleeper = skipping;
  seams.notice = [](std::string_view) {};
  auto c = NewClientWithSeams("https://scanner.test", "key", std::move(seams));
  for (int i = 0; i < 3 * 55; ++i) ASSERT_TRUE(c->Scan(sampleRequest()).has_value());
  EXPECT_EQ(skipping->asked, (std::vector<nanoseconds>{61s, 61s}));
  EXPECT_EQ(h.transport->sent.size(), 165u);
}

TEST(Budget, ShownWaitIsRoundedHalvesToEven) {
  struct Row {
    nanoseconds elapsed;
    const char* shown;
  } rows[] = {
      {0ns, "61"}, {10500ms, "50"}, {9500ms, "52"}, {58500ms, "2"}, {59500ms, "2"}, {59900ms, "1"},
      {59999999999ns, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    Harness h;
    for (int i = 0; i < 55; ++i) ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
    h.clock->advance(row.elapsed);
    ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
    EXPECT_EQ(h.notices, std::vector<std::string>{budgetNotice(row.shown)});
    EXPECT_EQ(h.sleeper->sleeps, std::vector<nanoseconds>{61s - row.elapsed});
  }
}

TEST(Budget, FailedCallsUseTheBudgetToo) {
  Harness h;
  ScanRequest bad = sampleRequest();
  bad.Features->push_back(std::nan(""));
  for (int i = 0; i < 55; ++i) ASSERT_FALSE(h.client->Scan(bad).has_value());
  ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
  EXPECT_EQ(h.sleeper->sleeps.size(), 1u);
}

HttpResponse tooMany(HeaderList headers) { return HttpResponse{429, std::move(headers), "slow down"}; }

// Once the user asks to stop, a wait is the end of the request: nothing more
// is sent. A request that needs no wait still goes out (the file in hand).
TEST(Interruption, AStopEndsTheRequestAtItsNextWait) {
  Harness noWait;
  noWait.sleeper->stopAsked = true;
  EXPECT_TRUE(noWait.client->Scan(sampleRequest()).has_value());

  Harness budget;
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(budget.client->Scan(sampleRequest()).has_value());
  budget.sleeper->stopAsked = true;
  auto spent = budget.client->Scan(sampleRequest());
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error().text(), kWaitInterrupted);
  EXPECT_EQ(budget.transport->sent.size(), 55u);

  // A 429 wait is taken whatever the service asks, so a stop ends it too.
  for (const char* retryAfter : {"5", "0", "-5", "9223372036854775807"}) {
    SCOPED_TRACE(retryAfter);
    Harness busy;
    busy.transport->script.push_back(tooMany({{"Retry-After", retryAfter}}));
    busy.sleeper->stopAsked = true;
    auto refused = busy.client->Scan(sampleRequest());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kWaitInterrupted);
    EXPECT_EQ(busy.transport->sent.size(), 1u);
  }
}

// The service's value is held between a floor of 1 s and a ceiling of
// 10 minutes, and the notice shows the wait taken.
TEST(ServerRateLimit, RetryAfterDecidesTheWaitWithinFloorAndCeiling) {
  struct Row {
    HeaderList headers;
    const char* shown;
    nanoseconds sleep;
  } rows[] = {
      {{}, "60", 60s},
      {{{"Retry-After", "5"}}, "5", 5s},
      {{{"retry-after", "+7"}}, "7", 7s},
      {{{"RETRY-AFTER", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "60", 60s},
      {{{"Retry-After", "soon"}}, "60", 60s},
      {{{"Retry-After", "1.5"}}, "60", 60s},
      {{{"Retry-After", ""}}, "60", 60s},
      {{{"Retry-After", "1"}}, "1", 1s},
      {{{"Retry-After", "0"}}, "1", 1s},
      {{{"Retry-After", "-3"}}, "1", 1s},
      {{{"Retry-After", "-5"}}, "1", 1s},
      {{{"Retry-After", "-9223372036854775808"}}, "1", 1s},
      {{{"Retry-After", "600"}}, "600", 600s},
      {{{"Retry-After", "601"}}, "600", 600s},
      {{{"Retry-After", "86400000"}}, "600", 600s},
      {{{"Retry-After", "9223372036854775807"}}, "600", 600s},
      {{{"Retry-After", "9223372036854775808"}}, "60", 60s},
      {{{"Retry-After", "2"}, {"Retry-After", "9"}}, "2", 2s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    Harness h;
    h.transport->script.push_back(tooMany(row.headers));
    auto r = h.client->Scan(sampleRequest());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(h.notices, std::vector<std::string>{std::string("  Server rate limit (429), retrying in ") + row.shown +
                                                  "s...\n"});
    EXPECT_EQ(h.sleeper->sleeps, std::vector<nanoseconds>{row.sleep});
    ASSERT_EQ(h.transport->sent.size(), 2u);
    EXPECT_EQ(h.transport->sentAt[1] - h.transport->sentAt[0], row.sleep);
    EXPECT_EQ(h.transport->sent[1].body, h.transport->sent[0].body);
  }
}

TEST(ServerRateLimit, RepeatsAsOftenAsAsked) {
  Harness h;
  h.transport->script = {tooMany({{"Retry-After", "2"}}), tooMany({{"Retry-After", "3"}})};
  ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
  EXPECT_EQ(h.sleeper->sleeps, (std::vector<nanoseconds>{2s, 3s}));
  EXPECT_EQ(h.notices.size(), 2u);
  ASSERT_EQ(h.transport->sent.size(), 3u);
  EXPECT_EQ(h.transport->sent[2].body, h.transport->sent[0].body);
  EXPECT_EQ(h.transport->sent[2].url, h.transport->sent[0].url);
}

// A repeat is counted in the window it goes out in; a 429 wait of a minute
// or more lets the budget open a new window, whose opening call is free.
TEST(ServerRateLimit, TheRepeatCountsInTheSameWindow) {
  struct Row {
    const char* retryAfter;
    int used;                          // calls before the one answered 429
    std::vector<nanoseconds> sleeps;   // of that call
    std::size_t sent;                  // in all, once that call has its answer
    int atOnceAfter;                   // calls that then go through without a wait
  } rows[] = {
      // The 55th call's repeat finds the budget spent: it waits out the
      // window (61 s after its start, 1 s of which the 429 wait took).
      {"0", 54, {1s, 60s}, 56, 54},
      {"-5", 54, {1s, 60s}, 56, 54},
      {"30", 10, {30s}, 12, 43},
      {"59", 0, {59s}, 2, 53},
      {"60", 0, {60s}, 2, 54},
      {"600", 54, {600s}, 56, 54},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.retryAfter) + " after " + std::to_string(row.used));
    Harness h;
    for (int i = 0; i < row.used; ++i) ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
    h.transport->script.push_back(tooMany({{"Retry-After", row.retryAfter}}));
    ASSERT_TRUE(h.client->Scan(sampleRequest()).has_value());
    EXPECT_EQ(h.sleeper->sleeps, row.sleeps);
    EXPECT_EQ(h.transport->sent.size(), row.sent);
    EXPECT_EQ(callsBeforeWait(h), row.atOnceAfter);
  }
}

// A service that answers every request with 429 and a wait of nothing gets
// at most one request a second and never more than the budget in any
// minute, and the scan still ends when it is stopped.
TEST(ServerRateLimit, AnAlways429ServiceCannotMakeTheClientFlood) {
  for (const char* retryAfter : {"0", "-5", "1"}) {
    SCOPED_TRACE(retryAfter);
    Harness h;
    h.transport->fallback = tooMany({{"Retry-After", retryAfter}});
    const auto start = h.clock->now();
    h.sleeper->stopAt = start + 30min;
    auto r = h.client->Scan(sampleRequest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kWaitInterrupted);

    const auto& at = h.transport->sentAt;
    ASSERT_GT(at.size(), 100u);  // it kept repeating for the whole half hour
    EXPECT_LE(at.size(), 30u * 55u);
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(at[i] - at[i - 1], nanoseconds(1s)) << i;
      }
      const std::size_t inMinute = static_cast<std::size_t>(
          std::lower_bound(at.begin() + static_cast<std::ptrdiff_t>(i), at.end(), at[i] + 60s) - at.begin()) - i;
      ASSERT_LE(inMinute, 55u) << "from request " << i;
    }
    EXPECT_LT(at.back(), start + 30min);
    // The first spent budget: 55 requests a second apart, then the rest of
    // the 61 s.
    ASSERT_GE(at.size(), 56u);
    EXPECT_EQ(at[54] - at[0], nanoseconds(54s));
    EXPECT_EQ(at[55] - at[0], nanoseconds(61s));
  }
}

TEST(Scan, FailuresAreWordedByTheirStepWithTheCauseAttached) {
  ScanRequest nan = sampleRequest();
  nan.Features->push_back(std::nan(""));
  ScanRequest inf = sampleRequest();
  inf.Features->push_back(-std::numeric_limits<double>::infinity());
  support::Error sendCause("Failed to connect to 127.0.0.1 port 9: Connection refused");

  struct Row {
    const char* name;
    std::string base;
    ScanRequest req;
    std::optional<support::Result<HttpResponse>> answer;
    std::string text;       // the whole text, or its start when `prefixOnly`
    bool prefixOnly;
    std::string causeText;  // empty: no cause expected
    std::size_t sent;
  } rows[] = {
      {"nan", "https://s.test", nan, {}, "marshal request: json: unsupported value: NaN or infinity", false,
       "json: unsupported value: NaN or infinity", 0},
      {"inf", "https://s.test", inf, {}, "marshal request: ", true, "json: unsupported value: NaN or infinity", 0},
      {"plain http", "http://scanner.example", sampleRequest(), {},
       "create request: refusing to send the API key over plain http to \"scanner.example\"", true, "", 0},
      {"no scheme", "scanner.example", sampleRequest(), {}, "create request: parse \"scanner.example/api/v1/scan\"",
       true, "", 0},
      {"send", "https://s.test", sampleRequest(), support::Error("send request", sendCause),
       "send request: " + sendCause.text(), false, sendCause.text(), 1},
      {"not json", "https://s.test", sampleRequest(), HttpResponse{200, {}, "<html>"},
       "unmarshal response: [json.exception.parse_error.101]", true, "", 1},
      {"wrong type", "https://s.test", sampleRequest(), HttpResponse{200, {}, R"({"verdict":5})"},
       "unmarshal response: member \"verdict\": cannot read a JSON number as a string", false, "", 1},
      {"201", "https://s.test", sampleRequest(), HttpResponse{201, {}, "created"}, "server error 201: created", false,
       "", 1},
      {"204", "https://s.test", sampleRequest(), HttpResponse{204, {}, ""}, "server error 204: ", false, "", 1},
      {"302", "https://s.test", sampleRequest(),
       HttpResponse{302, {{"Location", "https://elsewhere.test/"}}, "moved\r\n"}, "server error 302: moved",
       false, "", 1},
      {"500", "https://s.test", sampleRequest(), HttpResponse{500, {}, std::string("a\0b\r\n", 5)},
       "server error 500: a b", false, "", 1},
      {"500 of 4 MiB", "https://s.test", sampleRequest(), HttpResponse{500, {}, std::string(kMaxAnswerBytes, 'x')},
       "server error 500: " + std::string(1024, 'x') + "\xE2\x80\xA6 (4194304 bytes)", false, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(row.base);
    if (row.answer) h.transport->script.push_back(*row.answer);
    auto r = h.client->Scan(row.req);
    ASSERT_FALSE(r.has_value());
    const support::Error& e = r.error();
    if (row.prefixOnly) {
      EXPECT_TRUE(e.text().starts_with(row.text)) << e.text();
    } else {
      EXPECT_EQ(e.text(), row.text);
    }
    if (!row.causeText.empty()) {
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.root().text(), row.causeText);
    }
    if (e.text().starts_with("create") || e.text().starts_with("unmarshal")) {
      EXPECT_NE(e.cause(), nullptr);
    }
    EXPECT_EQ(h.transport->sent.size(), row.sent);
  }
}

TEST(Scan, SendsTheRequestAsBuilt) {
  Harness h("https://scanner.test/", "");
  ScanRequest req;
  req.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  req.Features = std::vector<double>{1e-7, 0.000001, -0.0, 0, 3, 0.5, 123.25, 1.5e-7, 1e21, 1.2345e25, 0.1};
  ASSERT_TRUE(h.client->Scan(req).has_value());
  ASSERT_EQ(h.transport->sent.size(), 1u);
  const HttpRequest& sent = h.transport->sent[0];
  EXPECT_EQ(sent.url, "https://scanner.test//api/v1/scan");
  EXPECT_EQ(sent.body,
            R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("features":[1e-7,0.000001,-0,0,3,0.5,123.25,1.5e-7,1e+21,1.2345e+25,0.1]})");
  EXPECT_EQ(sent.headers, (HeaderList{{"Content-Type", "application/json"}, {"X-API-Key", ""}}));
}

TEST(Scan, WritesNameSizeAndAbsentFeatures) {
  Harness h("https://scanner.test", "k<&>");
  ScanRequest req;
  req.SHA256 = "ab";
  req.FileName = "a<b>&\xff.exe";
  req.FileSize = -5;
  ASSERT_TRUE(h.client->Scan(req).has_value());
  EXPECT_EQ(h.transport->sent[0].body,
            R"({"sha256":"ab","file_name":"a\u003cb\u003e\u0026\ufffd.exe","file_size":-5,"features":null})");
  EXPECT_EQ(h.transport->sent[0].headers[1].second, "k<&>");
}

TEST(Scan, AnEmptyObjectIsAnEmptyVerdict) {
  Harness h;
  auto r = h.client->Scan(sampleRequest());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Verdict, "");
  EXPECT_EQ(r->RansomwareScore, 0);
  EXPECT_EQ(r->Confidence, 0);
}

}  // namespace
}  // namespace brastow::client
