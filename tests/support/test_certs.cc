/*
 * Builds a throwaway CA and a server certificate with OpenSSL and turns them into PEM text or
 * files. MakeTestCertificates makes two P-256 keys and has MakeCertificate issue a self-signed CA,
 * then a server certificate signed by the CA's key. ToPem then converts both certificates and the
 * server key. OpenSSL objects are held in Owned pointers, so every early error return frees them.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>

#include "absl/status/status.h"

namespace testing_support {
namespace {

// Deleter with one overload per OpenSSL type held here, so Owned<T> frees each object with the
// free function of its own type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

absl::Status OpenSslError(const std::string& what) { return absl::InternalError("OpenSSL: cannot " + what); }

// True when `host` parses as an IPv4 or IPv6 address. Sixteen bytes fit either form, and the
// parsed address itself is discarded.
bool IsIp(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Builds one extension from its config-style text, such as critical,CA:TRUE, in a context that
// names the issuer and the subject. It appends the extension at the end of the certificate's
// extension list.
absl::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("add the extension " + value);
  return absl::OkStatus();
}

// A certificate for `subject_cn` with `key`, signed by `issuer_key` under
// `issuer` (itself when null), carrying `extensions` (nid, value).
absl::StatusOr<Owned<X509>> MakeCertificate(const std::string& subject_cn, EVP_PKEY* key, X509* issuer,
                                            EVP_PKEY* issuer_key,
                                            const std::vector<std::pair<int, std::string>>& extensions) {
  Owned<X509> cert(X509_new());
  if (!cert) return OpenSslError("make a certificate");
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("draw a serial number");
  // Clearing the top bit keeps the 128-bit serial positive, since an ASN.1 INTEGER with its high
  // bit set would read as negative.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(number);
    return OpenSslError("set the serial number");
  }
  BN_free(number);
  // Valid from an hour ago (-3600 s) to a week ahead (604800 s), so small clock differences do not
  // reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("collector tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1,
                             -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed for itself.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return OpenSslError("set the certificate's names");
  }
  // Extensions come after the public key and issuer are set. The hash key identifier is derived
  // from this certificate's key, and keyid:always from the signer's.
  for (const auto& [nid, value] : extensions) {
    if (absl::Status status = AddExtension(cert.get(), signer, nid, value); !status.ok()) return status;
  }
  // X509_sign returns the signature's length, so only 0 means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslError("sign the certificate");
  return cert;
}

// Writes the certificate when one is given, otherwise the key, unencrypted. The text is copied out
// because BIO_get_mem_data only points into the buffer that is freed with bio.
absl::StatusOr<std::string> ToPem(X509* cert, EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return OpenSslError("make a memory buffer");
  const int written = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (written != 1) return OpenSslError("write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Creates or truncates `path` with mode 0600 and loops because write may take only part of the
// text. A zero-byte write counts as an error, so the loop cannot spin without progress.
absl::Status WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return absl::InternalError("cannot create " + path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return absl::InternalError("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return absl::InternalError("cannot write " + path);
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<TestCertificates> MakeTestCertificates(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return absl::InvalidArgumentError("a server certificate needs at least one host");
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return OpenSslError("make keys");

  // The CA is self-signed (null issuer) and may sign certificates but cannot act as a server.
  absl::StatusOr<Owned<X509>> ca = MakeCertificate("collector test CA", ca_key.get(), nullptr, ca_key.get(),
                                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                    {NID_subject_key_identifier, "hash"}});
  if (!ca.ok()) return ca.status();

  std::string names;
  for (const std::string& host : hosts) {
    if (!names.empty()) names += ",";
    names += (IsIp(host) ? "IP:" : "DNS:") + host;
  }
  // The server certificate takes the first host as its common name and is signed with the CA's
  // key.
  absl::StatusOr<Owned<X509>> server = MakeCertificate(hosts.front(), server_key.get(), ca->get(), ca_key.get(),
                                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                                        {NID_key_usage, "critical,digitalSignature"},
                                                        {NID_ext_key_usage, "serverAuth"},
                                                        {NID_subject_key_identifier, "hash"},
                                                        {NID_authority_key_identifier, "keyid:always"},
                                                        {NID_subject_alt_name, names}});
  if (!server.ok()) return server.status();

  TestCertificates out;
  absl::StatusOr<std::string> ca_pem = ToPem(ca->get(), nullptr);
  absl::StatusOr<std::string> cert_pem = ToPem(server->get(), nullptr);
  absl::StatusOr<std::string> key_pem = ToPem(nullptr, server_key.get());
  if (!ca_pem.ok()) return ca_pem.status();
  if (!cert_pem.ok()) return cert_pem.status();
  if (!key_pem.ok()) return key_pem.status();
  out.ca_pem = *std::move(ca_pem);
  out.cert_pem = *std::move(cert_pem);
  out.key_pem = *std::move(key_pem);
  return out;
}

// Writes the files in the order ca, cert, key and stops at the first failure, leaving any file
// already written in place.
absl::StatusOr<CertificateFiles> WriteCertificates(const TestCertificates& certs, const std::string& folder) {
  CertificateFiles files{folder + "/ca.pem", folder + "/cert.pem", folder + "/key.pem"};
  for (const auto& [path, text] : {std::pair{files.ca, certs.ca_pem}, std::pair{files.cert, certs.cert_pem},
                                   std::pair{files.key, certs.key_pem}}) {
    if (absl::Status status = WriteFile(path, text); !status.ok()) return status;
  }
  return files;
}

}  // namespace testing_support
