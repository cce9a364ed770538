#include "server/internal/tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::tlsutil {
namespace {

constexpr long kValiditySeconds = 3650L * 24 * 60 * 60;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// What failed, with the first reason OpenSSL queued; the queue is emptied.
base::Error SSLFailure(std::string_view what) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  if (reason == nullptr) return base::Errorf("%s failed", what);
  return base::Errorf("%s: %s", what, reason);
}

base::Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return base::Unexpected(SSLFailure("add certificate extension"));
  }
  return {};
}

base::Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return base::Unexpected(SSLFailure("read PEM"));
  return std::string(data, static_cast<size_t>(n));
}

bool IsLinkLocalOrLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE;  // 127/8, 169.254/16
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  // An IPv4 address written in its IPv6 form is judged as IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    return a.s6_addr[12] == 127 || (a.s6_addr[12] == 169 && a.s6_addr[13] == 254);
  }
  return false;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src =
      sa->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (inet_ntop(sa->sa_family, src, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

}  // namespace

base::Result<std::vector<std::string>> CollectInterfaceIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Unexpected(base::Errorf("route ip+net: %s", std::strerror(errno)));
  }
  std::unique_ptr<ifaddrs, Deleter<ifaddrs, freeifaddrs>> hold(list);
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  // Interfaces in index order, each with its addresses in the order the system lists them.
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    return base::Unexpected(base::Errorf("route ip+net: %s", std::strerror(errno)));
  }
  std::unique_ptr<struct if_nameindex, Deleter<struct if_nameindex, if_freenameindex>> hold_names(
      names);
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr ||
          std::strcmp(a->ifa_name, n->if_name) != 0) {
        continue;
      }
      const int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      if (IsLinkLocalOrLoopback(a->ifa_addr)) continue;
      std::string text = AddressText(a->ifa_addr);
      if (!text.empty()) ips.push_back(std::move(text));
    }
  }
  return ips;
}

base::Status GenerateCert(std::string_view cert_path, std::string_view key_path) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Unexpected(SSLFailure("generate P-256 key"));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> ips, CollectInterfaceIPs());

  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::Unexpected(SSLFailure("create certificate"));
  }
  // Serial number: uniform in [0, 2^128).
  Bignum limit(BN_new());
  Bignum serial(BN_new());
  if (!limit || !serial || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Unexpected(SSLFailure("draw serial number"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("velnor-local"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::Unexpected(SSLFailure("fill certificate"));
  }
  std::string san = "DNS:localhost";
  for (const std::string& ip : ips) san += ",IP:" + ip;
  VELNOR_RETURN_IF_ERROR(
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  VELNOR_RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  VELNOR_RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_alt_name, san));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Unexpected(SSLFailure("sign certificate"));
  }

  Bio cert_pem(BIO_new(BIO_s_mem()));
  // Secure memory is wiped when freed.
  Bio key_pem(BIO_new(BIO_s_secmem()));
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      // The "traditional" form of an EC key is SEC 1 ("EC PRIVATE KEY").
      PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return base::Unexpected(SSLFailure("encode PEM"));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string cert_text, BioText(cert_pem.get()));
  VELNOR_ASSIGN_OR_RETURN(std::string key_text, BioText(key_pem.get()));

  VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(cert_path), 0755));
  VELNOR_RETURN_IF_ERROR(base::WriteFileAtomic(cert_path, cert_text, {.mode = 0644}));
  base::Status key_written = base::WriteFileAtomic(key_path, key_text, {.mode = 0600});
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return key_written;
}

base::Result<CertPaths> EnsureCert(const config::Environment& env, std::string_view cert_file,
                                   std::string_view key_file) {
  if (!cert_file.empty() && !key_file.empty()) {
    return CertPaths{std::string(cert_file), std::string(key_file)};
  }
  auto dir = env.StateDir();
  if (!dir) {
    return base::Unexpected(base::Errorf("cannot determine user config dir: %w", dir.error()));
  }
  CertPaths paths{base::paths::Join({*dir, "cert.pem"}), base::paths::Join({*dir, "key.pem"})};
  struct stat st;
  if (stat(paths.cert.c_str(), &st) != 0 || stat(paths.key.c_str(), &st) != 0) {
    if (auto st_gen = GenerateCert(paths.cert, paths.key); !st_gen) {
      return base::Unexpected(
          base::Errorf("failed to generate self-signed certificate: %w", st_gen.error()));
    }
  }
  return paths;
}

}  // namespace velnor::tlsutil
