/*
 * Builds a two-level certificate chain in memory. It makes a P-256 key each for an authority and a
 * server, a self-signed authority certificate, and a server certificate the authority signs for
 * localhost and 127.0.0.1. It then writes both certificates and the server key as PEM text; any
 * OpenSSL failure gives an empty TestPki.
 */
#include "app/client/server/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace server_testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// One day of validity; notBefore is set 60 seconds in the past so the certificates are already
// valid when first checked.
constexpr long kValidSeconds = 24 * 60 * 60;

// Builds the extension from its text form with the issuer and subject set in the context, which
// the "hash" key identifier needs. X509_add_ext appends a copy, so the built extension is freed
// either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; a
// self-signed one when `issuer` is null.
Cert MakeCert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
              EVP_PKEY* issuer_key, bool authority) {
  Cert cert(X509_new(), X509_free);
  if (!cert) return cert;
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For the self-signed authority the certificate is its own signer, so its issuer name equals its
  // subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (authority) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes after every field and extension, since the signature covers them; any failure
  // resets cert to null.
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    cert.reset();
  }
  return cert;
}

// The writer fills a memory BIO, and PEM writers return 1 on success. The BIO data is not
// NUL-terminated, so the string is built from its length, and any failure yields "".
std::string Pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestPki MakeTestPki() {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // A failed key, authority or leaf returns an empty TestPki at once; the unique_ptrs free
  // whatever was made.
  if (!ca_key || !server_key) return {};
  Cert ca = MakeCert(ca_key.get(), "test authority", 1, nullptr, nullptr, true);
  if (!ca) return {};
  Cert leaf = MakeCert(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  if (!leaf) return {};
  TestPki pki;
  pki.ca_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
  pki.server_cert_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, leaf.get()); });
  pki.server_key_pem = Pem([&](BIO* bio) {
    // The null cipher writes the server key unencrypted, with no passphrase.
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

}  // namespace server_testing
