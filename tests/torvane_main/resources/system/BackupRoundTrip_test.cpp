// A backup of every type of the start list, restored onto an erased bank in a fresh root, gives the
// same database. Each type that writes backup items must have a row in the table below (a type
// that joins the start list fails here until it has one); its texts hold quotes, braces,
// semicolons, backslashes and letters outside ASCII, its doubles all 17 digits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BackupReader.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "DBInterf.h"
#include "ModbusTcp.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "ParBankModules.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "Secrets.h"
#include "SystemJobs.h"
#include "TestRoot.h"
#include "WholeBank.h"

namespace {

// An awkward text in the request language (the stored form keeps its escapes).
const std::string T = R"("q\"u{o}te;\\ Åäö ß €")";
const std::string D = "21.123456789012344";

// The rows, made in order; "@KEYWORD" stands for the index of that type's row made before.
const std::vector<std::pair<std::string, std::string>> Rows = {
    {"APPLICATION", "NEW APPLICATION{ParentApp=1;ScriptType=1;Identifier=\"rt\";Name=" + T + ";Description=" + T + ";}"},
    {"CHANNEL", "NEW CHANNEL{AppIndex=@APPLICATION;Identifier=\"c1\";Type=1;Name=" + T + ";Unit=" + T + ";Value=" + D + ";}"},
    {"REGISTRY", "NEW REGISTRY{Name=" + T + ";FloatValue=" + D + ";StrValue=" + T + ";}"},
    {"USER", "NEW USER{Name=" + T + ";Pass=\"pass-word-1\";Permission=50;AccessLevel=50;}"},
    {"CURVE", "NEW CURVE{AppIndex=@APPLICATION;Identifier=\"k\";Name=" + T + ";Description=" + T + ";XLabel=" + T +
                  ";YLabel=" + T + ";Points={[x=0.1;y=" + D + ";],[x=10;y=-5e-300;]};}"},
    {"ALARM", "NEW ALARM{AppIndex=@APPLICATION;ParentChn=@CHANNEL;Identifier=\"a1\";Name=" + T + ";Message=" + T +
                  ";Hint=" + T + ";Limit1=" + D + ";Hysteresis=0.1;}"},
    {"RECIPIENT", "NEW RECIPIENT{Identifier=\"r1\";Name=" + T + ";Comment=" + T +
                      ";Address=\"ops@example.net\";MsgType=1;Active=1;}"},
    {"ALARMGROUP", "NEW ALARMGROUP{AppIndex=@APPLICATION;Identifier=\"g1\";Language=\"en\";Name=" + T +
                       ";SubjectFormat=" + T + ";BodyFormat=" + T + ";RcptList=[@RECIPIENT];}"},
    {"TIMESCHEDULE", "NEW TIMESCHEDULE{AppIndex=@APPLICATION;Identifier=\"s1\";Name=" + T + ";}"},
    {"SCHEDULERULE", "NEW SCHEDULERULE{ParentSchedule=@TIMESCHEDULE;Identifier=\"sr1\";Type=1;StartDate=\"2026-01-01\";"
                     "StartTime=\"08:00:00\";EndDate=\"2026-12-31\";EndTime=\"17:00:00\";WeekDays=31;}"},
    {"LOGVIEW", "NEW LOGVIEW{AppIndex=@APPLICATION;Identifier=\"v1\";Language=\"en\";Name=" + T +
                    ";PropString=" + T + ";}"},
    {"LOGVIEWRCPT", "NEW LOGVIEWRCPT{ParentIndex=@LOGVIEW;ParentRcpt=@RECIPIENT;}"},
    {"CALENDARRES", "EDIT CALENDARRES(1){Day8Name=" + T + ";Day9Name=" + T + ";}"},
    {"CALENDARDATE", "NEW CALENDARDATE{Name=" + T + ";Date=\"2026-12-24\";Type=8;}"},
    {"MODBUSMAP", "NEW MODBUSMAP{AppIndex=@APPLICATION;Identifier=\"m1\";Type=1;Size=100;Name=" + T + ";}"},
    {"MODBUSMAPOBJ", "NEW MODBUSMAPOBJ{AppIndex=@APPLICATION;MapIndex=@MODBUSMAP;ResType=4;ResSubType=33;ResIndex=@CURVE;"
                     "RegType=16;RegOffset=0;Size=10;ReadWrite=3;Scale=" + D + ";}"},
    {"IOUNIT", "NEW IOUNIT{Identifier=\"u1\";Name=" + T + ";Type=5;}"},
    {"IOCHANNEL", "NEW IOCHANNEL{ParentIOUnit=@IOUNIT;ConnectionIO=0;Direction=2;Identifier=\"io1\";Name=" + T + ";Unit=" + T + ";Scale=" + D +
                      ";Offset=-0.1;}"},
    {"CONNECTION", "NEW CONNECTION{SourceType=1;SourceIndex=@CHANNEL;TargetType=7;TargetIndex=@IOCHANNEL;}"},
    {"MODBUSTCP", "NEW MODBUSTCP{Motor=4;Identifier=\"Gw\";Name=" + T + ";IP=\"127.0.0.1\";Port=1502;StartAdr=1;StopAdr=10;}"},
    {"COMMOTOR", "EDIT COMMOTOR(1){Name=" + T + ";}"},
    {"SYSTEM", "EDIT SYSTEM(1){ModuleName=" + T + ";ModuleAddress=" + T + ";NTP2Server=" + T + ";}"},
    {"SUMMARY", "NEW SUMMARY{AppIndex=@APPLICATION;Identifier=\"s1\";Visible=1;NAME={\"en\"=" + T + ";\"sv\"=" + T + ";};}"},
    // A parent with a higher index than its child: the restore checks it once both are in.
    {"SUMMARY", "NEW SUMMARY{AppIndex=@APPLICATION;Identifier=\"s2\";}"},
    {"SUMMARY", "EDIT SUMMARY(1){ParentSum=@SUMMARY;}"},
    {"SUMMARYROW", "NEW SUMMARYROW{ParentSum=@SUMMARY;Identifier=\"r1\";RowNr=3;ResType=1;ResIndex=@CHANNEL;Hint=" + T +
                       ";PropString=" + T + ";}"},
    {"REFRES", "NEW REFRES{ParentType=8;ParentIndex=@SUMMARYROW;ResType=3;ResIndex=@ALARM;PropType=111;PropString=" + T +
                   ";}"},
    // A panel tree (rows 2 to 4) whose first folder hangs below the later second one.
    {"REFRES", "NEW REFRES{ParentType=113;ParentIndex=0;ResType=112;ResIndex=0;PropType=3;PropString=" + T + ";}"},
    {"REFRES", "NEW REFRES{ParentType=22;ParentIndex=2;ResType=112;ResIndex=0;PropString=" + T + ";}"},
    {"REFRES", "NEW REFRES{ParentType=22;ParentIndex=2;ResType=112;ResIndex=0;}"},
    {"REFRES", "EDIT REFRES(3){ParentIndex=4;}"},
    // The key travels in its stored form and must come back as it was, not scrambled again.
    {"SMHIFORECAST", "EDIT SMHIFORECAST(1){Key=" + T + ";CustomerID=" + T + ";LocationID=" + T +
                         ";UpdateOffs=3600;Active=1;}"},
    {"PORTAL", "NEW PORTAL{Name=" + T + ";Server=\"portal.example\";Port=8081;Type=0;Interval=3600;AccessLevel=60;}"},
    {"SUPPORT", "EDIT SUPPORT(1){Company=" + T + ";Name=" + T + ";Phone=" + T + ";Email=" + T + ";Url=" + T +
                    ";Note=" + T + ";FileRes=3;}"},
    {"EXTDEVMAIL", "NEW EXTDEVMAIL{DevTypeID=" + T + ";Language=\"en\";ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;"
                   "RcptList=[@RECIPIENT];}"},
    // The panel's code travels in its stored form too.
    {"OPPANEL", "EDIT OPPANEL(1){Language=\"en\";Password=\"4711\";Flags=3;}"},
    {"OBJECTTYPEDEF", "NEW OBJECTTYPEDEF{Name=" + T + ";FileRes=3;AccessLevel=60;}"},
    {"OVERVIEW", "NEW OVERVIEW{AppIndex=@APPLICATION;Identifier=\"ov1\";Visible=1;AccessLevel=60;NAME={\"en\"=" + T +
                     ";\"sv\"=\"Översikt\";};}"},
};

// Types that write backup items but get no row of their own here, and why. Their built-in rows
// (where they have any) still go through the round trip.
const std::map<std::string, std::string> NoRowHere = {
    {"FILERES", "its items carry files that travel in the archive; test_backup.py restores them"},
    {"DEVTYPEDEF", "its rows come from device type files"},
    {"EXPMODPACKET", "its rows come from packet files"},
    {"EXPMODUPGRADE", "its rows come from packet files"},
    {"HOLIDAY", "its rows come from holiday files; test_backup.py restores one"},
    {"MODBUSSLAVE", "one built-in row without texts"},
    {"SDCARDRES", "one built-in row of the card's live state; nothing of it is backed up"},
    // The rows of these need the data log, the mail module or a user Modbus unit on a running
    // field bus; test_backup.py makes one of each with such texts and restores it.
    {"MODBUSREGDEF", "needs a user Modbus unit; test_backup.py restores one"},
    {"LOGVALUE", "needs the data log; test_backup.py restores one"},
    {"LOGVIEWRES", "names a log value; test_backup.py restores one"},
    {"MAILHOST", "registered by the mail module at start-up; test_backup.py restores one"},
};

// Columns the bank changes on its own while it runs: no part of a configuration.
const std::set<std::string> Runtime = {"Cnt"};

using Dump = std::map<std::string, std::vector<std::string>>;

// Every table's rows as texts, sorted; the language strings without their own row numbers.
Dump DumpDatabase() {
  Dump out;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& table : tables) {
    std::vector<std::string>& rows = out[table];
    // The controller's own event alarms (type 3) and their texts are made by the bank itself, in
    // the order their events come; they are no part of a configuration.
    std::string where;
    if (table == "ALARM") where = " WHERE AlarmType != 3";
    if (table == "LANGRES") where = " WHERE NOT (ParentResType = 2 AND ParentResIndex IN (SELECT i FROM ALARM WHERE AlarmType = 3))";
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"" + where).c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        const std::string name = sqlite3_column_name(st, c);
        if (Runtime.count(name) || (table == "LANGRES" && name == "i")) continue;
        row += name + "=";
        switch (sqlite3_column_type(st, c)) {
          // An empty list is NULL before its first restore and an empty blob after; a column that
          // a table upgrade added is NULL in older rows, and a restore writes its default there.
          case SQLITE_NULL:
            if (name == "Flags") row += "0";
            break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, c)); break;
          case SQLITE_FLOAT: {
            char text[40];
            snprintf(text, sizeof text, "%.17g", sqlite3_column_double(st, c));
            row += text;
            break;
          }
          default: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            row += "'" + std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))) + "'";
            if (row.size() > 3 && row.compare(row.size() - 2, 2, "''") == 0) row.resize(row.size() - 2);
          }
        }
        row += ";";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Whether a type writes backup items of its own rows in a system backup.
bool WritesBackupItems(const ResourceTypeDesc* d) {
  if (d->Capacity < 1 || !ResourceType_HasBackupPrint(d)) return false;
  if (d->Own.BackupPrint) return true;
  for (const ColumnDef* c = d->Columns + 1; c->Id; c++)
    if (c->Flags & BACKUP_MASK_SYSTEM & (BACKUP_FLAG_PLAIN | BACKUP_FLAG_FORMATTED | BACKUP_FLAG_LANGUAGE)) return true;
  return false;
}

class BackupRoundTrip : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started) stop();
    System_ResetJobState();
  }
  void start() {
    root.emplace();
    Secrets_Reload();
    ASSERT_NO_FATAL_FAILURE(WholeBank::Open(*root));
    ASSERT_NO_FATAL_FAILURE(WholeBank::Start());
    started = true;
  }
  void stop() {
    // The Modbus TCP row started the update thread; it ends before the bank goes.
    ModbusTcp_StopUpdateThread();
    for (int i = 0; i < 3000 && ModbusTcp_IsUpdateThreadRunning(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ModbusTcp_IsUpdateThreadRunning());
    WholeBank::Close();
    started = false;
    root.reset();
  }
  std::optional<TestRoot> root;
  bool started = false;
};

TEST_F(BackupRoundTrip, EveryTypeComesBackFromABackupUnchanged) {
  start();
  std::map<std::string, int> made;
  for (const auto& [keyword, pattern] : Rows) {
    std::string text = pattern;
    for (const auto& [k, index] : made)
      for (size_t at; (at = text.find("@" + k + ";")) != std::string::npos || (at = text.find("@" + k + "]")) != std::string::npos;)
        text.replace(at, k.size() + 1, std::to_string(index));
    if (keyword == "USER") PBAccess_SetSystemMode();  // users change only from a session or in system mode
    const std::string reply = RequestHarness::Write("{" + text + "}");
    PBAccess_ClearSystemMode();
    if (text.compare(0, 4, "EDIT") == 0) {
      EXPECT_EQ(RequestHarness::Codes(reply), "0") << text << "\n" << reply;
      made[keyword] = 1;
    } else {
      made[keyword] = RequestHarness::NewIndex(reply);
      EXPECT_GT(made[keyword], 0) << text << "\n" << reply;
    }
  }

  // The system backup's first stage: applications first, then every type in its order.
  System_JobState().BackupRunning = 1;
  System_JobState().BackupMask = BACKUP_MASK_SYSTEM;
  std::vector<int> order;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++)
    if (strcmp(ParBank_GetType(t)->Keyword ? ParBank_GetType(t)->Keyword : "", "APPLICATION") == 0)
      order.insert(order.begin(), t);
    else
      order.push_back(t);
  std::string backup;
  std::set<std::string> covered;
  for (int t : order) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (!WritesBackupItems(d)) continue;
    SCOPED_TRACE(d->Keyword);
    EXPECT_TRUE(made.count(d->Keyword) || NoRowHere.count(d->Keyword)) << "no row of this type is made";
    for (int i = 1; i <= d->Capacity; i++) {
      if (ParBank_GetIndexStatus(t, i) != 0) continue;
      std::string body(16384, '\0');
      int length = -1;
      ASSERT_EQ(ResourceType_BackupPrint(d, i, static_cast<int>(body.size()), body.data(), &length), 0)
          << i << " " << System_GetBackupErrMsg();
      body.resize(static_cast<size_t>(length));
      if (body.empty()) continue;
      backup += "{\nRESTORE " + std::string(d->Keyword) + "(" + std::to_string(i) + "){\n" + body + "}\n}\n";
      covered.insert(d->Keyword);
    }
  }
  for (const auto& [keyword, index] : made) EXPECT_TRUE(covered.count(keyword)) << keyword << " wrote no item";
  System_ResetJobState();
  const Dump before = DumpDatabase();
  stop();

  // The restore: a fresh root, everything erased, the tables made anew, one write per item.
  start();
  PBAccess_SetSystemMode();
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) ASSERT_NE(ParBank_EraseAll(t, 0), -1) << t;
  ASSERT_EQ(ParBank_GetModules().EraseLangStrings(), 0);
  ParBank_GetModules().CheckLangTable();
  ParBank_CheckAllTables();
  // The items go in as the bank takes the restore job's texts: in system mode, with a system
  // restore of everything running.
  System_JobState().RestoringAll = 1;
  const ParBankModules saved = ParBank_GetModules();
  ParBankModules restoring = saved;
  restoring.IsSystemRestoreRunning = [] { return 1; };
  ParBank_SetModules(&restoring);
  char* cursor = backup.data();
  char* keyword = nullptr;
  while (*cursor) {
    int index = 0;
    char* end = system_GetOneRestoreItem(cursor, &keyword, &index);
    ASSERT_NE(end, nullptr) << System_GetBackupErrMsg();
    const std::string item(cursor, end);
    // The built-in users of the fresh bank are kept (as the restore job does). Each write ends
    // the system mode that the restore's next item needs again.
    PBAccess_SetSystemMode();
    const std::string reply = RequestHarness::Write(item);
    const std::string codes = RequestHarness::Codes(reply);
    if (strcmp(keyword, "USER") != 0 || codes != "17") {
      EXPECT_EQ(codes, "0") << item << reply;
    }
    for (cursor = end; *cursor == '\n';) cursor++;
  }
  free(keyword);
  ParBank_SetModules(&saved);
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) ParBank_PostInit(t, 0);
  System_ResetJobState();
  PBAccess_ClearSystemMode();
  const Dump after = DumpDatabase();
  for (const auto& [table, rows] : before) {
    auto other = after.find(table);
    ASSERT_NE(other, after.end()) << table;
    std::vector<std::string> lost, gained;
    std::set_difference(rows.begin(), rows.end(), other->second.begin(), other->second.end(), std::back_inserter(lost));
    std::set_difference(other->second.begin(), other->second.end(), rows.begin(), rows.end(), std::back_inserter(gained));
    EXPECT_TRUE(lost.empty() && gained.empty()) << table << "\nbackup only:\n"
                                                << ::testing::PrintToString(lost) << "\nrestore only:\n"
                                                << ::testing::PrintToString(gained);
  }
}

}  // namespace
