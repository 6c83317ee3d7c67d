// Alarm groups: the table, the selection of the included alarms, the per-cycle pass with its
// mails, the event-mail pass, acknowledgement of a group's alarms, the mail templates and the
// script binding (ALARMGROUPS declarations, the group value, ACKALARMS).
#include "AlarmGroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Alarm.h"
#include "AppScript.h"
#include "ChannelDeps.h"
#include "IntArray.h"
#include "LangRes.h"
#include "Log.h"
#include "ParserPrint.h"
#include "Recipient.h"
#include "ResourceSlotArray.h"
#include "Resources.h"
#include "ResourcesScript.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Slots 1..ALARMGROUP_MAX each own one calloc'd record; slot 0 is never used.
AlarmGroup* agrp_Table[ALARMGROUP_MAX + 1];
// Set by AlarmGroup_SetChanged and taken, together with the alarms' own changed flag, at the start
// of AlarmGroup_UpdateAll, which clears it.
int agrp_Changed = 0;
// Built-in subject and body, filled by alarmGroup_ConvertDefaults and used whenever a group has no
// template of its own in its language.
char agrp_DefaultSubject[ALARMGROUP_TEMPLATE_LIMIT + 1];
char agrp_DefaultBody[ALARMGROUP_TEMPLATE_LIMIT + 1];

// Two members are left null here; the per-cycle pass skips a recipient whenever a lookup it needs
// is null, so those must come through AlarmGroup_SetMailServices before any group mail can go out.
const AlarmGroupMailServices agrp_DefaultMail = {
    nullptr, nullptr, Recipient_GetActive, Recipient_GetMsgType, Recipient_GetMailHostIndex, Recipient_GetAddress,
    [](int index, int time) { return Recipient_StoreLastMsgTime(index, time); }, Recipient_IncrementMsgCount};
AlarmGroupMailServices agrp_Mail = agrp_DefaultMail;

}  // namespace

// A null pointer restores the built-in services; otherwise the caller's struct is copied, so later
// changes to the caller's copy have no effect.
void AlarmGroup_SetMailServices(const AlarmGroupMailServices* services) {
  agrp_Mail = services ? *services : agrp_DefaultMail;
}
const AlarmGroupMailServices& AlarmGroup_MailServices() { return agrp_Mail; }

AlarmGroup** AlarmGroup_GetTable() { return agrp_Table; }

// Only a slot whose status is 0 (present and carrying ALARMGROUP_STRUCT_ID) yields a record; every
// other case gives null.
AlarmGroup* AlarmGroup_Get(int index) { return AlarmGroup_IndexStatus(index) == 0 ? agrp_Table[index] : nullptr; }

int AlarmGroup_IndexStatus(int index) { return ResourceSlot_Status(agrp_Table, index, ALARMGROUP_STRUCT_ID); }

// Checks occupancy only: -2 out of range, 1 for an empty slot, 0 for any non-null pointer, without
// looking at the struct id.
int AlarmGroup_IsFree(int index) {
  if (index < 1 || index > ALARMGROUP_MAX) return -2;
  return agrp_Table[index] ? 0 : 1;
}

// Linear scan over every slot; the first valid group with the same application and an exact,
// case-sensitive identifier wins, and -1 means none or a null identifier.
int AlarmGroup_Find(const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1; i <= ALARMGROUP_MAX; i++) {
    const AlarmGroup* g = AlarmGroup_Get(i);
    if (g && g->AppIndex == appIndex && strcmp(g->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// Returns 1 after writing the group's Value; on 0 the output is left untouched.
int AlarmGroup_GetValue(int index, double* out) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  if (!g || !out) return 0;
  *out = g->Value;
  return 1;
}

const char* AlarmGroup_GetIdentifier(int index) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  return g ? g->Identifier : nullptr;
}

// A valid record already in the slot is returned as it is; otherwise a zeroed record is stamped
// and stored, and whatever pointer failed the validity check is freed first.
AlarmGroup* AlarmGroup_Alloc(int index) {
  if (index < 1 || index > ALARMGROUP_MAX) return nullptr;
  if (AlarmGroup* g = AlarmGroup_Get(index)) return g;
  auto* g = static_cast<AlarmGroup*>(calloc(1, sizeof(AlarmGroup)));
  if (!g) return nullptr;
  g->StructID = ALARMGROUP_STRUCT_ID;
  free(agrp_Table[index]);
  agrp_Table[index] = g;
  return g;
}

namespace {
// The slot is cleared before the record and its three owned lists are freed.
void agrp_Release(int index) {
  AlarmGroup* g = agrp_Table[index];
  agrp_Table[index] = nullptr;
  if (!g) return;
  free(g->RcptList);
  free(g->SelAlarmList);
  free(g->InclAlarmList);
  g->StructID = 0;
  free(g);
}
}  // namespace

int AlarmGroup_Free(int index) {
  // Rows below 5 are refused with -2 here, so only AlarmGroup_FreeAll removes rows 1..4.
  if (index < 5 || index > ALARMGROUP_MAX) return -2;
  int status = AlarmGroup_IndexStatus(index);
  if (status != 0) return status;
  agrp_Release(index);
  return 0;
}

void AlarmGroup_FreeAll() {
  // Every row, including 1..4, is released and the pending change is dropped.
  for (int i = 1; i <= ALARMGROUP_MAX; i++) agrp_Release(i);
  agrp_Changed = 0;
}

void AlarmGroup_SetChanged() { agrp_Changed = 1; }

// Clears the declared mark of one application's groups; AlarmGroup_Declaration_Parse sets it again
// for each group a script still declares.
void AlarmGroup_ResetDeclaredFlags(int appIndex) {
  for (int i = 1; i <= ALARMGROUP_MAX; i++) {
    AlarmGroup* g = AlarmGroup_Get(i);
    if (g && g->AppIndex == appIndex) g->Flags &= ~ALARMGROUP_FLAG_DECLARED;
  }
}

// Acknowledges each alarm of the included list as last built, passing the sign and withUser 0.
void AlarmGroup_AckAlarms(int index, const char* sign) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  if (!g) return;
  for (int k = 0; k < g->InclAlarmCount; k++) Alarm_Acknowledge(g->InclAlarmList[k], sign, 0);
}

// ---------------------------------------------------------------------------------------------
// Selection and the per-cycle pass

void alarmGroup_updateInclAlarmList(AlarmGroup* g) {
  // Rebuilds the included list as the alarms matching the priority mask merged with the explicitly
  // selected ones; on any failure the group keeps an empty list, because the old one is freed
  // first.
  free(g->InclAlarmList);
  g->InclAlarmList = nullptr;
  g->InclAlarmCount = 0;
  int s = g->SelAlarmCount;
  int n = g->AlarmPrioMask ? Alarm_CountByPrioMask(g->AlarmPrioMask, g->AppIndex) : 0;
  // The sum is taken in long long so that two large counts cannot wrap before the limit check.
  long long total = static_cast<long long>(s) + n;
  if (total <= 0) return;
  if (total > ALARMGROUP_LIST_MAX) {
    TVLOG_ERROR("Too many alarms in selected alarms and the priority list together, found %d max %d.",
                static_cast<int>(total), ALARMGROUP_LIST_MAX);
    return;
  }
  // Room for both parts; the priority collection fills the front and the merged selection may use
  // the rest.
  auto* list = static_cast<int32_t*>(calloc(static_cast<size_t>(total), sizeof(int32_t)));
  if (!list) return;
  int count = n ? Alarm_CollectByPrioMask(g->AlarmPrioMask, g->AppIndex, list) : 0;
  if (s) {
    // When the priority part added nothing, the selected list is copied verbatim, in its own order
    // and without the sorted insert.
    if (count == 0) {
      memcpy(list, g->SelAlarmList, static_cast<size_t>(s) * sizeof(int32_t));
      count = s;
    } else {
      // Each selected alarm is inserted into the sorted list, and the count grows only when the
      // insert returns 0; e.g. priority [3,9] and selection [5] give [3,5,9], count 3.
      for (int k = 0; k < s; k++)
        if (IntArray_InsertSorted(list, count, g->SelAlarmList[k]) == 0) count++;
    }
  }
  g->InclAlarmList = list;
  g->InclAlarmCount = count;
}

namespace {

// The group's subject or body template in its language, else the built-in one.
void agrp_LoadTemplate(int index, const AlarmGroup* g, int kind, const char* fallback, std::vector<char>& out) {
  // The buffer is zero-filled, so an empty lookup leaves out[0] as 0 and the built-in text is
  // used.
  out.assign(4 * LANGRES_TEXT_SIZE, '\0');
  LangRes_PrintPlainString(LANGRES_ALARMGROUP, kind, index, g->Language, "", out.data(), out.size(), nullptr);
  if (!out[0]) snprintf(out.data(), out.size(), "%s", fallback);
}

}  // namespace

// Sets Value to the number of active included alarms (5 included, 2 active gives 2), then mails
// the alarms with pending mail to the group's recipients, batched per mail host.
void alarmGroup_updateAlarmGroup(int index) {
  AlarmGroup* g = AlarmGroup_Get(index);
  if (!g) return;
  // With no included alarms the value is 0 and no mail is considered.
  if (g->InclAlarmCount <= 0) {
    g->Value = 0;
    return;
  }
  int active = 0;
  for (int k = 0; k < g->InclAlarmCount; k++) active += Alarm_IsActive(g->InclAlarmList[k]) ? 1 : 0;
  g->Value = active;
  if (g->InclAlarmCount > ALARMGROUP_LIST_MAX) {
    TVLOG_ERROR("To many alarms in index vector, found %d max %d.", g->InclAlarmCount, ALARMGROUP_LIST_MAX);
    return;
  }
  // A placeholder is pushed, then the alarm is inserted into the first size-1 entries; a nonzero
  // return removes the placeholder, keeping toMail a sorted list.
  std::vector<int32_t> toMail;
  for (int k = 0; k < g->InclAlarmCount; k++) {
    int alarm = g->InclAlarmList[k];
    if (Alarm_HasPendingMail(alarm, g->AlarmOffSendMsg, g->IsAckSendMsg) == 1) {
      toMail.push_back(0);
      if (IntArray_InsertSorted(toMail.data(), static_cast<int>(toMail.size()) - 1, alarm) != 0) toMail.pop_back();
    }
  }
  // Nothing is sent when no alarm is pending or the group has no recipients.
  if (toMail.empty() || g->RcptCount <= 0) return;
  if (g->RcptCount > ALARMGROUP_LIST_MAX) {
    TVLOG_ERROR("To many recipient in index vector, found %d max %d.", g->RcptCount, ALARMGROUP_LIST_MAX);
    return;
  }
  const AlarmGroupMailServices& m = agrp_Mail;
  std::vector<int32_t> rcpts, hosts;
  // A recipient qualifies only when active, of message type 1, on a mail host with status 0 that
  // has an SMTP host, and with an address; any null service skips it.
  for (int k = 0; k < g->RcptCount; k++) {
    int r = g->RcptList[k];
    if (!m.RecipientGetActive || m.RecipientGetActive(r) <= 0) continue;
    if (!m.RecipientGetMsgType || m.RecipientGetMsgType(r) != 1) continue;
    int h = m.RecipientGetMailHostIndex ? m.RecipientGetMailHostIndex(r) : -1;
    if (!m.MailHostIndexStatus || m.MailHostIndexStatus(h) != 0 || !m.GetSmtpMailHost || !m.GetSmtpMailHost(h))
      continue;
    if (!m.RecipientGetAddress || !m.RecipientGetAddress(r)) continue;
    rcpts.push_back(0);
    // A recipient whose insert is refused also contributes no host.
    if (IntArray_InsertSorted(rcpts.data(), static_cast<int>(rcpts.size()) - 1, r) != 0) {
      rcpts.pop_back();
      continue;
    }
    hosts.push_back(0);
    if (IntArray_InsertSorted(hosts.data(), static_cast<int>(hosts.size()) - 1, h) != 0) hosts.pop_back();
  }
  if (rcpts.empty() || hosts.empty()) return;
  // Marks recipients already placed in a host batch, so each goes into at most one batch.
  std::vector<bool> used(rcpts.size(), false);
  std::vector<char> subject, body;
  bool loaded = false;
  // One mail per host and pending alarm: the addresses of that host's recipients are joined with
  // ':'.
  for (int h : hosts) {
    const void* account = m.GetSmtpMailHost(h);
    if (!account) continue;
    std::vector<int32_t> scratch;
    std::string addresses;
    for (size_t k = 0; k < rcpts.size(); k++) {
      if (used[k] || m.RecipientGetMailHostIndex(rcpts[k]) != h) continue;
      used[k] = true;
      const char* address = m.RecipientGetAddress(rcpts[k]);
      // An empty address is marked used but never mailed.
      if (!address || !*address) continue;
      // The list goes into a mail header with ":" between the addresses: an address holding a
      // control character or a colon would add fields or recipients of its own.
      bool plain = true;
      for (const char* c = address; *c && plain; c++)
        plain = static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7F && *c != ':';
      if (!plain) continue;
      scratch.push_back(rcpts[k]);
      addresses += address;
      addresses += ":";
    }
    // Templates are loaded at most once, and only when some batch actually has addresses.
    if (addresses.empty()) continue;
    if (!loaded) {
      agrp_LoadTemplate(index, g, 1, agrp_DefaultSubject, subject);
      agrp_LoadTemplate(index, g, 2, agrp_DefaultBody, body);
      loaded = true;
    }
    // Drops the trailing separator: "a@x:b@y:" becomes "a@x:b@y".
    addresses.pop_back();
    for (int alarm : toMail) {
      int r = Alarm_SendGroupMail(alarm, account, addresses.c_str(), g->AlarmOffSendMsg, g->IsAckSendMsg, g->Language,
                                  subject.data(), body.data());
      // For each alarm sent with a positive result, every recipient of the batch gets the cycle
      // time and one more message count.
      if (r > 0) {
        for (int rc : scratch) {
          if (m.RecipientStoreLastMsgTime) m.RecipientStoreLastMsgTime(rc, static_cast<int>(Alarm_Now()));
          if (m.RecipientIncrementMsgCount) m.RecipientIncrementMsgCount(rc);
        }
      }
    }
  }
}

void AlarmGroup_UpdateAll() {
  // Runs only while application row 1 is valid.
  if (ResourceApp().IndexStatus(1) != 0) return;
  // Bitwise OR makes Alarm_TakeChangedFlag run, and so clear its flag, even when agrp_Changed is
  // already set.
  int changed = Alarm_TakeChangedFlag() | agrp_Changed;
  agrp_Changed = 0;
  if (!changed) return;
  for (int i = 1; i <= ALARMGROUP_MAX; i++)
    if (AlarmGroup* g = AlarmGroup_Get(i)) alarmGroup_updateInclAlarmList(g);
  // The passes run in order: all lists rebuilt, then every value and mail, then the mailed marks,
  // so no group's pending-mail check comes after a mark made in the same run.
  for (int i = 1; i <= ALARMGROUP_MAX; i++)
    if (AlarmGroup_Get(i)) alarmGroup_updateAlarmGroup(i);
  for (int i = 1; i <= ALARMGROUP_MAX; i++) {
    const AlarmGroup* g = AlarmGroup_Get(i);
    if (!g || !g->InclAlarmList) continue;
    for (int k = 0; k < g->InclAlarmCount; k++) Alarm_MarkMailed(g->InclAlarmList[k]);
  }
}

// Unlike AlarmGroup_UpdateAll, this ignores the changed flags, covers only groups whose mask has
// the events bit, and marks each group's alarms right after that group's mail pass; a non-zero
// application status is returned as it is.
int AlarmGroup_SendEventMails() {
  int status = ResourceApp().IndexStatus(1);
  if (status != 0) return status;
  for (int i = 1; i <= ALARMGROUP_MAX; i++) {
    AlarmGroup* g = AlarmGroup_Get(i);
    if (!g || !(g->AlarmPrioMask & ALARM_PRIO_EVENTS)) continue;
    alarmGroup_updateInclAlarmList(g);
    if (g->InclAlarmCount <= 0) continue;
    alarmGroup_updateAlarmGroup(i);
    for (int k = 0; k < g->InclAlarmCount; k++) Alarm_MarkMailed(g->InclAlarmList[k]);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Templates

const char* AlarmGroup_DefaultSubject() { return agrp_DefaultSubject; }
const char* AlarmGroup_DefaultBody() { return agrp_DefaultBody; }

// Emptying both makes the next alarmGroup_ConvertDefaults rebuild them.
void alarmGroup_ClearDefaults() { agrp_DefaultSubject[0] = agrp_DefaultBody[0] = '\0'; }

// Only an empty default is converted, so a template already in place is kept.
void alarmGroup_ConvertDefaults() {
  if (!agrp_DefaultSubject[0])
    AlarmGroup_ConvertTemplate("[TYPE], [ALARM_NAME], [ACTIVITY], [VALUE][IF_ACK], ([ACK_SIGN])[END_IF]",
                               agrp_DefaultSubject, ALARMGROUP_TEMPLATE_LIMIT);
  if (!agrp_DefaultBody[0])
    AlarmGroup_ConvertTemplate(
        "[MODULE_NAME], [MODULE_ADDRESS][LF][MACADDRESS][LF]7, [LOG_NAME][LF][DATE], [TYPE], [FULL_NAME], [ACTIVITY], "
        "[VALUE][IF_ACK], ([ACK_SIGN])[END_IF][LF][IF_ALARM_MSG][ALARM_MSG][LF][END_IF][TYPE_NUMBER], "
        "[INDEX][LF][LF][WEB_ADDRESS]",
        agrp_DefaultBody, ALARMGROUP_TEMPLATE_LIMIT);
}

// ---------------------------------------------------------------------------------------------
// Script binding

namespace {

// Fixed kind numbers that AlarmGroup_RegisterScriptKinds ties to the register functions below.
constexpr int ALARMGROUP_EXPR_KIND = 20;
constexpr int ACKALARMS_STATEMENT_KIND = 16;
// -1 until registered; the identifier type is registered at most once.
int agrpIdentType = -1;
int agrpExprKind = -1;
int agrpStatementKind = -1;

struct AlarmGroupExpr : Expr {
  int32_t Index;
};

// Sign holds up to 7 characters plus the terminator, matching the parser's buffer.
struct AckAlarmsStatement : Statement {
  int32_t Reserved[2];
  int32_t Index;
  char Sign[8];
  int32_t End;
};

// The token must be a scope name of the ALARMGROUP identifier type, else it is rejected untouched;
// the name is copied to a std::string before Tokenizer_Reject and used afterwards.
Expr* AlarmGroup_ExprVal_Parse(Tokenizer* tok, Scope* scope, int, int) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) || type != agrpIdentType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  if (!AlarmGroup_Get(index)) {
    std::string name = t;
    Tokenizer_Reject(tok);
    ParserPrint_Error(tok, name.c_str(), "AlarmGroup does not exist.");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<AlarmGroupExpr*>(ParserPrint_Alloc(tok, sizeof(AlarmGroupExpr)));
  if (!n) return nullptr;
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = agrpExprKind;
  n->Index = index;
  return n;
}

// The group is looked up again at run time; one removed since parsing gives an internal error and
// 0.
double AlarmGroup_ExprVal_Interpret(Expr* e) {
  if (!Script_ExprNode(e, agrpExprKind, "AlarmGroup_ExprVal_Interpret")) return 0;
  double v = 0;
  if (!AlarmGroup_GetValue(static_cast<AlarmGroupExpr*>(e)->Index, &v)) {
    Script_InternalError("Internal error in AlarmGroup_ExprVal_Interpret: AlarmGroup error!");
    return 0;
  }
  return v;
}

int AlarmGroup_ExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, agrpExprKind, __func__); }

// The sizes of this type's nodes are the ones the controller has always reported.
int AlarmGroup_ExprVal_Size(Expr* e) { return Script_ExprSize<Expr>(e, agrpExprKind, __func__, [](Expr*) { return 12; }); }

// Accepts ACKALARMS ( group , "sign" ) ; with the keyword matched case-insensitively; after the
// keyword is accepted, any error returns null without rejecting the tokens.
Statement* AlarmGroup_Statement_Parse(Tokenizer* tok, Scope* scope, int) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || strcasecmp(t, "ACKALARMS") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  if (!Accept_Keyword(tok, "(")) return nullptr;
  t = Tokenizer_GetToken(tok, &kind);
  std::string name = t ? t : "";
  int type, index, v2, v3;
  if (!t || !Scope_FindIdentifier(scope, name.c_str(), &type, &index, &v2, &v3)) {
    ParserPrint_Error(tok, name.c_str(), "Expected an alarm group identifier.");
    return nullptr;
  }
  if (type != agrpIdentType) {
    ParserPrint_Error(tok, name.c_str(), "Expected a an alarm group identifier.");
    return nullptr;
  }
  // Accept_String is limited to 8 bytes, so the sign always fits n->Sign.
  char sign[8] = "";
  if (!Accept_Keyword(tok, ",") || !Accept_String(tok, sign, sizeof sign) || !Accept_Keyword(tok, ")") ||
      !Accept_Keyword(tok, ";"))
    return nullptr;
  auto* n = static_cast<AckAlarmsStatement*>(ParserPrint_Alloc(tok, sizeof(AckAlarmsStatement)));
  if (!n) {
    ParserPrint_Error(tok, "", "Out of memory error!");
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = agrpStatementKind;
  n->Next = nullptr;
  n->Reserved[0] = n->Reserved[1] = 0;
  n->Index = index;
  snprintf(n->Sign, sizeof n->Sign, "%s", sign);
  n->End = 0;
  return n;
}

// Acknowledges the group's included alarms with the stored sign and returns 1; a group missing at
// run time gives an internal error and 0.
int AlarmGroup_Statement_Interpret(Statement* s) {
  auto* n = Script_StatementNode<AckAlarmsStatement>(s, agrpStatementKind, "Alarm_Statement_Interpret");
  if (!n) return 0;
  if (!AlarmGroup_Get(n->Index)) {
    Script_InternalError("Internal error in Alarm_Statement_Interpret: Alarm group error!");
    return 0;
  }
  AlarmGroup_AckAlarms(n->Index, n->Sign);
  return 1;
}

int AlarmGroup_Statement_Destroy(Statement* s) { return Script_DestroyStatement<Statement>(s, agrpStatementKind, __func__); }

int AlarmGroup_Statement_Size(Statement* s) {
  return Script_StatementSize<Statement>(s, agrpStatementKind, __func__, [](Statement*) { return 32; });
}

}  // namespace

// The expression kind is registered again on each call, but the identifier type keeps its first
// id.
int AlarmGroup_ExprVal_Register() {
  if (agrpIdentType < 0) agrpIdentType = IdentifierType_Register("ALARMGROUP");
  agrpExprKind = Expr_RegisterKind(AlarmGroup_ExprVal_Destroy, AlarmGroup_ExprVal_Parse, AlarmGroup_ExprVal_Interpret,
                                   AlarmGroup_ExprVal_Size);
  return agrpExprKind;
}

int AlarmGroup_Statement_Register() {
  Script_AddReservedWord("ACKALARMS", 0);
  agrpStatementKind = Statement_RegisterKind(AlarmGroup_Statement_Destroy, AlarmGroup_Statement_Parse,
                                             AlarmGroup_Statement_Interpret, AlarmGroup_Statement_Size);
  return agrpStatementKind;
}

void AlarmGroup_RegisterScriptKinds() {
  Expr_SetKindRegistration(ALARMGROUP_EXPR_KIND, AlarmGroup_ExprVal_Register);
  Statement_SetKindRegistration(ACKALARMS_STATEMENT_KIND, AlarmGroup_Statement_Register);
}

// Parses "name ;", finds the group in the application or, when create is set, creates it, then
// binds the name in the scope and marks the group declared; every failure returns 0.
int AlarmGroup_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create) {
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  // The name is cut to 64 characters.
  char name[65];
  snprintf(name, sizeof name, "%s", token);
  if (!Accept_Keyword(tok, ";")) return 0;
  int index = AlarmGroup_Find(name, appIndex);
  if (index < 0) {
    if (!create) return 0;
    index = AlarmGroup_New(name, appIndex, 1, nullptr);
    if (index < 0) return 0;
  }
  if (agrpIdentType < 0) agrpIdentType = IdentifierType_Register("ALARMGROUP");
  if (!Scope_AddIdentifier(scope, name, agrpIdentType, index, 0, 0)) return 0;
  AlarmGroup_Get(index)->Flags |= ALARMGROUP_FLAG_DECLARED;
  return 1;
}
