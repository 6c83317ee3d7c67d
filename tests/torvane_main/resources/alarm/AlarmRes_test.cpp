// ALARM and ALARMGROUP through the request dispatcher on a throw-away database: creation, the
// verify rules and their result codes, acknowledgement by command, events, the load after a
// restart, the write-back, and the groups' selection, templates and mails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Event.h"
#include "LangRes.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"

extern const ResourceTypeDesc Alarm_Type;
extern const ResourceTypeDesc AlarmGroup_Type;

namespace {

time_t resNow = 5000;
time_t resClock() { return resNow; }

class AlarmRes : public ResFixture {
 protected:
  void SetUp() override {
    ResFixture::SetUp();
    AlarmServices s{};
    s.Now = resClock;
    Alarm_SetServices(&s);
    ASSERT_GE(Alarm_Init(), 0);
    ASSERT_GE(AlarmGroup_Init(), 0);
    startTypes();
    chn = Channel_Create("T1", 3, 1, nullptr);
    other = Channel_Create("T2", 4, 1, nullptr);
    ASSERT_GT(chn, 0);
    ASSERT_GT(other, 0);
  }
  void TearDown() override {
    Alarm_Shutdown();
    Alarm_FreeAll();
    AlarmGroup_FreeAll();
    Alarm_SetServices(nullptr);
    AlarmGroup_SetMailServices(nullptr);
    Event_ResetRegistry();
    ResFixture::TearDown();
  }
  void startTypes() {
    ASSERT_EQ(ResourceType_CheckTable(&Alarm_Type), 0);
    ASSERT_EQ(ResourceType_CheckTable(&AlarmGroup_Type), 0);
    ASSERT_EQ(ResourceType_InitData(&Alarm_Type), 0);
    ASSERT_EQ(ResourceType_InitData(&AlarmGroup_Type), 0);
  }
  int newAlarm(const std::string& values) {
    std::string reply = write("{NEW ALARM{AppIndex=3;ParentChn=" + std::to_string(chn) + ";" + values + "}}");
    if (codes(reply) != "0") {
      ADD_FAILURE() << values << " -> " << reply;
      return -1;
    }
    size_t at = reply.find("\"i\" : ");
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
  int chn = 0, other = 0;
};

TEST_F(AlarmRes, CreatedEditedAcknowledgedAndDeleted) {
  int a = newAlarm("Identifier=\"High\";CondType=0;Limit1=10;AlarmType=1;AlarmPrio=3;");
  ASSERT_EQ(a, 65);
  EXPECT_EQ(Alarm_Get(a)->AlarmPrio, 4u);  // class C is bit 2
  EXPECT_EQ(rows("SELECT Identifier, AlarmPrio, AccessLevel FROM ALARM WHERE i=65"), "High|4|50;");
  std::string reply = read("ALARM{i=65;AlarmPrio;Name;State;}");
  EXPECT_NE(reply.find("\"AlarmPrio\" : 3"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Name\" : \"High\""), std::string::npos) << reply;

  // Without an identifier: "Alr", the index, "_" and four capitals.
  int b = newAlarm("");
  const std::string id = Alarm_GetIdentifier(b);
  EXPECT_EQ(id.substr(0, 6), "Alr66_");
  EXPECT_EQ(id.size(), 10u);
  for (char c : id.substr(6)) EXPECT_TRUE(c >= 'A' && c <= 'Z') << id;

  EXPECT_EQ(codes(write("{EDIT ALARM(65){Limit1=20;Blocked=5;}}")), "0");
  EXPECT_EQ(Alarm_Get(65)->Limit1, 20);
  EXPECT_EQ(Alarm_Get(65)->Blocked, 1);
  EXPECT_EQ(codes(write("{EDIT ALARM(65){Blocked=0;}}")), "0");

  // The acknowledgement needs the user's right and the view level.
  Alarm_Get(65)->Value = 1;
  Alarm_Get(65)->ExpectAck = 1;
  PBAccess_SetContext(25, 0, "en", "tester");
  EXPECT_EQ(codes(write("{CMD ALARM(65){Cmd=\"ACK\";Sign=\"op\";}}")), "1");
  PBAccess_SetContext(25, 0, "en", "internal_service");
  EXPECT_EQ(codes(write("{CMD ALARM(65){Cmd=\"ACK\";Sign=\"op\";}}")), "0");
  EXPECT_EQ(Alarm_Get(65)->IsAck, 1);
  EXPECT_STREQ(Alarm_Get(65)->AckSign, "op");
  EXPECT_STREQ(Alarm_Get(65)->AckUser, "internal_service");
  PBAccess_SetContext(100, 0, "en", "tester");

  EXPECT_EQ(codes(write("{DELETE ALARM(65);}")), "0");
  EXPECT_EQ(Alarm_IndexStatus(65), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM ALARM WHERE i=65"), "0;");
}

TEST_F(AlarmRes, ResultCodes) {
  int a = newAlarm("Identifier=\"A\";");
  int declared = newAlarm("Identifier=\"D\";");
  Alarm_Get(declared)->Flags |= ALARM_FLAG_DECLARED;
  ASSERT_GT(Event_Register("DB_ERROR_EVENT", 0, 0x8000000, "DB_ERROR_EVENT"), 0);
  Event_Init();
  int ev = Event_GetAlarmIndex(1);
  ASSERT_EQ(ev, 1);
  auto s = [](int n) { return std::to_string(n); };
  const std::string c = s(chn);
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{NEW ALARM{AppIndex=3;}}", "7"},
      {"{NEW ALARM{AppIndex=3;ParentChn=" + c + ";AlarmType=3;}}", "2"},
      {"{NEW ALARM{AppIndex=3;ParentChn=" + c + ";AlarmPrio=27;}}", "2"},
      {"{NEW ALARM{AppIndex=3;ParentChn=" + c + ";FilterOn=-1;}}", "2"},
      {"{NEW ALARM{AppIndex=3;ParentChn=" + s(other) + ";}}", "0"},  // NEW takes the channel as given
      {"{NEW ALARM{AppIndex=3;ParentChn=" + c + ";Identifier=\"A\";}}", "4"},
      {"{NEW ALARM{AppIndex=3;ParentChn=" + c + ";Identifier=\"" + std::string(64, 'x') + "\";}}", "19"},
      {"{EDIT ALARM(" + s(a) + "){Identifier=\"" + std::string(64, 'x') + "\";}}", "19"},
      {"{EDIT ALARM(" + s(a) + "){Identifier=\"" + std::string(63, 'x') + "\";}}", "0"},
      {"{EDIT ALARM(" + s(a) + "){Value=1;}}", "21"},
      {"{EDIT ALARM(" + s(a) + "){ChnAlrmName=\"x\";}}", "21"},
      {"{EDIT ALARM(" + s(a) + "){i=3;}}", "2"},
      {"{EDIT ALARM(" + s(a) + "){ParentChn=" + s(other) + ";}}", "24"},
      {"{EDIT ALARM(" + s(a) + "){}}", "3"},
      {"{EDIT ALARM(" + s(ev) + "){Limit1=3;}}", "1"},
      {"{EDIT ALARM(" + s(ev) + "){Blocked=1;AccessLevel=60;}}", "0"},
      {"{EDIT ALARM(999){Limit1=3;}}", "5"},
      {"{CMD ALARM(" + s(a) + "){Sign=\"x\";Cmd=\"ACK\";}}", "10"},
      {"{CMD ALARM(" + s(a) + "){Cmd=\"ACK\";Sign=\"\";}}", "9"},
      {"{CMD ALARM(" + s(a) + "){Cmd=\"NOPE\";Sign=\"x\";}}", "10"},
      {"{DELETE ALARM(" + s(declared) + ");}", "25"},
      {"{DELETE ALARM(" + s(ev) + ");}", "1"},
  };
  PBAccess_SetContext(100, 0, "en", "internal_service");  // a user with the right to acknowledge
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.codes) << k.text;
  EXPECT_EQ(Alarm_Get(ev)->Blocked, 1);
  std::string reply = read("ALARM{i=1;AlarmPrio;}");
  EXPECT_NE(reply.find("\"AlarmPrio\" : 28"), std::string::npos) << reply;
  // A channel with a declared alarm is not deleted either.
  EXPECT_EQ(codes(write("{DELETE CHANNEL(" + c + ");}")), "0,25,25");
  EXPECT_EQ(Alarm_IndexStatus(a), 0);  // a refused item stops the whole request
  Alarm_Get(declared)->Flags = 0;
  EXPECT_EQ(codes(write("{DELETE CHANNEL(" + c + ");}")), "0,0,0");
  EXPECT_EQ(Alarm_IndexStatus(a), 1);  // its alarms went with it
}

TEST_F(AlarmRes, RestartKeepsEventBlocksAndRequestsActiveEventsAgain) {
  int a = newAlarm("Identifier=\"A\";");
  ASSERT_GT(Event_Register("HW_ERROR", 0, 0x8000000, "HW_ERROR"), 0);
  Event_Init();
  EXPECT_EQ(codes(write("{EDIT ALARM(" + std::to_string(a) + "){Blocked=1;}}")), "0");
  EXPECT_EQ(codes(write("{EDIT ALARM(1){Blocked=1;}}")), "0");
  // The event was on when the program stopped.
  Alarm_Get(1)->Value = 1;
  Alarm_Get(1)->ChangeBits |= 1;
  Alarm_Scan(nullptr, 1);
  ASSERT_GT(Alarm_UpdateValuesToDb(1000), 0);
  Alarm_FreeAll();
  ASSERT_EQ(ResourceType_InitData(&Alarm_Type), 0);
  EXPECT_EQ(Alarm_Get(a)->Blocked, 0);
  EXPECT_EQ(Alarm_Get(1)->Blocked, 1);
  EXPECT_EQ(Alarm_Get(1)->EventRequest, 1);
  EXPECT_EQ(codes(write("{EDIT ALARM(1){Blocked=0;}}")), "0");
  Alarm_Get(1)->Value = 0;
  Alarm_Scan(nullptr, 1);
  EXPECT_EQ(Alarm_Get(1)->Value, 1);  // goes on at the first scan
}

TEST_F(AlarmRes, WriteBackStoresChangedRunTimeFields) {
  int a = newAlarm("Identifier=\"A\";AlarmType=2;");
  Alarm_Get(a)->Limit1 = -1;  // the channel's value 0 is above it
  Alarm_Scan([](int) { return 0.0; }, 0);
  ASSERT_EQ(Alarm_Get(a)->Value, 1);
  EXPECT_GT(Alarm_UpdateValuesToDb(1000), 0);
  EXPECT_EQ(Alarm_Get(a)->ChangeBits, 0u);
  EXPECT_EQ(rows("SELECT Value, ExpectAck, AlarmTime FROM ALARM WHERE i=" + std::to_string(a)), "1.0|1|5000;");
  EXPECT_EQ(Alarm_UpdateValuesToDb(-1), 0);
}

TEST_F(AlarmRes, DefaultGroupsAndGroupRequests) {
  for (int i = 1; i <= 4; i++) ASSERT_NE(AlarmGroup_Get(i), nullptr) << i;
  EXPECT_EQ(AlarmGroup_Get(3)->AlarmPrioMask, 0x3FFFFFFu);
  EXPECT_STREQ(AlarmGroup_Get(1)->Language, "sv");
  int a = newAlarm("Identifier=\"A\";AlarmPrio=1;");
  // Texts of 2047 bytes are the longest taken; longer ones are refused as too long, not as a
  // syntax error, in either form of the value.
  const std::string fits = "\"" + std::string(2047, 's') + "\"", over = "\"" + std::string(2048, 's') + "\"";
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{EDIT ALARMGROUP(2){SubjectFormat=" + fits + ";}}", "0"},
      {"{EDIT ALARMGROUP(2){SubjectFormat=" + over + ";}}", "19"},
      {"{EDIT ALARMGROUP(2){BodyFormat=" + over + ";}}", "19"},
      {"{EDIT ALARMGROUP(2){SUBJECTFORMAT{\"en\"=\"a\";\"sv\"=" + over + ";};}}", "19"},
      {"{EDIT ALARMGROUP(2){BODYFORMAT={\"en\"=\"" + std::string(70000, 'x') + "\";};}}", "2"},
      {"{EDIT ALARMGROUP(2){SubjectFormat=" + over + ";} EDIT ALARMGROUP(2){Identifier=\"B3\";}}", "19,0"},
      {"{NEW ALARMGROUP{AppIndex=3;}}", "7"},
      {"{NEW ALARMGROUP{AppIndex=3;Language=\"en\";AlarmPrioMask=[1,27];}}", "0"},
      {"{NEW ALARMGROUP{AppIndex=3;Language=\"en\";AlarmPrioMask=[29];}}", "2"},
      {"{NEW ALARMGROUP{AppIndex=4;Language=\"en\";SelAlarmList=[" + std::to_string(a) + "];}}", "24"},
      {"{EDIT ALARMGROUP(2){AlarmPrioMask=[3];}}", "1"},
      {"{EDIT ALARMGROUP(2){Identifier=\"B2\";IsAckSendMsg=0;}}", "0"},
      {"{EDIT ALARMGROUP(9){SubjectFormat=\"\";}}", "2"},
      {"{EDIT ALARMGROUP(9){Value=3;}}", "1"},
      {"{DELETE ALARMGROUP(4);}", "5"},
      {"{CMD ALARMGROUP(1){Cmd=\"UPD_INCLLST\";}}", "0"},
      {"{CMD ALARMGROUP(1){Cmd=\"OTHER\";}}", "10"},
  };
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.codes) << k.text;
  EXPECT_EQ(AlarmGroup_Get(9)->AlarmPrioMask, 0x4000001u);
  std::string reply = read("ALARMGROUP{i=9;AlarmPrioMask;Identifier;}");
  EXPECT_NE(reply.find("\"AlarmPrioMask\" : [1,27]"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Identifier\" : \"Agrp9\""), std::string::npos) << reply;
  EXPECT_STREQ(AlarmGroup_Get(2)->Identifier, "B2");
  // A second group in slot 10 of the same application is named apart from an existing Agrp10.
  AlarmGroup_Get(9)->Identifier[0] = '\0';
  snprintf(AlarmGroup_Get(9)->Identifier, 65, "Agrp10");
  EXPECT_EQ(codes(write("{NEW ALARMGROUP{AppIndex=3;Language=\"en\";}}")), "0");
  EXPECT_STREQ(AlarmGroup_Get(10)->Identifier, "Agrp10_0");
}

TEST_F(AlarmRes, DeletingAnAlarmUnlinksItFromEveryGroup) {
  int a = newAlarm("Identifier=\"A\";");
  int b = newAlarm("Identifier=\"B\";");
  const std::string list = "[" + std::to_string(a) + "," + std::to_string(b) + "]";
  ASSERT_EQ(codes(write("{NEW ALARMGROUP{AppIndex=3;Language=\"en\";SelAlarmList=" + list + ";}}")), "0");
  ASSERT_EQ(codes(write("{NEW ALARMGROUP{AppIndex=3;Language=\"en\";SelAlarmList=" + list + ";}}")), "0");
  EXPECT_EQ(codes(write("{DELETE ALARM(" + std::to_string(a) + ");}")), "0,0,0");
  for (int g : {9, 10}) {
    ASSERT_EQ(AlarmGroup_Get(g)->SelAlarmCount, 1);
    EXPECT_EQ(AlarmGroup_Get(g)->SelAlarmList[0], b);
  }
}

// The application part of a template path, as long as the application printer lets a chain of
// applications grow (it stops adding steps past the backup's longest value).
size_t pathAppLength = 0;
int longAppPath(int, int, char* out, size_t room) {
  std::string path = "\"TEMPLATE_ROOT(R)";
  while (path.size() + 1 < pathAppLength) path += ".APPLICATION(" + std::string(32, 'a') + ")";
  path = path.substr(0, pathAppLength - 1) + "\"";
  int n = snprintf(out, room, "%s", path.c_str());
  return n < 0 || static_cast<size_t>(n) >= room ? -1 : n;
}

// An alarm's template path in a group's backup text: its identifier in the request language's
// escaped form, and a path too long for the formatter's room fails without a byte behind the room
// (each area is a heap block of exactly that size).
TEST_F(AlarmRes, TemplatePathsEscapeIdentifiersAndStayInTheirRoom) {
  int a = newAlarm("Identifier=\"A\";");
  ASSERT_GT(a, 0);
  ASSERT_EQ(codes(write("{NEW ALARMGROUP{AppIndex=3;Language=\"en\";SelAlarmList=[" + std::to_string(a) + "];}}")), "0");
  const int g = 9;
  const ResourceAppQueries saved = ResourceApp();
  ResourceAppQueries apps = saved;
  apps.PrintTemplatePath = longAppPath;
  ResourceApp_Set(&apps);
  const int32_t list[] = {a};
  const void* values[] = {list};
  auto format = [&](size_t room, int* n) {
    std::vector<char> area(room, '\1');
    *n = AlarmGroup_Type.BackupData(g, 3, AGRP_COL_SELALARMLIST | PB_COLFLAG_REFERENCE, values, 1, area.data(), room);
    return std::string(area.data(), strnlen(area.data(), room));
  };
  const std::string longest(ALARM_IDENTIFIER_SIZE - 1, 'z');
  struct Case {
    std::string identifier;  // as stored
    size_t appLength;
    size_t room;
    const char* expected;  // null: the formatter fails
  } cases[] = {
      // A quote, a lone backslash, an escape as requests store it, a control character.
      {"a\"b\\c\\\"d", 18, BACKUP_FORMATTER_AREA, R"p(=["TEMPLATE_ROOT(R).CHANNEL(T1).ALARM(a\"b\\c\"d)"];)p"},
      {"x\ny", 18, BACKUP_FORMATTER_AREA, R"p(=["TEMPLATE_ROOT(R).CHANNEL(T1).ALARM(x\ny)"];)p"},
      {"A", 18, 43, nullptr},
      {"A", 18, 44, R"p(=["TEMPLATE_ROOT(R).CHANNEL(T1).ALARM(A)"];)p"},
      {"A", 18, 12, nullptr},
      // The deepest chain and the longest identifier: past the formatter's area, an error.
      {longest, 16350, BACKUP_FORMATTER_AREA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier + " " + std::to_string(c.room));
    snprintf(Alarm_Get(a)->Identifier, sizeof Alarm_Get(a)->Identifier, "%s", c.identifier.c_str());
    pathAppLength = c.appLength;
    int n = 0;
    std::string text = format(c.room, &n);
    if (!c.expected) {
      EXPECT_LT(n, 0) << text;
      continue;
    }
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(n, static_cast<int>(text.size()));
  }
  ResourceApp_Set(&saved);
}

TEST_F(AlarmRes, TemplatesConvertAndReadBack) {
  char out[ALARMGROUP_TEMPLATE_LIMIT + 1];
  ASSERT_EQ(AlarmGroup_ConvertTemplate("[ALARM] [FOO]", out, ALARMGROUP_TEMPLATE_LIMIT), 0);
  EXPECT_EQ(std::string(out), std::string("\xFF\x29 [FOO]"));
  char text[4096];
  AlarmGroup_TemplateToText(out, text, sizeof text);
  EXPECT_STREQ(text, "[ALARM_NAME] [FOO]");
  std::string plain(2048, 'a');
  EXPECT_EQ(AlarmGroup_ConvertTemplate(plain.c_str(), out, ALARMGROUP_TEMPLATE_LIMIT), 0);
  EXPECT_EQ(strlen(out), 2047u);
  for (int at : {2044, 2045}) {
    std::string t(at - 1, 'a');
    t += "\xC3\xA5";
    t += "bbbb";
    EXPECT_EQ(AlarmGroup_ConvertTemplate(t.c_str(), out, ALARMGROUP_TEMPLATE_LIMIT), at == 2044 ? 0 : 19) << at;
  }
  // Back to text within a room (each a heap block of exactly that size): a tag's name and a
  // character go whole or not at all, and a text that does not fit is an error.
  const char stored[] = "\xC3\xA5\xFF\x29\xFF\x29";
  struct Case {
    size_t room;
    int length;
    const char* text;
  } cases[] = {{27, 26, "\xC3\xA5[ALARM_NAME][ALARM_NAME]"}, {26, -1, "\xC3\xA5[ALARM_NAME]"},
               {14, -1, "\xC3\xA5"}, {2, -1, ""}, {1, -1, ""}};
  for (const Case& c : cases) {
    std::vector<char> area(c.room, '\1');
    EXPECT_EQ(AlarmGroup_TemplateToText(stored, area.data(), c.room), c.length) << c.room;
    EXPECT_STREQ(area.data(), c.text) << c.room;
  }
  // The longest stored text of the longest tags fits the transform's room of language texts.
  std::string tags;
  while (tags.size() + 2 < LANGRES_TEXT_SIZE) tags += "\xFF\x34";  // [MODULE_ADDRESS]
  std::vector<char> area(LANGRES_TRANSFORM_SIZE);
  EXPECT_EQ(AlarmGroup_TemplateToText(tags.c_str(), area.data(), area.size()), static_cast<int>(tags.size() / 2 * 16));
}

// Mails of a group: one per alarm and mail host, with the host's recipients.
struct SentMail {
  std::string to, subject, body;
  int errorQueue;
};
std::vector<SentMail> sent;
int fakeSend(const char* to, const char* subject, const char* body, const void*, int, void*, int errorQueue) {
  sent.push_back({to, subject, body, errorQueue});
  return 0;
}
int fakeHostStatus(int h) { return h == 1 || h == 2 ? 0 : 1; }
const void* fakeHost(int h) { return h == 1 || h == 2 ? &sent : nullptr; }
int fakeActive(int r) { return r != 13; }
int fakeType(int) { return 1; }
int fakeRcptHost(int r) { return r == 12 ? 2 : 1; }
const char* fakeAddress(int r) {
  static std::string a[20];
  a[r] = "r" + std::to_string(r) + "@x.se";
  return a[r].c_str();
}

TEST_F(AlarmRes, GroupMailsPerHostAndMarksAfterAllGroups) {
  sent.clear();
  AlarmServices s = Alarm_Services();
  s.SendMailBuf = fakeSend;
  // The mails follow what the alarm log has stored.
  s.AddAlarmEntry = [](int, const char*, const char*, const char*, int) { return 1; };
  Alarm_SetServices(&s);
  AlarmGroupMailServices m{fakeHostStatus, fakeHost, fakeActive, fakeType, fakeRcptHost, fakeAddress, nullptr, nullptr};
  AlarmGroup_SetMailServices(&m);
  int a = newAlarm("Identifier=\"Pump\";AlarmPrio=1;Limit1=-1;");
  std::string reply = write("{NEW ALARMGROUP{AppIndex=3;Language=\"en\";SelAlarmList=[" + std::to_string(a) +
                            "];RcptList=[12,11,11,13];AlarmOffSendMsg=0;"
                            "SubjectFormat=\"[ALARM_NAME] [IF_ACTIVE]on[ELSE]off[END_IF]\";}}");
  ASSERT_EQ(codes(reply), "0") << reply;
  AlarmGroup_UpdateAll();  // nothing active yet
  EXPECT_TRUE(sent.empty());
  Alarm_Scan([](int) { return 0.0; }, 0);
  AlarmGroup_UpdateAll();
  ASSERT_EQ(sent.size(), 2u);  // host 1 first, recipient 11 once, the inactive 13 left out
  EXPECT_EQ(sent[0].to, "r11@x.se");
  EXPECT_EQ(sent[1].to, "r12@x.se");
  EXPECT_EQ(sent[0].subject, "Pump on");
  EXPECT_EQ(AlarmGroup_Get(9)->Value, 1);
  EXPECT_EQ(Alarm_Get(a)->PrevLogMsgFlag & ALARM_LOG_ON, ALARM_LOG_ON);
  sent.clear();
  AlarmGroup_UpdateAll();
  EXPECT_TRUE(sent.empty());  // mailed once
  Alarm_Get(a)->Limit1 = 10;
  Alarm_Scan([](int) { return 0.0; }, 0);
  AlarmGroup_UpdateAll();
  EXPECT_TRUE(sent.empty());  // the off is not mailed with AlarmOffSendMsg 0
  EXPECT_EQ(AlarmGroup_Get(9)->Value, 0);
}

}  // namespace

namespace {

struct Recorded {
  std::string type, parentType;
  int object, appColumn, parentColumn;
  uint32_t verb;
};
std::vector<Recorded> recorded;

void recordChange(PutRequestItem* item, int* code, const char* typeName, PBValueGetter, int objectIndex,
                  int parentAppColumn, const char* parentTypeName, int parentIndexColumn) {
  recorded.push_back({typeName ? typeName : "", parentTypeName ? parentTypeName : "", objectIndex, parentAppColumn,
                      parentIndexColumn, item->Verb});
  *code = 0;
}

TEST_F(AlarmRes, ChannelReadsListTheirAlarmsAndWritesReachTheChangeLog) {
  int a = newAlarm("Identifier=\"High\";");
  int b = newAlarm("Identifier=\"Low\";");
  ASSERT_EQ(codes(write("{NEW ALARM{AppIndex=4;ParentChn=" + std::to_string(other) + ";Identifier=\"Else\";}}")),
            "0");
  std::string reply = read("CHANNEL{i=" + std::to_string(chn) + ";ALARM{i;Identifier;}}");
  EXPECT_NE(reply.find("\"Identifier\" : \"High\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Identifier\" : \"Low\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Else"), std::string::npos) << "only the channel's own alarms: " << reply;

  recorded.clear();
  ResourceType_SetChangeRecorder(recordChange);
  EXPECT_EQ(codes(write("{EDIT ALARM(" + std::to_string(a) + "){Limit1=5;}}")), "0");
  EXPECT_EQ(codes(write("{DELETE ALARM(" + std::to_string(b) + ");}")), "0");
  ResourceType_SetChangeRecorder(nullptr);
  ASSERT_EQ(recorded.size(), 2u);
  for (const Recorded& r : recorded) {
    EXPECT_EQ(r.type, "Alarm");
    EXPECT_EQ(r.parentType, "Channel");
    EXPECT_EQ(r.appColumn, ALARM_COL_APPINDEX);
    EXPECT_EQ(r.parentColumn, ALARM_COL_PARENTCHN);
  }
  EXPECT_EQ(recorded[0].object, a);
  EXPECT_EQ(recorded[1].verb, PB_VERB_DELETE);
}

}  // namespace
