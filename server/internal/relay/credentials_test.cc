// Relay credentials and the device id, on files in a temporary state directory.
#include "server/internal/relay/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/net/testing/testing.h"
#include "server/internal/relay/internal/replace_check.h"

namespace velnor::relay {
namespace {

using net::testing::TempDir;

// Exercises the credentials store and the device id functions on real files in a temporary
// directory, comparing the bytes on disk as well as the values read back. The tests share small
// helpers: one opens a store in a "state" subdirectory that does not exist yet, one reads a file,
// one builds a bound record. Invalid files are planted with a plain write, past the store, to see
// that they are reported and left alone. Opening a store can fail, and the helper then returns
// null, so each test asserts the pointer before using it.
std::unique_ptr<CredentialsStore> NewStore(const TempDir& dir) {
  auto s = CredentialsStore::New(dir.Join("state"));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A failed read comes back as its error text in angle brackets, so a comparison with expected
// contents fails and shows the reason.
std::string Read(const std::string& path) {
  auto d = base::ReadFile(path);
  return d ? *d : "<" + d.error().Message() + ">";
}

// Token and endpoint are both set, which is what makes the record bound; with the default empty
// name, node_name stays out of the file.
Credentials Bound(std::string name = "") {
  Credentials c;
  c.relay = {.device_token = "tok", .node_id = "n1", .node_name = name, .endpoint = "wss://r/t"};
  return c;
}

TEST(RelayCredentials, LoadSaveAndTheFileFormat) {
  TempDir dir;
  auto store = NewStore(dir);
  ASSERT_TRUE(store);
  auto empty = store->Load();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Bound());

  ASSERT_TRUE(store->Save(Bound()));
  // The exact text is pinned: node_name is absent because it is empty, while the empty Quillet
  // token is still written, and there is no final newline.
  EXPECT_EQ(Read(store->path()),
            "{\n  \"relay\": {\n    \"device_token\": \"tok\",\n    \"node_id\": \"n1\",\n"
            "    \"endpoint\": \"wss://r/t\"\n  },\n  \"quillet\": {\n    \"token\": \"\"\n  }\n}");
  struct stat st;
  ASSERT_EQ(stat(store->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store->SaveQuillet("  qt  "));
  auto both = store->Load();
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->Bound());
  EXPECT_EQ(both->relay.node_id, "n1");
  EXPECT_EQ(both->quillet.token, "qt");
  // A relay save passes no Quillet token: the stored one goes.
  ASSERT_TRUE(store->Save(Bound("laptop")));
  auto after = store->Load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->quillet.token, "");
  EXPECT_EQ(after->relay.node_name, "laptop");

  ASSERT_TRUE(store->Clear());
  // The second call finds no file and must still succeed.
  ASSERT_TRUE(store->Clear());
  auto cleared = store->Load();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Bound());
}

TEST(RelayCredentials, RefusalsLeaveTheFileAsItWas) {
  TempDir dir;
  auto store = NewStore(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save(Bound()));
  const std::string before = Read(store->path());
  // One record has an endpoint of spaces only, the other an empty token, so both the trimming and
  // the plain empty case are refused.
  Credentials no_endpoint = Bound();
  no_endpoint.relay.endpoint = "  ";
  Credentials no_token = Bound();
  no_token.relay.device_token = "";
  for (const Credentials& c : {no_endpoint, no_token}) {
    auto st = store->Save(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "relay credentials require device_token and endpoint");
  }
  auto blank = store->SaveQuillet(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "quillet credentials require token");
  EXPECT_EQ(Read(store->path()), before);

  // A token without an endpoint, as stored, is unbound.
  ASSERT_TRUE(base::WriteFile(store->path(), R"({"relay":{"device_token":"t"}})"));
  auto half = store->Load();
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->Bound());

  ASSERT_TRUE(base::WriteFile(store->path(), "{not json"));
  EXPECT_FALSE(store->Load());
  // Saving the Quillet token has to read the relay part first in order to keep it, so a file that
  // does not parse stops the save.
  EXPECT_FALSE(store->SaveQuillet("q"));
  EXPECT_EQ(Read(store->path()), "{not json");
}

TEST(RelayCredentials, SavesReplaceTheFileWholeAndNarrowItsMode) {
  TempDir dir;
  auto store = NewStore(dir);
  ASSERT_TRUE(store);
  // The file starts at 0644, so the 0600 check shows that replacing it narrows the mode and does
  // not carry the old one over.
  ASSERT_TRUE(
      base::WriteFile(store->path(), R"({"relay":{"device_token":"old","endpoint":"e"}})", 0644));
  ExpectReplacedWhole(store->path(), [&] { return store->Save(Bound()); });
  ExpectReplacedWhole(store->path(), [&] { return store->SaveQuillet("q"); });
}

TEST(RelayDeviceID, MadeOnceAndKept) {
  TempDir dir;
  std::string state = dir.Join("state");
  auto id = GetOrCreateDeviceID(state);
  ASSERT_TRUE(id) << id.error().Message();
  // Three characters of prefix plus 18 bytes in base64url: 18 / 3 * 4 = 24, so 27 in all.
  EXPECT_EQ(id->size(), 27u);
  EXPECT_TRUE(id->starts_with("vd_"));
  auto again = GetOrCreateDeviceID(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Read(state + "/device.json"), "{\n  \"device_id\": \"" + *id + "\"\n}");

  net::Headers h;
  ASSERT_TRUE(AttachDeviceID(state, h));
  EXPECT_EQ(h.Get("X-Velnor-Device-ID"), *id);

  // A blank id is valid JSON but no usable id, so a new one is made; the broken file below is an
  // error instead.
  ASSERT_TRUE(base::WriteFile(state + "/device.json", R"({"device_id":"  "})"));
  auto fresh = GetOrCreateDeviceID(state);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(fresh->size(), 27u);

  ASSERT_TRUE(base::WriteFile(state + "/device.json", "[broken"));
  EXPECT_FALSE(GetOrCreateDeviceID(state));
  net::Headers none;
  EXPECT_FALSE(AttachDeviceID(state, none));
  EXPECT_FALSE(none.Has("X-Velnor-Device-ID"));
  EXPECT_EQ(Read(state + "/device.json"), "[broken");
}

}  // namespace
}  // namespace velnor::relay
