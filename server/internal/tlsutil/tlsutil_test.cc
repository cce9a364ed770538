#include "server/internal/tlsutil/tlsutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::tlsutil {
namespace {

// Output of a shell command (with its errors unless it redirects them itself); the tests check
// files with the openssl program.
std::string Shell(const std::string& command) {
  std::string out;
  const bool own_stderr = command.find("2>") != std::string::npos;
  FILE* p = popen((own_stderr ? command : command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Cert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-tls-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    state_ = base::paths::Join({dir_->path(), "state", "velnor"});
  }
  config::Environment Env() const { return config::Environment(state_, dir_->path()); }
  mode_t Mode(const std::string& p) const { return testutil::PermissionBits(p); }
  std::optional<base::TempDir> dir_;
  std::string state_;
};

TEST_F(Cert, GeneratedPairIsAValidSelfSignedServerCertificate) {
  auto paths = EnsureCert(Env(), "", "");
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(paths->cert, state_ + "/cert.pem");
  EXPECT_EQ(paths->key, state_ + "/key.pem");
  EXPECT_EQ(Mode(paths->cert), 0644);
  EXPECT_EQ(Mode(paths->key), 0600);

  auto key_text = base::ReadFile(paths->key);
  ASSERT_TRUE(key_text);
  EXPECT_TRUE(key_text->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *key_text;
  EXPECT_NE(Shell("openssl ec -check -noout -in " + paths->key).find("EC Key valid"),
            std::string::npos);

  const std::string text = Shell("openssl x509 -text -noout -in " + paths->cert);
  for (const char* want : {"Subject: CN = velnor-local", "Issuer: CN = velnor-local",
                           "ASN1 OID: prime256v1", "X509v3 Key Usage: critical",
                           "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                           "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
  // The loopback addresses are named once each, whatever the interfaces hold.
  EXPECT_EQ(text.find("IP Address:127.0.0.1", text.find("IP Address:127.0.0.1") + 1),
            std::string::npos);
  // 3650 days: the end is ten years (less two or three leap days) after the start.
  const std::string dates = Shell("openssl x509 -noout -startdate -enddate -in " + paths->cert);
  const auto year = [&](std::string_view key) {
    const size_t at = dates.find(key);
    return at == std::string::npos ? 0 : std::stoi(dates.substr(dates.find("GMT", at) - 5, 4));
  };
  EXPECT_EQ(year("notAfter=") - year("notBefore="), 10) << dates;
  // The key belongs to the certificate.
  EXPECT_EQ(Shell("openssl x509 -noout -pubkey -in " + paths->cert),
            Shell("openssl ec -pubout -in " + paths->key + " 2>/dev/null"));
}

TEST_F(Cert, ExistingPairIsKeptAndAHalfPairIsReplaced) {
  auto first = EnsureCert(Env(), "", "");
  ASSERT_TRUE(first);
  const std::string cert1 = *base::ReadFile(first->cert);
  ASSERT_TRUE(EnsureCert(Env(), "", ""));
  EXPECT_EQ(*base::ReadFile(first->cert), cert1);

  // Only the key missing: both are made anew, so the old certificate goes too.
  ASSERT_TRUE(base::RemoveFile(first->key));
  ASSERT_TRUE(EnsureCert(Env(), "", ""));
  EXPECT_NE(*base::ReadFile(first->cert), cert1);
  EXPECT_TRUE(base::ReadFile(first->key));
}

TEST_F(Cert, GivenPathsAreReturnedUncheckedAndOneGivenPathIsIgnored) {
  auto both = EnsureCert(Env(), "/nowhere/c.pem", "/nowhere/k.pem");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->cert, "/nowhere/c.pem");
  EXPECT_EQ(both->key, "/nowhere/k.pem");
  EXPECT_FALSE(base::Stat(state_ + "/cert.pem"));

  auto one = EnsureCert(Env(), "/nowhere/c.pem", "");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->cert, state_ + "/cert.pem");
}

TEST_F(Cert, UnwritableStateDirectoryFails) {
  // A state directory below a regular file cannot be created.
  ASSERT_TRUE(base::WriteFile(dir_->path() + "/file", "x"));
  auto r = EnsureCert(config::Environment(dir_->path() + "/file/velnor", dir_->path()), "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to generate self-signed certificate: "))
      << r.error().Message();
}

TEST_F(Cert, ServesTLSThatAClientTrustingItAccepts) {
  auto paths = EnsureCert(Env(), "", "");
  ASSERT_TRUE(paths);
  net::ServerOptions opts;
  opts.cert_file = paths->cert;
  opts.key_file = paths->key;
  auto server = net::HttpServer::Listen("127.0.0.1:0", opts);
  ASSERT_TRUE(server) << server.error().Message();
  net::Router router;
  router.Get("/health", [](net::Request&, net::Response& resp) { resp.Text(200, "ok"); });
  ASSERT_TRUE((*server)->Start(router.AsHandler()));

  net::ClientOptions client_opts;
  client_opts.ca_file = paths->cert;
  net::HttpClient client(client_opts);
  auto resp = client.Get(base::Background(),
                         "https://localhost:" + std::to_string((*server)->Port()) + "/health");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  (*server)->Close();
}

TEST(InterfaceIPs, StartWithTheLoopbackAddressesAndHoldNoOtherLoopbackOrLinkLocal) {
  auto ips = CollectInterfaceIPs();
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_GE(ips->size(), 2u);
  EXPECT_EQ((*ips)[0], "127.0.0.1");
  EXPECT_EQ((*ips)[1], "::1");
  for (size_t i = 2; i < ips->size(); ++i) {
    const std::string& ip = (*ips)[i];
    EXPECT_FALSE(ip.starts_with("127.") || ip == "::1" || ip.starts_with("fe80:") ||
                 ip.starts_with("169.254."))
        << ip;
  }
}

}  // namespace
}  // namespace velnor::tlsutil
