// Password and API-key digests.
//
// A password digest is PBKDF2-HMAC-SHA-512 over the password with a random salt of its own:
// "$pbkdf2-sha512$<iterations>$<salt>$<key>", salt (16 bytes) and derived key (32 bytes) in
// upper-case hexadecimal. The iteration count travels with the digest, so a digest keeps
// verifying after the setting that makes new ones has changed. Older installations stored one
// SHA-512 over a 128-byte salt pattern that is the same for every user, 128 upper-case hex
// digits; such a digest is still accepted and is replaced at the user's next successful login.
// The factory digests of the built-in users keep that old form: the factory passwords are no
// secret, and a user still on one is recognised by the digest.
//
// A slow digest takes tens of milliseconds, too long for the application motor. The parameter
// bank's socket thread therefore works out what a request will need before it hands the request
// over (PasswordHash_Prepare, PasswordHash_PrepareVerify); Compute and Verify on the motor then
// take the prepared result and only work it out themselves when nothing was prepared.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "Mutex.h"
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

constexpr const char* passwordHash_Prefix = "$pbkdf2-sha512$";
constexpr const char* passwordHash_IterationsKey = "password_hash_iterations";
constexpr unsigned long passwordHash_DefaultIterations = 100000;
// Beyond this a digest is taken as damaged: checking it would hold the socket thread for minutes.
constexpr unsigned long passwordHash_MaxIterations = 10000000;
constexpr int passwordHash_SaltBytes = 16;
constexpr int passwordHash_KeyBytes = 32;
constexpr int passwordHash_SaltChars = 2 * passwordHash_SaltBytes;
constexpr int passwordHash_KeyChars = 2 * passwordHash_KeyBytes;
constexpr const char* passwordHash_Hex = "0123456789ABCDEF";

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

// The old unsalted form.
int passwordHash_Legacy(const char* password, char* digest) {
  unsigned char pattern[passwordHash_PatternSize];
  passwordHash_Pattern(pattern);
  const char* p = password ? password : "";
  for (int j = 0; j < passwordHash_MaxChars && p[j]; j++) pattern[2 * j] = static_cast<unsigned char>(p[j]);
  return passwordHash_Sha512Hex(pattern, sizeof pattern, digest);
}

bool passwordHash_IsLegacy(const char* stored) {
  if (!stored || strlen(stored) != USER_DIGEST_SIZE - 1) return false;
  for (const char* c = stored; *c; c++)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F'))) return false;
  return true;
}

void passwordHash_Encode(const unsigned char* in, int length, char* out) {
  for (int i = 0; i < length; i++) {
    out[2 * i] = passwordHash_Hex[in[i] >> 4];
    out[2 * i + 1] = passwordHash_Hex[in[i] & 15];
  }
  out[2 * length] = '\0';
}

// Exactly 2 * length upper-case hex digits into length bytes (one spelling per digest); false on
// anything else.
bool passwordHash_Decode(const char* in, unsigned char* out, int length) {
  for (int i = 0; i < 2 * length; i++) {
    const char* p = in[i] ? strchr(passwordHash_Hex, in[i]) : nullptr;
    if (!p) return false;
    const int v = static_cast<int>(p - passwordHash_Hex);
    out[i / 2] = static_cast<unsigned char>(i % 2 ? (out[i / 2] | v) : v << 4);
  }
  return true;
}

struct ParsedDigest {
  unsigned long iterations;
  unsigned char salt[passwordHash_SaltBytes];
  unsigned char key[passwordHash_KeyBytes];
};

// A stored digest of the salted form, checked field by field; false for anything malformed.
bool passwordHash_Parse(const char* stored, ParsedDigest* d) {
  const size_t prefix = strlen(passwordHash_Prefix);
  if (!stored || strncmp(stored, passwordHash_Prefix, prefix) != 0) return false;
  const char* p = stored + prefix;
  d->iterations = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    if (digits == 0 && *p == '0') return false;
    d->iterations = d->iterations * 10 + static_cast<unsigned long>(*p - '0');
    if (d->iterations > passwordHash_MaxIterations) return false;
  }
  if (digits == 0 || *p++ != '$') return false;
  if (strnlen(p, passwordHash_SaltChars + 1) < static_cast<size_t>(passwordHash_SaltChars + 1) ||
      p[passwordHash_SaltChars] != '$' || !passwordHash_Decode(p, d->salt, passwordHash_SaltBytes))
    return false;
  p += passwordHash_SaltChars + 1;
  return strlen(p) == static_cast<size_t>(passwordHash_KeyChars) &&
         passwordHash_Decode(p, d->key, passwordHash_KeyBytes);
}

// Iterations of the slow digest run so far, by any thread.
std::atomic<uint64_t> passwordHash_Work;

bool passwordHash_Derive(const char* password, const unsigned char* salt, unsigned long iterations, unsigned char* key) {
  passwordHash_Work.fetch_add(iterations, std::memory_order_relaxed);
  const char* p = password ? password : "";
  return PKCS5_PBKDF2_HMAC(p, static_cast<int>(strlen(p)), salt, passwordHash_SaltBytes, static_cast<int>(iterations),
                           EVP_sha512(), passwordHash_KeyBytes, key) == 1;
}

unsigned long passwordHash_Iterations() {
  std::string v = Secrets_Get(passwordHash_IterationsKey, "");
  if (v.empty()) return passwordHash_DefaultIterations;
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 10);
  if (*end || n < 1 || n > passwordHash_MaxIterations) {
    TVLOG_WARN("Setting %s = '%s' is out of range; using %lu.", passwordHash_IterationsKey, v.c_str(),
               passwordHash_DefaultIterations);
    return passwordHash_DefaultIterations;
  }
  return n;
}

int passwordHash_Salted(const char* password, char* digest) {
  digest[0] = '\0';
  unsigned char salt[passwordHash_SaltBytes], key[passwordHash_KeyBytes];
  const unsigned long iterations = passwordHash_Iterations();
  if (RAND_bytes(salt, sizeof salt) != 1 || !passwordHash_Derive(password, salt, iterations, key)) {
    TVLOG_ERROR("Could not make a password digest.");
    return 0;
  }
  char saltText[passwordHash_SaltChars + 1], keyText[passwordHash_KeyChars + 1];
  passwordHash_Encode(salt, sizeof salt, saltText);
  passwordHash_Encode(key, sizeof key, keyText);
  OPENSSL_cleanse(key, sizeof key);
  snprintf(digest, USER_DIGEST_SIZE, "%s%lu$%s$%s", passwordHash_Prefix, iterations, saltText, keyText);
  return 1;
}

int passwordHash_SaltedVerify(const char* password, const char* stored) {
  ParsedDigest d;
  if (!passwordHash_Parse(stored, &d)) return 0;
  unsigned char key[passwordHash_KeyBytes];
  int ok = passwordHash_Derive(password, d.salt, d.iterations, key) && CRYPTO_memcmp(key, d.key, sizeof key) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return ok ? 1 : 0;
}

// Results the socket thread worked out ahead of the motor. Entries are found by a keyed digest
// of the password (the key lives only in this process), so the table holds no password. A
// verdict is a lasting fact about a password and a stored digest, and a prepared digest is a
// fresh salted digest of its password: an entry that is taken late is still right.
constexpr int passwordHash_PreparedSlots = 8;
constexpr int passwordHash_TagBytes = 32;

struct PreparedDigest {
  bool used;
  unsigned char tag[passwordHash_TagBytes];
  char digest[USER_DIGEST_SIZE];
};
struct PreparedVerdict {
  bool used;
  unsigned char tag[passwordHash_TagBytes];
  char stored[USER_DIGEST_SIZE];
  int result;
};

pthread_mutex_t passwordHash_Lock;  // guards everything below
unsigned char passwordHash_TagKey[32];
bool passwordHash_TagKeyMade;
PreparedDigest passwordHash_Digests[passwordHash_PreparedSlots];
PreparedVerdict passwordHash_Verdicts[passwordHash_PreparedSlots];
int passwordHash_NextDigest, passwordHash_NextVerdict;

// Caller holds passwordHash_Lock.
bool passwordHash_Tag(const char* password, unsigned char* tag) {
  if (!passwordHash_TagKeyMade) {
    if (RAND_bytes(passwordHash_TagKey, sizeof passwordHash_TagKey) != 1) return false;
    passwordHash_TagKeyMade = true;
  }
  const char* p = password ? password : "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) &&
            EVP_DigestUpdate(ctx, passwordHash_TagKey, sizeof passwordHash_TagKey) &&
            EVP_DigestUpdate(ctx, p, strlen(p)) && EVP_DigestFinal_ex(ctx, tag, &n) && n == passwordHash_TagBytes;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

void PasswordHash_InitBuiltin() {
  for (int i = 0; i < 3; i++)
    snprintf(passwordHash_Builtin[i], USER_DIGEST_SIZE, "%s",
             Secrets_Get(passwordHash_DigestKeys[i], passwordHash_DefaultDigests[i]).c_str());
}

const char* const* PasswordHash_GetBuiltin() { return passwordHash_BuiltinList; }

int PasswordHash_Compute(const char* password, char* digest) {
  if (!digest) return 0;
  {
    Mutex_InitNormalPrioInheritMutex(&passwordHash_Lock);
    MutexGuard guard(&passwordHash_Lock);
    unsigned char tag[passwordHash_TagBytes];
    if (passwordHash_Tag(password, tag))
      for (PreparedDigest& p : passwordHash_Digests) {
        if (!p.used || CRYPTO_memcmp(p.tag, tag, sizeof tag) != 0) continue;
        snprintf(digest, USER_DIGEST_SIZE, "%s", p.digest);
        p = PreparedDigest{};
        return 1;
      }
  }
  return passwordHash_Salted(password, digest);
}

int PasswordHash_ComputeLegacy(const char* password, char* digest) { return digest ? passwordHash_Legacy(password, digest) : 0; }

int PasswordHash_Verify(const char* password, const char* stored) {
  if (!stored) return 0;
  if (passwordHash_IsLegacy(stored)) {
    char digest[USER_DIGEST_SIZE];
    return passwordHash_Legacy(password, digest) && Password_SecretEquals(stored, digest);
  }
  {
    Mutex_InitNormalPrioInheritMutex(&passwordHash_Lock);
    MutexGuard guard(&passwordHash_Lock);
    unsigned char tag[passwordHash_TagBytes];
    if (passwordHash_Tag(password, tag))
      for (const PreparedVerdict& v : passwordHash_Verdicts)
        if (v.used && CRYPTO_memcmp(v.tag, tag, sizeof tag) == 0 && strcmp(v.stored, stored) == 0) return v.result;
  }
  return passwordHash_SaltedVerify(password, stored);
}

int PasswordHash_IsLegacy(const char* stored) { return passwordHash_IsLegacy(stored) ? 1 : 0; }

int PasswordHash_Prepare(const char* password) {
  char digest[USER_DIGEST_SIZE];
  if (!passwordHash_Salted(password, digest)) return 0;
  Mutex_InitNormalPrioInheritMutex(&passwordHash_Lock);
  MutexGuard guard(&passwordHash_Lock);
  PreparedDigest& p = passwordHash_Digests[passwordHash_NextDigest];
  passwordHash_NextDigest = (passwordHash_NextDigest + 1) % passwordHash_PreparedSlots;
  if (!passwordHash_Tag(password, p.tag)) return 0;
  snprintf(p.digest, sizeof p.digest, "%s", digest);
  p.used = true;
  return 1;
}

int PasswordHash_PrepareVerify(const char* password, const char* stored) {
  if (!stored || passwordHash_IsLegacy(stored)) return 0;  // quick enough where it is needed
  const int result = passwordHash_SaltedVerify(password, stored);
  Mutex_InitNormalPrioInheritMutex(&passwordHash_Lock);
  MutexGuard guard(&passwordHash_Lock);
  PreparedVerdict& v = passwordHash_Verdicts[passwordHash_NextVerdict];
  passwordHash_NextVerdict = (passwordHash_NextVerdict + 1) % passwordHash_PreparedSlots;
  if (!passwordHash_Tag(password, v.tag)) return 0;
  snprintf(v.stored, sizeof v.stored, "%s", stored);
  v.result = result;
  v.used = true;
  return 1;
}

void PasswordHash_DropPrepared() {
  Mutex_InitNormalPrioInheritMutex(&passwordHash_Lock);
  MutexGuard guard(&passwordHash_Lock);
  for (PreparedDigest& p : passwordHash_Digests) p = PreparedDigest{};
  for (PreparedVerdict& v : passwordHash_Verdicts) v = PreparedVerdict{};
}

void PasswordHash_Decoy(const char* password) {
  unsigned char salt[passwordHash_SaltBytes] = {}, key[passwordHash_KeyBytes];
  passwordHash_Derive(password, salt, passwordHash_Iterations(), key);
  OPENSSL_cleanse(key, sizeof key);
}

uint64_t PasswordHash_WorkDone() { return passwordHash_Work.load(std::memory_order_relaxed); }

// An API key stays one SHA-512: it is checked with every REST request, where a slow digest would
// cost each request tens of milliseconds, and it is a 32-character key, not a remembered password.
int User_HashApiKey(const char* key, char* digest) {
  const char* k = key ? key : "";
  return passwordHash_Sha512Hex(k, strlen(k), digest);
}
