// Pairing material and the client's request helpers: key pairs in their stored form, the
// challenge round trip and its refusals, the unit certificate, URL decoding and file paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"

namespace {

struct Pair {
  char pub[1024] = {};
  char priv[1024] = {};
};

const Pair& unitA() {
  static Pair p = [] {
    Pair q;
    EXPECT_EQ(companionCrypto_CreateKeyPair(q.pub, q.priv, 1023), 1);
    return q;
  }();
  return p;
}
const Pair& unitB() {
  static Pair p = [] {
    Pair q;
    EXPECT_EQ(companionCrypto_CreateKeyPair(q.pub, q.priv, 1023), 1);
    return q;
  }();
  return p;
}

TEST(CompanionPairing, KeyPairFormsAndStoredFormRoundTrip) {
  const Pair& a = unitA();
  EXPECT_EQ(strncmp(a.pub, "-----BEGIN PUBLIC KEY-----\n", 27), 0);
  EXPECT_EQ(strncmp(a.priv, "-----BEGIN RSA PRIVATE KEY-----\n", 32), 0);
  std::string stored = a.pub;
  companionCrypto_ToStoredForm(stored.data());
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  companionCrypto_FromStoredForm(stored.data());
  EXPECT_EQ(stored, a.pub);

  char small[999];
  EXPECT_EQ(companionCrypto_CreateKeyPair(small, small, 999), -1);
  EXPECT_EQ(companionCrypto_CreateKeyPair(nullptr, small, 1023), -1);
}

TEST(CompanionPairing, ChallengeOnlyTheKeyHolderCanAnswer) {
  const Pair& a = unitA();
  const Pair& b = unitB();
  uint8_t challenge[128], cipher[128], plain[100];
  ASSERT_EQ(companionCrypto_EncryptChallenge(a.pub, challenge, cipher), 1);
  ASSERT_EQ(companionCrypto_DecryptChallenge(a.priv, cipher, plain), 1);
  EXPECT_EQ(companionCrypto_CompareChallenge(plain, challenge), 1);

  // Another unit's private key does not give the challenge back.
  uint8_t wrong[100] = {};
  int rc = companionCrypto_DecryptChallenge(b.priv, cipher, wrong);
  EXPECT_TRUE(rc != 1 || companionCrypto_CompareChallenge(wrong, challenge) == 0);

  // A single flipped byte among the 100 compared ones is a mismatch; bytes after them do not count.
  uint8_t answer[128] = {};
  memcpy(answer, challenge, 100);
  EXPECT_EQ(companionCrypto_CompareChallenge(answer, challenge), 1);
  answer[99] ^= 1;
  EXPECT_EQ(companionCrypto_CompareChallenge(answer, challenge), 0);
  EXPECT_EQ(companionCrypto_CompareChallenge(nullptr, challenge), -1);
}

TEST(CompanionPairing, ChallengeRefusals) {
  uint8_t challenge[128], cipher[128], plain[100];
  EXPECT_EQ(companionCrypto_EncryptChallenge(nullptr, challenge, cipher), -1);
  EXPECT_EQ(companionCrypto_EncryptChallenge("", challenge, cipher), -2);
  EXPECT_EQ(companionCrypto_EncryptChallenge("not a key", challenge, cipher), -4);
  EXPECT_EQ(companionCrypto_EncryptChallenge(unitA().priv, challenge, cipher), -4);  // a private key
  EXPECT_EQ(companionCrypto_DecryptChallenge(unitA().pub, cipher, plain), -3);         // a public key

  // A 2048-bit key is not the link's size.
  EVP_PKEY* big = EVP_RSA_gen(2048);
  ASSERT_NE(big, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, big);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(big);
  EXPECT_EQ(companionCrypto_EncryptChallenge(pem.c_str(), challenge, cipher), -5);

  // Garbage ciphertext does not decrypt to a 100-byte challenge.
  memset(cipher, 0x5A, sizeof cipher);
  int rc = companionCrypto_DecryptChallenge(unitA().priv, cipher, plain);
  EXPECT_TRUE(rc == -5 || rc == -6) << rc;
}

TEST(CompanionPairing, UnitCertificateIsMadeOnceAndPrivate) {
  char dir[] = "/tmp/tvcert.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/companion.pem";
  ASSERT_EQ(companionCrypto_EnsureCertificate(path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  time_t first = st.st_mtime;
  ino_t inode = st.st_ino;
  EXPECT_EQ(companionCrypto_EnsureCertificate(path.c_str()), 0);  // kept, not made again
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mtime, first);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(CompanionPairing, UrlDecode) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SYSTEM%7Bi%3E0%3BProcessId%3B%7D", "SYSTEM{i>0;ProcessId;}"},
      {"a+b%20c", "a b c"},
      {"%2e%2E%2fx", "../x"},
      {"50%", "50"},   // a '%' without two characters ends the text
      {"50%4", "50"},
      {"%zz!", "\0!"},  // non-hex digits count as 0
  };
  for (auto& c : cases) {
    std::string text = c.in;
    int n = companionClientCom_UrlDecode(text.data());
    std::string expect = c.out[0] ? std::string(c.out) : std::string("\0!", 2);
    EXPECT_EQ(std::string(text.data(), size_t(n)), expect) << c.in;
  }
}

TEST(CompanionPairing, MakeFilePath) {
  const std::string dir = "/usr/local/www/default/files/";  // 29 characters
  char out[256];
  EXPECT_EQ(companionClientCom_MakeFilePath(dir.c_str(), std::string(225, 'f').c_str(), out), 0);
  EXPECT_EQ(strlen(out), 254u);
  EXPECT_EQ(companionClientCom_MakeFilePath(dir.c_str(), std::string(226, 'f').c_str(), out), -2);
  EXPECT_EQ(companionClientCom_MakeFilePath(dir.c_str(), "images/../../x", out), -3);
  EXPECT_EQ(companionClientCom_MakeFilePath(dir.c_str(), "a\tb", out), -3);
  EXPECT_EQ(companionClientCom_MakeFilePath(nullptr, "a", out), -1);
  EXPECT_EQ(companionClientCom_MakeFilePath(dir.c_str(), "images/logo.png", out), 0);
  EXPECT_STREQ(out, "/usr/local/www/default/files/images/logo.png");
}

}  // namespace
