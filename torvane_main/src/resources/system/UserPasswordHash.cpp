// Password and API-key digests.
//
// A password digest is PBKDF2-HMAC-SHA-512 with a random salt of its own:
// "$pbkdf2-sha512$<iterations>$<salt, 32 hex digits>$<key, 64 hex digits>" (119 characters, so it
// fits where the older digests fit). The iteration count travels with the digest: a later raise
// leaves the stored ones valid.
//
// The older form, still accepted until the user's next successful login replaces it, is one
// SHA-512 over a 128-byte salt pattern whose even positions carry the password's first 64
// characters; the pattern is the same for every user, built from three constants of the
// installation. The factory digests of the built-in users are in that form, as are the pattern's
// constants, in the root-only settings file; the defaults below belong together (digests made with
// other constants verify nowhere).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Password.h"
#include "Secrets.h"
#include "User.h"

namespace {

constexpr const char* passwordHash_Prefix = "$pbkdf2-sha512$";
// The count of new digests, which is also the lowest count a stored digest may have (a cheaper
// one would be too easy to guess against); above the highest, a digest from a restored backup
// could hold the motor for minutes at a login.
constexpr unsigned long passwordHash_Iterations = 100000;
constexpr unsigned long passwordHash_MaxIterations = 2000000;
unsigned long passwordHash_Cost = passwordHash_Iterations;
constexpr int passwordHash_SaltBytes = 16;
constexpr int passwordHash_KeyBytes = 32;

constexpr int passwordHash_PatternSize = 128;
constexpr int passwordHash_MaxChars = 64;

// Defaults of the settings; the factory passwords are "tv-view", "tv-operator" and "tv-config".
constexpr const char* passwordHash_DefaultSeed = "0x5A";
constexpr const char* passwordHash_DefaultModulus = "251";
constexpr const char* passwordHash_DefaultOffset = "3";
constexpr const char* passwordHash_DefaultDigests[3] = {
    "4D6BED5BD0AD5F06DA8CBB3C9FE75F3F96A3EE30E1BB7EDC4B2FA569EF81FDFE67CAE3F3F4FCE07BF6567E3631624C2DAB52B34BB1C36DC15D28688AD8143D5B",
    "C39EF95877DD52F75FD85200D978182309F078E0D0CAA63DD45DB973DBD4AA3853D5D61BAB72F3A1D8F0F17C51233918CDBF487F586358B7D7CDBFDC1DE1E33F",
    "DB74623D3B6108381B4DD8E0CE2385966E03F885F9C468DE98A881C124207DD3CDF2FA20FAC91B210689522DA50BE588F77731C93FE3A2681B44D98AE96B12EF",
};
constexpr const char* passwordHash_DigestKeys[3] = {"factory_digest_view", "factory_digest_operator",
                                                    "factory_digest_config"};

char passwordHash_Builtin[3][USER_DIGEST_SIZE];
const char* passwordHash_BuiltinList[3] = {passwordHash_Builtin[0], passwordHash_Builtin[1], passwordHash_Builtin[2]};

unsigned passwordHash_Setting(const char* key, const char* def) {
  std::string v = Secrets_Get(key, def);
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 0);
  if (v.empty() || *end) n = strtoul(def, nullptr, 0);
  return static_cast<unsigned>(n);
}

void passwordHash_Pattern(unsigned char* pattern) {
  unsigned seed = passwordHash_Setting("password_salt_seed", passwordHash_DefaultSeed);
  unsigned modulus = passwordHash_Setting("password_salt_modulus", passwordHash_DefaultModulus);
  unsigned offset = passwordHash_Setting("password_salt_offset", passwordHash_DefaultOffset);
  if (modulus == 0) modulus = 251;  // a broken setting must not divide by zero
  unsigned prev = seed;
  for (unsigned k = 0; k < passwordHash_PatternSize; k++) {
    prev = static_cast<unsigned char>((prev + k) % modulus + offset);
    pattern[k] = static_cast<unsigned char>(prev);
  }
}

void passwordHash_Hex(const unsigned char* bytes, int count, char* out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
}

int passwordHash_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The salted digest of a password with the given salt and count, in its stored form.
int passwordHash_Pbkdf2(const char* password, const unsigned char* salt, unsigned long iterations, char* digest) {
  unsigned char key[passwordHash_KeyBytes];
  const char* p = password ? password : "";
  digest[0] = '\0';
  if (!PKCS5_PBKDF2_HMAC(p, static_cast<int>(strlen(p)), salt, passwordHash_SaltBytes, static_cast<int>(iterations),
                         EVP_sha512(), sizeof key, key))
    return 0;
  char saltHex[2 * passwordHash_SaltBytes + 1], keyHex[2 * passwordHash_KeyBytes + 1];
  passwordHash_Hex(salt, passwordHash_SaltBytes, saltHex);
  passwordHash_Hex(key, passwordHash_KeyBytes, keyHex);
  OPENSSL_cleanse(key, sizeof key);
  int n = snprintf(digest, USER_DIGEST_SIZE, "%s%lu$%s$%s", passwordHash_Prefix, iterations, saltHex, keyHex);
  return n > 0 && n < USER_DIGEST_SIZE ? 1 : 0;
}

// Count and salt of a stored salted digest; false when the text is not one.
bool passwordHash_Parse(const char* stored, unsigned long* iterations, unsigned char* salt) {
  const size_t prefix = strlen(passwordHash_Prefix);
  if (strncmp(stored, passwordHash_Prefix, prefix) != 0) return false;
  const char* p = stored + prefix;
  unsigned long n = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 8; p++, digits++) n = n * 10 + static_cast<unsigned long>(*p - '0');
  if (!digits || *p++ != '$' || n < passwordHash_Cost || n > passwordHash_MaxIterations) return false;
  for (int i = 0; i < passwordHash_SaltBytes; i++, p += 2) {
    int hi = passwordHash_HexValue(p[0]), lo = hi < 0 ? -1 : passwordHash_HexValue(p[1]);
    if (lo < 0) return false;
    salt[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (*p != '$' || strlen(p + 1) != 2 * passwordHash_KeyBytes) return false;
  *iterations = n;
  return true;
}

int passwordHash_Sha512Hex(const void* data, size_t length, char* digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  digest[0] = '\0';
  if (!EVP_Digest(data, length, md, &mdLength, EVP_sha512(), nullptr) || mdLength != 64) return 0;
  for (unsigned i = 0; i < mdLength; i++) snprintf(digest + 2 * i, 3, "%02X", md[i]);
  return 1;
}

}  // namespace

void PasswordHash_InitBuiltin() {
  for (int i = 0; i < 3; i++)
    snprintf(passwordHash_Builtin[i], USER_DIGEST_SIZE, "%s",
             Secrets_Get(passwordHash_DigestKeys[i], passwordHash_DefaultDigests[i]).c_str());
}

const char* const* PasswordHash_GetBuiltin() { return passwordHash_BuiltinList; }

int PasswordHash_Compute(const char* password, char* digest) {
  unsigned char salt[passwordHash_SaltBytes];
  digest[0] = '\0';
  if (RAND_bytes(salt, sizeof salt) != 1) return 0;
  return passwordHash_Pbkdf2(password, salt, passwordHash_Cost, digest);
}

void PasswordHash_SetIterationsForTest(unsigned long iterations) {
  passwordHash_Cost = iterations ? iterations : passwordHash_Iterations;
}

int PasswordHash_ComputeUnsalted(const char* password, char* digest) {
  unsigned char pattern[passwordHash_PatternSize];
  passwordHash_Pattern(pattern);
  const char* p = password ? password : "";
  for (int j = 0; j < passwordHash_MaxChars && p[j]; j++) pattern[2 * j] = static_cast<unsigned char>(p[j]);
  return passwordHash_Sha512Hex(pattern, sizeof pattern, digest);
}

int PasswordHash_Verify(const char* password, const char* stored) {
  char digest[USER_DIGEST_SIZE];
  if (!stored) return 0;
  if (PasswordHash_IsSalted(stored)) {
    unsigned long iterations = 0;
    unsigned char salt[passwordHash_SaltBytes];
    if (!passwordHash_Parse(stored, &iterations, salt) || !passwordHash_Pbkdf2(password, salt, iterations, digest))
      return 0;
  } else if (!PasswordHash_ComputeUnsalted(password, digest)) {
    return 0;
  }
  return Password_SecretEquals(stored, digest);
}

int PasswordHash_IsSalted(const char* stored) {
  return stored && strncmp(stored, passwordHash_Prefix, strlen(passwordHash_Prefix)) == 0 ? 1 : 0;
}

int User_HashApiKey(const char* key, char* digest) {
  const char* k = key ? key : "";
  return passwordHash_Sha512Hex(k, strlen(k), digest);
}
