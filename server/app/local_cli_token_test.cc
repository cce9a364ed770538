/*
 * Exercises the token store on real files: how addresses become keys, what a start writes and
 * keeps, and how reads and starts differ on missing or damaged content. Apart from the key test,
 * the tests share a fixture whose environment points into a fresh temporary directory. The state
 * directory is not made in advance, so a test either creates it with the content and mode it needs
 * or leaves that to EnsureLocalCLIToken.
 */
#include "server/app/local_cli_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::app {
namespace {

TEST(LocalCLITokenKey, NormalisesListenAddressesAndURLs) {
  struct Case {
    const char* addr;
    const char* key;
  };
  for (const Case& c : {Case{"127.0.0.1:7331", "127.0.0.1:7331"}, Case{":7331", "127.0.0.1:7331"},
                        Case{"0.0.0.0:7331", "127.0.0.1:7331"}, Case{"[::]:7331", "127.0.0.1:7331"},
                        Case{"", "127.0.0.1:7331"}, Case{"  ", "127.0.0.1:7331"},
                        Case{"localhost:7331", "localhost:7331"}, Case{"[::1]:9000", "[::1]:9000"},
                        Case{"http://localhost", "localhost:7331"},
                        Case{"https://127.0.0.1:8443/", "127.0.0.1:8443"},
                        Case{"http://[::1]:9000/x", "[::1]:9000"}, Case{"9000", "127.0.0.1:9000"},
                        Case{" 192.168.1.5:80 ", "192.168.1.5:80"}}) {
    EXPECT_EQ(LocalCLITokenKey(c.addr), c.key) << '"' << c.addr << '"';
  }
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-token-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // Two levels that do not exist yet, so a first start has to make the parent too.
    state_ = base::paths::Join({dir_->path(), "state", "velnor"});
    path_ = state_ + "/local-cli-tokens.json";
  }
  config::Environment Env() const { return config::Environment(state_, dir_->path()); }
  std::string Content() const { return testutil::ContentOrError(path_); }
  mode_t Mode(const std::string& p) const { return testutil::PermissionBits(p); }
  std::optional<base::TempDir> dir_;
  std::string state_;
  std::string path_;
};

TEST_F(TokenStore, EachStartReplacesOnlyItsOwnAddressesToken) {
  auto a = EnsureLocalCLIToken(Env(), "127.0.0.1:7331", false);
  ASSERT_TRUE(a) << a.error().Message();
  // 32 bytes are 256 bits: 42 characters of 6 bits hold 252, and a 43rd holds the last 4.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  auto b = EnsureLocalCLIToken(Env(), ":9000", true);
  ASSERT_TRUE(b);
  // The exact text fixes the indentation, the final newline and the sorted order of the addresses,
  // and shows ":9000" stored under its full key.
  EXPECT_EQ(Content(), "{\n  \"tokens\": {\n    \"127.0.0.1:7331\": \"" + *a +
                           "\",\n    \"127.0.0.1:9000\": \"" + *b +
                           "\"\n  },\n  \"tls\": {\n    \"127.0.0.1:7331\": false,\n    "
                           "\"127.0.0.1:9000\": true\n  }\n}\n");
  EXPECT_EQ(Mode(path_), 0600);
  EXPECT_EQ(Mode(state_), 0700);

  // A restart on 9000 without TLS: a new token and flag there, 7331 untouched.
  auto b2 = EnsureLocalCLIToken(Env(), "0.0.0.0:9000", false);
  ASSERT_TRUE(b2);
  EXPECT_NE(*b2, *b);
  EXPECT_EQ(*ReadLocalCLIToken(Env(), "127.0.0.1:9000"), *b2);
  // A URL leads to the same entry as the plain address.
  EXPECT_EQ(*ReadLocalCLIToken(Env(), "http://127.0.0.1:7331"), *a);
  EXPECT_FALSE(*ReadLocalCLITLS(Env(), ":9000"));
  EXPECT_FALSE(*ReadLocalCLITLS(Env(), "127.0.0.1:7331"));
}

TEST_F(TokenStore, ReadsOfMissingEntriesAndFiles) {
  auto missing = ReadLocalCLIToken(Env(), " :7331");
  ASSERT_FALSE(missing);
  // The message repeats the address as the caller gave it, hence the two spaces; only the lookup
  // uses the normalised key.
  EXPECT_EQ(missing.error().Message(), "local CLI token not found for  :7331");
  // With no file at all the flag is still a plain false.
  EXPECT_FALSE(*ReadLocalCLITLS(Env(), ""));

  ASSERT_TRUE(base::MkdirAll(state_, 0700));
  // Surrounding white space of a stored token is not part of it; a null tokens object is empty.
  ASSERT_TRUE(base::WriteFile(path_, R"({"tokens": {"127.0.0.1:7331": " abc \n"}})"));
  EXPECT_EQ(*ReadLocalCLIToken(Env(), ""), "abc");
  ASSERT_TRUE(base::WriteFile(path_, R"({"tokens": null})"));
  EXPECT_FALSE(ReadLocalCLIToken(Env(), ""));
}

TEST_F(TokenStore, BlankOrUndecodableFileIsReplacedAtStartButFailsReads) {
  // Directory and file begin with wider modes than the store's, so the checks at the end show that
  // a start narrows them.
  ASSERT_TRUE(base::MkdirAll(state_, 0755));
  // One blank text, one that is not JSON, and one that is valid JSON of the wrong shape.
  for (const char* bad : {" \n\t", "{not json", "[1,2]"}) {
    ASSERT_TRUE(base::WriteFile(path_, bad, 0644));
    // Blank content is left out here because it reads as an empty store, for which the TLS read
    // succeeds with false.
    if (!base::TrimSpace(bad).empty()) {
      EXPECT_FALSE(ReadLocalCLIToken(Env(), "")) << bad;
      EXPECT_FALSE(ReadLocalCLITLS(Env(), "")) << bad;
    }
    auto token = EnsureLocalCLIToken(Env(), "", false);
    ASSERT_TRUE(token) << bad << ": " << token.error().Message();
    EXPECT_EQ(*ReadLocalCLIToken(Env(), "127.0.0.1:7331"), *token);
    EXPECT_EQ(Mode(path_), 0600);
    EXPECT_EQ(Mode(state_), 0700);
  }
}

TEST_F(TokenStore, UnreadableFileStopsTheStartAndIsKept) {
  ASSERT_TRUE(base::MkdirAll(path_, 0700));  // a directory where the file should be
  // Both the first read and the one that looks for undecodable content fail on a directory, so the
  // error is returned and nothing is written over it.
  auto token = EnsureLocalCLIToken(Env(), "", false);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Stat(path_));
}

TEST_F(TokenStore, ConcurrentStartsOnDifferentAddressesKeepEveryEntry) {
  std::vector<std::thread> starts;
  // Sized before the threads start: each writes only its own element, so the vector needs no lock.
  std::vector<std::string> tokens(8);
  for (int i = 0; i < 8; ++i) {
    starts.emplace_back([&, i] {
      // Each call opens the directory for itself, so the lock works between these threads as it
      // does between processes. Without it, two could read the same store and the later write
      // would drop the other's entry.
      auto t = EnsureLocalCLIToken(Env(), ":" + std::to_string(9000 + i), false);
      if (t) tokens[i] = *t;
    });
  }
  for (auto& t : starts) t.join();
  for (int i = 0; i < 8; ++i) {
    // A start that failed shows up here as a missing token.
    auto got = ReadLocalCLIToken(Env(), ":" + std::to_string(9000 + i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, tokens[i]);
  }
}

TEST_F(TokenStore, TLSCertificateFallsBackToTheStateDirectory) {
  // The given paths come back as they are, though the test creates neither file.
  auto given = EnsureTLSCert(Env(), "/c.pem", "/k.pem");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->cert, "/c.pem");
  // A key without a certificate is not a usable pair, so the certificate comes from the state
  // directory.
  auto made = EnsureTLSCert(Env(), "", "/k.pem");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->cert, state_ + "/cert.pem");
  EXPECT_TRUE(base::Stat(made->key));
}

}  // namespace
}  // namespace velnor::app
