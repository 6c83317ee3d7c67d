// A throw-away parameter database with the USER table at its newest version, the built-in users
// loaded, logins enabled, replies captured and the connecting process reported as our own user.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "DBInterf.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "Resources.h"
#include "Secrets.h"
#include "Session.h"
#include "SockUtil.h"
#include "TestDb.h"
#include "TestRoot.h"
#include "ResourceType.h"
#include "User.h"

struct CapturedReply {
  std::string body;
  uint32_t status = 0;
};

inline CapturedReply& LastReply() {
  static CapturedReply r;
  return r;
}

inline uid_t& PeerUid() {
  static uid_t uid;
  return uid;
}

// One value of a test item: a text or a number by the column's kind.
struct Val {
  int column;
  std::string text;
  int number;
};

class UserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Salted digests at a low cost keep the tests quick; the cost travels with each digest.
    root.write("/usr/local/etc/torvane/secrets.conf", "password_hash_iterations = 1000\n");
    Secrets_Reload();
    PasswordHash_DropPrepared();
    root.write("/usr/local/var/pbank.sqlite3", "");
    ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
    db = DBInterf_GetDb(DBINTERF_PARBANK);
    ParBank_ResetRegistry();
    PBReqCommon_InitPool();
    PBReqCommon_ResetPools();
    PBAccess_ClearSystemMode();
    PBAccess_SetContext(0, -1, "", "");
    ASSERT_GE(User_Init(), 0);
    ASSERT_EQ(User_CheckTableHandler(), 0);
    ASSERT_EQ(User_InitDataHandler(), 0);
    sessionDeps.reply = [](const char* body, uint32_t length, uint32_t status) {
      LastReply().body.assign(body ? body : "", length);
      LastReply().status = status;
    };
    PeerUid() = geteuid();
    sessionDeps.peer = [](pid_t*, uid_t* uid) {
      if (uid) *uid = PeerUid();
      return 0;
    };
    Session_SetDeps(&sessionDeps);
    User_EnableLogin();
  }
  void TearDown() override {
    Session_Reset();
    Session_SetDeps(nullptr);
    PBAccess_ClearSystemMode();
    EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
  }

  // Request buffer: header (type, credential, address) and body.
  static std::vector<uint8_t> request(uint32_t type, const std::string& credential, const std::string& address,
                                      const std::vector<uint8_t>& body = {}) {
    PBInterfHeader h{};
    h.magic = PBINTERF_MAGIC;
    h.length = static_cast<uint32_t>(body.size());
    h.type = type;
    snprintf(h.credential, sizeof h.credential, "%s", credential.c_str());
    snprintf(h.clientAddress, sizeof h.clientAddress, "%s", address.c_str());
    std::vector<uint8_t> out(PBINTERF_HEADER_SIZE_AL + body.size());
    int n = PBInterf_PutHeader(&h, out.data());
    out.resize(static_cast<size_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  static std::vector<uint8_t> loginBody(const std::string& name, const std::string& password,
                                        const std::string& address, const std::string& language = "en",
                                        const std::string& browser = "") {
    std::vector<uint8_t> b(LOGIN_BROWSER_OFFSET + browser.size() + 1, 0);
    memcpy(&b[LOGIN_NAME_OFFSET], name.data(), std::min<size_t>(name.size(), 32));
    memcpy(&b[LOGIN_PASSWORD_OFFSET], password.data(), std::min<size_t>(password.size(), 32));
    memcpy(&b[LOGIN_ADDRESS_OFFSET], address.data(), std::min<size_t>(address.size(), 15));
    memcpy(&b[LOGIN_LANGUAGE_OFFSET], language.data(), std::min<size_t>(language.size(), 9));
    memcpy(&b[LOGIN_BROWSER_OFFSET], browser.data(), browser.size());
    return b;
  }
  // Logs in; the session id, or "" when refused.
  static std::string login(const std::string& name, const std::string& password,
                           const std::string& address = "10.0.0.5") {
    auto body = loginBody(name, password, address);
    auto req = request(3, "", "", body);
    User_LoginRequest(req.data(), static_cast<uint32_t>(body.size()), 3);
    if (LastReply().status != 200) return "";
    return LastReply().body.substr(0, SESSION_ID_LENGTH);
  }
  static uint32_t sessionRequest(uint32_t type, const std::string& sid, const std::string& address) {
    auto req = request(type, sid, address);
    User_SessionRequest(req.data(), 0, type);
    return LastReply().status;
  }
  // Makes the session the current request's context, sent from the address it logged in from.
  static void actAs(const std::string& sid, const std::string& address = "10.0.0.5") {
    auto req = request(6, sid, address);
    ASSERT_EQ(User_SetRequestContextFromSID(req.data()), 0) << sid;
  }
  static std::string sessionFor(const std::string& name) {
    static const char* passwords[] = {"tv-view", "tv-operator", "tv-config"};
    int i = User_IndexByName(name.c_str());
    return login(name, i >= 1 && i <= 3 ? passwords[i - 1] : "secret-1");
  }

  // Items built the way the write parser leaves them.
  static PutRequestItem* item(uint32_t verb, int index, const std::vector<Val>& values) {
    PutRequestItem* it = PBReqPutParser_NewRequest(User_GetColumns(), index, verb, PB_ALLOC_POOL);
    ResourceType_SetItemCallbacks(&User_Type, it);
    for (const auto& v : values) {
      const ColumnDef* c = ParBank_FindColumnById(User_GetColumns(), v.column);
      if (c->ValueKind == PB_VK_TEXT)
        PBReqPutParser_AddValueToRequest(it, v.column, PB_ALLOC_POOL, v.text.c_str());
      else
        PBReqPutParser_AddIntValue(it, v.column, PB_ALLOC_POOL, v.number);
    }
    return it;
  }
  // Verify, then the verb's callback, as the write state machine runs them; the result code.
  static int run(PutRequestItem* it) {
    int code = -99;
    ResourceType_VerifyItem(it, &code);
    if (code != 0) return code;
    switch (it->Verb) {
      case PB_VERB_NEW: User_PutNew(it, &code); break;
      case PB_VERB_EDIT: User_PutEdit(it, &code); break;
      case PB_VERB_DELETE: User_PutDelete(it, &code); break;
      case PB_VERB_RESTORE: User_PutRestore(it, &code); break;
      case PB_VERB_CMD: User_PutCmd(it, &code); break;
      default: code = PB_RESULT_NOCALLBACK; break;
    }
    return code;
  }
  static int newUser(const std::string& name, const std::string& password = "secret-1", int permission = 50) {
    PutRequestItem* it = item(PB_VERB_NEW, 0, {{USER_COL_NAME, name, 0}, {USER_COL_PASS, password, 0},
                                               {USER_COL_PERMISSION, "", permission}, {USER_COL_ACCESSLEVEL, "", 50}});
    int code = run(it);
    return code == 0 ? it->Index : -code;
  }

  void exec(const std::string& sql) { ASSERT_EQ(DBInterf_Exec(db, sql.c_str()), SQLITE_OK) << sql; }
  std::string rows(const std::string& sql) {
    return TestDb_Rows(db, sql);
  }

  TestRoot root;
  sqlite3* db = nullptr;
  SessionDeps sessionDeps;  // a test changes a member and installs it again
};
