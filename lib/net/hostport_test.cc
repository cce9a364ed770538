/*
 * Runs tables of addresses through both splits, comparing host and port on success and the whole
 * message on refusal. What the general split accepts is also joined again and must give back the
 * input. A failed ASSERT ends its whole test at that row, while a failed EXPECT lets later rows
 * run.
 */
#include "lib/net/hostport.h"

#include <gtest/gtest.h>

namespace velnor::net {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColonWithBracketedIPv6) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  };
  for (const Case& c :
       {Case{"127.0.0.1:7331", "127.0.0.1", "7331"}, Case{"localhost:", "localhost", ""},
        Case{":9000", "", "9000"}, Case{"[::1]:9000", "::1", "9000"},
        Case{"[::]:7331", "::", "7331"}, Case{"[fe80::1%eth0]:80", "fe80::1%eth0", "80"}}) {
    auto r = SplitHostPort(c.addr);
    ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.addr;
    EXPECT_EQ(r->port, c.port) << c.addr;
    // Holds for these rows because their brackets appear just where the host has a ':'; "[a]:80"
    // would come back as "a:80".
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.addr);
  }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
  struct Case {
    const char* addr;
    const char* error;
  };
  // "[::1]" and "[::1]x:80" give the same message by different checks: nothing after ']', and a
  // last ':' that is not next to it.
  for (const Case& c : {Case{"9000", "address 9000: missing port in address"},
                        Case{"::1:80", "address ::1:80: too many colons in address"},
                        Case{"[::1]", "address [::1]: missing port in address"},
                        Case{"[::1]x:80", "address [::1]x:80: missing port in address"},
                        Case{"[::1:80", "address [::1:80: missing ']' in address"},
                        Case{"a]:80", "address a]:80: unexpected ']' in address"},
                        Case{"[a]:8]0", "address [a]:8]0: unexpected bracket in address"}}) {
    auto r = SplitHostPort(c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// What the server listens on, checked before anything is bound (a restart checks it before it
// stops the running service).
TEST(SplitListenAddr, Table) {
  struct Case {
    const char* addr;
    const char* host;  // or the error
    const char* port;  // nullptr for a refusal
  };
  // Ports 0 and 65535 are the ends of the accepted range, and 65536 is the first one past it.
  for (const Case& c :
       {Case{"127.0.0.1:7331", "127.0.0.1", "7331"}, Case{":9000", "", "9000"},
        Case{"[::1]:0", "::1", "0"}, Case{"localhost:65535", "localhost", "65535"},
        Case{"7331", "listen tcp 7331: missing port in address", nullptr},
        Case{"::1:80", "listen tcp ::1:80: too many colons in address", nullptr},
        Case{"h:", "listen tcp h:: invalid port", nullptr},
        Case{"h:65536", "listen tcp h:65536: invalid port", nullptr},
        Case{"h:x1", "listen tcp h:x1: invalid port", nullptr},
        Case{"http://h:1", "listen tcp http://h:1: too many colons in address", nullptr}}) {
    auto r = SplitListenAddr(c.addr);
    // A refusal holds no host or port, so the row must end before r->host is read.
    if (c.port == nullptr) {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Message(), c.host);
      continue;
    }
    ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.addr;
    EXPECT_EQ(r->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace velnor::net
