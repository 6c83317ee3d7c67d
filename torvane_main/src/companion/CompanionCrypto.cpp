/*
 * Makes and uses the RSA keys of the companion pairing and the unit's own TLS certificate, all
 * through OpenSSL's EVP interface. Key pairs are generated as PEM text into caller buffers. A
 * challenge is 128 random bytes, of which the first 100 are encrypted with a peer's public key,
 * decrypted with the matching private key and compared in constant time. Both challenge functions
 * read their key through companionCrypto_ReadKey, which accepts only RSA keys. The certificate is
 * self-signed and written together with its key to one file, which is built under a temporary name
 * and then renamed into place; the per-side names at the end forward to the shared functions.
 */
#include "CompanionCrypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <openssl/bn.h>

namespace {

// Deleters for std::unique_ptr, so every early return below frees the OpenSSL objects made so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns a new RSA key of the given size, or null when any step of context setup or generation
// fails; the generation context is freed in every case.
EVP_PKEY* makeRsa(int bits) {
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
    return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
  return key;
}

// The text of a memory BIO into out (capacity bytes); 1, or 0 when it does not fit.
int bioText(BIO* bio, char* out, int capacity) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // n must stay below capacity to leave room for the terminating NUL: with capacity 1000, a text
  // of up to 999 characters fits.
  if (n <= 0 || n >= capacity) return 0;
  memcpy(out, data, size_t(n));
  out[n] = 0;
  return 1;
}

}  // namespace

int companionCrypto_CreateKeyPair(char* publicOut, char* privateOut, int capacity) {
  // The 1000-byte floor leaves room for the PEM text of a 1024-bit key.
  if (!publicOut || !privateOut || capacity < 1000) return -1;
  BioPtr pubBio(BIO_new(BIO_s_mem()));
  BioPtr privBio(BIO_new(BIO_s_mem()));
  if (!pubBio || !privBio) return -4;
  PkeyPtr key(makeRsa(1024));  // exponent 65537 is the library's default
  if (!key) return 0;
  if (PEM_write_bio_PrivateKey_traditional(privBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return 0;
  if (PEM_write_bio_PUBKEY(pubBio.get(), key.get()) != 1) return 0;
  // On failure, wipes whatever private-key text may have been copied, so no partial secret is left
  // in the caller's buffer.
  if (!bioText(pubBio.get(), publicOut, capacity) || !bioText(privBio.get(), privateOut, capacity)) {
    OPENSSL_cleanse(privateOut, size_t(capacity));
    return 0;
  }
  return 1;
}

EVP_PKEY* companionCrypto_ReadKey(const char* pem, int isPublic) {
  if (!pem) return nullptr;
  // A length of -1 makes the BIO take strlen(pem), so pem must be NUL-terminated.
  BioPtr bio(BIO_new_mem_buf(pem, -1));
  if (!bio) return nullptr;
  EVP_PKEY* key = isPublic ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // Non-RSA keys are refused because the callers set RSA PKCS#1 padding on the key's context.
  if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

int companionCrypto_EncryptChallenge(const char* publicKeyPem, uint8_t challengeOut[COMPANION_CHALLENGE],
                                     uint8_t cipherOut[COMPANION_CHALLENGE]) {
  if (!publicKeyPem || !challengeOut || !cipherOut) return -1;
  if (!*publicKeyPem) return -2;
  // All 128 bytes are random, but only the first 100 are encrypted and later compared.
  if (RAND_bytes(challengeOut, COMPANION_CHALLENGE) != 1) return -3;
  PkeyPtr key(companionCrypto_ReadKey(publicKeyPem, 1));
  if (!key) return -4;
  // Requires a 1024-bit key: the ciphertext is exactly 128 bytes, and PKCS#1 v1.5 padding allows
  // at most 128 - 11 = 117 plaintext bytes, so 100 fits.
  if (EVP_PKEY_get_size(key.get()) != COMPANION_CHALLENGE) return -5;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t outLen = COMPANION_CHALLENGE;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), cipherOut, &outLen, challengeOut, COMPANION_CHALLENGE_PLAIN) <= 0)
    return -6;
  return outLen == COMPANION_CHALLENGE ? 1 : -7;
}

int companionCrypto_DecryptChallenge(const char* privateKeyPem, const uint8_t cipher[COMPANION_CHALLENGE],
                                     uint8_t plainOut[COMPANION_CHALLENGE_PLAIN]) {
  if (!privateKeyPem || !cipher || !plainOut) return -1;
  if (!*privateKeyPem) return -2;
  PkeyPtr key(companionCrypto_ReadKey(privateKeyPem, 0));
  if (!key) return -3;
  if (EVP_PKEY_get_size(key.get()) != COMPANION_CHALLENGE) return -4;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The buffer has the full key size because the decrypt call checks outLen against the modulus
  // size, not against the expected 100 bytes.
  uint8_t plain[COMPANION_CHALLENGE];
  size_t outLen = sizeof plain;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), plain, &outLen, cipher, COMPANION_CHALLENGE) <= 0)
    return -5;
  if (outLen != COMPANION_CHALLENGE_PLAIN) return -6;
  memcpy(plainOut, plain, COMPANION_CHALLENGE_PLAIN);
  // Wipes the local copy of the decrypted challenge before it leaves the stack.
  OPENSSL_cleanse(plain, sizeof plain);
  return 1;
}

int companionCrypto_CompareChallenge(const uint8_t* a, const uint8_t* b) {
  if (!a || !b) return -1;
  // CRYPTO_memcmp takes the same time wherever the first mismatch lies.
  return CRYPTO_memcmp(a, b, COMPANION_CHALLENGE_PLAIN) == 0 ? 1 : 0;
}

void companionCrypto_ToStoredForm(char* text) {
  // The scan stops at the NUL or after 1023 characters, whichever comes first, so longer text is
  // only partly converted.
  for (int i = 0; i < 1023 && text[i]; i++)
    if (text[i] == '\n') text[i] = '|';
}

void companionCrypto_FromStoredForm(char* text) {
  for (int i = 0; i < 1023 && text[i]; i++)
    if (text[i] == '|') text[i] = '\n';
}

int companionCrypto_EnsureCertificate(const char* mappedPath) {
  // An existing readable file is kept as it is, so the certificate is made only once.
  if (access(mappedPath, R_OK) == 0) return 0;
  std::string dir(mappedPath);
  // Cuts the path back to its directory: "/a/b.pem" becomes "/a", and a bare name with no '/'
  // gives an empty string, so no directory is made.
  dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  // The result is ignored; when the directory cannot be made, the open of the temporary file below
  // fails instead.
  if (!dir.empty()) mkdir(dir.c_str(), 0700);
  PkeyPtr key(makeRsa(2048));
  if (!key) return -1;
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  if (!cert) return -1;
  // Version value 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return -1;
  // Clearing the top bit keeps the 8-byte serial encodable in DER without a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) return -1;
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid for 30 years from now: 60 * 60 * 24 * 365 * 30 = 946,080,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("torvane companion"),
                             -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed by its own key.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return -1;

  std::string tmp = std::string(mappedPath) + "_tmp";
  // Mode 0600 because the private key is in the same file.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return -1;
  }
  bool ok = PEM_write_X509(f, cert.get()) == 1 && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The close result is checked as well, since buffered PEM data is flushed only then.
  ok = fclose(f) == 0 && ok;
  // The rename replaces the target in one step, so a reader never sees a half-written file; on any
  // failure the temporary file is removed.
  if (!ok || rename(tmp.c_str(), mappedPath) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int companionCrypto_PeerCertificateDigest(void* sslv, char out[65]) {
  SSL* ssl = static_cast<SSL*>(sslv);
  out[0] = 0;
  if (!ssl) return -1;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  // A SHA-256 digest is 32 bytes; anything else is treated as a failure.
  if (!ok || n != 32) return -1;
  // Each snprintf writes two hex digits and a NUL, so the last pass leaves the NUL at out[64].
  for (unsigned i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", md[i]);
  return 0;
}

// The client and server names forward unchanged to the shared implementations.
int companionClientCom_CreateKeyPair(char* p, char* q, int c) { return companionCrypto_CreateKeyPair(p, q, c); }
int companionServerCom_CreateKeyPair(char* p, char* q, int c) { return companionCrypto_CreateKeyPair(p, q, c); }
int companionClientCom_EncryptChallenge(const char* k, uint8_t* c, uint8_t* o) {
  return companionCrypto_EncryptChallenge(k, c, o);
}
int companionServerCom_EncryptChallenge(const char* k, uint8_t* c, uint8_t* o) {
  return companionCrypto_EncryptChallenge(k, c, o);
}
int companionClientCom_DecryptChallenge(const char* k, const uint8_t* c, uint8_t* o) {
  return companionCrypto_DecryptChallenge(k, c, o);
}
int companionServerCom_DecryptChallenge(const char* k, const uint8_t* c, uint8_t* o) {
  return companionCrypto_DecryptChallenge(k, c, o);
}
int companionClientCom_CompareChallenge(const uint8_t* a, const uint8_t* b) {
  return companionCrypto_CompareChallenge(a, b);
}
int companionServerCom_CompareChallenge(const uint8_t* a, const uint8_t* b) {
  return companionCrypto_CompareChallenge(a, b);
}
