// Password and API-key digests. A password digest is SHA-512 over a 128-byte salt pattern whose
// even positions carry the password's first 64 characters; the pattern is the same for every user,
// built from three constants of the installation. The factory digests of the built-in users and
// the pattern's constants live in the root-only settings file; the defaults below belong together
// (digests made with other constants verify nowhere).
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Password.h"
#include "Secrets.h"
#include "User.h"

namespace {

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
  unsigned char pattern[passwordHash_PatternSize];
  passwordHash_Pattern(pattern);
  const char* p = password ? password : "";
  for (int j = 0; j < passwordHash_MaxChars && p[j]; j++) pattern[2 * j] = static_cast<unsigned char>(p[j]);
  return passwordHash_Sha512Hex(pattern, sizeof pattern, digest);
}

int PasswordHash_Verify(const char* password, const char* stored) {
  char digest[USER_DIGEST_SIZE];
  if (!stored || !PasswordHash_Compute(password, digest)) return 0;
  return Password_SecretEquals(stored, digest);
}

int User_HashApiKey(const char* key, char* digest) {
  const char* k = key ? key : "";
  return passwordHash_Sha512Hex(k, strlen(k), digest);
}
