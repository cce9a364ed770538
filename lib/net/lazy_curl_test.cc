// libcurl joins the process with its first outgoing request, not with the program or a client.
// A test binary of its own, so that no other test has loaded the library before.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/files.h"
#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"

namespace velnor::net {
namespace {

bool CurlMapped() {
  auto maps = base::ReadFile("/proc/self/maps");
  return maps && maps->find("libcurl") != std::string::npos;
}

TEST(LazyCurl, LoadedByTheFirstRequest) {
  Router router;
  router.Get("/hi", [](Request&, Response& resp) { resp.Text(200, "hi"); });
  auto s = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start(router.AsHandler()));

  ASSERT_FALSE(CurlMapped());
  HttpClient client;
  client.CloseIdleConnections();
  EXPECT_FALSE(CurlMapped());
  auto r = client.Get(base::Background(), "http://" + (*s)->Addr() + "/hi");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "hi");
  EXPECT_TRUE(CurlMapped());
  // Idle connections dropped before any request, and after one: the next request still works.
  client.CloseIdleConnections();
  r = client.Get(base::Background(), "http://" + (*s)->Addr() + "/hi");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  (*s)->Close();
}

}  // namespace
}  // namespace velnor::net
