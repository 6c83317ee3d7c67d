// The data-sharing requests of the parameter-bank socket, served on the application motor, the
// only thread that changes channels and IO channels:
//   15  import: the exchange thread hands over what one import share fetched (a token body);
//   16  export: the share gateway asks for an export share by its path; the answer is a complete
//       CGI response;
//   17  subscription body: the exchange thread asks for the body of one push (a token body).
// Types 15 and 17 reach the thread's cache only through the share module's cache lock and only
// while the thread waits for that very request; a request served after the thread gave up finds
// its token withdrawn and changes nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Alarm.h"
#include "Channel.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "Log.h"
#include "PBInterf.h"
#include "Share.h"
#include "ShareCom.h"
#include "ShareFormat.h"
#include "ShareRequests.h"
#include "String.h"
#include "System.h"
#include "BackupRestoreState.h"

namespace {

// Reply codes of this module: the request was refused, the fetched document could not be read, or
// one row's entry was missing or unusable.
constexpr int shareReq_CodeRefused = 94;
constexpr int shareReq_CodeDocument = 95;
constexpr int shareReq_CodeEntry = 96;
// SHARE_LOG writes only when the share's verbose flags have this bit set.
constexpr int shareReq_VerboseErrors = 1;

// First header lines of each export answer. The content type and blank line are added per service.
const char shareReq_Headers[] =
    "Status: 200\r\nCache-Control: no-cache, must-revalidate\r\nExpires: Sat, 01 Jan 2000 00:00:00 GMT\r\n";

char* shareReq_Answer = nullptr;  // the export answer, kept from the first export on

#define SHARE_LOG(flags, fmt, ...)                              \
  do {                                                          \
    if ((flags) & shareReq_VerboseErrors) TVLOG_ERROR(fmt, __VA_ARGS__); \
  } while (0)

// Hand-overs come from the exchange thread of this very process, never from another program.
bool shareReq_FromThisProcess() {
  // A failed peer lookup counts as another process, so the request is refused.
  pid_t pid = 0;
  return PBInterf_GetRequestPeer(&pid, nullptr) == 0 && pid == getpid();
}

// Reads the 4-byte token after the request header, least significant byte first. For example,
// bytes 01 02 00 00 give 513.
uint32_t shareReq_Token(const uint8_t* request) {
  const uint8_t* b = request + PBINTERF_HEADER_SIZE;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The socket thread sends a reply after its handler has returned: reply bodies live in the module.
// Requests are served one at a time, so one of each kind is enough.
char shareReq_CodeBody[4];
char shareReq_ErrorBody[256];

// The code goes out as 4 little-endian bytes, with socket status 200 for code 0 and 400 otherwise.
// For example, 94 is sent as 5E 00 00 00 with status 400.
int shareReq_ReplyCode(int code) {
  char* body = shareReq_CodeBody;
  for (int k = 0; k < 4; k++) body[k] = static_cast<char>((static_cast<uint32_t>(code) >> (8 * k)) & 0xFF);
  PBInterf_SetReply(body, sizeof shareReq_CodeBody, code == 0 ? 200 : 400);
  return 0;
}

// Builds a whole CGI error page whose Status line carries status, while the socket reply itself is
// always 200.
int ShareCom_ReplyError(int status, const char* text) {
  char* answer = shareReq_ErrorBody;
  constexpr size_t room = sizeof shareReq_ErrorBody;
  int n = snprintf(answer, room,
                   "Status: %d\r\nCache-Control: no-cache, must-revalidate\r\nExpires: Sat, 01 Jan 2000 00:00:00 "
                   "GMT\r\nContent-Type: text/html; charset=utf-8\r\n\r\nParbank: %s!",
                   status, text);
  // snprintf returns the untruncated length, so n is clamped to room - 1, and n + 1 sends the
  // terminating NUL. For example, a 300-character page gives n = 255 and a 256-byte reply.
  n = n < 0 ? 0 : (n >= static_cast<int>(room) ? static_cast<int>(room) - 1 : n);
  PBInterf_SetReply(answer, static_cast<uint32_t>(n + 1), 200);
  return 0;
}

// The eth0 address, read again at most every 10 s (and at once when the clock went back).
const char* shareReq_IpAddress() {
  static char ip[129];
  static time_t readAt = 0;
  time_t now = time(nullptr);
  // readAt 0 means the address was never read. A null address is kept as an empty string.
  if (readAt == 0 || now < readAt || now - readAt >= 10) {
    const char* current = System_GetEth0Ip();
    snprintf(ip, sizeof ip, "%s", current ? current : "");
    readAt = now;
  }
  return ip;
}

// A row of unknown type stops production at once. TooMuch means the output passed the limit or the
// buffer overflowed.
enum class ShareProduce { Ok, UnsupportedType, TooMuch };

// One share's entries into out (text or JSON), checking the size after each.
ShareProduce shareReq_Produce(ShareText* out, int share, bool json, int* badType) {
  // Each row of the share yields one entry, in index order, and first tells the JSON writer where
  // no separator is needed. A value that cannot be read leaves the entry Unreadable, with value 0
  // and no unit, instead of dropping it. badType is set only for UnsupportedType.
  bool first = true;
  for (int i = 1; i <= ShareRef_GetMaxIndex(); i++) {
    const ShareRefRecord* r = ShareRef_Get(i);
    if (!r || r->ShareIndex != share) continue;
    ShareEntry e{r->Name ? r->Name : "", ShareEntryKind::Unreadable, 0.0, nullptr};
    double v = 0;
    switch (r->Type) {
      case SHAREREF_TYPE_CHANNEL:
        if (const Channel* c = Channel_Get(r->RefId); c && Channel_GetValue(r->RefId, &v) == 1) {
          e.Kind = ShareEntryKind::Measured;
          e.Value = v;
          e.Unit = c->Unit;
        }
        break;
      case SHAREREF_TYPE_IOCHANNEL:
        if (const IOChannelRecord* c = IOChannel_Get(r->RefId); c && IOChannel_GetValue(r->RefId, &v) == 1) {
          e.Kind = ShareEntryKind::Measured;
          e.Value = v;
          e.Unit = c->Unit;
        }
        break;
      case SHAREREF_TYPE_ALARM:
        if (Alarm_GetValue(r->RefId, &v) == 1) {
          e.Kind = ShareEntryKind::Alarm;
          // Alarm values are cut to 0 or 1 at 0.5. For example, 0.7 is sent as 1 and 0.5 as 0.
          e.Value = v > 0.5 ? 1.0 : 0.0;
        }
        break;
      default: *badType = r->Type; return ShareProduce::UnsupportedType;
    }
    if (json)
      ShareFormat_JsonEntry(out, e, first);
    else
      ShareFormat_TextEntry(out, e);
    first = false;
    // The size is tested after each entry is written, so the text may pass SHARE_PRODUCE_LIMIT by
    // up to one entry before TooMuch is reported.
    if (out->Length >= SHARE_PRODUCE_LIMIT || out->Overflow) return ShareProduce::TooMuch;
  }
  return ShareProduce::Ok;
}

// Unit number, current eth0 address, module name and module address head each text document.
ShareHead shareReq_Head() {
  return ShareHead{static_cast<unsigned>(System_GetUnitNumber()), shareReq_IpAddress(), System_GetModuleName(),
                   System_GetModuleAddress()};
}

// ---- import -------------------------------------------------------------------------------------

// What one import learned of the share unit.
struct ShareImportUnit {
  // Both stay 0 until an IO channel on a share unit with a status channel is found. From then on,
  // every lookup is held to that unit.
  int Unit = 0;
  int Status = 0;  // the unit's status channel
};

bool shareReq_IsStatusChannel(int index, int unit) {
  const IOChannelRecord* c = IOChannel_Get(index);
  return c && c->ParentIOUnit == unit && c->ConnectionIO == IOUNIT_STATUS_CONNECTION;
}

// The IO channel an import row names, when it belongs to a share unit with a status channel.
IOChannelRecord* ShareCom_FindShareIOChannel(ShareImportUnit* ctx, ShareCache* cache, int refId) {
  // Until ctx knows a unit, a channel is taken only if its parent is a share unit with a status
  // channel. The cache's StatusHint is tried first, and the full IO channel scan runs only when
  // the hint does not fit. Success fixes the unit and status channel in ctx and keeps the status
  // channel as the next hint.
  if (refId < 1 || refId > IOCHANNEL_MAX) return nullptr;
  IOChannelRecord* ch = IOChannel_Get(refId);
  if (!ch) return nullptr;
  // Once the unit is known, only its own channels are written: a row naming a channel of some
  // other unit must not reach that unit's raw values.
  if (ctx->Unit && ctx->Status) return ch->ParentIOUnit == ctx->Unit ? ch : nullptr;
  int parent = ch->ParentIOUnit;
  const IOUnitRecord* u = parent >= 1 && parent <= IOUNIT_MAX ? IOUnit_Get(parent) : nullptr;
  if (!u || u->Type != IOUNIT_TYPE_SHARE) return nullptr;
  int status = 0;
  int hint = cache->StatusHint;
  if (hint >= 1 && hint <= IOChannel_GetMaxIndex() && shareReq_IsStatusChannel(hint, parent)) status = hint;
  // A remembered channel that no longer is the unit's status channel is looked for again.
  for (int i = 1; !status && i <= IOChannel_GetMaxIndex(); i++)
    if (shareReq_IsStatusChannel(i, parent)) status = i;
  if (!status) return nullptr;
  cache->StatusHint = status;
  ctx->Unit = parent;
  ctx->Status = status;
  return ch;
}

// State 0 on every IO channel the share's import rows find.
void shareReq_InvalidateAll(ShareImportUnit* ctx, ShareCache* cache, int share) {
  // Once ctx knows the unit, rows naming channels of other units are skipped.
  for (int i = 1; i <= ShareRef_GetMaxIndex(); i++) {
    const ShareRefRecord* r = ShareRef_Get(i);
    if (!r || r->ShareIndex != share || r->Type != SHAREREF_TYPE_IOCHANNEL) continue;
    if (IOChannelRecord* ch = ShareCom_FindShareIOChannel(ctx, cache, r->RefId)) ch->State = 0;
  }
}

// The receive buffer is terminated first, so no read runs past it. TorvaneShare text needs a
// SERIALNR line; when the serial marks a Latin-1 unit, the text is converted to UTF-8 in Convert
// and read from there. SenMLREST is read as JSON. Every read error, and any other service, gives
// shareReq_CodeDocument.
int shareReq_ReadDocument(ShareCache* cache, const ShareRecord* share, int index, ShareReader* reader) {
  int flags = share->VerboseFlags;
  cache->Receive[SHARE_BUFFER_SIZE - 1] = '\0';
  ShareReadError err;
  if (strcmp(share->Service, "TorvaneShare") == 0) {
    unsigned serial = 0;
    if (!ShareFormat_TextSerial(cache->Receive, &serial)) {
      SHARE_LOG(flags, "Share%d data syntax error (missing \"SERIALNR=\")", index);
      return shareReq_CodeDocument;
    }
    const char* text = cache->Receive;
    if (ShareFormat_IsLatin1Unit(serial)) {
      if (String_Latin1ToUtf8(cache->Convert, cache->Receive, static_cast<int>(SHARE_BUFFER_SIZE)) < 0) {
        SHARE_LOG(flags, "Share%d data conversion error (UTF8)", index);
        return shareReq_CodeDocument;
      }
      text = cache->Convert;
    }
    err = reader->OpenText(text);
    if (err == ShareReadError::MissingExtlink) SHARE_LOG(flags, "Share%d data syntax error (missing \"EXTLINK=\")", index);
    if (err == ShareReadError::MissingEof) SHARE_LOG(flags, "Share%d data syntax error (missing \"EOF\")", index);
  } else if (strcmp(share->Service, "SenMLREST") == 0) {
    err = reader->OpenJson(cache->Receive);
    if (err == ShareReadError::MissingList)
      SHARE_LOG(flags, "Share%d data syntax error (missing \",\"e\":[{\"n\":\"\")", index);
    if (err == ShareReadError::MissingEnd) SHARE_LOG(flags, "Share%d data syntax error (missing \"}],\"bn\":\"\")", index);
  } else {
    SHARE_LOG(flags, "Share%d unsupported service (\"%.*s\")", index, 33, share->Service);
    return shareReq_CodeDocument;
  }
  return err == ShareReadError::None ? 0 : shareReq_CodeDocument;
}

// When no IO channel fixed the unit yet, the share's IO channel rows are searched for it; without
// a unit and status channel, nothing is recorded. A pending Reset clears counters and alarm first.
// An Inactive cache sets alarm status 3 and stops.
void shareReq_Bookkeeping(ShareImportUnit* ctx, ShareCache* cache, int share, int code, bool setIo) {
  for (int i = 1; !ctx->Unit && i <= ShareRef_GetMaxIndex(); i++) {
    const ShareRefRecord* r = ShareRef_Get(i);
    if (r && r->ShareIndex == share && r->Type == SHAREREF_TYPE_IOCHANNEL) ShareCom_FindShareIOChannel(ctx, cache, r->RefId);
  }
  IOUnitRecord* u = ctx->Unit ? IOUnit_Get(ctx->Unit) : nullptr;
  IOChannelRecord* status = ctx->Status ? IOChannel_Get(ctx->Status) : nullptr;
  if (!u || !status) return;
  if (cache->Reset) {
    cache->Reset = false;
    u->Transmitted = u->Received = u->NotReceived = u->BadFormat = u->Errors = u->ReceiveOk = u->Timestamp = 0;
    u->AlarmStatus = 0;
    status->RawValue = 0;
    cache->Failures = 0;
  }
  if (cache->Inactive) {
    cache->Inactive = false;
    u->AlarmStatus = 3;
    status->RawValue = 3;
    return;
  }
  auto now = static_cast<int32_t>(time(nullptr));
  bool failed = true;
  // Codes 28 and 52 count as timeouts as well as errors and misses. A document error is a
  // reception with bad format and always a failure.
  switch (code) {
    case 0:
      u->Transmitted++, u->Received++, u->ReceiveOk++;
      u->Timestamp = now;
      failed = false;
      break;
    case 28:
    case 52: u->Transmitted++, u->NotReceived++, u->Timeout++, u->Errors++; break;
    case shareReq_CodeDocument:
      u->Transmitted++, u->Received++, u->BadFormat++;
      u->Timestamp = now;
      break;
    case shareReq_CodeEntry:
      u->Transmitted++, u->Received++, u->BadFormat++;
      u->Timestamp = now;
      // An entry error is a failure only when no IO channel got a value, so an import that filled
      // some channels clears the alarm.
      failed = !setIo;
      break;
    default: u->Transmitted++, u->NotReceived++, u->Errors++; break;
  }
  if (!failed) {
    u->AlarmStatus = 0;
    cache->Failures = 0;
  } else {
    // Any success resets Failures to 0, so the count is of consecutive failures: the 1st to 9th
    // give alarm status 1, and the 10th onward give 2.
    cache->Failures++;
    u->AlarmStatus = cache->Failures <= 9 ? 1 : 2;
  }
  status->RawValue = u->AlarmStatus;
  // The share's IO channels are set to state 0 only at exactly the tenth failure in a row, so once
  // per run of failures, and never for entry errors.
  if (cache->Failures == 10 && code != shareReq_CodeEntry) shareReq_InvalidateAll(ctx, cache, share);
}

// Direction 1 marks an import share. An Inactive cache skips reading: the status hint is dropped,
// the share's IO channels go to state 0, and bookkeeping records the inactive state before 0 is
// returned.
int shareReq_Import(ShareCache* cache) {
  int index = cache->ShareIndex;
  const ShareRecord* share = index >= 1 && index <= SHARE_MAX ? Share_Get(index) : nullptr;
  if (!share || share->Direction != 1) {
    // No share to read the verbose flags of: the message needs them all.
    SHARE_LOG(Share_GetVerboseFlags(0), "Share%d not found or importable", index);
    return shareReq_CodeRefused;
  }
  const int flags = share->VerboseFlags;
  ShareImportUnit ctx;
  int code = 0;
  bool setIo = false;
  if (cache->Inactive) {
    cache->StatusHint = 0;
    shareReq_InvalidateAll(&ctx, cache, index);
    shareReq_Bookkeeping(&ctx, cache, index, 0, false);
    return 0;
  }
  if (share->Active != 1) {
    SHARE_LOG(flags, "Share%d inactive (%d)", index, share->Active);
    return shareReq_CodeRefused;
  }
  // A fetch error from the exchange thread becomes the code without the document being read.
  if (cache->Error != 0) {
    SHARE_LOG(flags, "Share%d error (%d)", index, cache->Error);
    code = cache->Error;
  } else {
    ShareReader reader;
    code = shareReq_ReadDocument(cache, share, index, &reader);
    // Each row of the share is looked up by its name, and a later failing row overwrites the code
    // of an earlier one, so the last failure is reported. A document error skips all rows.
    for (int i = 1; code != shareReq_CodeDocument && i <= ShareRef_GetMaxIndex(); i++) {
      const ShareRefRecord* r = ShareRef_Get(i);
      if (!r || r->ShareIndex != index) continue;
      double v = 0;
      ShareLookup found = reader.Find(r->Name, &v);
      if (found == ShareLookup::Found) {
        if (r->Type == SHAREREF_TYPE_CHANNEL) {
          if (Channel_SetValue(r->RefId, v) != 1) {
            SHARE_LOG(flags, "Share%d failed to set channel%d value", index, r->RefId);
            code = shareReq_CodeRefused;
          }
        } else if (r->Type == SHAREREF_TYPE_IOCHANNEL) {
          if (IOChannelRecord* ch = ShareCom_FindShareIOChannel(&ctx, cache, r->RefId)) {
            ch->RawValue = v;
            // State 1 marks a fresh value, and setIo lets bookkeeping count a partly filled import
            // as success.
            ch->State = 1;
            setIo = true;
          } else {
            SHARE_LOG(flags, "Share%d failed to set iochannel%d value", index, r->RefId);
            code = shareReq_CodeRefused;
          }
        } else {
          SHARE_LOG(flags, "Share%d unsupported type (%d)", index, r->Type);
          code = shareReq_CodeEntry;
        }
        continue;
      }
      // A key that is absent or has no value sets the named share-unit IO channel to state 0.
      if (r->Type == SHAREREF_TYPE_IOCHANNEL)
        if (IOChannelRecord* ch = ShareCom_FindShareIOChannel(&ctx, cache, r->RefId)) ch->State = 0;
      if (found == ShareLookup::NoValue)
        SHARE_LOG(flags, "Share%d data syntax error (missing value)", index);
      else
        SHARE_LOG(flags, "Share%d missing key \"%s\"", index, r->Name ? r->Name : "");
      code = shareReq_CodeEntry;
    }
  }
  shareReq_Bookkeeping(&ctx, cache, index, code, setIo);
  return code;
}

}  // namespace

// ---- the three requests ----------------------------------------------------------------------------

int ShareCom_ShareImportRequest(uint8_t* request, uint32_t length, uint32_t type) {
  // Only a 4-byte token of type 15 from this same process is taken. Every outcome, refusal
  // included, goes back as a 4-byte code.
  if (!ShareCom_IsInitialized()) {
    TVLOG_ERROR("Not initialized");
    return shareReq_ReplyCode(shareReq_CodeRefused);
  }
  if (!request || length != 4 || type != 15 || !shareReq_FromThisProcess()) {
    TVLOG_ERROR("Invalid arguments");
    return shareReq_ReplyCode(shareReq_CodeRefused);
  }
  return shareReq_ReplyCode(ShareRequests_Import(shareReq_Token(request)));
}

int ShareRequests_Import(uint32_t token) {
  // An unknown or withdrawn token gives no cache and the code refused. The caches stay locked for
  // the whole import and are unlocked before returning.
  ShareCache* cache = ShareCom_LockShareCache(token);
  if (!cache) {
    TVLOG_ERROR("Invalid arguments");
    return shareReq_CodeRefused;
  }
  int code = shareReq_Import(cache);
  ShareCom_UnlockCaches();
  return code;
}

int ShareCom_ShareExportRequest(uint8_t* request, uint32_t length, uint32_t type) {
  if (!ShareCom_IsInitialized()) {
    TVLOG_ERROR("Not initialized");
    return ShareCom_ReplyError(500, "Not initialized");
  }
  if (!request || length < 1 || length > 132 || type != 16) {
    TVLOG_ERROR("Invalid arguments");
    return ShareCom_ReplyError(500, "Invalid arguments");
  }
  // The buffer must outlive the handler because the reply is sent afterwards. A failed malloc
  // leaves it null, so the next export tries again.
  if (!shareReq_Answer && !(shareReq_Answer = static_cast<char*>(malloc(SHARE_BUFFER_SIZE)))) {
    TVLOG_ERROR("Out of memory");
    return ShareCom_ReplyError(500, "Out of memory");
  }
  char path[129];
  // The path is read no further than length bytes and cut to 128 characters, so path always ends
  // in a NUL.
  size_t n = strnlen(reinterpret_cast<const char*>(request + PBINTERF_HEADER_SIZE), length);
  n = n > 128 ? 128 : n;
  memcpy(path, request + PBINTERF_HEADER_SIZE, n);
  path[n] = '\0';
  bool latin1 = false;
  // A query "?v=N" gives the caller's unit number, which decides whether the output is Latin-1.
  // The query is cut off before paths are compared. For example, "/data?v=7" looks for "/data".
  if (char* q = strchr(path, '?')) {
    unsigned unit = 0;
    if (sscanf(q + 1, "v=%u", &unit) == 1) latin1 = ShareFormat_IsLatin1Unit(unit);
    *q = '\0';
  }
  int index = 0;
  // Direction 0 marks an export share, and the first share with a matching Path is used.
  for (int i = 1; i <= Share_GetMaxIndex() && !index; i++) {
    const ShareRecord* r = Share_Get(i);
    if (r && r->Direction == 0 && strcmp(r->Path, path) == 0) index = i;
  }
  if (!index) {
    SHARE_LOG(Share_GetVerboseFlags(0), "Share with path \"%s\" not found or exportable", path);
    return ShareCom_ReplyError(404, "Path not found or exportable");
  }
  const ShareRecord* share = Share_Get(index);
  const int flags = share->VerboseFlags;
  if (share->Active != 1) {
    SHARE_LOG(flags, "Share%d inactive (%d)", index, share->Active);
    return ShareCom_ReplyError(404, "Inactive");
  }
  bool json = strcmp(share->Service, "SenMLREST") == 0;
  if (!json && strcmp(share->Service, "TorvaneShare") != 0) {
    SHARE_LOG(flags, "Share%d unsupported service (\"%.*s\")", index, 33, share->Service);
    return ShareCom_ReplyError(500, "Unsupported service");
  }
  // Headers, start, entries and end all go into the one answer buffer. Overflow is tested at the
  // end, beyond Produce's own limit.
  ShareText out(shareReq_Answer, SHARE_BUFFER_SIZE);
  out.Append(shareReq_Headers);
  if (json) {
    out.Append("Content-Type: application/senml+json; charset=utf-8\r\n\r\n");
    ShareFormat_JsonBegin(&out, time(nullptr));
  } else {
    out.Printf("Content-Type: text/plain; charset=%s\r\n\r\n", latin1 ? "iso8859-1" : "utf-8");
    ShareFormat_TextBegin(&out, shareReq_Head());
  }
  int badType = 0;
  switch (shareReq_Produce(&out, index, json, &badType)) {
    case ShareProduce::UnsupportedType:
      SHARE_LOG(flags, "Share%d unsupported type (%d)", index, badType);
      return ShareCom_ReplyError(500, "Unsupported type");
    case ShareProduce::TooMuch:
      SHARE_LOG(flags, "Share%d too much data (%d bytes)", index, static_cast<int>(out.Length));
      return ShareCom_ReplyError(500, "Too much data");
    case ShareProduce::Ok: break;
  }
  if (json) {
    ShareFormat_JsonEnd(&out, share->Name);
  } else {
    ShareFormat_TextEnd(&out);
    // Conversion runs in place on the finished answer, headers included, and only when nothing
    // overflowed. Its result replaces out.Length.
    if (latin1 && !out.Overflow) {
      int converted = String_Utf8ToLatin1(shareReq_Answer, shareReq_Answer, static_cast<int>(SHARE_BUFFER_SIZE));
      if (converted < 0) {
        SHARE_LOG(flags, "Share%d data conversion error (ISO8859-1)", index);
        return ShareCom_ReplyError(500, "Conversion error (ISO8859-1)");
      }
      out.Length = static_cast<size_t>(converted);
    }
  }
  if (out.Overflow) {
    SHARE_LOG(flags, "Share%d too much data (%d bytes)", index, static_cast<int>(out.Length));
    return ShareCom_ReplyError(500, "Too much data");
  }
  // Length + 1 sends the terminating NUL with the answer.
  PBInterf_SetReply(shareReq_Answer, static_cast<uint32_t>(out.Length + 1), 200);
  return 0;
}

int ShareCom_SubscriptionExportRequest(uint8_t* request, uint32_t length, uint32_t type) {
  if (!ShareCom_IsInitialized()) {
    TVLOG_ERROR("Not initialized");
    return shareReq_ReplyCode(shareReq_CodeRefused);
  }
  SubscriptionCache* cache = request && length == 4 && type == 17 && shareReq_FromThisProcess()
                                 ? ShareCom_LockSubscriptionCache(shareReq_Token(request))
                                 : nullptr;
  if (!cache) {
    TVLOG_ERROR("Invalid arguments");
    return shareReq_ReplyCode(shareReq_CodeRefused);
  }
  // Remaining is set to 0 first, so any refusal leaves nothing to send. HandlerKind 1 builds text
  // and 2 builds JSON, both without CGI headers, into the cache's Send buffer.
  cache->Remaining = 0;
  int code = shareReq_CodeRefused;
  const int flags = cache->VerboseFlags;
  const int index = cache->SubscriptionIndex;
  const SubscriptionRecord* sub = Subscription_Get(index);
  const ShareRecord* share = sub && sub->ShareIndex >= 1 && sub->ShareIndex <= SHARE_MAX ? Share_Get(sub->ShareIndex) : nullptr;
  if (!sub) {
    SHARE_LOG(flags, "Subscription%d not found", index);
  } else if (!share || share->Direction != 0) {
    SHARE_LOG(flags, "Share%d not found or exportable", sub->ShareIndex);
  } else if (share->Active != 1) {
    SHARE_LOG(flags, "Share%d inactive (%d)", sub->ShareIndex, share->Active);
  } else if (cache->HandlerKind != 1 && cache->HandlerKind != 2) {
    SHARE_LOG(flags, "Subscription%d unsupported handler (\"%.*s\")", index, 33, sub->Handler);
  } else {
    bool json = cache->HandlerKind == 2;
    ShareText out(cache->Send, SHARE_BUFFER_SIZE);
    if (json)
      ShareFormat_JsonBegin(&out, time(nullptr));
    else
      ShareFormat_TextBegin(&out, shareReq_Head());
    int badType = 0;
    ShareProduce produced = shareReq_Produce(&out, sub->ShareIndex, json, &badType);
    // The end of the document is written only when every entry fitted.
    if (produced == ShareProduce::Ok) {
      if (json)
        ShareFormat_JsonEnd(&out, share->Name);
      else
        ShareFormat_TextEnd(&out);
    }
    if (produced == ShareProduce::UnsupportedType) {
      SHARE_LOG(flags, "Share%d unsupported type (%d)", sub->ShareIndex, badType);
    } else if (produced == ShareProduce::TooMuch || out.Overflow) {
      SHARE_LOG(flags, "Share%d too much data (%d bytes)", sub->ShareIndex, static_cast<int>(out.Length));
    } else {
      // Remaining includes the terminating NUL.
      cache->Remaining = out.Length + 1;
      code = 0;
    }
  }
  ShareCom_UnlockCaches();
  return shareReq_ReplyCode(code);
}

// ---- the share module's hooks -----------------------------------------------------------------------

namespace {

// Copies the share's fields under the share resource mutex, so the share module gets a consistent
// snapshot. Returns 1 when the row exists, and 0 with row untouched otherwise.
int shareReq_ReadShare(int index, ShareComShareRow* row) {
  Share_AcquireResourceMutex();
  const ShareRecord* r = Share_Get(index);
  if (r) {
    row->Active = r->Active;
    row->Direction = r->Direction;
    row->UpdateInterval = r->UpdateInterval;
    row->VerboseFlags = r->VerboseFlags;
    snprintf(row->Service, sizeof row->Service, "%s", r->Service);
    snprintf(row->Path, sizeof row->Path, "%s", r->Path);
  }
  Share_ReleaseResourceMutex();
  return r ? 1 : 0;
}

// Same as shareReq_ReadShare, for a subscription row under the subscription mutex.
int shareReq_ReadSubscription(int index, ShareComSubscriptionRow* row) {
  Subscription_AcquireResourceMutex();
  const SubscriptionRecord* r = Subscription_Get(index);
  if (r) {
    row->ShareIndex = r->ShareIndex;
    row->MaxWait = r->MaxWait;
    row->Expiration = r->Expiration;
    row->VerboseFlags = r->VerboseFlags;
    snprintf(row->Handler, sizeof row->Handler, "%s", r->Handler);
    snprintf(row->TargetUri, sizeof row->TargetUri, "%s", r->TargetUri);
  }
  Subscription_ReleaseResourceMutex();
  return r ? 1 : 0;
}

// The share module reaches shares, subscriptions, the unit number and the restore state only
// through these callbacks.
constexpr ShareComHooks shareReq_Hooks = {
    .ShareTestAndClearChanged = Share_TestAndClearChanged,
    .ReadShare = shareReq_ReadShare,
    .SubscriptionTestAndClearChanged = Subscription_TestAndClearChanged,
    .ReadSubscription = shareReq_ReadSubscription,
    .SubscriptionSetStatus = Subscription_SetStatus,
    .SubscriptionMarkChanged = Subscription_MarkChanged,
    .UnitNumber = System_GetUnitNumber,
    .IsRestoreActive = System_IsRestoreActive,
};

}  // namespace

// Hands the hooks table to ShareCom_Init. The table is constexpr and lasts for the whole run.
void Share_ConnectShareCom() { ShareCom_Init(&shareReq_Hooks); }
