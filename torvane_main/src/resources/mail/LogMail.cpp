// The log-mail logic of the log views, run once a second by the application motor: which views
// are due, the subject and body of their mails, the data-log extract of each group of recipients,
// the hand-over of finished extracts to the mail module's log-mail lists, and the booking of each
// mail's outcome on the recipient rows.
//
// At second 0 of a minute the regular mails are worked on, at second 30 the test mails; every
// other second hands at most one finished extract over. Each recipient row remembers up to which
// moment it has received the log, so a mail that fails is simply mailed again later; a regular
// mail that went out is booked on its rows (and in the database) in the second it is known.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Channel.h"
#include "DLUpdateHandler.h"
#include "LangRes.h"
#include "Log.h"
#include "LogValue.h"
#include "LogView.h"
#include "Recipient.h"
#include "Resources.h"
#include "ResourcesMail.h"
#include "System.h"
#include "TimeUtil.h"

namespace {

constexpr int LOGMAIL_SUBJECT_SIZE = 75;
constexpr int LOGMAIL_BODY_SIZE = 400000;
constexpr int LOGMAIL_HEAD_LIMIT = 40000;  // head and rows of the body; the CSV header line
constexpr int LOGMAIL_MAX_VALUES = DLUPDATE_MAIL_IDS;
constexpr int LOGMAIL_MAX_RECIPIENTS = DLUPDATE_MAIL_RECIPIENTS - 1;
// The longest data row of an extract: a time and 100 values of at most about 320 characters each.
constexpr size_t LOGMAIL_MAX_ROW = 40000;
// Time the booking of a delivered mail may spend writing its rows; rows left over go with the
// regular write-back.
constexpr int LOGMAIL_BOOKING_BUDGET_MS = 200;

enum : int {
  TEXT_SUBJECT, TEXT_BODY_DB, TEXT_BODY_INDEX, TEXT_BODY_NUMBER, TEXT_BODY_NAME, TEXT_BODY_UNIT, TEXT_CSV_TIMESTAMP,
  TEXT_MIN, TEXT_MAX, TEXT_AVG, TEXT_SUM, TEXT_SMART_LOG, TEXT_CHANGE_LOG, TEXT_AGGREGATED_LOG,
};

// One extract as this module asks for it. The data log sees only the request at the front and
// frees the whole record through it, so the request must stay the first member.
struct LogViewMailData {
  LogMailRequest req;
  int32_t requestTime;
  uint8_t mailKind;
  int32_t recipients[DLUPDATE_MAIL_RECIPIENTS];
  int32_t recipientCount;
};
static_assert(offsetof(LogViewMailData, req) == 0);

time_t (*logMail_Tick)() = nullptr;

time_t logMail_Now() { return logMail_Tick ? logMail_Tick() : TimeUtil_WallSeconds(); }

bool logMail_Usable(int recipient) {
  if (LogView_MailHooks.IsRecipientUsable) return LogView_MailHooks.IsRecipientUsable(recipient) != 0;
  if (Recipient_GetActive(recipient) <= 0 || Recipient_GetMsgType(recipient) != 1) return false;
  int host = Recipient_GetMailHostIndex(recipient);
  const ResourcesMailHooks& m = Resources_MailHooks;
  return m.MailHostIndexStatus && m.MailHostIndexStatus(host) == 0 && m.GetSmtpMailHost && m.GetSmtpMailHost(host);
}

bool logMail_HooksReady() {
  const LogViewMailHooks& h = LogView_MailHooks;
  return h.CreateMailList && h.CountItems && h.CurrentItem && h.NextItem && h.RemoveItem && h.GetItemStatus &&
         h.FreeMailItem && h.FreeMailList && h.ItemRecipients;
}

// The subject template rendered for the end of a mail's period, in local time; the text stays as
// it was when the template does not render.
void logMail_RenderSubject(char* subject, size_t size, const char* format, int32_t until) {
  std::string fmt = format ? format : "";
  if (fmt.size() > LOGMAIL_SUBJECT_SIZE - 1) fmt.resize(LOGMAIL_SUBJECT_SIZE - 1);
  const time_t t = until;
  struct tm tmv;
  char rendered[LOGMAIL_SUBJECT_SIZE];
  if (!subject || !localtime_r(&t, &tmv) || strftime(rendered, sizeof rendered, fmt.c_str(), &tmv) == 0) return;
  snprintf(subject, size, "%s", rendered);
}

// ---- Outcome of pending mails --------------------------------------------------------------

// Every row still waiting on the list in kind k goes back to its own log-until time.
void logMail_ReleaseList(LogMailList* list, int k) {
  LogViewRcpt** rows = LogViewRcpt_GetTable();
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) {
    LogViewRcpt* r = rows[i];
    if (!r || LogViewRcpt_IndexStatus(i) != 0 || r->Mail[k].Pending != list) continue;
    r->Mail[k].Pending = nullptr;
    r->Mail[k].PendingUntil = r->Mail[k].LogUntil;
  }
}

// Books the outcome of every finished item of kind k; true when a mail was booked as sent.
bool logMail_CollectOutcomes(int k, int32_t sendTime) {
  const LogViewMailHooks& h = LogView_MailHooks;
  bool booked = false;
  LogViewRcpt** rows = LogViewRcpt_GetTable();
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) {
    LogViewRcpt* r = rows[i];
    if (!r || LogViewRcpt_IndexStatus(i) != 0 || !r->Mail[k].Pending) continue;
    LogMailList* list = r->Mail[k].Pending;
    const int view = r->ParentIndex;
    int n = h.CountItems(list);
    for (int j = 0; j < n; j++) {
      LogMailItem* item = h.CurrentItem(list);
      if (!item) break;
      int status = h.GetItemStatus(item);
      if (status == 1) {
        h.NextItem(list);
        continue;
      }
      const int32_t* served = h.ItemRecipients(item);
      if (status == 2) {
        booked = true;
        r->Mail[k].Sent = 1;
        LogViewRcpt_UpdateMailState(i, view, k, served, list, nullptr, sendTime, r->Mail[k].PendingUntil, 0);
      } else {
        LogViewRcpt_UpdateMailState(i, view, k, served, list, nullptr, 0, 0, r->Mail[k].LogUntil);
      }
      h.RemoveItem(list);
      h.FreeMailItem(item);
    }
    if (h.CountItems(list) == 0) {
      logMail_ReleaseList(list, k);
      h.FreeMailList(list);
    }
  }
  return booked;
}

// ---- Refresh of views and rows -------------------------------------------------------------

void logMail_Refresh(int k) {
  std::vector<uint8_t> progress(LOGVIEW_MAX + 1, 0), complete(LOGVIEW_MAX + 1, 0);
  LogViewRcpt** rows = LogViewRcpt_GetTable();
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) {
    LogViewRcpt* r = rows[i];
    if (!r || LogViewRcpt_IndexStatus(i) != 0) continue;
    r->Mail[k].Selected = 0;
    LogView* v = LogView_Get(r->ParentIndex);
    if (!r->Mail[k].Pending && v) {
      if (k == LOGVIEW_MAIL_TEST && r->TestTag == v->TestTag) {
        if (r->Mail[1].Sent) progress[r->ParentIndex] = 1;
        if (r->Mail[1].LogUntil == v->TestUntil) complete[r->ParentIndex] = 1;
      } else if (k == LOGVIEW_MAIL_REGULAR && v->SendLogUntil != 0 &&
                 static_cast<uint32_t>(v->SendLogUntil) <= static_cast<uint32_t>(r->Mail[0].LogUntil)) {
        TVLOG_DEBUG("Mail log on LogViewRcpt(%i) is not finished", i);
        v->SendLogUntil = r->Mail[0].LogUntil;
      }
    }
    r->Mail[k].Sent = 0;
  }
  if (k != LOGVIEW_MAIL_TEST) return;
  for (int i = 1; i <= LOGVIEW_MAX; i++) {
    LogView* v = LogView_Get(i);
    if (!v || v->TestCounter >= LOGVIEW_TEST_IDLE) continue;
    if (complete[i]) v->TestCounter = LOGVIEW_TEST_IDLE;
    else if (progress[i]) v->TestCounter = 0;
    else v->TestCounter++;
    if (v->TestCounter > 4) v->SendTestFrom = 0;
  }
}

// ---- Setting up new mails ------------------------------------------------------------------

// Appends to a bounded text; false when it would pass the limit.
struct Text {
  std::string s;
  size_t limit;
  bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf || s.size() + static_cast<size_t>(n) > limit) return false;
    s.append(buf, static_cast<size_t>(n));
    return true;
  }
};

// " [type, extra]" of a logged value; false for an unknown type.
bool logMail_ValueSuffix(const LogValue* lv, const char* language, std::string& out) {
  auto text = [&](int key) { return std::string(LogView_MailText(key, language)); };
  std::string type, sep, extra;
  switch (lv->Type) {
    case LOGVALUE_PLAIN: out.clear(); return true;
    case LOGVALUE_MIN: type = text(TEXT_MIN); break;
    case LOGVALUE_MAX_TYPE: type = text(TEXT_MAX); break;
    case LOGVALUE_AVG:
    case LOGVALUE_SUM:
      type = text(lv->Type == LOGVALUE_AVG ? TEXT_AVG : TEXT_SUM);
      sep = ", ";
      extra = std::to_string(static_cast<long>(lv->Interval)) + "s";
      break;
    case LOGVALUE_SMART_LOG:
      type = text(TEXT_AVG);
      sep = ", ";
      extra = text(TEXT_SMART_LOG);
      break;
    case LOGVALUE_CHANGE_LOG: type = text(TEXT_CHANGE_LOG); break;
    case LOGVALUE_AGGREGATED_LOG: type = text(TEXT_AGGREGATED_LOG); break;
    default: return false;
  }
  out = " [" + type + sep + extra + "]";
  return true;
}

// The logged values a view shows, in slot order of its rows: only values whose channel exists.
std::vector<int> logMail_ViewValues(int view) {
  std::vector<int> values;
  LogViewRes** rows = LogViewRes_GetTable();
  LogValue** logValues = LogValue_GetTable();
  for (int i = 1; i <= LOGVIEWRES_MAX; i++) {
    const LogViewRes* r = rows[i];
    if (!r || LogViewRes_IndexStatus(i) != 0 || r->ParentIndex != view || r->ResType != 11) continue;
    if (LogValue_IndexStatus(r->ResIndex) != 0) continue;
    const LogValue* lv = logValues[r->ResIndex];
    if (!Channel_Get(lv->ParentChn)) continue;
    values.push_back(r->ResIndex);
  }
  return values;
}

bool logMail_ChannelNameWithSuffix(const LogValue* lv, const char* language, std::string& out, bool* typeKnown) {
  char name[1024];
  *typeKnown = true;
  if (Channel_GetAppAndChannelNames(lv->ParentChn, name, sizeof name, language) < 1) return false;
  std::string suffix;
  if (!logMail_ValueSuffix(lv, language, suffix)) {
    *typeKnown = false;
    return false;
  }
  out = std::string(name) + suffix;
  return true;
}

// A heap copy of a prepared request with buffers of the data log's sizes.
LogViewMailData* logMail_SetupNewMailData(const LogViewMailData& work, const std::string& subject,
                                          const std::string& body, const std::string* csv, int32_t requestTime) {
  auto* d = static_cast<LogViewMailData*>(calloc(1, sizeof(LogViewMailData)));
  if (!d) {
    TVLOG_ERROR("failed to allocate memory for maildata structure");
    return nullptr;
  }
  *d = work;
  d->req.subject = static_cast<char*>(calloc(1, LOGMAIL_SUBJECT_SIZE));
  if (!d->req.subject) {
    TVLOG_ERROR("failed to allocate memory for maildata->subject");
    free(d);
    return nullptr;
  }
  d->req.body = static_cast<char*>(calloc(1, LOGMAIL_BODY_SIZE));
  if (!d->req.body) {
    TVLOG_ERROR("failed to allocate memory for maildata->body");
    free(d->req.subject);
    free(d);
    return nullptr;
  }
  if (csv) {
    d->req.csv_attachment = static_cast<char*>(calloc(1, LOGMAIL_BODY_SIZE));
    if (!d->req.csv_attachment) {
      TVLOG_ERROR("failed to allocate memory for maildata->csv_attachment");
      free(d->req.body);
      free(d->req.subject);
      free(d);
      return nullptr;
    }
    snprintf(d->req.csv_attachment, LOGMAIL_HEAD_LIMIT, "%s", csv->c_str());
    d->req.csvSize = LOGMAIL_BODY_SIZE;
  }
  snprintf(d->req.subject, LOGMAIL_SUBJECT_SIZE, "%s", subject.c_str());
  d->req.subjectSize = LOGMAIL_SUBJECT_SIZE;
  snprintf(d->req.body, LOGMAIL_HEAD_LIMIT, "%s", body.c_str());
  d->req.bodySize = LOGMAIL_BODY_SIZE;
  d->requestTime = requestTime;
  d->req.status = 0;
  if (LogView* v = LogView_Get(d->req.logViewIndex)) v->RequestStamp[d->mailKind] = requestTime;
  return d;
}

void logMail_FreeMailData(LogViewMailData* d) {
  if (!d) return;
  free(d->req.csv_attachment);
  free(d->req.body);
  free(d->req.subject);
  free(d);
}

// Prepares and requests the mails of one view; false ends the whole pass.
bool logMail_SetupView(int index, LogView* v, int k, int32_t R, int32_t until) {
  const char* lang = v->Language;
  std::vector<int> values = logMail_ViewValues(index);
  if (values.size() > static_cast<size_t>(LOGMAIL_MAX_VALUES)) values.resize(LOGMAIL_MAX_VALUES);

  std::string subject = LogView_MailText(TEXT_SUBJECT, lang);
  if (subject.size() > LOGMAIL_SUBJECT_SIZE - 1) subject.resize(LOGMAIL_SUBJECT_SIZE - 1);
  if (subject.empty()) {
    TVLOG_ERROR("failed to print subject line (LogView->i = %i)", index);
    return false;
  }
  char viewName[1024] = "";
  LangRes_PrintPlainString(LANGRES_LOGVIEW, 0, index, lang, "", viewName, sizeof viewName, nullptr);
  if (!viewName[0]) snprintf(viewName, sizeof viewName, "%s", v->Identifier);

  Text head{{}, LOGMAIL_HEAD_LIMIT - 1};
  if (!head.add("%s, %s, %s\n%s\n%i, %s\n", System_GetModuleName(), System_GetModuleAddress(), viewName,
                System_GetMacAddress(), LogViewRes_GetDbNumberByLogViewIndex(index),
                LogView_MailText(TEXT_BODY_DB, lang))) {
    TVLOG_ERROR("failed to print system info of logview (LogView->i = %i)", index);
    return false;
  }
  Text rowIndex{{}, LOGMAIL_HEAD_LIMIT}, rowNumber{{}, LOGMAIL_HEAD_LIMIT}, rowName{{}, LOGMAIL_HEAD_LIMIT},
      rowUnit{{}, LOGMAIL_HEAD_LIMIT};
  if (!rowIndex.add("%s\t", LogView_MailText(TEXT_BODY_INDEX, lang))) {
    TVLOG_ERROR("failed to print language-specific 'Index' into body (LogView->i = %i)", index);
    return false;
  }
  if (!rowNumber.add("%s\t", LogView_MailText(TEXT_BODY_NUMBER, lang))) {
    TVLOG_ERROR("failed to print language-specific 'Channel number' into body (LogView->i = %i)", index);
    return false;
  }
  if (!rowName.add("%s\t", LogView_MailText(TEXT_BODY_NAME, lang))) {
    TVLOG_ERROR("failed to print language-specific 'Channel name' into body (LogView->i = %i)", index);
    return false;
  }
  if (!rowUnit.add("%s\t", LogView_MailText(TEXT_BODY_UNIT, lang))) {
    TVLOG_ERROR("failed to print language-specific 'Channel unit' into body (LogView->i = %i)", index);
    return false;
  }
  LogViewMailData work{};
  LogValue** logValues = LogValue_GetTable();
  int n = 0;
  std::vector<std::string> names;
  for (int id : values) {
    const LogValue* lv = logValues[id];
    const Channel* ch = Channel_Get(lv->ParentChn);
    n++;
    if (!rowIndex.add("%i\t", n)) {
      TVLOG_ERROR("failed to print index number (identifier = %s)", ch->Identifier);
      return false;
    }
    if (!rowNumber.add("%i\t", id)) {
      TVLOG_ERROR("failed to retrieve channel log number (identifier = %s)", ch->Identifier);
      return false;
    }
    std::string name;
    bool typeKnown = true;
    if (!logMail_ChannelNameWithSuffix(lv, lang, name, &typeKnown) || !rowName.add("%s\t", name.c_str())) {
      if (!typeKnown) TVLOG_ERROR("failed to retrieve logvalue type (identifier = %s)", lv->Identifier);
      else TVLOG_ERROR("failed to retrieve channel name (identifier = %s)", ch->Identifier);
      return false;
    }
    if (!rowUnit.add("%s\t", ch->Unit)) {
      TVLOG_ERROR("failed to retrieve channel unit (identifier = %s)", ch->Identifier);
      return false;
    }
    names.push_back(name);
    work.req.ids[work.req.idCount++] = static_cast<uint16_t>(id);
  }
  if (n == 0) return true;  // nothing to show: the view keeps its due period
  std::string body = head.s;
  for (Text* row : {&rowIndex, &rowNumber, &rowName, &rowUnit}) {
    row->s.back() = '\n';
    body += row->s;
  }
  if (body.size() > static_cast<size_t>(LOGMAIL_HEAD_LIMIT - 1)) {
    TVLOG_ERROR("failed to print system info of logview (LogView->i = %i)", index);
    return false;
  }
  std::string csv;
  const bool withCsv = v->SendFormat == 1;
  if (withCsv) {
    csv = LogView_MailText(TEXT_CSV_TIMESTAMP, lang);
    for (const std::string& name : names) csv += ";" + name;
    csv += "\n";
    if (csv.size() > static_cast<size_t>(LOGMAIL_HEAD_LIMIT - 1)) {
      TVLOG_ERROR("String overflow");
      TVLOG_ERROR("Failed writing CSV header");
      return false;
    }
  }

  // Recipient groups: rows with the same log-until time share one extract.
  LogViewRcpt** rows = LogViewRcpt_GetTable();
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) {
    LogViewRcpt* first = rows[i];
    auto eligible = [&](const LogViewRcpt* r) {
      return r && r->ParentIndex == index && !r->Mail[k].Selected && !r->Mail[k].Pending && logMail_Usable(r->ParentRcpt);
    };
    if (LogViewRcpt_IndexStatus(i) != 0 || !eligible(first)) continue;
    const int32_t logUntil = first->Mail[k].LogUntil;
    LogViewMailData group = work;
    group.req.logViewIndex = index;
    group.mailKind = static_cast<uint8_t>(k);
    size_t size = 0;
    for (int j = i; j <= LOGVIEWRCPT_MAX; j++) {
      LogViewRcpt* r = rows[j];
      if (LogViewRcpt_IndexStatus(j) != 0 || !eligible(r) || r->Mail[k].LogUntil != logUntil) continue;
      r->Mail[k].Selected = 1;
      if (k == LOGVIEW_MAIL_TEST) r->TestTag = v->TestTag;
      if (group.recipientCount < LOGMAIL_MAX_RECIPIENTS) group.recipients[group.recipientCount++] = r->ParentRcpt;
      size++;
    }
    TVLOG_DEBUG("setupNewMails: found %zu Recipient-resources", size);
    // A group that already has the whole period has nothing to be mailed.
    if (static_cast<uint32_t>(logUntil) >= static_cast<uint32_t>(until)) continue;
    group.req.startEpoch = logUntil + 1;
    group.req.endEpoch = until;
    LogViewMailData* d = logMail_SetupNewMailData(group, subject, body, withCsv ? &csv : nullptr, R);
    if (!d) {
      TVLOG_ERROR("failed to create mail for LogView->i = %i (will not try to create any more mails until next cycle)",
                  index);
      return false;
    }
    TVLOG_DEBUG("setupNewMails: inserting mail data");
    if (DLUpdateHandler_RequestLogMail(&d->req) != 1) {
      TVLOG_ERROR("failed inserting new mail request to DLUpdateHandler");
      logMail_FreeMailData(d);
      return false;
    }
  }
  if (k == LOGVIEW_MAIL_REGULAR) v->SendLogUntil = 0;
  return true;
}

void logMail_SetupNewMails(int k, int32_t R) {
  for (int i = 1; i <= LOGVIEW_MAX; i++) {
    LogView* v = LogView_Get(i);
    if (!v || !(v->Type & 2)) continue;
    int32_t until;
    if (k == LOGVIEW_MAIL_REGULAR) {
      int month = 0, fromStart = 0, toNext = 0;
      LogValue_GetMonthOffsets(R, &month, &fromStart, &toNext);
      if (LogValue_IsIntervalDue(static_cast<unsigned>(R), static_cast<unsigned>(v->SendInterval), v->SendOffset,
                                 static_cast<unsigned>(month), fromStart, toNext))
        v->SendLogUntil = R;
      if (v->SendLogUntil == 0) continue;
      until = v->SendLogUntil;
    } else {
      if (v->TestCounter >= LOGVIEW_TEST_IDLE) continue;
      until = v->TestUntil;
    }
    if (!logMail_SetupView(i, v, k, R, until)) return;
  }
}

// ---- Hand-over of a finished extract -------------------------------------------------------

void logMail_SendCreatedMail() {
  const LogViewMailHooks& h = LogView_MailHooks;
  LogMailRequest* result = DLUpdateHandler_GetLogMailResult();
  if (!result || result->status == 0) return;
  auto* d = reinterpret_cast<LogViewMailData*>(result);
  LogView* v = LogView_Get(d->req.logViewIndex);
  const int k = d->mailKind;
  if (result->status != 1) {
    // A failed extract is dropped; a regular view stays due so that the period comes again.
    if (v && k == LOGVIEW_MAIL_REGULAR &&
        static_cast<uint32_t>(v->SendLogUntil) < static_cast<uint32_t>(d->req.endEpoch))
      v->SendLogUntil = d->req.endEpoch;
    DLUpdateHandler_FreeLogMailResult();
    return;
  }
  if (!v || d->requestTime != v->RequestStamp[k] || (!v->SendEmptyLogs && !d->req.hasRows)) {
    DLUpdateHandler_FreeLogMailResult();
    return;
  }
  // The data log reports the time of the last row even when the extract came to the end of the
  // period; the extract was cut only when its buffer cannot have taken one more row. The subject
  // then names the end of the period, not the last row (a gap in the log must not look like a
  // mail cut short).
  const char* data = d->req.csv_attachment ? d->req.csv_attachment : d->req.body;
  const int32_t dataSize = d->req.csv_attachment ? d->req.csvSize : d->req.bodySize;
  if (d->req.hasRows && strnlen(data, static_cast<size_t>(dataSize)) + LOGMAIL_MAX_ROW < static_cast<size_t>(dataSize) &&
      d->req.lastEpoch != d->req.endEpoch) {
    d->req.lastEpoch = d->req.endEpoch;
    logMail_RenderSubject(d->req.subject, LOGMAIL_SUBJECT_SIZE, LogView_MailText(TEXT_SUBJECT, v->Language),
                          d->req.endEpoch);
  }
  if (k == LOGVIEW_MAIL_REGULAR && d->req.lastEpoch != d->req.endEpoch &&
      static_cast<uint32_t>(v->SendLogUntil) < static_cast<uint32_t>(d->req.endEpoch))
    v->SendLogUntil = d->req.endEpoch;
  d->recipients[d->recipientCount] = 0;
  LogMailList* list = h.CreateMailList(d->recipients, d->req.subject, d->req.body, d->req.csv_attachment);
  if (!list) {
    TVLOG_ERROR("failed to create LogMailList (subject: '%s')", d->req.subject);
    DLUpdateHandler_FreeLogMailResult();
    return;
  }
  std::vector<int32_t> gathered;
  int n = h.CountItems(list);
  for (int j = 0; j < n; j++) {
    LogMailItem* item = h.CurrentItem(list);
    if (!item) break;
    if (h.GetItemStatus(item) == 3) {
      const char* addresses = h.ItemAddresses ? h.ItemAddresses(item) : nullptr;
      TVLOG_WARN("failed to send mail (subject: '%s', recipient(s): %s", h.ItemSubject ? h.ItemSubject(item) : "",
                 addresses ? addresses : "");
      h.RemoveItem(list);
      h.FreeMailItem(item);
      continue;
    }
    for (const int32_t* p = h.ItemRecipients(item); p && *p; p++) {
      bool seen = false;
      for (int32_t g : gathered) seen = seen || g == *p;
      if (!seen && gathered.size() < static_cast<size_t>(LOGMAIL_MAX_RECIPIENTS)) gathered.push_back(*p);
    }
    h.NextItem(list);
  }
  // Only now does the queue thread get the list: it rewrites the items' recipients as it goes.
  if (!gathered.empty() && h.QueueMailList && h.QueueMailList(list) != 0) {
    DLUpdateHandler_FreeLogMailResult();
    return;
  }
  if (!gathered.empty()) {
    gathered.push_back(0);
    LogViewRcpt_UpdateMailState(1, d->req.logViewIndex, k, gathered.data(), nullptr, list, 0, 0, d->req.lastEpoch);
  } else {
    h.FreeMailList(list);
  }
  DLUpdateHandler_FreeLogMailResult();
}

}  // namespace

void LogView_SetTickSource(time_t (*tick)()) { logMail_Tick = tick; }

void LogView_Update() {
  if (!logMail_HooksReady()) return;
  const time_t T = logMail_Now();
  const int s = static_cast<int>(T % 60);
  // A regular mail that went out is booked in the second its outcome is known and written to the
  // database at once: the mail module forgets delivered log mails at start-up, so a booking that
  // waited for the next second 0 and the write-back after it would be lost in a restart, and the
  // period mailed again.
  if (logMail_CollectOutcomes(LOGVIEW_MAIL_REGULAR, static_cast<int32_t>(T)))
    LogViewRcpt_UpdateValuesToDb(LOGMAIL_BOOKING_BUDGET_MS);
  if (s != 0 && s != 30) {
    logMail_SendCreatedMail();
    return;
  }
  const int k = s == 0 ? LOGVIEW_MAIL_REGULAR : LOGVIEW_MAIL_TEST;
  if (k == LOGVIEW_MAIL_TEST) logMail_CollectOutcomes(k, static_cast<int32_t>(T));
  logMail_Refresh(k);
  logMail_SetupNewMails(k, static_cast<int32_t>(T - 60));
}
