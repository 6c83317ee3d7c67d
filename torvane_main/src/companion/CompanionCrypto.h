// The keys and challenges of the companion pairing: RSA 1024-bit pairs held as PEM texts (the
// private key in PKCS#1 form, the public key as SubjectPublicKeyInfo), their stored form with
// '|' in place of line feeds, and the 128-byte challenges whose first 100 bytes travel encrypted
// with the peer's public key (PKCS#1 v1.5 padding). Also the unit's own TLS certificate, which is
// made once per unit and never shipped.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

constexpr int COMPANION_CHALLENGE = 128;
constexpr int COMPANION_CHALLENGE_PLAIN = 100;

// 1 ok; -1 a buffer missing or capacity below 1000; -2..-5 the key objects could not be made; 0
// generation or PEM writing failed or a text would not fit (its length must stay below capacity).
int companionCrypto_CreateKeyPair(char* publicOut, char* privateOut, int capacity);
// A public (SubjectPublicKeyInfo) or private (PKCS#1) key from PEM text; null when it is none.
// Free with EVP_PKEY_free.
EVP_PKEY* companionCrypto_ReadKey(const char* pem, int isPublic);
// 1 ok; -1 argument missing; -2 text not readable; -3 no random bytes; -4 not a public key; -5
// key not 128 bytes; -6 encryption failed; -7 ciphertext not 128 bytes.
int companionCrypto_EncryptChallenge(const char* publicKeyPem, uint8_t challengeOut[COMPANION_CHALLENGE],
                                     uint8_t cipherOut[COMPANION_CHALLENGE]);
// 1 ok (100 bytes into plainOut); -1 argument missing; -2 text not readable; -3 not a private
// key; -4 key not 128 bytes; -5 decryption failed; -6 plaintext not 100 bytes.
int companionCrypto_DecryptChallenge(const char* privateKeyPem, const uint8_t cipher[COMPANION_CHALLENGE],
                                     uint8_t plainOut[COMPANION_CHALLENGE_PLAIN]);
// 1 when the first 100 bytes agree, 0 when not, -1 when either is missing. Constant time.
int companionCrypto_CompareChallenge(const uint8_t* a, const uint8_t* b);

// Stored form <-> PEM text, in place ('\n' <-> '|'); the first 1023 characters are examined.
void companionCrypto_ToStoredForm(char* text);
void companionCrypto_FromStoredForm(char* text);

// Makes the self-signed certificate and key file (PEM, both in one file, mode 0600) when it does
// not exist yet. 0 when the file exists afterwards, -1 when it could not be made.
int companionCrypto_EnsureCertificate(const char* mappedPath);

// SHA-256 of the peer's certificate (DER) as 64 hex digits; 0, or -1 when there is none.
int companionCrypto_PeerCertificateDigest(void* ssl, char out[65]);

// The same names on both sides of the link.
int companionClientCom_CreateKeyPair(char* publicOut, char* privateOut, int capacity);
int companionServerCom_CreateKeyPair(char* publicOut, char* privateOut, int capacity);
int companionClientCom_EncryptChallenge(const char* publicKeyPem, uint8_t* challengeOut, uint8_t* cipherOut);
int companionServerCom_EncryptChallenge(const char* publicKeyPem, uint8_t* challengeOut, uint8_t* cipherOut);
int companionClientCom_DecryptChallenge(const char* privateKeyPem, const uint8_t* cipher, uint8_t* plainOut);
int companionServerCom_DecryptChallenge(const char* privateKeyPem, const uint8_t* cipher, uint8_t* plainOut);
int companionClientCom_CompareChallenge(const uint8_t* a, const uint8_t* b);
int companionServerCom_CompareChallenge(const uint8_t* a, const uint8_t* b);
