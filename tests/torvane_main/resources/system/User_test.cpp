/*
 * Tests the user records and the password digests behind them: salted PBKDF2 digests and the older
 * unsalted form, how they are checked and upgraded, and the settings file that sets their cost,
 * salt and factory values. Further tests run write items (new, edit, delete, restore) against the
 * USER table and the in-memory records and check the result codes and access rules. They also
 * cover API keys, sessions, computed columns and note counters. Each test builds on UserFixture,
 * whose helpers make sessions, run items and read the table back as "|"-separated fields with ";"
 * after each row.
 */
#include <openssl/evp.h>

#include <cstdio>

#include "LogCapture.h"
#include "Resources.h"
#include "Tokenizer.h"
#include "UserFixture.h"

namespace {

// Returns the SHA-512 of text as 128 upper-case hex characters. EVP_Digest fills all 64 bytes of
// md and sets n to 64, and each byte becomes two digits. The buffer of 3 holds the two digits and
// snprintf's terminating NUL. The ApiKey test compares the stored column against this value.
std::string Sha512Hex(const std::string& text) {
  unsigned char md[64];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha512(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02X", md[i]);
    out += b;
  }
  return out;
}

// Returns the salted digest of password as text, read up to its NUL. It also records a test
// failure if PasswordHash_Compute does not report 1.
std::string Digest(const std::string& password) {
  char d[USER_DIGEST_SIZE];
  EXPECT_EQ(PasswordHash_Compute(password.c_str(), d), 1);
  return d;
}

// The same for the older unsalted digest form that PasswordHash_ComputeLegacy writes.
std::string LegacyDigest(const std::string& password) {
  char d[USER_DIGEST_SIZE];
  EXPECT_EQ(PasswordHash_ComputeLegacy(password.c_str(), d), 1);
  return d;
}

// The iteration count a salted digest carries, or -1.
long Iterations(const std::string& digest) {
  // The prefix is 15 characters long. For "$pbkdf2-sha512$1000$…", strtol starts just after it and
  // stops at the next '$', giving 1000. Legacy digests lack the prefix and so give -1.
  const std::string prefix = "$pbkdf2-sha512$";
  if (digest.compare(0, prefix.size(), prefix) != 0) return -1;
  return strtol(digest.c_str() + prefix.size(), nullptr, 10);
}

// An empty subclass, so that every TEST_F below runs on UserFixture's setup.
class UserTest : public UserFixture {};

// The expected rows give the three built-in users in the column order of the query: index, name,
// Permission 25/50/100, CanAckAlarm, LimitView, AccessLevel, an empty ApiKey and WebAutoLogoutTime
// 0.
TEST_F(UserTest, FreshDatabaseHoldsTheBuiltInUsersWithTheirFactoryPasswords) {
  EXPECT_EQ(rows("SELECT i, Name, Permission, CanAckAlarm, LimitView, AccessLevel, ApiKey, WebAutoLogoutTime FROM USER"),
            "1|view|25|0|0|50||0;2|operator|50|1|0|50||0;3|config|100|1|0|100||0;");
  // The built-in digests (computed apart from this code) are those of the factory passwords.
  const char* passwords[] = {"tv-view", "tv-operator", "tv-config"};
  // Indexes run from 1 to 3, while both the password array and the built-in digest table start at
  // 0, hence i - 1.
  for (int i = 1; i <= 3; i++) {
    const User* u = User_Get(i);
    ASSERT_NE(u, nullptr);
    // A user whose digest is still the factory one is marked as due for a password change.
    EXPECT_EQ(u->TimeToChangePwd, 1) << u->Name;
    EXPECT_EQ(std::string(u->PassHash), PasswordHash_GetBuiltin()[i - 1]);
    EXPECT_EQ(PasswordHash_Verify(passwords[i - 1], u->PassHash), 1);
  }
  // A fresh database is written straight at the newest table version, 6.
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name = 'USER'"), "6;");
}

// Both digests are of the same password, so only a per-call random salt can make them differ.
TEST_F(UserTest, SaltedDigestsDifferPerCallAndVerifyOnlyTheirPassword) {
  const std::string a = Digest("same-pass"), b = Digest("same-pass");
  EXPECT_NE(a, b);
  // The fixture's cost is 1000 iterations, which appears as the first field after the prefix.
  EXPECT_EQ(a.rfind("$pbkdf2-sha512$1000$", 0), 0u) << a;
  // The digest and its NUL must fit USER_DIGEST_SIZE, the buffer size Digest and the user record
  // use.
  EXPECT_LE(a.size(), static_cast<size_t>(USER_DIGEST_SIZE - 1));
  // The layout: count, salt and PBKDF2-HMAC-SHA-512 key, both in upper-case hex.
  std::string salt = a.substr(20, 32), key = a.substr(53);
  unsigned char saltBytes[16], expect[32];
  // Turns each pair of hex digits back into one salt byte, in order.
  for (int i = 0; i < 16; i++) saltBytes[i] = static_cast<unsigned char>(std::stoi(salt.substr(2 * i, 2), nullptr, 16));
  // Recomputes the key independently with OpenSSL: the 9 bytes of "same-pass", the 16 salt bytes,
  // 1000 iterations of HMAC-SHA-512 and 32 output bytes. If this matches the stored key, the
  // layout is as described above.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("same-pass", 9, saltBytes, 16, 1000, EVP_sha512(), 32, expect), 1);
  std::string hex;
  for (unsigned char c : expect) {
    char h[3];
    snprintf(h, sizeof h, "%02X", c);
    hex += h;
  }
  EXPECT_EQ(key, hex);

  // Both digest forms accept only the exact password. A single letter's case, an empty password
  // and a null password are all refused.
  for (const std::string& stored : {a, LegacyDigest("same-pass")}) {
    EXPECT_EQ(PasswordHash_Verify("same-pass", stored.c_str()), 1) << stored;
    EXPECT_EQ(PasswordHash_Verify("same-pasS", stored.c_str()), 0) << stored;
    EXPECT_EQ(PasswordHash_Verify("", stored.c_str()), 0) << stored;
    EXPECT_EQ(PasswordHash_Verify(nullptr, stored.c_str()), 0) << stored;
  }
  // A null password is checked as the empty password, so it matches a digest made from "".
  EXPECT_EQ(PasswordHash_Verify(nullptr, Digest("").c_str()), 1);
  // The old form read only the first 64 characters; the salted one takes the whole password.
  const std::string base(64, 'x');
  // The two passwords share their first 64 characters. The legacy form ignores everything after
  // that, so they verify against each other; the salted form sees the differing tails and refuses.
  EXPECT_EQ(PasswordHash_Verify((base + "tail-2").c_str(), LegacyDigest(base + "tail-1").c_str()), 1);
  EXPECT_EQ(PasswordHash_Verify((base + "tail-2").c_str(), Digest(base + "tail-1").c_str()), 0);
}

// Every malformed stored value must fail verification and must also not be taken for the legacy
// form, because a later login would otherwise try to upgrade it.
TEST_F(UserTest, MalformedStoredDigestsAreRefused) {
  const std::string good = Digest("pass-1234"), legacy = LegacyDigest("pass-1234");
  ASSERT_EQ(PasswordHash_Verify("pass-1234", good.c_str()), 1);
  std::string lower = legacy;
  // Lower-cases the first hex letter of the legacy digest by adding the distance between 'a' and
  // 'A'. This shows the legacy form accepts upper-case digits only.
  lower[lower.find_first_of("ABCDEF")] += 'a' - 'A';
  std::string oddKey = good;
  // 'g' is not a hex digit, but the key keeps its length, so only the character check can refuse
  // it.
  oddKey.back() = 'g';
  // good.substr(14) begins at the '$' before the count, substr(19) at the '$' after the count, and
  // substr(20) at the salt. Each case therefore replaces just one part of a valid digest.
  const std::string cases[] = {
      "",
      "$pbkdf2-sha512$",
      "$pbkdf2-sha256" + good.substr(14),          // another hash
      "pbkdf2-sha512" + good.substr(14),           // no leading mark
      good.substr(0, good.size() - 1),             // key one digit short
      good + "0",                                  // one digit long
      good + "$",                                  // a field too many
      oddKey,                                      // not hex
      "$pbkdf2-sha512$01000" + good.substr(19),    // leading zero
      "$pbkdf2-sha512$0" + good.substr(19),        // no iterations
      "$pbkdf2-sha512$99999999999" + good.substr(19),  // beyond the bound (and wrong)
      "$pbkdf2-sha512$$" + good.substr(20),        // count missing
      legacy.substr(1),                            // old form one digit short
      lower,                                       // old form in small letters
  };
  // Each case is checked both ways: verification refuses it and the legacy test does not claim it.
  for (const auto& stored : cases) {
    EXPECT_EQ(PasswordHash_Verify("pass-1234", stored.c_str()), 0) << stored;
    EXPECT_EQ(PasswordHash_IsLegacy(stored.c_str()), 0) << stored;
  }
  // A null stored digest is refused rather than read.
  EXPECT_EQ(PasswordHash_Verify("pass-1234", nullptr), 0);
}

// root.write replaces the settings file inside the fixture's root, and Secrets_Reload makes the
// new text take effect for the following digests.
TEST_F(UserTest, TheCostComesFromTheSettingsAndTravelsWithTheDigest) {
  // Nothing set: the default cost.
  root.write("/usr/local/etc/torvane/secrets.conf", "# nothing\n");
  Secrets_Reload();
  const std::string byDefault = Digest("cost-pass");
  // With no iteration setting, new digests use 100000 iterations.
  EXPECT_EQ(Iterations(byDefault), 100000) << byDefault;
  // A broken setting falls back to the default too; a valid one is used.
  root.write("/usr/local/etc/torvane/secrets.conf", "password_hash_iterations = 0\n");
  Secrets_Reload();
  EXPECT_EQ(Iterations(Digest("cost-pass")), 100000);
  root.write("/usr/local/etc/torvane/secrets.conf", "password_hash_iterations = 2000\n");
  Secrets_Reload();
  const std::string cheap = Digest("cost-pass");
  EXPECT_EQ(Iterations(cheap), 2000);
  // Digests made under either setting verify under the other.
  EXPECT_EQ(PasswordHash_Verify("cost-pass", byDefault.c_str()), 1);
  root.write("/usr/local/etc/torvane/secrets.conf", "password_hash_iterations = 3000\n");
  Secrets_Reload();
  EXPECT_EQ(PasswordHash_Verify("cost-pass", cheap.c_str()), 1);
  EXPECT_EQ(PasswordHash_Verify("cost-pasS", cheap.c_str()), 0);
}

// Changing the salt seed changes what the legacy form yields for the same password. A
// factory_digest_config line replaces the third built-in digest, the one at index 2 of the table.
TEST_F(UserTest, SaltConstantsAndFactoryDigestsComeFromTheSettingsFile) {
  const std::string before = LegacyDigest("tv-config");
  root.write("/usr/local/etc/torvane/secrets.conf", "password_salt_seed = 7\nfactory_digest_config = ABC\n");
  Secrets_Reload();
  // Reloading the settings is not enough for the built-in table; PasswordHash_InitBuiltin must run
  // after it to read the new factory digests.
  PasswordHash_InitBuiltin();
  EXPECT_NE(LegacyDigest("tv-config"), before);
  EXPECT_STREQ(PasswordHash_GetBuiltin()[2], "ABC");
}

// Builds the version-2 layout by hand, with only six columns and the built-ins 2 and 3 absent, and
// lets the check handler step the table up to the newest layout.
TEST_F(UserTest, SchemaStepsBringAnOldTableToTheNewestLayout) {
  exec("DROP TABLE USER");
  exec("CREATE TABLE USER (i INTEGER NOT NULL UNIQUE, Name TEXT, PassHash TEXT, Permission INTEGER, LimitView INTEGER, "
       "AccessLevel INTEGER)");
  exec("INSERT INTO USER VALUES (1, 'view', 'H1', 25, 1, 50), (5, 'anna', 'H5', 50, 0, 100)");
  // The version row tells the handler which steps are already done, so only the later steps run.
  exec("UPDATE table_versions SET version = 2 WHERE table_name = 'USER'");
  ASSERT_EQ(User_CheckTableHandler(), 0);
  // Version 2 had run: the built-ins that are gone stay gone; new columns get their fill values.
  EXPECT_EQ(rows("SELECT * FROM USER ORDER BY i"), "1|view|H1||25|0|1|0|50|0;5|anna|H5||50|1|0|0|100|0;");
  // The columns come out in the newest order, with ApiKey after PassHash.
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('USER')"),
            "i;Name;PassHash;ApiKey;Permission;CanAckAlarm;LimitView;ReadNoteTimeStamp;AccessLevel;WebAutoLogoutTime;");
  // After the rebuild, i is the primary key of the table.
  EXPECT_EQ(rows("SELECT pk FROM pragma_table_info('USER') WHERE name = 'i'"), "1;");
  // Reloading the records from the upgraded table makes them available by name and index.
  ASSERT_EQ(User_InitDataHandler(), 0);
  EXPECT_EQ(User_IndexByName("anna"), 5);
  // H1 is not the factory digest, so user 1 is no longer marked as due for a change.
  EXPECT_EQ(User_Get(1)->TimeToChangePwd, 0);  // not the factory digest any more
}

// newUser fills the first free index, here 4, after the three built-ins.
TEST_F(UserTest, NewEditDeleteKeepTableAndMemoryTogether) {
  actAs(sessionFor("config"));
  int anna = newUser("anna", "first-pass");
  ASSERT_EQ(anna, 4);
  EXPECT_EQ(rows("SELECT Name, Permission, CanAckAlarm, AccessLevel FROM USER WHERE i = 4"), "anna|50|1|50;");
  // The query selects the row only if its PassHash equals the in-memory one. A non-empty result
  // therefore shows that table and record agree, and Iterations then reads the cost of that stored
  // value.
  const std::string first = rows("SELECT PassHash FROM USER WHERE i = 4 AND PassHash = '" +
                                 std::string(User_Get(anna)->PassHash) + "'");
  EXPECT_EQ(Iterations(first), 1000) << first;
  EXPECT_EQ(User_Get(anna)->TimeToChangePwd, 0);

  // The plain password never reaches the table or the record; Pass turns into PassHash.
  PutRequestItem* edit = item(PB_VERB_EDIT, anna, {{USER_COL_PASS, "second-pass", 0}});
  EXPECT_EQ(run(edit), 0);
  EXPECT_EQ(edit->Values->ColumnId, static_cast<int>(USER_COL_PASSHASH));
  const std::string second = User_Get(anna)->PassHash;
  EXPECT_EQ(rows("SELECT PassHash FROM USER WHERE i = 4"), second + ";");
  EXPECT_EQ(PasswordHash_Verify("second-pass", second.c_str()), 1);
  // login returns a session id on success and an empty string on refusal.
  std::string annaSid = login("anna", "second-pass");
  EXPECT_FALSE(annaSid.empty());
  EXPECT_EQ(login("anna", "first-pass"), "");

  actAs(sessionFor("config"));
  EXPECT_EQ(run(item(PB_VERB_DELETE, anna, {})), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM USER WHERE i = 4"), "0;");
  // After a delete the index reports status 1 and the row is gone. A second delete of the same
  // index then fails with PB_RESULT_INDEX.
  EXPECT_EQ(User_IndexStatus(anna), 1);
  // Deleting a user also ends that user's open sessions, so the old session id now gets 401.
  EXPECT_EQ(sessionRequest(5, annaSid, "10.0.0.5"), 401u);  // her session ended with her
  EXPECT_EQ(run(item(PB_VERB_DELETE, anna, {})), PB_RESULT_INDEX);
}

// One row of the refusal table: the built-in user whose session runs the item, the verb, the
// target index, the values and the expected result code.
struct CodeCase {
  const char* who;
  uint32_t verb;
  int index;
  std::vector<Val> values;
  int code;
};

// Two users with the same password still get different stored digests, because each digest has its
// own salt.
TEST_F(UserTest, AnOldDigestIsAcceptedAndReplacedAtTheNextLogin) {
  actAs(sessionFor("config"));
  const int anna = newUser("anna", "same-pass"), bert = newUser("bert", "same-pass");
  EXPECT_STRNE(User_Get(anna)->PassHash, User_Get(bert)->PassHash);  // one password, two salts
  // anna's row as an older installation stored it.
  const std::string old = LegacyDigest("same-pass");
  // Writes a legacy digest straight into the table; User_InitDataHandler then loads it into the
  // record.
  exec("UPDATE USER SET PassHash = '" + old + "' WHERE Name = 'anna'");
  ASSERT_EQ(User_InitDataHandler(), 0);
  ASSERT_EQ(User_Get(anna)->PassHash, old);

  // A failed login leaves the legacy digest untouched. Only a correct password replaces it.
  EXPECT_EQ(login("anna", "other-pass"), "");
  EXPECT_EQ(User_Get(anna)->PassHash, old);
  EXPECT_FALSE(login("anna", "same-pass").empty());
  // The replacement is a salted digest at the current cost, and it is written to the table as well
  // as the record.
  const std::string upgraded = User_Get(anna)->PassHash;
  EXPECT_EQ(Iterations(upgraded), 1000) << upgraded;
  EXPECT_EQ(rows("SELECT PassHash FROM USER WHERE Name = 'anna'"), upgraded + ";");
  // Later logins with the same password keep the upgraded digest instead of making a new one each
  // time.
  EXPECT_FALSE(login("anna", "same-pass").empty());
  EXPECT_EQ(login("anna", "other-pass"), "");
  EXPECT_EQ(User_Get(anna)->PassHash, upgraded);

  // A built-in user on its factory password keeps the factory digest: it is still to be changed,
  // also when it is given that password again.
  EXPECT_FALSE(login("operator", "tv-operator").empty());
  EXPECT_STREQ(User_Get(2)->PassHash, PasswordHash_GetBuiltin()[1]);
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_PASS, "changed-pass", 0}})), 0);
  EXPECT_EQ(User_Get(2)->TimeToChangePwd, 0);
  // Setting the factory password again restores the exact factory digest and the due-for-change
  // mark, instead of storing a fresh salted digest.
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_PASS, "tv-operator", 0}})), 0);
  EXPECT_STREQ(User_Get(2)->PassHash, PasswordHash_GetBuiltin()[1]);
  EXPECT_EQ(User_Get(2)->TimeToChangePwd, 1);
}

// What the socket thread prepares is made at the cost of that moment; the cost is raised before
// the motor's turn, so a digest at the old cost shows that it was prepared.
TEST_F(UserTest, DigestsAreMadeAheadForLoginsAndWritesOfLiveSessions) {
  // anna is given a legacy digest, so her login below has a replacement digest to prepare.
  const std::string admin = sessionFor("config");
  actAs(admin);
  const int anna = newUser("anna", "anna-pass");
  newUser("bert", "bert-pass");
  exec("UPDATE USER SET PassHash = '" + LegacyDigest("anna-pass") + "' WHERE Name = 'anna'");
  ASSERT_EQ(User_InitDataHandler(), 0);
  auto setCost = [&](int n) {
    root.write("/usr/local/etc/torvane/secrets.conf", "password_hash_iterations = " + std::to_string(n) + "\n");
    Secrets_Reload();
  };
  // Builds a request from the credential and body and hands it to Session_PrepareRequest, which
  // makes digests ahead of time. Digest later receives a prepared digest for the same password, so
  // its iteration count shows whether it was prepared.
  auto prepare = [](uint32_t type, const std::string& credential, const std::vector<uint8_t>& body) {
    auto req = request(type, credential, "", body);
    Session_PrepareRequest(req.data(), static_cast<uint32_t>(body.size()), type);
  };
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };

  // At most eight values of one request.
  std::string many = "{";
  // Nine Pass values in one request. Only the first eight are prepared, at cost 1000; the ninth is
  // computed after the cost is raised to 5000.
  for (int i = 1; i <= 9; i++) many += "EDIT USER(4){Pass=\"many-" + std::to_string(i) + "\";}";
  prepare(6, admin, text(many + "}"));
  setCost(5000);
  for (int i = 1; i <= 9; i++)
    EXPECT_EQ(Iterations(Digest("many-" + std::to_string(i))), i <= 8 ? 1000 : 5000) << i;
  setCost(1000);

  struct Case {
    std::string password;
    long cost;
  };
  // Only the real Pass value is prepared, as written between the quotes with the backslash kept.
  // The Pass text inside the Name string and the PassHash value are not prepared, and neither is a
  // value sent with an unknown session. A forwarded request of type PBINTERF_TYPE_AL + 6 is
  // prepared.
  prepare(6, admin, text(R"({EDIT USER(4){Name="Pass=\"in-a-text\"";PassHash="hash-key";Pass = "esc\"-pass";}})"));
  prepare(6, "AaNoSuchSessionAaNoSuchSessionAa", text(R"({EDIT USER(4){Pass="no-session";}})"));
  prepare(PBINTERF_TYPE_AL + 6, admin, text(R"({EDIT USER(4){Pass="forwarded";}})"));
  prepare(3, "", loginBody("anna", "anna-pass", "10.0.0.5"));
  prepare(3, "", loginBody("bert", "bert-wrong", "10.0.0.5"));
  setCost(5000);
  // Each prepared digest is used up by one Digest call. The second call for the same password is
  // computed anew, at the raised cost.
  const Case cases[] = {{R"(esc\"-pass)", 1000}, {R"(esc\"-pass)", 5000},  // taken once
                        {"in-a-text", 5000},     {"hash-key", 5000},
                        {"no-session", 5000},    {"forwarded", 1000}};
  for (const auto& c : cases) EXPECT_EQ(Iterations(Digest(c.password)), c.cost) << c.password;
  // The login of an old digest finds its replacement ready; a prepared refusal stays a refusal.
  EXPECT_FALSE(login("anna", "anna-pass").empty());
  EXPECT_EQ(Iterations(User_Get(anna)->PassHash), 1000);
  EXPECT_EQ(login("bert", "bert-wrong"), "");
  EXPECT_FALSE(login("bert", "bert-pass").empty());
}

// The answer time of a login must not tell which names exist or which accounts still have their
// factory digest: whatever the name, digest form and password, preparing a login runs exactly one
// slow digest at the configured cost (1000 here).
TEST_F(UserTest, EveryLoginCostsOneSlowDigest) {
  actAs(sessionFor("config"));
  newUser("anna", "anna-pass");
  newUser("bert", "bert-pass");
  exec("UPDATE USER SET PassHash = '" + LegacyDigest("anna-pass") + "' WHERE Name = 'anna'");
  ASSERT_EQ(User_InitDataHandler(), 0);
  // The cases cover an unknown name, a built-in on a wrong and on its factory password, a legacy
  // digest and a salted digest, each with a wrong and a right password.
  const std::pair<std::string, std::string> cases[] = {
      {"nobody", "tv-view"}, {"view", "wrong"},        {"view", "tv-view"},     {"anna", "wrong"},
      {"anna", "anna-pass"}, {"bert", "bert-wrong"},   {"bert", "bert-pass"}};
  for (const auto& [name, password] : cases) {
    auto body = loginBody(name, password, "10.0.0.5");
    auto req = request(3, "", "", body);
    // PasswordHash_WorkDone counts the digest work done so far. The difference across one
    // preparation must be exactly one digest at cost 1000 in every case.
    const uint64_t before = PasswordHash_WorkDone();
    Session_PrepareRequest(req.data(), static_cast<uint32_t>(body.size()), 3);
    EXPECT_EQ(PasswordHash_WorkDone() - before, 1000u) << name << " " << password;
  }
}

TEST_F(UserTest, RefusedItemsGiveTheirResultCodes) {
  // Both names and passwords are checked for length: 33 characters are refused at both, as is the
  // three-character "abc".
  const std::string n33(33, 'n');
  const std::vector<Val> full = {{USER_COL_PASS, "pass-1", 0}, {USER_COL_PERMISSION, "", 50},
                                              {USER_COL_ACCESSLEVEL, "", 50}};
  // Returns v with the extra values appended; v is taken by value so that full stays unchanged.
  auto with = [&](std::vector<Val> v, const std::vector<Val>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The cases cover name and password length, a missing required value, a name already taken, a
  // direct PassHash write and malformed API keys. They also cover level checks on others' rows and
  // on the level-100 row, out-of-range numbers, and rights to raise Permission or lower
  // AccessLevel. An unhandled verb gives -1 and a template edit gives PB_RESULT_NOCALLBACK.
  const std::vector<CodeCase> cases = {
      {"config", PB_VERB_NEW, 0, with({{USER_COL_NAME, "abc", 0}}, full), PB_RESULT_BAD_NAME},
      {"config", PB_VERB_NEW, 0, with({{USER_COL_NAME, n33, 0}}, full), PB_RESULT_BAD_NAME},
      {"config", PB_VERB_NEW, 0,
       {{USER_COL_NAME, "bert", 0}, {USER_COL_PASS, "abc", 0}, {USER_COL_PERMISSION, "", 50}, {USER_COL_ACCESSLEVEL, "", 50}},
       PB_RESULT_BAD_PASSWORD},
      {"config", PB_VERB_NEW, 0,
       {{USER_COL_NAME, "bert", 0}, {USER_COL_PASS, n33, 0}, {USER_COL_PERMISSION, "", 50}, {USER_COL_ACCESSLEVEL, "", 50}},
       PB_RESULT_BAD_PASSWORD},
      {"config", PB_VERB_NEW, 0, {{USER_COL_NAME, "bert", 0}, {USER_COL_PASS, "pass-1", 0}, {USER_COL_PERMISSION, "", 50}},
       PB_RESULT_MISSING},
      {"config", PB_VERB_NEW, 0, with({{USER_COL_NAME, "view", 0}}, full), PB_RESULT_NAME_TAKEN},
      {"config", PB_VERB_NEW, 0, with({{USER_COL_NAME, "bert", 0}, {USER_COL_PASSHASH, "ABCD", 0}}, full),
       PB_RESULT_NOT_WRITABLE},
      {"config", PB_VERB_NEW, 0, with({{USER_COL_NAME, "bert", 0}, {USER_COL_APIKEY, "Ba" + std::string(30, 'k'), 0}}, full),
       PB_RESULT_VALUES},
      {"operator", PB_VERB_NEW, 0, with({{USER_COL_NAME, "bert", 0}}, full), PB_RESULT_ACCESS},
      {"config", PB_VERB_EDIT, 1, {{USER_COL_READNOTETIMESTAMP, "", 5}}, PB_RESULT_ACCESS},
      {"config", PB_VERB_EDIT, 1, {{USER_COL_NAME, "operator", 0}}, PB_RESULT_NAME_TAKEN},
      {"config", PB_VERB_EDIT, 1, {{USER_COL_I, "", 7}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 3, {{USER_COL_NAME, "boss", 0}}, PB_RESULT_ACCESS},
      {"config", PB_VERB_EDIT, 3, {{USER_COL_PERMISSION, "", 50}}, PB_RESULT_ACCESS},
      {"config", PB_VERB_DELETE, 3, {}, PB_RESULT_ACCESS},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_APIKEY, "Aa" + std::string(30, 'k'), 0}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_APIKEY, "Ca" + std::string(29, 'k'), 0}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_APIKEY, "Ba" + std::string(30, 'k'), 0}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_GLOBALSIDTIMEOUT, "", 299}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_WEBAUTOLOGOUTTIME, "", 299}}, PB_RESULT_VALUES},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_CANACKALARM, "", 2}}, PB_RESULT_VALUES},
      {"operator", PB_VERB_EDIT, 2, {{USER_COL_WEBAUTOLOGOUTTIME, "", 300}}, PB_RESULT_ACCESS},
      {"operator", PB_VERB_EDIT, 1, {{USER_COL_PASS, "new-pass", 0}}, PB_RESULT_ACCESS},
      {"view", PB_VERB_EDIT, 1, {{USER_COL_PASS, "new-pass", 0}}, PB_RESULT_ACCESS},
      // An API key logs in like a password: only level 100 sets or removes another user's key.
      {"operator", PB_VERB_EDIT, 1, {{USER_COL_APIKEY, "Ba" + std::string(30, 'k'), 0}}, PB_RESULT_ACCESS},
      {"operator", PB_VERB_EDIT, 1, {{USER_COL_APIKEY, "", 0}}, PB_RESULT_ACCESS},
      {"operator", PB_VERB_EDIT, 2, {{USER_COL_APIKEY, "Ca" + std::string(30, 'k'), 0}}, PB_RESULT_OK},
      // Rights: raising one's own Permission or lowering a row's AccessLevel needs level 100.
      {"operator", PB_VERB_EDIT, 2, {{USER_COL_PERMISSION, "", 100}}, PB_RESULT_ACCESS},
      {"operator", PB_VERB_EDIT, 2, {{USER_COL_ACCESSLEVEL, "", 25}}, PB_RESULT_ACCESS},
      {"operator", PB_VERB_EDIT, 2, {{USER_COL_PERMISSION, "", 50}, {USER_COL_PASS, "new-pass", 0}}, PB_RESULT_OK},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_WEBAUTOLOGOUTTIME, "", 0}, {USER_COL_GLOBALSIDTIMEOUT, "", 300}}, PB_RESULT_OK},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_ACCESSLEVEL, "", 100}}, PB_RESULT_OK},
      {"config", PB_VERB_EDIT, 2, {{USER_COL_ACCESSLEVEL, "", 101}}, PB_RESULT_ACCESS},  // above its own level
      {"config", PB_VERB_CMD, 2, {}, -1},
      {"config", PB_VERB_TEMPLATE_EDIT, 2, {}, PB_RESULT_NOCALLBACK},
  };
  for (const auto& c : cases) {
    // The pools are cleared before each case so that one item's allocations cannot affect the
    // next.
    PBReqCommon_ResetPools();
    actAs(sessionFor(c.who));
    EXPECT_EQ(run(item(c.verb, c.index, c.values)), c.code) << c.who << " verb " << c.verb << " index " << c.index;
  }
  // Nothing refused reached the table.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM USER"), "3;");
}

TEST_F(UserTest, OnlyALiveSessionChangesUsers) {
  const std::string key = "Da" + std::string(30, 'z');  // config's key (index 3)
  actAs(sessionFor("config"));
  // config sets its own API key, and checking that key switches the access context to the API-key
  // slot.
  ASSERT_EQ(run(item(PB_VERB_EDIT, 3, {{USER_COL_APIKEY, key, 0}})), 0);
  ASSERT_EQ(User_CheckApiKey(key.c_str()), 1);
  // Acting through an API key, or through a session slot that nobody holds, a write fails with
  // PB_RESULT_FAILED.
  EXPECT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_LIMITVIEW, "", 1}})), PB_RESULT_FAILED);
  PBAccess_SetContext(100, 5, "en", "ghost");  // a slot nobody holds
  EXPECT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_LIMITVIEW, "", 1}})), PB_RESULT_FAILED);
}

TEST_F(UserTest, TheTableHoldsAtMost128Users) {
  actAs(sessionFor("config"));
  // Indexes 4 up to USER_MAX are filled one after another; newUser returns the new index, or a
  // negated result code.
  for (int i = 4; i <= USER_MAX; i++) {
    PBReqCommon_ResetPools();
    ASSERT_EQ(newUser("user" + std::to_string(i)), i);
  }
  PBReqCommon_ResetPools();
  // Once USER_MAX rows exist, creating another user gives the negated PB_RESULT_CREATE and adds no
  // row.
  EXPECT_EQ(newUser("one-too-many"), -PB_RESULT_CREATE);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM USER"), "128;");
}

TEST_F(UserTest, TimeToChangePwdFollowsThePasswordAndIsShownOnlyToTheRightReaders) {
  actAs(sessionFor("config"));
  int status = 0;
  // Reads the computed TimeToChangePwd column through User_GetValue, as the reading session sees
  // it.
  auto ttcp = [&](int index) { return *static_cast<const int*>(User_GetValue(index, USER_COL_TIMETOCHANGEPWD, &status)); };
  EXPECT_EQ(ttcp(2), 1);
  ASSERT_EQ(run(item(PB_VERB_EDIT, 3, {{USER_COL_PASS, "my-own-pass", 0}})), 0);
  EXPECT_EQ(ttcp(3), 0);
  ASSERT_EQ(run(item(PB_VERB_EDIT, 3, {{USER_COL_APIKEY, "Da" + std::string(30, 'q'), 0}})), 0);
  // The factory reset restores the factory digest, so the mark is set again, and it clears the API
  // key in both the record and the table.
  EXPECT_EQ(User_SetConfigToDefault(), 0);
  EXPECT_EQ(ttcp(3), 1);
  EXPECT_EQ(User_Get(3)->ApiKey[0], '\0');  // the factory reset removes the key
  EXPECT_EQ(rows("SELECT ApiKey FROM USER WHERE i = 3"), ";");

  // The mark is shown only to a reader above level 25, and then only for its own row; others read
  // 0.
  actAs(sessionFor("operator"));
  EXPECT_EQ(ttcp(2), 1);  // its own row
  EXPECT_EQ(ttcp(1), 0);  // another's row
  actAs(sessionFor("view"));
  EXPECT_EQ(ttcp(1), 0);  // level 25, even for its own row
}

TEST_F(UserTest, ApiKeyIsStoredAsDigestShownMaskedAndChecked) {
  const std::string key = "Ca" + std::string(30, 'k');  // operator (index 2)
  actAs(sessionFor("config"));
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_APIKEY, key, 0}})), 0);
  // The table holds the key's SHA-512 in upper-case hex, never the key itself.
  EXPECT_EQ(rows("SELECT ApiKey FROM USER WHERE i = 2"), Sha512Hex(key) + ";");
  int status = 0;
  // A stored key reads back as 32 asterisks, and no key reads as "".
  EXPECT_STREQ(static_cast<const char*>(User_GetValue(2, USER_COL_APIKEY, &status)), "********************************");
  EXPECT_STREQ(static_cast<const char*>(User_GetValue(1, USER_COL_APIKEY, &status)), "");

  // A matching key switches the context to the API-key slot, with the key owner's level, name and
  // language.
  EXPECT_EQ(User_CheckApiKey(key.c_str()), 1);
  EXPECT_EQ(PBAccess_GetSessionSlot(), PB_ACCESS_APIKEY_SLOT);
  EXPECT_EQ(PBAccess_GetLevel(), 50u);
  EXPECT_STREQ(PBAccess_GetUserName(), "operator");
  EXPECT_STREQ(PBAccess_GetLanguage(), "sv");
  // Refused: one character short or long, a different body, and each of several different
  // two-character starts.
  for (const std::string& bad : {key.substr(0, 31), key + "k", "Ca" + std::string(30, 'x'), "Qa" + std::string(30, 'k'),
                                 "Aa" + std::string(30, 'k'), "Pp" + std::string(30, 'k'), "Ab" + std::string(30, 'k')})
    EXPECT_EQ(User_CheckApiKey(bad.c_str()), 0) << bad;

  actAs(sessionFor("config"));
  // Setting the key to "" removes it, and the old key is refused from then on.
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_APIKEY, "", 0}})), 0);
  EXPECT_EQ(User_CheckApiKey(key.c_str()), 0);
}

TEST_F(UserTest, ApiKeysAndLoginsWaitUntilLoginsAreEnabled) {
  const std::string key = "Ca" + std::string(30, 'k');  // operator (index 2)
  actAs(sessionFor("config"));
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_APIKEY, key, 0}})), 0);
  // After Session_Reset, API keys and logins are both refused until User_EnableLogin runs.
  Session_Reset();  // a new start: logins off
  EXPECT_EQ(User_CheckApiKey(key.c_str()), 0);
  EXPECT_EQ(login("config", "tv-config"), "");
  User_EnableLogin();
  EXPECT_EQ(User_CheckApiKey(key.c_str()), 1);
}

TEST_F(UserTest, RestoreTakesDigestsSkipsExistingNamesAndMovesTakenIndexes) {
  // Restore runs in system mode and takes the digest as given, where a normal write takes a
  // password.
  PBAccess_SetSystemMode();
  const std::string digest = Digest("restored-pass");
  auto restore = [&](int index, const std::string& name) {
    return item(PB_VERB_RESTORE, index,
                {{USER_COL_NAME, name, 0}, {USER_COL_PASSHASH, digest, 0}, {USER_COL_PERMISSION, "", 25},
                 {USER_COL_ACCESSLEVEL, "", 50}, {USER_COL_READNOTETIMESTAMP, "", 1700000000}});
  };
  // A name that already exists is refused whatever index it asks for.
  EXPECT_EQ(run(restore(7, "view")), PB_RESULT_NAME_TAKEN);
  // Index 2 is taken, so the row moves to the first free index, 4, and the item's Index shows
  // where it went.
  PutRequestItem* moved = restore(2, "carla");
  EXPECT_EQ(run(moved), 0);
  EXPECT_EQ(moved->Index, 4);
  EXPECT_EQ(rows("SELECT i, Name, PassHash, CanAckAlarm, ReadNoteTimeStamp FROM USER WHERE Name = 'carla'"),
            "4|carla|" + digest + "|0|1700000000;");
  PBAccess_ClearSystemMode();
  // Leaving system mode and logging in shows the restored digest is the usable one.
  EXPECT_FALSE(login("carla", "restored-pass").empty());
}

TEST_F(UserTest, ClearToFactoryRebuildsTheTableAndKeepsServiceSessions) {
  actAs(sessionFor("config"));
  ASSERT_EQ(newUser("anna"), 4);
  ASSERT_EQ(newUser("bert"), 5);
  std::string operatorSid = sessionFor("operator");
  auto body = loginBody("", "", "127.0.0.1");
  auto req = request(12, "", "", body);
  User_ServiceLoginRequest(req.data(), static_cast<uint32_t>(body.size()), 12);
  ASSERT_EQ(LastReply().status, 200u);
  std::string serviceSid = LastReply().body.substr(0, SESSION_ID_LENGTH);

  // Only the three built-ins remain. The operator's normal session ends, while the service session
  // stays open.
  EXPECT_EQ(User_ClearUsersToFactory(), 0);
  EXPECT_EQ(rows("SELECT i, Name FROM USER"), "1|view;2|operator;3|config;");
  EXPECT_EQ(sessionRequest(5, operatorSid, "10.0.0.5"), 401u);
  EXPECT_EQ(sessionRequest(5, serviceSid, "127.0.0.1"), 200u);
  actAs(sessionFor("config"));
  // The freed indexes are used again, starting at 4.
  EXPECT_EQ(newUser("dora"), 4);
}

TEST_F(UserTest, ComputedColumnsDescribeTheReadingSession) {
  std::string sid = sessionFor("operator");
  // A second operator session, so the Sessions column has two entries.
  sessionFor("operator");
  actAs(sid);
  int status = 0;
  auto value = [&](int index, int column) { return *static_cast<const int*>(User_GetValue(index, column, &status)); };
  // RequestingUser and LoggedIn are 1 only on the row of the reading session's user. WAccess shows
  // the operator may write row 1 but not the level-100 row 3.
  EXPECT_EQ(value(2, USER_COL_REQUESTINGUSER), 1);
  EXPECT_EQ(value(1, USER_COL_REQUESTINGUSER), 0);
  EXPECT_EQ(value(2, USER_COL_LOGGEDIN), 1);
  EXPECT_EQ(value(1, USER_COL_LOGGEDIN), 0);
  EXPECT_EQ(value(1, USER_COL_WACCESS), 1);
  EXPECT_EQ(value(3, USER_COL_WACCESS), 0);
  EXPECT_EQ(value(1, USER_COL_GLOBALSIDTIMEOUT), 300);
  // An index with no user gives nullptr and sets status to 1.
  EXPECT_EQ(User_GetValue(200, USER_COL_NAME, &status), nullptr);
  EXPECT_EQ(status, 1);

  char out[4096];
  // Each session of user 2 is printed with Me 1 for the reading session and 0 for the other one.
  User_PrintValue(2, USER_COL_SESSIONS, PB_VK_COMPOSED, User_GetValue(2, USER_COL_SESSIONS, &status), out, sizeof out);
  EXPECT_STREQ(out,
               "[{\"IPNumber\":\"10.0.0.5\", \"TimeStamp\":\"0\", \"BrowserVersion\":\"\", \"Me\":\"1\", \"SS\":\"0\"} ,"
               "{\"IPNumber\":\"10.0.0.5\", \"TimeStamp\":\"0\", \"BrowserVersion\":\"\", \"Me\":\"0\", \"SS\":\"0\"}]");
}

// Digests read as "" below system mode, so a condition on them must not answer for them either.
TEST_F(UserTest, ConditionsOnDigestsOnlyForTheSystemsOwnJobs) {
  actAs(sessionFor("config"));
  ASSERT_EQ(run(item(PB_VERB_EDIT, 3, {{USER_COL_APIKEY, "Da" + std::string(30, 'k'), 0}})), 0);
  const std::string digest = PasswordHash_GetBuiltin()[0];
  // Parses a read request for USER and filters the records in memory. It returns the matching
  // indexes as "i;" text, or "refused: " followed by the parser's error text.
  auto matches = [](const std::string& text) {
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text.c_str(), static_cast<int>(text.size()));
    Tokenizer_SetBracesAsSymbols(tok);
    PBReqCommon_ResetPools();
    ParsedGetRequest* r = PBReqCommon_ParseGetRequest("USER", User_GetColumns(), tok);
    Tokenizer_Destroy(tok);
    if (!r) return std::string("refused: ") + ParBank_GetErrorText();
    int n = 0;
    int* found = PBReqCommon_FilterInMemory(r, User_GetValue, &n);
    std::string out;
    for (int i = 0; i < n; i++) out += std::to_string(found[i]) + ";";
    return out;
  };
  const std::string guesses[] = {"USER{PassHash=\"" + digest + "\";Name;}", "USER{*PassHash!=\"\";Name;}",
                                 "USER{ApiKey!=\"\";Name;}"};
  // Both view and config are refused all three conditions, so the result of a query cannot reveal
  // a digest or whether one is set.
  for (const char* level : {"view", "config"}) {
    actAs(sessionFor(level));
    for (const auto& g : guesses) EXPECT_EQ(matches(g).rfind("refused: ", 0), 0u) << level << " " << g;
  }
  PBAccess_SetSystemMode();
  // In system mode the factory digest of index 1 matches only user 1, and every user has a
  // non-empty PassHash.
  EXPECT_EQ(matches(guesses[0]), "1;");
  EXPECT_EQ(matches(guesses[1]), "1;2;3;");
  PBAccess_ClearSystemMode();
}

TEST_F(UserTest, ReadNoteTimeStampAndUnreadNotesOfTheRequestingUser) {
  actAs(sessionFor("operator"));
  // Stores the current time as the operator's read-note time in both the record and the table.
  EXPECT_EQ(User_SetMyReadNoteTimeStamp(), 1);
  EXPECT_GT(User_Get(2)->ReadNoteTimeStamp, 1600000000);
  EXPECT_EQ(rows("SELECT ReadNoteTimeStamp > 1600000000 FROM USER WHERE i = 2"), "1;");
  // The counter gives 2 for a positive time and 9 for zero. The operator has just set a time,
  // while view has none, so the two users get 2 and 9.
  User_SetNoteCounter([](int64_t since) { return since > 0 ? 2 : 9; });
  User_UpdateUnreadNotes();
  EXPECT_EQ(User_GetMyUnreadNotes(), 2);
  EXPECT_EQ(User_Get(1)->UnreadNotes, 9);
  // The counter is reset so later tests do not use this one.
  User_SetNoteCounter(nullptr);
}

}  // namespace

#include "../parbank/BankHarness.h"

namespace {

// The write language carries USER items through the dispatcher's parse, verify and execute steps.
TEST_F(UserTest, WriteRequestsThroughTheDispatcher) {
  // The harness feeds write texts through the dispatcher; Last gives the reply to the most recent
  // write.
  BankHarness bank;
  ASSERT_GE(User_Init(), 0);
  ASSERT_EQ(User_InitDataHandler(), 0);
  User_EnableLogin();
  actAs(sessionFor("config"));
  bank.Write("{NEW USER{Name=\"anna\";Pass=\"pass-one\";Permission=50;AccessLevel=50;}}");
  // The reply carries one code per item, and the new user's index 4 is included with its code.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeIndex(0, 4)));
  bank.Write("{EDIT USER(4){Pass=\"pass-two\";}EDIT USER(4){PassHash=\"AB\";}}");
  // The Pass edit succeeds, while the PassHash edit in the same write is refused with a code of
  // its own.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 1, 0, CodeOnly(0) + ",\n" + CodeOnly(21)));
  bank.Write("{EDIT USER(200){LimitView=1;}}");
  // An index with no user is refused.
  EXPECT_EQ(bank.Last().Text(), WriteResult(1, 0, 0, CodeOnly(5)));
  bank.Write("{EDIT USER(4){Pass=\"pass-two\";}}");
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_FALSE(login("anna", "pass-two").empty());
  actAs(sessionFor("config"));
  bank.Write("{DELETE USER(4);}");
  // After the delete, only the three built-ins are counted.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM USER"), "3;");
}

}  // namespace
