/*
 * Checks the key file, the subscription file and the service through their calls and through the
 * text they leave on disk. The fixture supplies a fresh temporary directory and a clock that moves
 * only when a test moves it. Several tests also change a file behind the store's back, with
 * damaged or edited text; this takes effect at once because the store reads its file anew for each
 * operation.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/webpush/webpush.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::webpush {
namespace {

class WebPushStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-webpush-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    // Only the path is formed here. A test that writes a file there itself has to make the
    // directory first.
    state_ = base::paths::Join({tmp_->path(), "state"});
  }
  config::Environment Env() const { return config::Environment(state_, tmp_->path()); }
  std::string StatePath(std::string_view name) const {
    return base::paths::Join({state_, std::string(name)});
  }
  std::shared_ptr<Store> NewTestStore() {
    // The clock reads now_ at each call, so moving now_ also moves the time of stores already
    // built. The lambda holds this, so a store must not outlive the fixture.
    return std::make_shared<Store>(StatePath(kSubscriptionsFileName), [this] { return now_; });
  }
  static Subscription Sub(std::string endpoint, std::string platform = "") {
    return {.endpoint = std::move(endpoint),
            .keys = {.auth = "auth-1", .p256dh = "key-1"},
            .platform = std::move(platform)};
  }

  // Empty until SetUp, because the directory comes from a call that can fail.
  std::optional<base::TempDir> tmp_;
  std::string state_;
  // 2027-01-15T08:00:00Z, fixed so that stored times can be compared exactly.
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

TEST_F(WebPushStateTest, KeysOffOnAndKept) {
  auto off = EnsureConfig(Env(), false, "ops@example.com");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->subject, "ops@example.com");
  EXPECT_TRUE(off->public_key.empty());
  EXPECT_FALSE(*base::Exists(StatePath(kVAPIDFileName)));
  Service disabled(*off, NewTestStore());
  EXPECT_EQ(
      base::json::Write(disabled.Status()),
      R"({"enabled":false,"platform_counts":{},"subscription_count":0,"vapid_public_key":""})");
  // With push off a save is refused, but a removal still succeeds, even for an endpoint that was
  // never stored.
  auto saved = disabled.SaveSubscription(Sub("https://push/x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kErrNotConfigured);
  EXPECT_TRUE(disabled.DeleteSubscription("https://push/x"));

  auto first = EnsureConfig(Env(), true, "ops@example.com");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->enabled);
  // Unpadded base64 carries 6 bits a character: 65 bytes are 520 bits, so 87 characters, and 32
  // bytes are 256 bits, so 43.
  EXPECT_EQ(first->public_key.size(), 87u);
  EXPECT_EQ(first->private_key.size(), 43u);
  EXPECT_EQ(testutil::PermissionBits(StatePath(kVAPIDFileName)), 0600u);
  auto file = base::json::ParseObject(*base::ReadFile(StatePath(kVAPIDFileName)));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("subject").as_string(), "ops@example.com");
  EXPECT_TRUE(file->contains("created_at"));

  // A second start reads the same keys; the subject always comes from the setting.
  auto second = EnsureConfig(Env(), true, "https://ops.example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->subject, "https://ops.example.com");
}

// Two kinds of bad key file are told apart: text that does not parse is an error and stays byte
// for byte, while valid JSON lacking a key leads to new keys.
TEST_F(WebPushStateTest, DamagedKeyFileIsKeptAndALostKeyIsRemade) {
  ASSERT_TRUE(base::MkdirAll(state_));
  ASSERT_TRUE(base::WriteFile(StatePath(kVAPIDFileName), "{not json"));
  EXPECT_FALSE(EnsureConfig(Env(), true));
  EXPECT_EQ(*base::ReadFile(StatePath(kVAPIDFileName)), "{not json");

  // The private key is empty, so the whole pair is made again. Keeping "abc" beside a new private
  // key would leave two halves that do not belong together.
  ASSERT_TRUE(
      base::WriteFile(StatePath(kVAPIDFileName), R"({"public_key":"abc","private_key":""})"));
  auto remade = EnsureConfig(Env(), true);
  ASSERT_TRUE(remade);
  EXPECT_EQ(remade->public_key.size(), 87u);
  EXPECT_NE(remade->public_key, "abc");
}

TEST_F(WebPushStateTest, UpsertRenewsBySameEndpointAndKeepsIdentity) {
  auto store = NewTestStore();
  // Longer than 24 bytes, so the id is a cut: the last path part has 26 characters and the id
  // drops its first two, giving "23456789abcdefghijklmnop".
  const std::string long_endpoint = "https://push.example.net/send/0123456789abcdefghijklmnop";
  // The blanks must go before the id is cut, or the id would end in a blank.
  auto a = store->Upsert(Sub("  " + long_endpoint + " "));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->id, long_endpoint.substr(long_endpoint.size() - 24));
  EXPECT_EQ(a->endpoint, long_endpoint);
  EXPECT_TRUE(a->enabled);
  // Leaves an error on the subscription so that the renewal below has something to clear.
  ASSERT_TRUE(store->MarkError(a->id, " 500 boom "));
  EXPECT_EQ((*store->List())[0].last_error, "500 boom");

  // Without this step the creation and update times would be equal, and the checks could not tell
  // a kept time from a new one.
  now_ = now_.Add(std::chrono::hours(1));
  Subscription renewed = Sub(long_endpoint, " ios ");
  renewed.keys = {.auth = "auth-2", .p256dh = "key-2"};
  renewed.user_agent = " UA ";
  auto b = store->Upsert(renewed);
  ASSERT_TRUE(b);
  auto all = store->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const Subscription& s = (*all)[0];
  EXPECT_EQ(s.id, a->id);
  EXPECT_EQ(s.created_at, a->created_at);
  EXPECT_EQ(s.updated_at, now_);
  EXPECT_EQ(s.keys.p256dh, "key-2");
  EXPECT_EQ(s.user_agent, "UA");
  EXPECT_EQ(s.platform, "ios");
  EXPECT_EQ(s.last_error, "");

  // At 15 characters the endpoint is shorter than 24, so the id is the whole endpoint.
  auto short_one = store->Upsert(Sub("https://p/short"));
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->id, "https://p/short");

  // A key of blanks counts as missing. The refused subscription is not stored, so the file still
  // holds two.
  Subscription no_key = Sub("https://p/other");
  no_key.keys.p256dh = "  ";
  auto refused = store->Upsert(no_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrKeysRequired);

  // The file: an indented array in first-stored order, owner-only, with a final newline.
  auto text = base::ReadFile(store->path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": "));
  EXPECT_TRUE(text->ends_with("]\n"));
  EXPECT_EQ(testutil::PermissionBits(store->path()), 0600u);
  // Of the two stored subscriptions only the renewed one has a user agent, so the first and the
  // last match are the same place.
  EXPECT_EQ(text->find("\"user_agent\""), text->rfind("\"user_agent\""));  // left out when empty

  ASSERT_TRUE(store->Delete(" https://p/short "));
  // A blank argument succeeds and removes nothing; the renewed subscription is the one left.
  ASSERT_TRUE(store->Delete(""));
  EXPECT_EQ(store->List()->size(), 1u);
}

// Every read-modify-write of the file holds the store's lock: concurrent registrations,
// failures and removals never lose each other's changes.
TEST_F(WebPushStateTest, ConcurrentChangesAreAllKept) {
  auto store = NewTestStore();
  // Stored before any thread starts, so the removal in thread 0 has something to remove.
  ASSERT_TRUE(store->Upsert(Sub("https://p/doomed")));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, i] {
      // These endpoints have 11 characters, so each is its own id and can be passed to MarkError
      // as it stands.
      std::string endpoint = "https://p/" + std::to_string(i);
      EXPECT_TRUE(store->Upsert(Sub(endpoint)));
      EXPECT_TRUE(store->MarkError(endpoint, "failed " + std::to_string(i)));
      if (i == 0) {
        EXPECT_TRUE(store->Delete("https://p/doomed"));
      }
    });
  }
  // Destroying a jthread joins it, so every change is finished before the list is read.
  threads.clear();
  auto all = store->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  for (const Subscription& s : *all) {
    EXPECT_EQ(s.last_error, "failed " + s.endpoint.substr(std::string("https://p/").size()));
  }
}

TEST_F(WebPushStateTest, StatusCountsEnabledSubscriptionsByPlatform) {
  auto cfg = EnsureConfig(Env(), true);
  ASSERT_TRUE(cfg);
  auto store = NewTestStore();
  Service svc(*cfg, store);
  // The first pair is spelled out because a bare braced list gives the loop no type to deduce. An
  // empty and a blank platform both count as "unknown".
  for (auto [endpoint, platform] : {std::pair{"https://p/1", ""},
                                    {"https://p/2", " "},
                                    {"https://p/3", "android"},
                                    {"https://p/4", "ios"}}) {
    ASSERT_TRUE(svc.SaveSubscription(Sub(endpoint, platform)));
  }
  // A subscription switched off in the file is not counted and not reachable.
  auto text = *base::ReadFile(store->path());
  auto v = base::json::Parse(text);
  v->as_array()[3].as_object()["enabled"] = false;
  ASSERT_TRUE(base::WriteFile(store->path(), base::json::Write(*v)));

  // Three remain: two unknown and one android. A platform with no enabled subscription is left out
  // rather than shown as 0.
  boost::json::object st = svc.Status();
  EXPECT_EQ(st.at("enabled"), true);
  EXPECT_EQ(st.at("subscription_count"), 3);
  EXPECT_EQ(base::json::Write(st.at("platform_counts")), R"({"android":1,"unknown":2})");
  EXPECT_EQ(st.at("vapid_public_key").as_string(), cfg->public_key);

  auto test = svc.SendTestToEndpoint(base::Background(), "https://p/4");
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error(), kErrNotRegistered);
  EXPECT_EQ(svc.SendTestToEndpoint(base::Background(), "https://p/none").error(),
            kErrNotRegistered);
  EXPECT_EQ(svc.SendTestToEndpoint(base::Background(), "  ").error(), kErrEndpointRequired);
  // Hands over the switched-off subscription directly, which shows that SendToItems itself passes
  // over disabled entries instead of relying on its caller.
  std::vector<Subscription> disabled = {(*store->List())[3]};
  EXPECT_EQ(svc.SendToItems(base::Background(), TestPayload(now_), disabled).error(),
            kErrNoSubscriptions);

  // A damaged file is an error for every operation and is never overwritten.
  ASSERT_TRUE(base::WriteFile(store->path(), "[{"));
  EXPECT_FALSE(store->List());
  EXPECT_FALSE(svc.DeleteSubscription("https://p/1"));
  EXPECT_EQ(*base::ReadFile(store->path()), "[{");
  // Status returns a plain object with no place for an error, so an unreadable file shows as a
  // count of 0.
  EXPECT_EQ(svc.Status().at("subscription_count"), 0);
}

TEST_F(WebPushStateTest, DeduplicatesKeysForThirtyMinutes) {
  auto cfg = EnsureConfig(Env(), true);
  ASSERT_TRUE(cfg);
  Service svc(*cfg, NewTestStore(), {.now = [this] { return now_; }});
  EXPECT_TRUE(svc.ShouldSend("k"));
  // The limit is inclusive: at exactly 30 minutes the key is still dropped.
  now_ = now_.Add(std::chrono::minutes(30));
  EXPECT_FALSE(svc.ShouldSend("k"));
  // Now 31 minutes after the accepted call but 1 minute after the dropped one. Passing here shows
  // that a dropped call does not restart the period.
  now_ = now_.Add(std::chrono::minutes(1));
  EXPECT_TRUE(svc.ShouldSend(" k "));
  // An empty key is not de-duplicated, so two calls in a row both pass.
  EXPECT_TRUE(svc.ShouldSend(""));
  EXPECT_TRUE(svc.ShouldSend(""));
}

TEST(WebPushText, ResponseFailureMessageAndTestPayload) {
  // Both parts are trimmed before they are joined with ": ".
  EXPECT_EQ(ResponseFailureMessage(" 410 Gone ", " bye \n"), "410 Gone: bye");
  EXPECT_EQ(ResponseFailureMessage("", ""), "web push request failed");
  // The 5 is nanoseconds and appears as the last of nine fraction digits, so event ids differ even
  // within one second.
  EXPECT_EQ(notify::Encode(TestPayload(base::Time::FromUnix(1'800'000'000, 5))),
            R"({"type":"test","title":"Velnor","body":"通知已开启","url":"./",)"
            R"("data":{"eventId":"test:2027-01-15T08:00:00.000000005Z","type":"test"}})");
}

}  // namespace
}  // namespace velnor::webpush
