/*
 * Drives the session table through its request entry points and checks the replies, the slots
 * taken and the log lines. Helpers from UserFixture build request buffers, log in users and keep
 * the last reply. LogCapture counts log messages written while it lives. GuardClock replaces the
 * time utilities' clock so the failed-login guard can be moved in milliseconds, while
 * User_SetSessionClock moves the session clock in seconds. Each test swaps dependencies such as
 * the random source or the peer lookup through sessionDeps and must pass them on with
 * Session_SetDeps.
 */
#include <cstring>

#include "LogCapture.h"
#include "TimeUtil.h"
#include "UserFixture.h"

namespace {

class SessionTest : public UserFixture {
 protected:
  // Sends a login with empty name, password and language from the given address. It returns the
  // reply body only on status 200, so any refusal reads as an empty string.
  static std::string serviceLogin(const std::string& address = "127.0.0.1") {
    auto body = loginBody("", "", address, "");
    auto req = request(12, "", "", body);
    User_ServiceLoginRequest(req.data(), static_cast<uint32_t>(body.size()), 12);
    return LastReply().status == 200 ? LastReply().body : "";
  }
  // Counts the slots whose user is not SESSION_FREE, so a test can show that refused or failed
  // logins took no slot.
  static int usedSlots() {
    int n = 0;
    for (int i = 0; i < SESSION_SLOTS; i++) n += Session_UserOfSlot(i) != SESSION_FREE;
    return n;
  }
};

// The cast to unsigned char keeps isalnum defined for bytes above 127.
bool IsBase64Url(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

TEST_F(SessionTest, LoginAnswersSessionIdNamingItsSlotAndTheUsersRights) {
  auto body = loginBody("config", "tv-config", "10.1.2.3", "sv", "Browser/1.0");
  auto req = request(3, "", "", body);
  User_LoginRequest(req.data(), static_cast<uint32_t>(body.size()), 3);
  ASSERT_EQ(LastReply().status, 200u);
  const std::string& r = LastReply().body;
  // The 48-byte reply is a 32-byte id, four zero bytes and three little-endian words. The first
  // word, 100, matches the level the session reports below.
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(r.substr(0, 2), "Aa");
  for (int i = 2; i < 32; i++) EXPECT_TRUE(IsBase64Url(r[i])) << i;
  EXPECT_EQ(r.substr(32, 4), std::string(4, '\0'));
  const auto* u = reinterpret_cast<const uint8_t*>(r.data());
  EXPECT_EQ(SockUtil_GetLE32(u + 36), 100u);
  EXPECT_EQ(SockUtil_GetLE32(u + 40), 1u);
  EXPECT_EQ(SockUtil_GetLE32(u + 44), 0u);

  // Only the first 32 bytes are the session id, and the request must come from the address given
  // in the login body.
  actAs(r.substr(0, 32), "10.1.2.3");
  EXPECT_EQ(PBAccess_GetLevel(), 100u);
  EXPECT_STREQ(PBAccess_GetLanguage(), "sv");
  EXPECT_STREQ(PBAccess_GetUserName(), "config");
  char ip[16];
  User_GetRequestIP(ip);
  EXPECT_STREQ(ip, "10.1.2.3");
}

TEST_F(SessionTest, LoginsBelowConfigurationLevelLeaveSlotsForItAndForTheServicePrograms) {
  const std::string admin = login("config", "tv-config");
  actAs(admin);
  ASSERT_EQ(newUser("user4"), 4);
  ASSERT_EQ(newUser("user5"), 5);
  const std::vector<std::pair<std::string, std::string>> ordinary = {
      {"view", "tv-view"}, {"operator", "tv-operator"}, {"user4", "secret-1"}, {"user5", "secret-1"}};
  LogCapture log;
  std::vector<std::string> ids;
  // Cycles through the four ordinary users until a login is refused or every slot is filled, so no
  // single user reaches its own session limit first.
  for (std::string sid; ids.size() < SESSION_SLOTS;) {
    const auto& [name, password] = ordinary[ids.size() % ordinary.size()];
    if ((sid = login(name, password)).empty()) break;
    ids.push_back(sid);
  }
  // The admin's slot, the ordinary ones, and what is kept back.
  ASSERT_EQ(ids.size(), static_cast<size_t>(SESSION_SLOTS - SESSION_MAX_SERVICE - SESSION_ADMIN_RESERVE - 1));
  EXPECT_EQ(ids[0].substr(0, 2), "Ba");
  // The prefix of an id changes with its slot, so the seventeenth ordinary login shows a prefix
  // different from the first.
  EXPECT_EQ(ids[16].substr(0, 2), "Bb");
  EXPECT_EQ(LastReply().status, 401u);
  EXPECT_EQ(LastReply().body, std::string(48, '\0'));
  EXPECT_EQ(log.Count("Max sessions of level 25 reached, 27 slots are kept."), 1);

  // The configuration level takes its own slots, but not those of the service logins.
  for (int i = 0; i < SESSION_ADMIN_RESERVE; i++) {
    ids.push_back(login("config", "tv-config"));
    ASSERT_NE(ids.back(), "") << i;
  }
  EXPECT_EQ(login("config", "tv-config"), "");
  EXPECT_EQ(log.Count("Max sessions of level 100 reached, 19 slots are kept."), 1);
  std::vector<std::string> service;
  for (int i = 0; i < SESSION_MAX_SERVICE; i++) {
    service.push_back(serviceLogin().substr(0, SESSION_ID_LENGTH));
    ASSERT_NE(service.back(), "") << i;
  }
  EXPECT_EQ(service.back().substr(0, 2), "Ph");
  EXPECT_EQ(usedSlots(), SESSION_SLOTS);
  EXPECT_EQ(login("config", "tv-config"), "");
  EXPECT_EQ(log.Count("Max sessions reached 128."), 1);

  // Nothing was overwritten; a timed-out slot is taken again.
  User_SetSessionClock(200);
  for (const auto& sid : ids) ASSERT_EQ(sessionRequest(5, sid, "10.0.0.5"), 200u);
  for (const auto& sid : service) ASSERT_EQ(sessionRequest(5, sid, "127.0.0.1"), 200u);
  // Once the checks have renewed them, the sessions are idle from 200 s. At 301 s only the admin's
  // session, untouched since 0 s, is over the limit, so the new login gets slot 0 back with a new
  // id.
  User_SetSessionClock(301);
  std::string again = login("config", "tv-config");
  EXPECT_EQ(again.substr(0, 2), "Aa");
  EXPECT_NE(again, admin);
}

TEST_F(SessionTest, ALoginBeyondTheUsersLimitEndsItsOldestSession) {
  // All within one second of the session clock: the order of the logins tells the oldest.
  std::vector<std::string> ids;
  for (int i = 0; i < SESSION_MAX_PER_USER; i++) ids.push_back(login("view", "tv-view"));
  const std::string other = login("operator", "tv-operator");
  LogCapture log;
  // Each of these logins goes past the per-user limit, so it ends the oldest remaining view
  // session and takes over that slot, as the matching prefixes show.
  const std::string first = login("view", "tv-view"), second = login("view", "tv-view");
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  EXPECT_EQ(log.Count("User 1 has 32 sessions, ending the oldest."), 2);
  EXPECT_EQ(first.substr(0, 2), ids[0].substr(0, 2));
  EXPECT_EQ(second.substr(0, 2), ids[1].substr(0, 2));
  // A check renews a session: the oldest is then the least recently used.
  User_SetSessionClock(100);
  // This renews ids[2] at 100 s, so the next login past the limit ends ids[3], which now has the
  // oldest use time.
  ASSERT_EQ(sessionRequest(5, ids[2], "10.0.0.5"), 200u);
  ASSERT_NE(login("view", "tv-view"), "");
  for (const auto& sid : {ids[0], ids[1], ids[3]}) EXPECT_EQ(sessionRequest(5, sid, "10.0.0.5"), 401u);
  for (const auto& sid : {first, second, ids[2], ids[4], ids.back(), other})
    EXPECT_EQ(sessionRequest(5, sid, "10.0.0.5"), 200u);
  int views = 0;
  // Counts the slots held by user 1, the view user here, which must stay at the per-user limit.
  for (int i = 0; i < SESSION_SLOTS; i++) views += Session_UserOfSlot(i) == 1;
  EXPECT_EQ(views, SESSION_MAX_PER_USER);
}

TEST_F(SessionTest, RefusedLoginsAnswer401AndLeaveTheTableAlone) {
  LogCapture log;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"config", "wrong-password"}, {"nobody", "tv-config"}, {"Config", "tv-config"}, {"", ""}};
  for (const auto& [name, password] : refused) {
    EXPECT_EQ(login(name, password), "") << name;
    EXPECT_EQ(LastReply().status, 401u);
    EXPECT_EQ(LastReply().body, std::string(48, '\0'));
  }
  // Only the existing name "config", user 3, is logged with its id. The unknown name, the name
  // with a different case and the empty name are logged without one.
  EXPECT_EQ(log.Count("Failed login attempt for user 3."), 1);
  EXPECT_EQ(log.Count("Failed login attempt."), 3);
  EXPECT_EQ(log.Count("IP for failed login 10.0.0.5"), 4);

  // A body of 91 bytes and a failing random source are refused as well.
  auto body = loginBody("config", "tv-config", "10.0.0.5");
  // Cutting the body to 91 bytes must refuse the login before the password is checked.
  body.resize(91);
  auto req = request(3, "", "", body);
  User_LoginRequest(req.data(), 91, 3);
  EXPECT_EQ(LastReply().status, 401u);
  // The random source returns 10 bytes, fewer than an id needs, so the login fails and takes no
  // slot.
  sessionDeps.random = [](void*, size_t) -> ssize_t { return 10; };
  Session_SetDeps(&sessionDeps);
  EXPECT_EQ(login("config", "tv-config"), "");
  EXPECT_EQ(log.Count("Failed to get random bytes 10"), 1);
  EXPECT_EQ(usedSlots(), 0);
}

// The login guard reads the time utilities' clock; the tests move it by hand.
struct GuardClock {
  // A function-local static keeps one shared time value without needing a definition outside the
  // struct.
  static int64_t& Ms() {
    static int64_t ms;
    return ms;
  }
  // Splits the millisecond count into a timespec. For example, 5000000 ms gives tv_sec 5000 and
  // tv_nsec 0, and 1500 ms gives 1 s and 500000000 ns.
  static int Read(clockid_t, timespec* t) {
    t->tv_sec = Ms() / 1000;
    t->tv_nsec = (Ms() % 1000) * 1000000;
    return 0;
  }
  GuardClock() {
    Ms() = 5000000;
    TimeUtil_SetClock(Read);
  }
  // Passes null so later tests no longer read this struct's clock.
  ~GuardClock() { TimeUtil_SetClock(nullptr); }
};

TEST_F(SessionTest, FailedLoginsLockTheGuessingAddressForHalfAMinute) {
  GuardClock clock;
  LogCapture log;
  const std::string guesser = "10.9.9.9";
  const int64_t start = GuardClock::Ms();
  // The failures come at start, +1 s, up to +4 s, and the clock moves one second after each. The
  // lock therefore begins at start+4000.
  for (int i = 0; i < 5; i++, GuardClock::Ms() += 1000) EXPECT_EQ(login("operator", "wrong-" + std::to_string(i), guesser), "");
  EXPECT_EQ(log.Count("Too many failed logins of operator from 10.9.9.9"), 1);
  // Locked from the fifth failure on: the right password too, and without a look at it.
  EXPECT_EQ(login("operator", "tv-operator", guesser), "");
  EXPECT_EQ(LastReply().status, 401u);
  EXPECT_EQ(log.Count("Login from 10.9.9.9 refused: too many failed logins."), 1);
  EXPECT_EQ(log.Count("User 2 logged in."), 0);
  // The lock is kept per name and address, so the view user can still log in from the same
  // address.
  EXPECT_NE(login("view", "tv-view", guesser), "");  // another name from there is not
  // Nobody else is locked out, nor can a flood of other addresses push the lock out of the table.
  for (int i = 0; i < 200; i++) login("operator", "wrong", "10.8.0." + std::to_string(i));
  EXPECT_NE(login("operator", "tv-operator", "10.0.0.7"), "");
  // The lock runs 30000 ms from the fifth failure: at 29999 ms the login is still refused, and at
  // 30000 ms it is taken.
  GuardClock::Ms() = start + 4000 + 29999;
  EXPECT_EQ(login("operator", "tv-operator", guesser), "");
  GuardClock::Ms() = start + 4000 + 30000;
  EXPECT_NE(login("operator", "tv-operator", guesser), "");
}

TEST_F(SessionTest, FailuresCountOnlyWithinAMinuteAndUntilASuccess) {
  GuardClock clock;
  const std::string address = "10.9.9.8";
  auto fail = [&](int n) {
    for (int i = 0; i < n; i++) EXPECT_EQ(login("view", "wrong", address), "");
  };
  fail(4);
  // After 60 s the first four failures no longer count, so four more leave the count at four,
  // below the lock.
  GuardClock::Ms() += 60000;
  fail(4);  // the first four are a minute old
  EXPECT_NE(login("view", "tv-view", address), "");
  fail(4);  // the success started the count again
  EXPECT_NE(login("view", "tv-view", address), "");
  // Five failures in a row after a success lock the name again, so even the right password is then
  // refused.
  fail(5);
  EXPECT_EQ(login("view", "tv-view", address), "");
}

TEST_F(SessionTest, FailuresCountPerNameSoAnotherUsersSuccessLiftsNothing) {
  GuardClock clock;
  LogCapture log;
  const std::string guesser = "10.9.9.7";
  for (int round = 0; round < 6; round++) {
    // Round 0 leaves four failures for config, and the first guess of round 1 is the fifth. From
    // then on guesses are refused without a password check, so the log shows user 3 only five
    // times.
    for (int i = 0; i < 4; i++) EXPECT_EQ(login("config", "guess-" + std::to_string(i), guesser), "");
    EXPECT_NE(login("view", "tv-view", guesser), "") << round;
  }
  EXPECT_EQ(log.Count("Too many failed logins of config from 10.9.9.7"), 1);
  EXPECT_EQ(log.Count("Failed login attempt for user 3."), 5);  // the rest were not even tried
  EXPECT_EQ(login("config", "tv-config", guesser), "");
  EXPECT_NE(login("config", "tv-config", "10.9.9.6"), "");

  // Spread over many names, the address as a whole is locked at the twentieth failure.
  const std::string spreader = "10.9.9.5";
  // Nineteen failures over different names do not lock the address, and the twentieth does.
  for (int i = 0; i < 19; i++) login("name-" + std::to_string(i), "guess", spreader);
  EXPECT_NE(login("view", "tv-view", spreader), "");
  login("name-19", "guess", spreader);
  EXPECT_EQ(log.Count("Too many failed logins from 10.9.9.5, its logins are refused for 30 s."), 1);
  EXPECT_EQ(login("view", "tv-view", spreader), "");
  GuardClock::Ms() += 30000;
  EXPECT_NE(login("view", "tv-view", spreader), "");
}

TEST_F(SessionTest, FailedApiKeysCountLikeFailedLogins) {
  GuardClock clock;
  const std::string operatorKey = "Ca" + std::string(30, 'k'), viewKey = "Ba" + std::string(30, 'v');
  actAs(login("config", "tv-config"));
  // Gives the operator and view users known API keys, so wrong keys can be told from valid ones.
  ASSERT_EQ(run(item(PB_VERB_EDIT, 2, {{USER_COL_APIKEY, operatorKey, 0}})), 0);
  ASSERT_EQ(run(item(PB_VERB_EDIT, 1, {{USER_COL_APIKEY, viewKey, 0}})), 0);
  const std::string guesser = "10.9.9.4", wrong = "Ca" + std::string(30, 'x');
  // The guesser's own valid key between the guesses lifts nothing.
  for (int i = 0; i < 5; i++) {
    // Five wrong keys, with the valid view key used after the second and fourth. The operator key
    // is then refused from this address only, while the view key still works.
    EXPECT_EQ(User_CheckApiKey(wrong.c_str(), guesser.c_str()), 0);
    if (i % 2) {
      EXPECT_EQ(User_CheckApiKey(viewKey.c_str(), guesser.c_str()), 1);
    }
  }
  EXPECT_EQ(User_CheckApiKey(operatorKey.c_str(), guesser.c_str()), 0);
  EXPECT_EQ(User_CheckApiKey(operatorKey.c_str(), "10.9.9.3"), 1);
  EXPECT_EQ(User_CheckApiKey(viewKey.c_str(), guesser.c_str()), 1);
  GuardClock::Ms() += 30000;
  EXPECT_EQ(User_CheckApiKey(operatorKey.c_str(), guesser.c_str()), 1);
  // Keys of any length or user count towards the address as a whole.
  for (char c = 'A'; c < 'A' + 20; c++) EXPECT_EQ(User_CheckApiKey((std::string(1, c) + "p-short").c_str(), guesser.c_str()), 0);
  EXPECT_EQ(User_CheckApiKey(viewKey.c_str(), guesser.c_str()), 0);
  EXPECT_EQ(login("view", "tv-view", guesser), "");
}

TEST_F(SessionTest, CheckAndLogoutNeedTheRightIdAndAddress) {
  std::string sid = login("operator", "tv-operator", "10.0.0.5");
  ASSERT_FALSE(sid.empty());
  std::string forged = sid;
  // Changes the last character to a different value, so the forged id differs from the real one in
  // exactly one byte.
  forged[31] = forged[31] == 'x' ? 'y' : 'x';
  EXPECT_EQ(sessionRequest(5, sid, "10.0.0.6"), 401u);  // another address: refused, session stays
  EXPECT_EQ(sessionRequest(5, forged, "10.0.0.5"), 401u);
  EXPECT_EQ(sessionRequest(5, sid, "10.0.0.5"), 200u);
  EXPECT_EQ(sessionRequest(4, forged, ""), 401u);

  // Even with a valid id, a logout that carries a body is refused, and the session stays.
  auto req = request(4, sid, "", {0});  // a body byte
  User_SessionRequest(req.data(), 1, 4);
  EXPECT_EQ(LastReply().status, 401u);

  // After the logout the id fails both the check and a second logout, and it no longer sets a
  // context.
  EXPECT_EQ(sessionRequest(4, sid, ""), 200u);
  EXPECT_EQ(sessionRequest(5, sid, "10.0.0.5"), 401u);
  EXPECT_EQ(sessionRequest(4, sid, ""), 401u);
  auto r = request(1, sid, "");
  EXPECT_EQ(User_SetRequestContextFromSID(r.data()), -1);  // the freed slot keeps no rights
}

// Reads and writes run under a browser session only from the address that logged in, as the
// session check does; the internal service's sessions are the program's own and go by the peer.
TEST_F(SessionTest, ReadsAndWritesNeedTheLoginsAddress) {
  std::string sid = login("operator", "tv-operator", "10.0.0.5");
  ASSERT_FALSE(sid.empty());
  // The address must match exactly: a longer address that begins with it, a shorter prefix and an
  // empty address are all refused.
  const std::pair<const char*, int> cases[] = {
      {"10.0.0.5", 0}, {"10.0.0.6", -1}, {"", -1}, {"10.0.0.50", -1}, {"10.0.0.", -1}};
  for (const auto& [address, result] : cases)
    for (uint32_t type : {1u, 6u}) {
      // Clearing the context first makes sure that a level of 0 after a refusal cannot be left
      // over from an earlier case.
      PBAccess_SetContext(0, -1, "", "");
      auto req = request(type, sid, address);
      EXPECT_EQ(User_SetRequestContextFromSID(req.data()), result) << address << " type " << type;
      EXPECT_EQ(PBAccess_GetLevel(), result == 0 ? 50u : 0u) << address;
    }
  // A service session is accepted with no address at all.
  std::string service = serviceLogin().substr(0, 32);
  auto req = request(1, service, "");
  EXPECT_EQ(User_SetRequestContextFromSID(req.data()), 0);
}

TEST_F(SessionTest, IdleTimeOutWithTheSessionClock) {
  std::string checked = login("view", "tv-view");
  std::string idle = login("view", "tv-view");
  User_SetSessionClock(300);
  User_ExpireSessions();
  // At exactly 300 s idle the session still passes, and the check renews it to 300 s.
  EXPECT_EQ(sessionRequest(5, checked, "10.0.0.5"), 200u);  // 300 s idle is still alive, and renewed
  User_SetSessionClock(301);
  User_ExpireSessions();
  // Slot 1 holds the second login here. User_ExpireSessions frees it at 301 s without any request
  // for it.
  EXPECT_EQ(Session_UserOfSlot(1), SESSION_FREE);  // idle for 301 s: gone without a check
  EXPECT_EQ(sessionRequest(5, idle, "10.0.0.5"), 401u);

  // Reads and writes do not renew a web session.
  User_SetSessionClock(500);
  actAs(checked);
  // The read at 500 s did not renew the session, so at 601 s it has been idle 301 s since the
  // check at 300 s, and it is gone.
  User_SetSessionClock(601);
  EXPECT_EQ(sessionRequest(5, checked, "10.0.0.5"), 401u);
  EXPECT_EQ(Session_UserOfSlot(0), SESSION_FREE);
}

TEST_F(SessionTest, GlobalTimeOutAppliesToAllSessionsAtOnce) {
  std::string sid = login("view", "tv-view");
  actAs(login("config", "tv-config"));
  // A global timeout of 900 s keeps a session idle for 800 s, past the 300 s default, alive.
  PutRequestItem* it = item(PB_VERB_EDIT, 1, {{USER_COL_GLOBALSIDTIMEOUT, "", 900}});
  ASSERT_EQ(run(it), 0);
  User_SetSessionClock(800);
  EXPECT_EQ(sessionRequest(5, sid, "10.0.0.5"), 200u);
}

TEST_F(SessionTest, InternalServiceLoginOnlyForOwnProcessesFromLoopback) {
  std::string reply = serviceLogin();
  // A service reply is the 32-byte id followed by a single zero byte.
  ASSERT_EQ(reply.size(), 33u);
  EXPECT_EQ(reply[32], '\0');
  std::string sid = reply.substr(0, 32);
  actAs(sid);
  EXPECT_EQ(PBAccess_GetLevel(), 100u);
  EXPECT_STREQ(PBAccess_GetUserName(), "internal_service");
  EXPECT_STREQ(PBAccess_GetLanguage(), "def");

  // An address with a trailing space is not taken as loopback.
  EXPECT_EQ(serviceLogin("127.0.0.1 "), "");
  EXPECT_EQ(serviceLogin("10.0.0.5"), "");
  PeerUid() = geteuid() + 1;
  EXPECT_EQ(serviceLogin(), "");
  EXPECT_EQ(LastReply().status, 401u);
  // A refused service login answers with an empty body, unlike the 48 zero bytes of a refused user
  // login.
  EXPECT_EQ(LastReply().body, "");
  sessionDeps.peer = [](pid_t*, uid_t*) { return -1; };  // no peer known
  Session_SetDeps(&sessionDeps);
  EXPECT_EQ(serviceLogin(), "");
  // Only the first service login in this test took a slot.
  EXPECT_EQ(usedSlots(), 1);
}

TEST_F(SessionTest, OnlyAServiceProgramOfOurOwnUserIsALocalService) {
  static pid_t peerPid;
  // The peer reports the pid and uid that the test sets, so each case can be chosen by hand.
  sessionDeps.peer = [](pid_t* pid, uid_t* uid) {
    if (pid) *pid = peerPid;
    if (uid) *uid = PeerUid();
    return 0;
  };
  Session_SetDeps(&sessionDeps);
  peerPid = getpid() + 1;
  std::string sid = serviceLogin().substr(0, 32);
  std::string web = login("config", "tv-config");
  auto context = [](uint32_t type, const std::string& id, const char* address = "127.0.0.1") {
    auto req = request(type, id, address);
    EXPECT_EQ(User_SetRequestContextFromSID(req.data()), 0);
    return PBAccess_IsLocalService();
  };
  EXPECT_EQ(context(1, sid), 1);
  EXPECT_EQ(context(6, sid), 1);
  // Forwarded requests carry someone else's level; a browser's session is never one.
  EXPECT_EQ(context(6 + 128, sid), 0);
  EXPECT_EQ(context(1, web, "10.0.0.5"), 0);
  // Threads of the program itself, and processes of other users, are not.
  peerPid = getpid();
  EXPECT_EQ(context(1, sid), 0);
  peerPid = getpid() + 1;
  PeerUid() = geteuid() + 1;
  EXPECT_EQ(context(1, sid), 0);
  PeerUid() = geteuid();
  EXPECT_EQ(context(1, sid), 1);
  // Setting any context resets the local-service flag.
  PBAccess_SetContext(100, 0, "", "x");  // every new context starts without it
  EXPECT_EQ(PBAccess_IsLocalService(), 0);
}

TEST_F(SessionTest, TheTwentiethServiceLoginEvictsTheOldest) {
  std::string web = login("view", "tv-view");
  std::vector<std::string> ids;
  for (int i = 0; i < SESSION_MAX_SERVICE; i++) {
    User_SetSessionClock(i);
    ids.push_back(serviceLogin().substr(0, 32));
  }
  // Reading as ids[0] renews it, so ids[1], logged in at clock 1, is now the oldest service
  // session.
  actAs(ids[0]);  // renews the first; the second is now the oldest
  LogCapture log;
  ASSERT_FALSE(serviceLogin().empty());
  EXPECT_EQ(log.Count("Evicting oldest service user sid."), 1);
  EXPECT_EQ(sessionRequest(5, ids[1], "127.0.0.1"), 401u);
  EXPECT_EQ(sessionRequest(5, ids[0], "127.0.0.1"), 200u);
  EXPECT_EQ(sessionRequest(5, web, "10.0.0.5"), 200u);
  // The web session is not counted in the service limit, so it is left alone.
  EXPECT_EQ(usedSlots(), SESSION_MAX_SERVICE + 1);
}

TEST_F(SessionTest, SessionInfoForTheCompanionTunnel) {
  std::string sid = login("operator", "tv-operator");
  auto body = loginBody("operator", "tv-operator", "10.0.0.5", "de");
  auto req = request(3, "", "", body);
  User_LoginRequest(req.data(), static_cast<uint32_t>(body.size()), 3);
  std::string german = LastReply().body.substr(0, 32);

  ASSERT_EQ(sessionRequest(14, german, "127.0.0.1"), 200u);
  // The 16-byte reply is the level as a little-endian word, then the session's language padded
  // with zeros to 12 bytes.
  ASSERT_EQ(LastReply().body.size(), 16u);
  const auto* u = reinterpret_cast<const uint8_t*>(LastReply().body.data());
  EXPECT_EQ(SockUtil_GetLE32(u), 50u);
  EXPECT_EQ(LastReply().body.substr(4), std::string("de") + std::string(10, '\0'));

  EXPECT_EQ(sessionRequest(14, sid, "127.0.0.2"), 401u);
  PeerUid() = geteuid() + 1;
  EXPECT_EQ(sessionRequest(14, sid, "127.0.0.1"), 401u);
}

TEST_F(SessionTest, SystemModeNeverOutlivesItsRequest) {
  std::string sid = login("view", "tv-view");
  // Setting a new context clears system mode, and so does an API key check, even one that fails.
  PBAccess_SetSystemMode();
  actAs(sid);
  EXPECT_EQ(PBAccess_IsSystemMode(), 0);
  EXPECT_EQ(PBAccess_GetLevel(), 25u);
  PBAccess_SetSystemMode();
  EXPECT_EQ(User_CheckApiKey("nonsense"), 0);
  EXPECT_EQ(PBAccess_IsSystemMode(), 0);
}

TEST_F(SessionTest, ForwardedRequestsOfTheServiceCarryTheirOwnLevel) {
  std::string sid = serviceLogin().substr(0, 32);
  auto r = request(129, sid, "");
  // For type 129 the level follows the header as a little-endian word. That level replaces the
  // service's own 100 for this request only.
  SockUtil_PutLE32(r.data() + PBINTERF_HEADER_SIZE, 50);
  ASSERT_EQ(User_SetRequestContextFromSID(r.data()), 0);
  EXPECT_EQ(PBAccess_GetLevel(), 50u);
  r = request(1, sid, "");
  ASSERT_EQ(User_SetRequestContextFromSID(r.data()), 0);
  EXPECT_EQ(PBAccess_GetLevel(), 100u);
}

TEST_F(SessionTest, EndSessionsExceptKeepsTheRequesterAndServiceSessions) {
  std::string keep = login("config", "tv-config");
  std::string other = login("view", "tv-view");
  std::string service = serviceLogin().substr(0, 32);
  // The config session is the first one logged in and sits in slot 0, the slot passed here.
  // Service sessions also survive, while the view session ends.
  User_EndSessionsExcept(0);
  EXPECT_EQ(sessionRequest(5, keep, "10.0.0.5"), 200u);
  EXPECT_EQ(sessionRequest(5, other, "10.0.0.5"), 401u);
  EXPECT_EQ(sessionRequest(5, service, "127.0.0.1"), 200u);
}

}  // namespace
