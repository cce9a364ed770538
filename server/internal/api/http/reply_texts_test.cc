#include "server/internal/api/http/reply_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/time.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/fs/file.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

class ReplyTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-reply-texts-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }

  // The text as a log holds it: escaped between quotes, in a file of its own. json_size_off
  // makes the length it declares for the reply wrong by that many bytes.
  std::shared_ptr<const session::LogText> InLog(const std::string& text,
                                                int64_t json_size_off = 0) {
    const std::string path = tmp_->path() + "/log" + std::to_string(++logs_);
    const std::string quoted = base::json::QuoteString(text, /*escape_html=*/true);
    EXPECT_TRUE(base::WriteFile(path, "{\"content\":" + quoted + "}\n"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const uint64_t escaped = quoted.size() - 2;
    return std::make_shared<const session::LogText>(std::make_shared<const fs::File>(fd, path), 12,
                                                    escaped, escaped + json_size_off, text.size(),
                                                    "");
  }

  // The body the answer sends, produced as the server would; the producer's failure instead.
  static base::Result<std::string> Produce(net::Response& resp) {
    if (!resp.has_stream()) return resp.body();
    const uint64_t length = resp.stream_length();
    std::string body;
    VELNOR_RETURN_IF_ERROR(resp.ReleaseStream()([&](std::string_view piece) -> base::Status {
      body.append(piece);
      return {};
    }));
    EXPECT_EQ(body.size(), length) << "the length declared";
    return body;
  }

  std::optional<base::TempDir> tmp_;
  int logs_ = 0;
};

// The texts go where their markers stood, wherever that is in the value, escaped as the value
// with the texts in it is written; a value that marks nothing and one in which another string
// holds a marker (the texts read whole then) go out in memory, as RespondJSON sends them.
TEST_F(ReplyTextsTest, TextsGoWhereTheirMarkersStood) {
  const std::string long_text = testing::LongText((1u << 20) + 5, "long ");
  const std::string short_text = "short \"<&>\" \xe2\x80\xa8";
  auto long_log = InLog(long_text);
  auto short_log = InLog(short_text);
  struct Case {
    std::string name;
    bool mark = true;
    bool collide = false;
    bool streamed = true;
  };
  for (const Case& c : std::vector<Case>{{"nested"},
                                         {"nothing marked", false, false, false},
                                         {"a marker held by another string", true, true, false}}) {
    auto make = [&](LogTextMarks* marks) -> json::value {
      auto text = [&](const std::shared_ptr<const session::LogText>& t, const std::string& whole,
                      int64_t seq) -> json::value {
        if (marks == nullptr || !c.mark) return json::value(whole);
        return json::value(marks->Mark(t, "k", seq));
      };
      json::value first = text(long_log, long_text, 1);
      json::value other = c.collide ? first : json::value("<other>");
      return json::object{
          {"items",
           json::array{json::object{{"seq", 1}, {"content", first}},
                       json::object{{"seq", 2}, {"content", text(short_log, short_text, 2)}},
                       json::object{{"seq", 3}, {"content", text(long_log, long_text, 3)}}}},
          {"other", other},
          {"last", text(short_log, short_text, 4)}};
    };
    net::Response resp;
    RespondJSONWithLogTexts(resp, 201, make);
    EXPECT_EQ(resp.status(), 201) << c.name;
    EXPECT_EQ(resp.headers().Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(resp.has_stream(), c.streamed) << c.name;
    net::Response want;
    RespondJSON(want, 201, make(nullptr));
    auto body = Produce(resp);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(body->size(), want.body().size()) << c.name;
    EXPECT_TRUE(*body == want.body()) << c.name << ": the bodies differ";
  }
}

// A reply with texts kept in a log, to a client with an encryption session, goes out sealed as it
// is made (never held whole), and its envelope opens to the very bytes that sealing the reply read
// back whole gives: the body parsed, its keys sorted at every level, written compact again.
TEST_F(ReplyTextsTest, ASealedReplyIsSealedAsItGoesOutWithTheBytesOfTheWholeOne) {
  const std::string long_text = testing::LongText((3u << 20) + 7, "sealed ");
  const std::string short_text = "short \"<&>\" \xe2\x80\xa8 \xc3\xa9";
  auto long_log = InLog(long_text);
  auto short_log = InLog(short_text);
  auto make = [&](LogTextMarks* marks) -> json::value {
    auto text = [&](const std::shared_ptr<const session::LogText>& t, const std::string& whole,
                    int64_t seq) -> json::value {
      if (marks == nullptr) return json::value(whole);
      return json::value(marks->Mark(t, "k", seq));
    };
    return json::object{
        {"z", 1.5},
        {"items", json::array{json::object{{"seq", 1}, {"content", text(long_log, long_text, 1)}},
                              json::object{{"b", nullptr},
                                           {"a", "<a> & \xff bad"},
                                           {"content", text(short_log, short_text, 2)}}}},
        {"big", uint64_t{18446744073709551615u}},
        {"n", -3},
        {"last", text(long_log, long_text, 3)}};
  };
  // What the protection sealed when it made the reply whole.
  net::Response plain;
  RespondJSONWithLogTexts(plain, 201, make);
  auto plain_body = Produce(plain);
  ASSERT_TRUE(plain_body.has_value());
  auto value = base::json::Parse(*plain_body);
  ASSERT_TRUE(value.has_value());
  base::json::SortKeysDeep(*value);
  const std::string want = base::json::Write(*value, {.escape_html = true});

  const std::string key(e2ee::kSessionKeySize, 's');
  e2ee::Manager manager(e2ee::Config{.enabled = true, .node_id = "n", .pairing_secret = "p"});
  ASSERT_TRUE(manager.OpenSessionForClient("browser", key));
  Protection protection({.e2ee = &manager});
  const std::string ts = base::Time::Now().Format();
  auto req = net::Request::Make(
      "GET", "/api/sessions/k",
      net::Headers{{"X-Velnor-E2EE", "1"},
                   {"X-Velnor-Client-ID", "browser"},
                   {"X-Velnor-TS", ts},
                   {"X-Velnor-Proof",
                    e2ee::BuildRequestProof(key, "GET", "/api/sessions/k", ts, "browser")}});
  ASSERT_TRUE(req.has_value());
  net::Response sealed;
  protection.Wrap([&](net::Request&, net::Response& r) { RespondJSONWithLogTexts(r, 201, make); })(
      *req, sealed);
  EXPECT_EQ(sealed.status(), 201);
  EXPECT_EQ(sealed.headers().Get("X-Velnor-E2EE"), "1");
  EXPECT_EQ(sealed.headers().Get("Content-Type"), "application/json");
  EXPECT_TRUE(sealed.has_stream()) << "sealed whole before it went out";
  auto body = Produce(sealed);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  ASSERT_TRUE(body->ends_with("}\n"));
  auto envelope = e2ee::DecodeEnvelope(std::string_view(*body).substr(0, body->size() - 1));
  ASSERT_TRUE(envelope.has_value()) << body->substr(0, 200);
  EXPECT_EQ(e2ee::EncodeEnvelope(*envelope) + "\n", *body);
  auto opened = e2ee::DecryptBytes(key, *envelope);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->size(), want.size());
  EXPECT_TRUE(*opened == want) << "the sealed bytes differ";
}

// A text whose escaped form is not the length declared for it ends the body with an error
// before the body outgrows its declared length, and the failure is logged with the text's place.
TEST_F(ReplyTextsTest, ATextOfAnotherLengthThanDeclaredEndsTheBody) {
  const std::string text = testing::LongText(200u << 10, "text ");
  for (int64_t off : {-1, 1}) {
    auto log = InLog(text, off);
    net::Response resp;
    RespondJSONWithLogTexts(resp, 200, [&](LogTextMarks* marks) -> json::value {
      return json::object{{"content", marks != nullptr ? json::value(marks->Mark(log, "k", 7))
                                                       : json::value(text)}};
    });
    ASSERT_TRUE(resp.has_stream());
    const uint64_t length = resp.stream_length();
    uint64_t sent = 0;
    base::CaptureLogs(true);
    base::Status made = resp.ReleaseStream()([&](std::string_view piece) -> base::Status {
      sent += piece.size();
      return {};
    });
    const std::string logged = base::TakeCapturedLogs();
    base::CaptureLogs(false);
    EXPECT_FALSE(made.has_value()) << off;
    EXPECT_LE(sent, length) << off;
    EXPECT_TRUE(logged.contains("[http] reply.text.error session=k seq=7 err=text escaped"))
        << logged;
  }
}

}  // namespace
}  // namespace velnor::api
