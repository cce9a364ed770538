// Local services: slug and URL normalisation, and the store in a temporary state directory.
#include "server/internal/relay/services.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/net/testing/testing.h"
#include "server/internal/relay/internal/replace_check.h"

namespace velnor::relay {
namespace {

using net::testing::TempDir;

// A failed read comes back as the error text in angle brackets, so a comparison with the expected
// content fails and prints the cause.
std::string ReadText(const std::string& path) {
  auto d = base::ReadFile(path);
  return d ? *d : "<" + d.error().Message() + ">";
}

// A failed List() is recorded as a test failure here and yields an empty vector, so a caller that
// expects no services can't pass on an error.
std::vector<std::string> Slugs(const ServiceStore& store) {
  std::vector<std::string> out;
  auto list = store.List();
  EXPECT_TRUE(list) << list.error().Message();
  if (list) {
    for (const auto& s : *list) out.push_back(s.slug);
  }
  return out;
}

// The check normalises before it judges: " My-App " counts as valid because it becomes "my-app".
// The length limits are tested on both sides where they matter: 2 characters fail and 3 pass, 40
// pass and 41 fail.
TEST(RelayServiceSlug, Validity) {
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {
      {"ab", false},
      {"a-b", true},
      {"abc", true},
      {"a--b", false},
      {"-ab", false},
      {"ab-", false},
      {"a_b", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {" My-App ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidServiceSlug(c.slug), c.valid) << c.slug;
  EXPECT_EQ(NormalizeServiceSlug("  My-App "), "my-app");
}

TEST(RelayLocalService, Normalisation) {
  struct Case {
    std::string url;
    std::string want;  // the stored URL, or the error text
  } cases[] = {
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
      {"http://[::1]:8080/x/?q=1#f", "http://[::1]:8080/x"},
      {"HTTP://LOCALHOST:4000", "http://LOCALHOST:4000"},
      {" https://localhost//docs// ", "https://localhost//docs"},
      {"http://user@localhost:3000/a", "invalid_local_service_url"},
      {"http://u@127.0.0.1:1@127.0.0.2:7331", "invalid_local_service_url"},
      {"http://:@localhost:3000", "invalid_local_service_url"},
      {"http://localhost:0", "invalid_local_service_url"},
      {"http://localhost:65536", "invalid_local_service_url"},
      {"http://localhost:99999999999", "invalid_local_service_url"},
      {"http://localhost:65535", "http://localhost:65535"},
      {"http://localhost:1", "http://localhost:1"},
      {"ftp://localhost", "invalid_local_service_url"},
      {"http://192.168.1.2:3000", "local_service_host_not_allowed"},
      {"http://example.com", "local_service_host_not_allowed"},
      {"localhost:4000", "invalid_local_service_url"},
      {"not a url", "invalid_local_service_url"},
      {"http://", "invalid_local_service_url"},
      // Hosts and ports that URL parsers read differently.
      {"http://127.0.0.1.:7331", "local_service_host_not_allowed"},
      {"http://127.0.0.1%3a7331", "local_service_host_not_allowed"},
      {"http://127.0.0.1:+7331", "invalid_local_service_url"},
      {"http://127.0.0.1:-1", "invalid_local_service_url"},
      {"http://127.0.0.1:7331:80", "invalid_local_service_url"},
      {"http://[::1]x:7331", "invalid_local_service_url"},
      {"http://localhost%2f:7331", "local_service_host_not_allowed"},
      {"http://127.0.0.1\\@example.com:7331", "invalid_local_service_url"},
  };
  for (const Case& c : cases) {
    // Slug and name are the same valid input for each case, so the URL alone decides the outcome.
    auto s = NormalizeLocalService("web", "", c.url, true);
    EXPECT_EQ(s ? s->local_url : s.error().Message(), c.want) << c.url;
  }
  auto named = NormalizeLocalService(" My-App ", "  Docs  ", "http://localhost:1", false);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->slug, "my-app");
  EXPECT_EQ(named->name, "Docs");
  EXPECT_FALSE(named->enabled);
  // A name of spaces only is trimmed to nothing and then replaced by the slug.
  auto unnamed = NormalizeLocalService("docs", "   ", "http://localhost:1", true);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "docs");
  // The URL is a good one, so the refusal can only come from the slug.
  auto bad = NormalizeLocalService("a--b", "", "http://localhost:1", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid_service_slug");
}

// Walks one store through its life: a missing file, three appended entries, a replacement, a
// refused save and a deletion. Later expectations depend on the state the earlier steps left in
// the file.
TEST(RelayServiceStore, SaveReplacesInPlaceAndDeleteKeepsOrder) {
  TempDir dir;
  auto store = ServiceStore::New(dir.Join("state"));
  ASSERT_TRUE(store);
  ServiceStore& s = **store;
  // New creates the directory but no services file, and a missing file must read as an empty list,
  // not as an error.
  EXPECT_TRUE(Slugs(s).empty());
  // Deleting from a missing file creates it with an empty list.
  ASSERT_TRUE(s.Delete("nothing"));
  // The exact text is fixed: two-space indent, an empty array on one line and no newline at the
  // end.
  EXPECT_EQ(ReadText(s.path()), "{\n  \"services\": []\n}");
  // The empty names and the trailing slash are deliberate input: "three" is later found in the
  // file with its slug as name and its URL without the slash.
  for (const char* slug : {"one", "two", "three"}) {
    ASSERT_TRUE(
        s.Save({.slug = slug, .name = "", .local_url = "http://localhost:1/", .enabled = true}));
  }
  // "TWO" normalises to "two", so this must overwrite the second entry. Comparing raw slugs would
  // append a fourth one, and the order check below would fail.
  ASSERT_TRUE(s.Save(
      {.slug = "TWO", .name = "Second", .local_url = "http://127.0.0.1:2", .enabled = false}));
  EXPECT_EQ(Slugs(s), (std::vector<std::string>{"one", "two", "three"}));
  auto two = s.Get(" Two ");
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ((*two)->name, "Second");
  EXPECT_EQ((*two)->local_url, "http://127.0.0.1:2");
  // An unknown slug is a successful result that holds nullopt, which is why the result and its
  // value are checked separately.
  auto missing = s.Get("four");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto refused =
      s.Save({.slug = "four", .name = "", .local_url = "http://10.0.0.1", .enabled = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "local_service_host_not_allowed");
  // The slug is matched after normalisation here too. The list that remains also shows that the
  // refused "four" was never stored.
  ASSERT_TRUE(s.Delete("ONE"));
  EXPECT_EQ(Slugs(s), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(ReadText(s.path()),
            "{\n  \"services\": [\n    {\n      \"slug\": \"two\",\n      \"name\": \"Second\",\n"
            "      \"local_url\": \"http://127.0.0.1:2\",\n      \"enabled\": false\n    },\n"
            "    {\n      \"slug\": \"three\",\n      \"name\": \"three\",\n"
            "      \"local_url\": \"http://localhost:1\",\n      \"enabled\": true\n    }\n  ]\n}");
  // The save uses a new slug, so the write under check really changes the file's content.
  ExpectReplacedWhole(s.path(), [&] {
    return s.Save({.slug = "five", .name = "", .local_url = "http://localhost:5", .enabled = true});
  });
}

// Writes the file directly instead of through Save, to cover content the store would not produce
// itself.
TEST(RelayServiceStore, FilesAsFound) {
  TempDir dir;
  auto store = ServiceStore::New(dir.Join("state"));
  ASSERT_TRUE(store);
  ServiceStore& s = **store;
  for (const char* blank : {"", "  \n\t"}) {
    ASSERT_TRUE(base::WriteFile(s.path(), blank));
    EXPECT_TRUE(Slugs(s).empty());
  }
  // An entry that does not normalise is left out, and gone after the next write.
  ASSERT_TRUE(base::WriteFile(s.path(), R"({"services":[
    {"slug":"first","name":"F","local_url":"http://localhost:1","enabled":true},
    {"slug":"x","name":"bad","local_url":"http://localhost:2","enabled":true},
    {"slug":"third","name":"T","local_url":"http://localhost:3/","enabled":false}]})"));
  // The slug "x" is one character long, below the minimum of three, so its entry disappears while
  // its neighbours keep their order.
  EXPECT_EQ(Slugs(s), (std::vector<std::string>{"first", "third"}));
  // No entry matches, yet the file is rewritten from the normalised list, and this is what removes
  // the bad entry from disk.
  ASSERT_TRUE(s.Delete("nothing"));
  EXPECT_EQ(ReadText(s.path()).find("\"x\""), std::string::npos);
  EXPECT_EQ(Slugs(s), (std::vector<std::string>{"first", "third"}));
  // A file that is not JSON fails every operation and stays as it is.
  ASSERT_TRUE(base::WriteFile(s.path(), "{broken"));
  EXPECT_FALSE(s.List());
  EXPECT_FALSE(s.Get("first"));
  EXPECT_FALSE(
      s.Save({.slug = "new", .name = "", .local_url = "http://localhost:1", .enabled = true}));
  EXPECT_FALSE(s.Delete("first"));
  // Writing after a failed load would replace whatever the damaged file still holds with a nearly
  // empty list, so its bytes must be unchanged.
  EXPECT_EQ(ReadText(s.path()), "{broken");
}

}  // namespace
}  // namespace velnor::relay
