// The once-a-second processing of the external-device mails: which devices a mail covers, when it
// is due, the tab-separated status text and its queuing to every listed recipient.
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DBInterf.h"
#include "ChannelDeps.h"
#include "Deps.h"
#include "DevTypeDef.h"
#include "ExtDevMail.h"
#include "GfbiMotor.h"
#include "IOUnit.h"
#include "Log.h"
#include "Recipient.h"
#include "Resources.h"
#include "ResourcesMail.h"
#include "ResourcesScript.h"
#include "StringRes.h"
#include "System.h"
#include "TimeUtil.h"
#include "ZebcomMotor.h"

namespace {

// The four unit types whose values come through the GFBI motor calls below, Modbus TCP included;
// ZEBCOM units go through the ZEBCOM motor calls instead.
bool extDevMail_IsFieldBus(int type) {
  return type == IOUNIT_TYPE_GFBI1 || type == IOUNIT_TYPE_GFBI2 || type == IOUNIT_TYPE_MODBUSTCP ||
         type == IOUNIT_TYPE_GFBI10;
}

// The engines behind the IO units.
int engine_CoveredUnitType(int unit, int definition) {
  const IOUnitRecord* u = IOUnit_Get(unit);
  // A unit counts only when it exists, uses this definition and is an active external unit, so the
  // board and inactive units give -1 even when they share the definition.
  if (!u || u->DefIndex != definition || !IOUnit_IsActiveExternal(unit)) return -1;
  return u->Type;
}
int engine_PublicCount(int unit) {
  int type = IOUnit_GetType(unit);
  // The public-value count comes from the motor that drives this unit's type; any other type gives
  // -1, which CheckDevTypeDef treats as nothing to report.
  if (extDevMail_IsFieldBus(type)) return GFBI_Motor_GetDevPublicCount(IOUnit_GetGFBIMotor(unit), IOUnit_GetGFBIDevHandle(unit));
  if (type == IOUNIT_TYPE_ZEBCOM)
    return ZEBCOM_Motor_GetDevPublicCount(IOUnit_GetZEBCOMMotor(unit), IOUnit_GetZEBCOMDevHandle(unit));
  return -1;
}
const StringRes* engine_PublicName(int unit, int i) {
  int type = IOUnit_GetType(unit);
  if (extDevMail_IsFieldBus(type))
    return GFBI_Motor_GetDevPublicValName(IOUnit_GetGFBIMotor(unit), IOUnit_GetGFBIDevHandle(unit), i);
  if (type == IOUNIT_TYPE_ZEBCOM)
    return ZEBCOM_Motor_GetDevPublicValName(IOUnit_GetZEBCOMMotor(unit), IOUnit_GetZEBCOMDevHandle(unit), i);
  return nullptr;
}
const char* engine_PublicUnit(int unit, int i) {
  int type = IOUnit_GetType(unit);
  const ShowResDefFormat* f = nullptr;
  if (extDevMail_IsFieldBus(type))
    f = GFBI_Motor_GetDevPublicShowRes(IOUnit_GetGFBIMotor(unit), IOUnit_GetGFBIDevHandle(unit), i);
  else if (type == IOUNIT_TYPE_ZEBCOM)
    f = ZEBCOM_Motor_GetDevPublicShowRes(IOUnit_GetZEBCOMMotor(unit), IOUnit_GetZEBCOMDevHandle(unit), i);
  // Null here means the value has no display format, and CreateMailBody then abandons the body; a
  // format without unit text gives "" so the value is still listed.
  if (!f) return nullptr;
  const char* text = ShowResDef_GetFormatUnit(f);
  return text ? text : "";
}
int engine_PublicValue(int unit, int i, double* out) {
  int type = IOUnit_GetType(unit);
  if (extDevMail_IsFieldBus(type))
    return GFBI_Motor_GetDevPublicVal(IOUnit_GetGFBIMotor(unit), IOUnit_GetGFBIDevHandle(unit), i, out) == 1;
  if (type == IOUNIT_TYPE_ZEBCOM)
    return ZEBCOM_Motor_GetDevPublicVal(IOUnit_GetZEBCOMMotor(unit), IOUnit_GetZEBCOMDevHandle(unit), i, out) == 1;
  return 0;
}
int engine_Status(int unit) {
  int type = IOUnit_GetType(unit);
  // The result is read as the header's 0–3 status; CreateMailBody turns anything outside that
  // range into FAILED.
  if (extDevMail_IsFieldBus(type)) return GFBI_Motor_GetDevStatus(IOUnit_GetGFBIMotor(unit), IOUnit_GetGFBIDevHandle(unit), 4);
  if (type == IOUNIT_TYPE_ZEBCOM)
    return ZEBCOM_Motor_GetDevStatus(IOUnit_GetZEBCOMMotor(unit), IOUnit_GetZEBCOMDevHandle(unit), 22);
  return -1;
}
int32_t engine_LastSeen(int unit) {
  const IOUnitRecord* u = IOUnit_Get(unit);
  return u ? u->Timestamp : 0;
}
int engine_UnitName(int unit, const char* language, char* out, size_t room) {
  return IOUnit_GetNameText(unit, language, "", out, room);
}

// Positional initialisation, so the entries must stay in the member order of ExtDevMailDeps.
const ExtDevMailDeps extDevMail_Engines = {
    DevTypeDef_FindByTypeIdText, DevTypeDef_GetUsageCnt, DevTypeDef_GetName, engine_CoveredUnitType,
    engine_PublicCount,          engine_PublicName,      engine_PublicUnit,  engine_PublicValue,
    engine_Status,               engine_LastSeen,        engine_UnitName,
};
// The table in use starts as the engines' and is replaced only by ExtDevMail_SetDeps, which merges
// a caller's members over the engines'.
ExtDevMailDeps extDevMail_Dev = extDevMail_Engines;

// A translated text of the mail's language list: the key itself when there is no translation
// object, null when one was read but gives no text.
std::string extDevMail_Text(const char* key, const char* language, bool* ok) {
  StringRes* s = StringRes_ReadTranslationData(key);
  *ok = true;
  // Without a translation object the key itself becomes the text and ok stays true; only a read
  // object without text for the language sets ok to false.
  if (!s) return key;
  const char* t = StringRes_GetString(s, language);
  std::string out = t ? t : "";
  if (!t) *ok = false;
  StringRes_Free(s);
  return out;
}

// Which devices the mail covers; false (with its Status) when there is nothing to report.
bool extDevMail_CheckDevTypeDef(ExtDevMail* m) {
  const ExtDevMailDeps& d = extDevMail_Dev;
  int def = d.FindDefinition ? d.FindDefinition(m->DevTypeID) : -1;
  // DeviceCount is the definition's usage count, but the scan below may list fewer units, because
  // inactive units and the board are skipped.
  m->DeviceCount = def >= 0 && d.UsageCount ? d.UsageCount(def) : 0;
  if (m->DeviceCount <= 0) {
    m->Status = EXTDEVMAIL_NOTHING;
    return false;
  }
  free(m->DeviceList);
  m->DeviceCountListed = 0;
  // The list is rebuilt on every check and sized for DeviceCount entries, the most the scan can
  // fill.
  m->DeviceList = static_cast<int32_t*>(calloc(static_cast<size_t>(m->DeviceCount), sizeof(int32_t)));
  if (!m->DeviceList) {
    TVLOG_ERROR("Unable to allocate memory");
    m->Status = EXTDEVMAIL_ERROR;
    return false;
  }
  // The scan runs over units 1 to 1024 and stops early once DeviceCount units are listed; for
  // example, with a count of 3 it stops at the third covered unit even if later units also match.
  for (int u = 1; u <= 1024 && m->DeviceCountListed < m->DeviceCount; u++) {
    int type = d.CoveredUnitType(u, def);
    if (extDevMail_IsFieldBus(type) || type == IOUNIT_TYPE_ZEBCOM) m->DeviceList[m->DeviceCountListed++] = u;
  }
  if (m->DeviceCountListed == 0) {
    m->Status = EXTDEVMAIL_NOTHING;
    return false;
  }
  // The first listed unit serves as the model for every covered device: its value count and value
  // names head the mail's columns.
  int first = m->DeviceList[0];
  int type = d.CoveredUnitType(first, def);
  if (!extDevMail_IsFieldBus(type) && type != IOUNIT_TYPE_ZEBCOM) {
    TVLOG_ERROR("Unsupported motor type %d", type);
    m->Status = EXTDEVMAIL_ERROR;
    return false;
  }
  m->ValueCount = d.PublicCount(first);
  if (m->ValueCount <= 0) {
    TVLOG_ERROR("No public values on this device");
    m->Status = EXTDEVMAIL_NOTHING;
    return false;
  }
  // Each value adds 32 to the line size; with 4 values, LineSize is 73 + 128 = 201.
  m->LineSize = 73 + 32 * m->ValueCount;
  free(m->DeviceName);
  m->DeviceName = nullptr;
  const char* name = d.DefinitionName ? d.DefinitionName(def) : nullptr;
  if (name) {
    // The name is cut to 255 characters, and each comma becomes a space, because the name is
    // written into the comma-separated device line and the subject.
    std::string cut = std::string(name).substr(0, 255);
    for (char& c : cut)
      if (c == ',') c = ' ';
    m->DeviceName = strdup(cut.c_str());
  }
  // A missing name is not fatal: the mail goes out with "Unknown device name".
  if (!m->DeviceName) TVLOG_ERROR("Unable to retrieve device name");
  return true;
}

const char* extDevMail_DeviceName(const ExtDevMail* m) { return m->DeviceName ? m->DeviceName : "Unknown device name"; }

bool extDevMail_AnyRecipient(const ExtDevMail* m) {
  // One recipient whose index status is 0 is enough; whether it is active and takes mail is
  // checked only when the mail is queued.
  for (int k = 0; k < m->RcptCount; k++)
    if (Recipient_IndexStatus(m->RcptList[k]) == 0) return true;
  return false;
}

// Sets NextMail from the time for its period (the current one, or the next).
void extDevMail_CalculateNewNext(ExtDevMail* m, time_t t, bool next) {
  struct tm given;
  if (!localtime_r(&t, &given)) {
    TVLOG_ERROR("Unable to calculate a new 'next'");
    return;
  }
  time_t result;
  if (m->ScheduleType == 0) {
    // A period of zero or less leaves NextMail untouched.
    if (m->PeriodOrDay <= 0) return;
    const int64_t U = given.tm_gmtoff;
    // The slot number is counted in local time: the UTC offset is added and later removed, and the
    // same constant is added and subtracted, so it only shifts where period boundaries fall.
    // Example: period 3600, delay 600, offset 3600, t = 7200 gives n = 270000 / 3600 = 75, or 76
    // with next; then 76·3600 + 600 − 3600 − 259200 = 11400.
    int64_t n = (static_cast<int64_t>(t) + U + 259200) / m->PeriodOrDay + (next ? 1 : 0);
    result = static_cast<time_t>(n * m->PeriodOrDay + m->DelayOrHour - U - 259200);
  } else if (m->ScheduleType == 1) {
    struct tm want = given;
    if (next) {
      want.tm_mon++;
      if (want.tm_mon > 11) {
        want.tm_mon = 0;
        want.tm_year++;
      }
    }
    int days = TimeUtil_DaysInMonth(want.tm_year + 1900, want.tm_mon + 1);
    // PeriodOrDay is a zero-based day of the month, clamped to the month's length; for example, 30
    // in a 28-day February gives day 28. DelayOrHour is the hour of the day.
    want.tm_mday = m->PeriodOrDay + 1 > days ? days : m->PeriodOrDay + 1;
    want.tm_hour = m->DelayOrHour;
    want.tm_min = want.tm_sec = 0;
    want.tm_isdst = given.tm_isdst;
    result = mktime(&want);
    if (result == static_cast<time_t>(-1)) {
      TVLOG_ERROR("Unable to calculate a new 'next'");
      return;
    }
  } else {
    TVLOG_ERROR("Unknown schedule type %d", m->ScheduleType);
    return;
  }
  // Keep the local clock time across a change of daylight saving.
  struct tm at;
  // Example: when `given` is in summer time and the result falls in winter time, 3600 is added; in
  // the opposite case 3600 is removed.
  if (localtime_r(&result, &at) && at.tm_isdst >= 0 && given.tm_isdst >= 0 && at.tm_isdst != given.tm_isdst)
    result += given.tm_isdst ? 3600 : -3600;
  m->NextMail = static_cast<int32_t>(result);
}

bool extDevMail_CheckIfTimeToSend(ExtDevMail* m) {
  time_t now = TimeUtil_WallSeconds();
  if (now == static_cast<time_t>(-1)) {
    TVLOG_ERROR("Unable to retreive current time");
    m->Status = EXTDEVMAIL_ERROR;
    return false;
  }
  int64_t window;
  // The window is the longest stretch NextMail may lie ahead of now. It is the period for periodic
  // mails and a fixed month-sized span for monthly mails.
  if (m->ScheduleType == 0) {
    if (m->PeriodOrDay == 0) {
      TVLOG_ERROR("Period must not be 0");
      m->Status = EXTDEVMAIL_ERROR;
      return false;
    }
    window = m->PeriodOrDay;
  } else if (m->ScheduleType == 1) {
    window = EXTDEVMAIL_MONTH_WINDOW;
  } else {
    TVLOG_ERROR("Unknown schedule type %d", m->ScheduleType);
    m->Status = EXTDEVMAIL_ERROR;
    return false;
  }
  if (now < m->NextMail) {
    // A NextMail more than a window ahead is recomputed from now. This happens, for example, after
    // the clock was set back or the schedule was shortened.
    if (m->NextMail - now > window) extDevMail_CalculateNewNext(m, now, true);
    m->Status = EXTDEVMAIL_WAITING;
    return false;
  }
  // A mail more than a quarter window late is skipped, not caught up.
  bool due = now - m->NextMail < window / 4;
  extDevMail_CalculateNewNext(m, now, true);
  return due;
}

bool extDevMail_AllReported(const ExtDevMail* m) {
  for (int k = 0; k < m->DeviceCountListed; k++) {
    int u = m->DeviceList[k];
    // A unit that is OK or still trying but has never been seen holds back the whole mail. Failed
    // and disabled units do not hold it back.
    if (extDevMail_Dev.Status(u) <= 1 && extDevMail_Dev.LastSeen(u) == 0) return false;
  }
  return true;
}

// Appends one formatted piece, measured first.
void extDevMail_Append(std::string& body, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void extDevMail_Append(std::string& body, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first pass only measures. The list is started again for the second pass because the first
  // pass has used it up.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string piece(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(piece.data(), piece.size(), fmt, ap);
  va_end(ap);
  // This drops the terminator that vsnprintf wrote into the extra byte.
  piece.pop_back();
  body += piece;
}

// The body grows by the measured size of each piece, so no estimate can be too small.
bool extDevMail_CreateMailBody(ExtDevMail* m, std::string& body) {
  const ExtDevMailDeps& d = extDevMail_Dev;
  extDevMail_Append(body, "%s, %s\n", System_GetModuleName(), System_GetModuleAddress());
  extDevMail_Append(body, "%s\n", System_GetMacAddress());
  extDevMail_Append(body, "10, %s, %s\n", extDevMail_DeviceName(m), m->DevTypeID);
  bool ok = true;
  std::string name = extDevMail_Text("NAME", m->Language, &ok), updated, status;
  if (ok) updated = extDevMail_Text("LAST_UPDATED", m->Language, &ok);
  if (ok) status = extDevMail_Text("STATUS", m->Language, &ok);
  if (!ok) {
    TVLOG_ERROR("Unable to get mail header");
    return false;
  }
  // The header row carries key 000 and translated column titles, then one "name (unit)" pair per
  // public value of the first unit.
  extDevMail_Append(body, "000\t%s", name.c_str());
  extDevMail_Append(body, "\t%s", updated.c_str());
  extDevMail_Append(body, "\t%s", status.c_str());
  const int first = m->DeviceList[0];
  for (int i = 0; i < m->ValueCount; i++) {
    const StringRes* valueName = d.PublicName(first, i);
    const char* unit = d.PublicUnit(first, i);
    // Any value of the first unit without a name or a format abandons the whole body, so no mail
    // is queued this time.
    if (!valueName || !unit) {
      TVLOG_ERROR("Unable to get information from ZEB-com, or GFBI");
      return false;
    }
    const char* text = StringRes_GetString(valueName, m->Language);
    if (!text) {
      TVLOG_ERROR("Unable to get public value name");
      return false;
    }
    extDevMail_Append(body, "\t%s", text);
    extDevMail_Append(body, " (%s)", unit);
  }
  extDevMail_Append(body, "\n");
  static const char* const states[] = {"OK", "TRYING", "FAILED", "DISABLED"};
  for (int k = 0; k < m->DeviceCountListed; k++) {
    const int u = m->DeviceList[k];
    // Device rows begin with the unit number in three digits, so unit 7 is written as 007.
    extDevMail_Append(body, "%03d\t", u);
    char unitName[512] = "";
    d.UnitName(u, m->Language, unitName, sizeof unitName);
    extDevMail_Append(body, "%s", unitName);
    extDevMail_Append(body, "\t");
    char stamp[32];
    // The last-seen time is written only when it formats; otherwise the field stays empty but
    // keeps its tab.
    if (TimeUtil_FormatTime(d.LastSeen(u), stamp, sizeof stamp) > 0) extDevMail_Append(body, "%s", stamp);
    int s = d.Status(u);
    if (s < 0 || s > 3) {
      TVLOG_ERROR("Unexpected status returned from unit %d ", u);
      // An out-of-range status is reported as FAILED.
      s = 2;
    }
    extDevMail_Append(body, "\t(%s)", states[s]);
    for (int i = 0; i < m->ValueCount; i++) {
      double v = 0;
      if (!d.PublicValue(u, i, &v)) v = 0;  // an unreadable value keeps its field
      extDevMail_Append(body, "\t%f", v);
    }
    extDevMail_Append(body, "\n");
  }
  return true;
}

// Every recipient's mail; true when all were queued.
bool extDevMail_EnqueueMail(int index, ExtDevMail* m, const std::string& body) {
  const ResourcesMailHooks& mail = Resources_MailHooks;
  bool ok = true;
  std::string subjectText = extDevMail_Text("EXTDEVMAIL_SUBJECT", m->Language, &ok);
  int def = extDevMail_Dev.FindDefinition ? extDevMail_Dev.FindDefinition(m->DevTypeID) : -1;
  char subject[256];
  if (ok)
    snprintf(subject, sizeof subject, "%s %d, %s, 1", subjectText.c_str(), def, extDevMail_DeviceName(m));
  else
    snprintf(subject, sizeof subject, "Enhet epost %d, %s, 1", def, extDevMail_DeviceName(m));
  (void)index;
  for (int k = 0; k < m->RcptCount; k++) {
    int r = m->RcptList[k];
    // Only recipients that take mail get it: an inactive one or one of another message type
    // asked not to be mailed.
    if (Recipient_IndexStatus(r) != 0 || Recipient_GetActive(r) <= 0 || Recipient_GetMsgType(r) != 1) continue;
    int host = Recipient_GetMailHostIndex(r);
    SmtpMailHost* account = mail.GetSmtpMailHost ? mail.GetSmtpMailHost(host) : nullptr;
    if (!account) {
      TVLOG_INFO("Could not get the SMTP host structure.");
      m->Status = EXTDEVMAIL_ERROR;
      return false;
    }
    // A missing send hook counts as a failed send.
    int rc = mail.send_mail_buf ? mail.send_mail_buf(Recipient_GetAddress(r), subject, body.c_str(), account, 0, 0, 0) : -1;
    if (rc != 0) {
      TVLOG_ERROR("Could not queue the test mail. Error: %s.",
                  mail.exitcode_to_string ? mail.exitcode_to_string(rc) : "");
      m->Status = EXTDEVMAIL_ERROR;
      // The first failure stops the loop: recipients before it keep their queued mails, later ones
      // get none, and ProcessMail does not store LastMail.
      return false;
    }
  }
  return true;
}

}  // namespace

void ExtDevMail_SetDeps(const ExtDevMailDeps* deps) { extDevMail_Dev = Deps_Merge(deps, extDevMail_Engines); }
const ExtDevMailDeps& ExtDevMail_Devices() { return extDevMail_Dev; }

void extDevMail_ProcessMail(int index, bool test) {
  ExtDevMail* m = ExtDevMail_Get(index);
  if (!m) return;
  if (!m->Active) {
    m->Status = EXTDEVMAIL_INACTIVE;
    return;
  }
  if (!extDevMail_CheckDevTypeDef(m)) return;
  if (!extDevMail_AnyRecipient(m)) {
    m->Status = EXTDEVMAIL_NO_RECIPIENT;
    return;
  }
  // Test mails reach this point without checking the schedule or the devices' readiness. Regular
  // mails stop here when they are not due or when a device has not yet reported.
  if (!test && (!extDevMail_CheckIfTimeToSend(m) || !extDevMail_AllReported(m))) return;
  std::string body;
  if (!extDevMail_CreateMailBody(m, body)) return;
  // LastMail is stored only when every recipient's mail was queued.
  if (extDevMail_EnqueueMail(index, m, body)) ExtDevMail_StoreLastMailTimeStamp(index);
}

void ExtDevMail_Update() {
  // Indexes run from 1 to EXTDEVMAIL_MAX. Free slots are skipped by the null check.
  for (int i = 1; i <= EXTDEVMAIL_MAX; i++)
    if (ExtDevMail_Get(i)) extDevMail_ProcessMail(i, false);
}

int ExtDevMail_PriodIsDirty(int index) {
  ExtDevMail* m = ExtDevMail_Get(index);
  if (!m) {
    TVLOG_ERROR("Unable to update 'next', recourse instance not assigned");
    return -1;
  }
  time_t now = TimeUtil_WallSeconds();
  if (now == static_cast<time_t>(-1)) {
    TVLOG_ERROR("Unable to retreive current time");
    m->Status = EXTDEVMAIL_ERROR;
    return -1;
  }
  // NextMail is first placed in the current period. If that moment has already passed,
  // CheckIfTimeToSend moves it on to the next period and sets the status; its result is not used
  // here.
  extDevMail_CalculateNewNext(m, now, false);
  extDevMail_CheckIfTimeToSend(m);
  if (!extDevMail_AnyRecipient(m)) m->Status = EXTDEVMAIL_NO_RECIPIENT;
  return 0;
}

int ExtDevMail_StoreLastMailTimeStamp(int index) {
  ExtDevMail* m = ExtDevMail_Get(index);
  if (!m) return ExtDevMail_IndexStatus(index);
  // The in-memory LastMail is updated even when the database write below fails.
  m->LastMail = static_cast<int32_t>(TimeUtil_WallSeconds());
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Unable to get hande to parameter bank database");
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "UPDATE EXTDEVMAIL SET LastMail = ?1 WHERE i = ?2", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Unable to prepare sqlite3 statement. Error code: %d.", rc);
    return -1;
  }
  rc = DBInterf_Exec(db, "BEGIN TRANSACTION");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Unable to begin SQL transaction. Error code: %d", rc);
    sqlite3_finalize(st);
    return -1;
  }
  if (sqlite3_reset(st) != SQLITE_OK || sqlite3_bind_int(st, 1, m->LastMail) != SQLITE_OK ||
      sqlite3_bind_int(st, 2, index) != SQLITE_OK || sqlite3_step(st) != SQLITE_DONE)
    TVLOG_WARN("Unable to store last mail time stamp to databse. Index %d, time  stamp %d", index, m->LastMail);
  rc = DBInterf_Exec(db, "COMMIT");
  if (rc != SQLITE_OK) {
    // A failed commit is rolled back. Finalization still runs, and 0 is returned.
    DBInterf_Exec(db, "ROLLBACK");
    TVLOG_ERROR("Unable to commit last mail timestamp to database, made a ROLLBACK!. Error code: %d", rc);
  }
  rc = sqlite3_finalize(st);
  if (rc != SQLITE_OK) TVLOG_ERROR("Unabel to finalie. Error code: %d.", rc);
  return 0;
}
