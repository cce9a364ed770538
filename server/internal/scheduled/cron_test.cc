// The cron engine against an independent reference: a small Go program over the Debian package
// of the widely used Go cron library (testing/peers/cron), built offline by the test. Both are
// asked for the next activation of the same expressions from the same instants in the same
// zones, across daylight-saving changes in both directions, and for the same error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/platform/lookpath.h"
#include "server/internal/scheduled/internal/cron.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::scheduled::cron {
namespace {

// What the engine answers for one row, in the reference's words.
std::string Answer(const std::string& expr, int64_t unix, const std::string& zone_name) {
  auto s = Parse(expr);
  if (!s) return "ERR " + s.error().Message();
  auto zone = LoadZone(zone_name);
  if (!zone) return "BAD zone";
  base::Time next = Next(*s, base::Time::FromUnix(unix), *zone);
  if (next.IsZero()) return "ZERO";
  return "NEXT " + std::to_string(next.Unix());
}

// Builds the reference program in dir; "" on success, else why it could not be built.
std::string BuildReference(const std::string& dir, std::string* program) {
  if (!platform::LookPath("go")) return "go is not on the search path (install golang-go)";
  const std::string lib = "/usr/share/gocode/src/github.com/robfig/cron/parser.go";
  if (auto ok = base::Exists(lib); !ok || !*ok) {
    return lib + " is missing (install golang-github-robfig-cron-dev)";
  }
  *program = dir + "/cronpeer";
  const std::string cmd =
      "cd " + dir + " && HOME=" + dir +
      " GOENV=off GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE=" + dir +
      "/gocache go build -o " + *program + " " + testutil::SourceDir() +
      "/testing/peers/cron/main.go > " + dir + "/build.log 2>&1";
  // The tools are there: a failing build is a fault of the test, not a missing peer.
  auto log = [&] {
    auto text = base::ReadFile(dir + "/build.log");
    return text ? *text : std::string();
  };
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "building the reference failed: " << log();
  return "";
}

struct Row {
  std::string expr;
  int64_t unix;
  std::string zone;
};

// Runs the reference over the rows; one answer per row.
std::vector<std::string> AskReference(const std::string& dir, const std::string& program,
                                      const std::vector<Row>& rows) {
  {
    std::ofstream in(dir + "/rows.tsv");
    for (const Row& r : rows) in << r.expr << '\t' << r.unix << '\t' << r.zone << '\n';
  }
  const std::string cmd = program + " < " + dir + "/rows.tsv > " + dir + "/answers.txt";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir + "/answers.txt");
  std::vector<std::string> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  return answers;
}

// Expressions in the zone of the start time and with a zone of their own.
const std::vector<std::string> kExpressions = {
    "* * * * *",
    "0 * * * *",
    "30 * * * *",
    "0 0 * * *",
    "0 2 * * *",
    "30 2 * * *",
    "59 1 * * *",
    "0 3 * * *",
    "15 1,2,3 * * *",
    "*/15 * * * *",
    "5/20 * * * *",
    "0 */2 * * *",
    "0 1-4 * * *",
    "0 22-23 * * *",
    "0 0 1 * *",
    "0 0 31 * *",
    "0 0 29 2 *",
    "0 0 30 2 *",
    "0 0 * * 0",
    "0 12 * * 1-5",
    "0 9 * * sat,sun",
    "0 9 * * MON",
    "0 0 1 jan *",
    "0 0 1 JAN-MAR *",
    "0 0 15 * 5",
    "0 0 */2 * 1",
    "0 0 1-7 * 1",
    "0 0 ? * 3",
    "0 0 13 * ?",
    "0 0 1,15 * *",
    "0 12 */10 */3 *",
    "0 0 L * *",
    "45 23 31 12 *",
    "0 0 1 */6 *",
    "0 4 8-14 * 0",
    "*/7 */5 * * *",
    "0 0 * * */2",
    "0 0 */1 * *",
    "0 6 * mar-oct *",
    "1,2,,3 * * * *",
    "0 0 * * 6/1",
    "0 2 * 3 0",
    "30 2 * 10 0",
    "0 0 * 11 0",
    "0 1 * * 0",
    "30 0 * * 0",
    "0\u00a03 * * *",
    "0\v3\u3000* * 1-5",
    "30 0 * * *",
    "0 23 * * *",
    "TZ=UTC 0 0 * * *",
    "TZ=Europe/Berlin 30 2 * * *",
    "TZ=America/New_York 0 2 * * *",
    "CRON_TZ=America/New_York 30 1 * * *",
    "CRON_TZ=Australia/Sydney 0 2 * * 0",
    "TZ=Asia/Kolkata 0 0 * * *",
    "TZ=Pacific/Chatham 45 2 * * *",
    "TZ=America/Sao_Paulo 0 0 * * *",
    "TZ=Europe/London   15 1 * * *",
    "TZ=Local 0 0 * * *",
    "TZ=Asia/Tokyo */30 9-17 * * 1-5",
    "TZ=Europe/Berlin 0 0 29 2 1",
    "TZ=America/New_York 59 23 L * *",
    "TZ=Nowhere/Zone 0 0 * * *",
};

// Instants next to daylight-saving changes (both directions, north and south, one where
// midnight is skipped) and a few plain ones.
std::vector<int64_t> StartTimes() {
  const std::vector<int64_t> changes = {
      1774746000,  // 2026-03-29 01:00 UTC: Europe forward
      1792890000,  // 2026-10-25 01:00 UTC: Europe back
      1772953200,  // 2026-03-08 07:00 UTC: New York forward
      1793512800,  // 2026-11-01 06:00 UTC: New York back
      1775318400,  // 2026-04-04 16:00 UTC: Sydney back
      1791129600,  // 2026-10-03 16:00 UTC: Sydney forward
      1541300400,  // 2018-11-04 03:00 UTC: Sao Paulo forward, midnight skipped
      1550372400,  // 2019-02-17 03:00 UTC: Sao Paulo back
  };
  std::vector<int64_t> out;
  for (int64_t c : changes) {
    for (int64_t d : {-5400, -1860, -1, 0, 1740, 3660}) out.push_back(c + d);
  }
  for (int64_t t : {int64_t{1797530645},  // 2026-12-17 18:04:05 UTC
                    int64_t{1709164799},  // 2024-02-28 23:59:59 UTC
                    int64_t{1767223800},  // 2025-12-31 23:30:00 UTC
                    int64_t{0}}) {
    out.push_back(t);
  }
  return out;
}

const std::vector<std::string> kZones = {
    "UTC",          "Europe/Berlin",  "America/New_York", "Australia/Sydney", "America/Sao_Paulo",
    "Asia/Kolkata", "Pacific/Chatham"};

class CronReference : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::Create("velnor-cron-");
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    std::string why = BuildReference(dir(), &program_);
    if (!why.empty()) {
      ready_ = false;
      why_ = why;
    }
  }
  const std::string& dir() const { return tmp_->path(); }
  std::optional<base::TempDir> tmp_;
  std::string program_, why_;
  bool ready_ = true;
};

TEST_F(CronReference, NextActivationsMatchAcrossZonesAndDaylightSaving) {
  VELNOR_REQUIRE_PEER(ready_, why_);
  std::vector<Row> rows;
  for (const std::string& e : kExpressions) {
    for (int64_t t : StartTimes()) {
      for (const std::string& z : kZones) rows.push_back({e, t, z});
    }
  }
  ASSERT_GE(rows.size(), 200u);
  std::vector<std::string> want = AskReference(dir(), program_, rows);
  ASSERT_EQ(want.size(), rows.size());
  int mismatches = 0, nexts = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string got = Answer(rows[i].expr, rows[i].unix, rows[i].zone);
    if (got.starts_with("NEXT")) ++nexts;
    if (got != want[i] && ++mismatches <= 20) {
      ADD_FAILURE() << rows[i].expr << " from " << rows[i].unix << " in " << rows[i].zone
                    << ": got " << got << ", reference " << want[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(nexts, static_cast<int>(rows.size() / 2));
}

TEST_F(CronReference, ErrorTextsMatch) {
  VELNOR_REQUIRE_PEER(ready_, why_);
  // Every parser text the scheduled tasks pass on, and the ways to reach them.
  const std::vector<std::string> bad = {
      "",
      "* * * *",
      "0 0 * * * *",
      "@daily",
      "@every 1h",
      "TZ=UTC @hourly",
      "TZ=Mars/Olympus 0 0 * * *",
      "TZ=../etc/passwd 0 0 * * *",
      "1-2-3 * * * *",
      "*/2/3 * * * *",
      "0 0 0 * *",
      "60 * * * *",
      "0 24 * * *",
      "0 0 32 * *",
      "0 0 * 13 *",
      "0 0 * * 7",
      "0 0 * 0 *",
      "5-1 * * * *",
      "*/0 * * * *",
      "x * * * *",
      "1- * * * *",
      "-5 * * * *",
      "0 0 * foo *",
      "0 0 * * monday",
      "99999999999999999999 * * * *",
      "+5 * * * *",
      "-0 * * * *",
      "*/-1 * * * *",
      "1/x * * * *",
      "0 0 * * ,",
      "0\u00a00 * *",
  };
  std::vector<Row> rows;
  for (const std::string& e : bad) rows.push_back({e, 1797530645, "UTC"});
  std::vector<std::string> want = AskReference(dir(), program_, rows);
  ASSERT_EQ(want.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Answer(rows[i].expr, rows[i].unix, rows[i].zone), want[i]) << rows[i].expr;
  }
}

// The texts as the scheduled tasks show them, without the reference.
TEST(CronParse, ErrorTextsAndAcceptedForms) {
  struct Case {
    std::string expr, want;  // want "" : parses
  } cases[] = {
      {"0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"TZ=Mars/Olympus 0 0 * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"0 9 * * Mon-FRI", ""},
      {"CRON_TZ=Europe/Berlin 0 0 30 2 *", ""},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.expr);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.expr;
  }
}

TEST(CronNext, NeverMatchingGivesTheZeroTimeAndFractionsRoundUp) {
  auto never = Parse("0 0 30 2 *");
  ASSERT_TRUE(never);
  EXPECT_TRUE(Next(*never, base::Time::FromUnix(1797530645), nullptr).IsZero());
  auto every = Parse("* * * * *");
  ASSERT_TRUE(every);
  // From 18:04:05.5 the next minute is 18:05:00; from 18:04:00 exactly it is 18:05 too.
  EXPECT_EQ(Next(*every, base::Time::FromUnix(1797530645, 500000000), nullptr).Unix(), 1797530700);
  EXPECT_EQ(Next(*every, base::Time::FromUnix(1797530640), nullptr).Unix(), 1797530700);
}

TEST(CronFormat, OffsetsOfTheZone) {
  auto berlin = LoadZone("Europe/Berlin");
  auto kolkata = LoadZone("Asia/Kolkata");
  ASSERT_TRUE(berlin && kolkata);
  base::Time t = base::Time::FromUnix(1797530645, 120000000);  // 2026-12-17 18:04:05.12 UTC
  EXPECT_EQ(FormatInZone(t, *berlin), "2026-12-17T19:04:05.12+01:00");
  EXPECT_EQ(FormatInZone(t, *kolkata), "2026-12-17T23:34:05.12+05:30");
  EXPECT_EQ(FormatInZone(t, nullptr), "2026-12-17T18:04:05.12Z");
  EXPECT_EQ(FormatInZone(base::Time(), *berlin), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace velnor::scheduled::cron
