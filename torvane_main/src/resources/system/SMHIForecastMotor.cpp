// The forecast download, run by the background loop once per pass: it takes the resource's shared
// record, downloads a forecast when one is due, keeps a good file for the web side and for the
// next start, holds the hourly table of the forecast, picks the current hour and hands the values
// back to the resource. Everything here belongs to the background-loop thread.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FileUtils.h"
#include "JsonReader.h"
#include "Log.h"
#include "RootPath.h"
#include "SMHIForecast.h"
#include "SSL_Util.h"
#include "Tokenizer.h"

namespace {

constexpr char fc_StoredFile[] = "/usr/local/www/default/files/forecast/smhi.json";
constexpr char fc_TempDir[] = "/tmp/";
constexpr int fc_MaxEntries = 121;
constexpr int fc_RetrySeconds = 300;
constexpr int fc_UpdateNowRetrySeconds = 10;
constexpr int fc_DayEntries = 18;
constexpr long fc_TransferSeconds = 30;

struct ForecastEntry {
  time_t Time;
  int32_t PackedDate;
  uint8_t NewDay;
  double ETprog;
  double OutdoorTemp;
};

// Parse states: 1 read with data, 2 no column names before the data, 3 syntax error or too many
// rows, 4 rows read (1 at the end), 5 the service answered with an exception.
enum { FC_PARSE_OK = 1, FC_PARSE_NO_DESCRIPTION = 2, FC_PARSE_SYNTAX = 3, FC_PARSE_ROWS = 4, FC_PARSE_EXCEPTION = 5 };

struct MotorState {
  ForecastEntry Table[fc_MaxEntries];
  int Count;
  int Current;
  time_t LastAttempt;
  bool StoredFileRead;
  int PrevUpdateNow;
  double LastMean;
};
MotorState fc;
SMHIForecastRecord fc_Record;

// The file being read (the reader's callbacks carry no context). Its entries are read into a table
// of their own: a file that brings none (the service's exception, a body that is no forecast)
// leaves the forecast held so far in effect, as a failed transfer does.
struct ParseState {
  ForecastEntry Table[fc_MaxEntries];
  int Status;
  int Position[3];  // of validDate, ETprog, outdoorTemp; -1 while not named
  int Named;        // known names counted
  bool DescriptionDone;
  int Counter;      // value counter, running on across rows
  int Read;         // entries read
  bool Ended;       // the walk was ended on purpose (status says why)
  SMHIForecastRecord* Record;
};
ParseState fp;

JsonReaderNext fc_Skip(const char*, JsonReaderValue* value) {
  JsonReaderNext next{fc_Skip}, stop{nullptr};
  if (value->Kind == JSON_ARRAY) return JsonReader_ParseArray(value->Value.Tok, fc_Skip) ? next : stop;
  if (value->Kind == JSON_OBJECT) return JsonReader_ParseObject(value->Value.Tok, fc_Skip) ? next : stop;
  return next;
}

JsonReaderNext fc_Description(const char* name, JsonReaderValue* value) {
  if (!fp.DescriptionDone && value->Kind == JSON_STRING) {
    const char* known[3] = {"validDate", "ETprog", "outdoorTemp"};
    for (int k = 0; k < 3; k++)
      if (strcmp(value->Value.Text, known[k]) == 0) {
        fp.Position[k] = fp.Named++;
        return {fc_Description};
      }
  }
  fp.DescriptionDone = true;
  JsonReaderNext skipped = fc_Skip(name, value);
  return skipped.Callback ? JsonReaderNext{fc_Description} : skipped;
}

// After a value out of place or an object: the rest of the array goes by unread.
JsonReaderNext fc_RowRest(const char* name, JsonReaderValue* value) {
  JsonReaderNext skipped = fc_Skip(name, value);
  return skipped.Callback ? JsonReaderNext{fc_RowRest} : skipped;
}

JsonReaderNext fc_Row(const char*, JsonReaderValue* value) {
  JsonReaderNext next{fc_Row}, stop{nullptr}, rest{fc_RowRest};
  if (value->Kind == JSON_ARRAY) return JsonReader_ParseArray(value->Value.Tok, fc_Row) ? next : stop;
  if (value->Kind == JSON_OBJECT) return JsonReader_ParseObject(value->Value.Tok, fc_Skip) ? rest : stop;
  ForecastEntry& e = fp.Table[fp.Read];
  if (value->Kind == JSON_STRING && fp.Counter == fp.Position[0]) {
    struct tm tm {};
    const char* end = strptime(value->Value.Text, "%Y-%m-%d %H:%M:%S", &tm);
    if (!end) return rest;
    tm.tm_isdst = -1;
    e.Time = mktime(&tm);
    e.PackedDate = (tm.tm_year << 24) + (tm.tm_mon << 8) + tm.tm_mday;
    e.NewDay = 0;
  } else if (value->Kind == JSON_NUMBER && fp.Counter == fp.Position[1]) {
    e.ETprog = value->Value.Number;
  } else if (value->Kind == JSON_NUMBER && fp.Counter == fp.Position[2]) {
    e.OutdoorTemp = value->Value.Number;
  } else {
    return rest;
  }
  if (++fp.Counter > 2) {
    fp.Read++;
    fp.Counter = 0;
    fp.Status = FC_PARSE_ROWS;
    if (fp.Read > fc_MaxEntries - 1) return stop;  // the table is full
  }
  return next;
}

JsonReaderNext fc_Member(const char* name, JsonReaderValue* value) {
  JsonReaderNext next{fc_Member}, stop{nullptr};
  if (name && strcmp(name, "dataDescription") == 0 && value->Kind == JSON_ARRAY) {
    fp.Named = 0;
    fp.DescriptionDone = false;
    fp.Position[0] = fp.Position[1] = fp.Position[2] = -1;
    if (JsonReader_ParseArray(value->Value.Tok, fc_Description)) return next;
    fp.Status = FC_PARSE_SYNTAX;
    fp.Ended = true;
    return stop;
  }
  if (name && strcmp(name, "data") == 0 && value->Kind == JSON_ARRAY) {
    if (fp.Named == 0) {
      fp.Status = FC_PARSE_NO_DESCRIPTION;
      fp.Ended = true;
      return stop;
    }
    fp.Counter = 0;
    fp.Read = 0;
    if (JsonReader_ParseArray(value->Value.Tok, fc_Row)) return next;
    fp.Status = FC_PARSE_SYNTAX;
    fp.Ended = true;
    return stop;
  }
  if (name && strcmp(name, "exception") == 0 && value->Kind == JSON_STRING) {
    fp.Status = FC_PARSE_EXCEPTION;
    snprintf(fp.Record->Logtext, sizeof fp.Record->Logtext, "%s", value->Value.Text);
    return next;
  }
  if (fc_Skip(name, value).Callback) return next;
  fp.Status = FC_PARSE_SYNTAX;
  fp.Ended = true;
  return stop;
}

void fc_SortAndFlag() {
  ForecastEntry* t = fc.Table;
  int gap = fc.Count;
  bool swapped = true;
  while (gap > 1 || swapped) {
    gap = gap * 10 / 13;
    if (gap == 0) gap = 1;
    if (gap == 9 || gap == 10) gap = 11;
    swapped = false;
    for (int i = 0; i + gap < fc.Count; i++)
      if (t[i + gap].Time < t[i].Time) {
        ForecastEntry x = t[i];
        t[i] = t[i + gap];
        t[i + gap] = x;
        swapped = true;
      }
  }
  for (int i = 0; i < fc.Count; i++) t[i].NewDay = i > 0 && t[i].PackedDate != t[i - 1].PackedDate ? 1 : 0;
}

// One day's mean outdoor temperature; *start < 0 on the first call of a round.
double fc_DayMean(int* start, int* ok, int* need) {
  if (*start < 0) {
    int k = fc.Current;
    while (k >= 0 && !fc.Table[k].NewDay) k--;
    if (k >= 0) {
      *start = k;
      *need = fc_DayEntries;
    } else {
      int first = 1;
      while (first < fc.Count && !fc.Table[first].NewDay) first++;
      *start = 0;
      *need = first < fc_DayEntries ? first : fc_DayEntries;
    }
    fc.LastMean = 0;
  }
  if (*start >= fc.Count) {
    *ok = 0;
    return fc.LastMean;
  }
  int end = *start + 1;
  while (end < fc.Count && !fc.Table[end].NewDay) end++;
  double sum = 0;
  for (int i = *start; i < end; i++) sum += fc.Table[i].OutdoorTemp;
  fc.LastMean = sum / (end - *start);
  *ok = end - *start >= *need ? 1 : 0;
  *start = end;
  *need = fc_DayEntries;
  return fc.LastMean;
}

std::string fc_Unquoted(const char* key) {
  char plain[SMHIFORECAST_TEXT_SIZE];
  SMHIForecast_ScrambleKey(key, plain, sizeof plain, 1);
  return plain;
}

// One download into a private temporary file; 1 when the service answered 200.
int fc_Retrieve(SMHIForecastRecord* r, time_t now) {
  char url[1214 + 1];
  snprintf(url, sizeof url, "%s%s/%s/%s", r->ServiceURL, r->LocationID, r->ServiceName, r->BuildingType);
  struct tm local {};
  char date[16];
  if (!localtime_r(&now, &local) || strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) {
    TVLOG_ERROR("Failed to create md5sum.");
    return 0;
  }
  std::string secret = std::string(date) + ":" + fc_Unquoted(r->Key);
  unsigned char digest[16];
  int digested = secret.size() <= 165 && SSL_Util_MD5(secret.c_str(), digest);
  explicit_bzero(secret.data(), secret.size());
  if (!digested) {
    TVLOG_ERROR("Failed to create md5sum.");
    return 0;
  }
  char header[166];
  int n = snprintf(header, sizeof header, "Key: %s:%s:", r->CustomerID, r->PrenID);
  for (int i = 0; i < 16 && n > 0 && n < static_cast<int>(sizeof header); i++)
    n += snprintf(header + n, sizeof header - static_cast<size_t>(n), "%02x", digest[i]);

  std::string temp = RootPath_Str(fc_TempDir) + "smhi.XXXXXX";
  int fd = mkstemp(temp.data());
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    TVLOG_ERROR("Failed to open tmp file %s", temp.c_str());
    if (fd >= 0) {
      close(fd);
      unlink(temp.c_str());
    }
    return 0;
  }
  fc.LastAttempt = now;
  r->LastAttempt = static_cast<int32_t>(now);
  r->Status = 2;
  CURL* curl = curl_easy_init();
  if (!curl) {
    TVLOG_ERROR("Unable to create curl.");
    fclose(f);
    unlink(temp.c_str());
    r->Status = -1;
    return 0;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, header);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, fc_TransferSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  long http = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  explicit_bzero(header, sizeof header);
  fclose(f);
  if (rc != CURLE_OK) {
    TVLOG_ERROR("Curl failed to get the forecast. curl code: %d", static_cast<int>(rc));
    r->Status = 4;
    r->ComFail = 1;
    snprintf(r->Logtext, sizeof r->Logtext, "Failed to get the forecast, curl code: %d", static_cast<int>(rc));
    unlink(temp.c_str());
    return 0;
  }
  if (http != 200) {
    TVLOG_ERROR("Failed to get the forecast. http code: %ld", http);
    r->Status = 4;
    r->ComFail = 1;
    snprintf(r->Logtext, sizeof r->Logtext, "Failed to get the forecast, http code: %ld", http);
    unlink(temp.c_str());
    return 0;
  }
  r->ComFail = 0;
  snprintf(r->Logtext, sizeof r->Logtext, "Forecast retrieved");
  if (SMHIForecastMotor_CheckForecastFile(temp.c_str(), r) == FC_PARSE_OK) {
    std::string stored = RootPath_Str(fc_StoredFile);
    if (FileUtils_MakeParentDirs(stored.c_str()) != 0 || FileUtils_CopyPreserve(temp.c_str(), stored.c_str()) != 0)
      TVLOG_INFO("Failed to copy forecast file to web.");
  }
  unlink(temp.c_str());
  r->LastUpdate = static_cast<int32_t>(now);
  return 1;
}

}  // namespace

int SMHIForecastMotor_CheckForecastFile(const char* path, SMHIForecastRecord* r) {
  Tokenizer* tok = path ? Tokenizer_CreateFromFile(path) : nullptr;
  if (!tok) {
    TVLOG_ERROR("Unable to create tokenizer.");
    r->Status = -1;
    return 0;
  }
  Tokenizer_SetBracesAsSymbols(tok);
  // Each file is judged on its own: a state left from the previous file would let a file
  // without data pass as a good one.
  fp = {};
  fp.Position[0] = fp.Position[1] = fp.Position[2] = -1;
  fp.Record = r;
  {
    // The service's message may be of any length: its start is kept, and a long text elsewhere is
    // passed over like any member the forecast does not use.
    JsonReaderLongStrings cut;
    if (!JsonReader_ParseObject(tok, fc_Member) && !fp.Ended) fp.Status = FC_PARSE_SYNTAX;
  }
  if (fp.Status == FC_PARSE_ROWS && fp.Read >= 1) fp.Status = FC_PARSE_OK;
  Tokenizer_Destroy(tok);
  // Entries read before a syntax error still make the table; a file without any keeps the one held.
  if (fp.Read > 0) {
    memcpy(fc.Table, fp.Table, sizeof(ForecastEntry) * static_cast<size_t>(fp.Read));
    fc.Count = fp.Read;
    fc.Current = 0;
    fc_SortAndFlag();
  }
  const int status = fp.Status;
  if (status != FC_PARSE_OK) TVLOG_ERROR("Parse of forecast failed. %d", status);
  switch (status) {
    case FC_PARSE_OK: r->Status = 1; break;
    case FC_PARSE_NO_DESCRIPTION:
      snprintf(r->Logtext, sizeof r->Logtext, "Missing field 'dataDescription'");
      r->Status = 5;
      break;
    case FC_PARSE_SYNTAX:
      snprintf(r->Logtext, sizeof r->Logtext, "JSON syntax error in forecast response");
      r->Status = 5;
      break;
    case FC_PARSE_EXCEPTION: r->Status = 6; break;
    default: r->Status = 2; break;
  }
  return status;
}

int SMHIForecastMotor_IsCurrentEntryStale(time_t now) {
  if (fc.Count == 0) return -1;
  time_t t = fc.Table[fc.Current].Time;
  return now - t >= 3601 || now < t ? 1 : 0;
}

int SMHIForecastMotor_FindCurrentEntry(time_t now) {
  if (fc.Count == 0) return -1;
  if (now < fc.Table[fc.Current].Time) {
    fc.Current = 0;
    if (now < fc.Table[0].Time) return -2;
  }
  while (SMHIForecastMotor_IsCurrentEntryStale(now) == 1 && fc.Current < fc.Count - 1) fc.Current++;
  return SMHIForecastMotor_IsCurrentEntryStale(now);
}

void SMHIForecastMotor_ComputeValues(int found, SMHIForecastRecord* r) {
  if (found == 0 && fc.Count > 0) {
    const ForecastEntry& e = fc.Table[fc.Current];
    r->EqvTemp = e.ETprog;
    r->ForecastTemp = e.OutdoorTemp;
    r->ForecastOK = 1;
    r->ForecastCnt = fc.Count - fc.Current;
    int start = -1, need = 0;
    r->ForecastDay0Temp = fc_DayMean(&start, &r->ForecastDay0TempOK, &need);
    r->ForecastDay1Temp = fc_DayMean(&start, &r->ForecastDay1TempOK, &need);
    r->ForecastDay2Temp = fc_DayMean(&start, &r->ForecastDay2TempOK, &need);
    return;
  }
  r->ForecastOK = 0;
  r->ForecastDay0TempOK = r->ForecastDay1TempOK = r->ForecastDay2TempOK = 0;
  if (found == -2) snprintf(r->Logtext, sizeof r->Logtext, "Forecast is in the future");
}

int SMHIForecastMotor_IsTimeForNewForecast(const SMHIForecastRecord* r, time_t now, int newOneNeeded) {
  if (newOneNeeded && now - fc.LastAttempt > fc_RetrySeconds) return 1;
  if (r->StructID != SMHIFORECAST_STRUCT_ID) return -1;
  struct tm local {};
  if (!localtime_r(&now, &local)) {
    TVLOG_ERROR("localtime_r failed");
    return -1;
  }
  if (r->UpdateNow == 1 && fc.PrevUpdateNow == 0) {
    fc.PrevUpdateNow = 1;
    return 1;
  }
  fc.PrevUpdateNow = r->UpdateNow;
  if (r->UpdateNow == 1 && now - fc.LastAttempt > fc_UpdateNowRetrySeconds) return 1;
  // An interval below one second is no schedule: downloads come only when the forecast runs out
  // or one is asked for, never on every pass.
  if (r->UpdateInterv < 1) return 0;
  const long long g = static_cast<long long>(local.tm_gmtoff) + 345600;
  const long long interval = r->UpdateInterv;
  const long long due = ((r->LastUpdate + g) / interval + 1) * interval + r->UpdateOffs - g;
  return now >= due && now - fc.LastAttempt > fc_RetrySeconds ? 1 : 0;
}

int SMHIForecastMotor_EntryCount() { return fc.Count; }

int SMHIForecastMotor_Step(time_t now) {
  SMHIForecastRecord* r = &fc_Record;
  SMHIForecast_CopyDataTo(r);
  if (r->Active == 0) return 0;
  bool changed = false, completed = false;
  int s;
  if (!fc.StoredFileRead) {
    fc.StoredFileRead = true;
    SMHIForecastMotor_CheckForecastFile(RootPath_Str(fc_StoredFile).c_str(), r);
    // The stored forecast counts at once, also when its first entry covers this hour.
    s = SMHIForecastMotor_FindCurrentEntry(now);
    SMHIForecastMotor_ComputeValues(s, r);
    changed = true;
  }
  s = SMHIForecastMotor_IsCurrentEntryStale(now);
  if (s == 1) {
    s = SMHIForecastMotor_FindCurrentEntry(now);
    SMHIForecastMotor_ComputeValues(s, r);
    changed = true;
  }
  if (SMHIForecastMotor_IsTimeForNewForecast(r, now, s != 0) != 0) {
    changed = true;
    if (fc_Retrieve(r, now) == 1) {
      completed = true;
      s = SMHIForecastMotor_FindCurrentEntry(now);
      SMHIForecastMotor_ComputeValues(s, r);
    }
  }
  if (changed) SMHIForecast_UpdateDataFrom(r);
  if (completed) SMHIForecastMotor_WriteLastUpdate(r->LastUpdate);
  return 0;
}

int SMHIForecastMotor_Update() {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    TVLOG_ERROR("Unable to retrieve current time");
    return 0;
  }
  return SMHIForecastMotor_Step(now);
}

void SMHIForecastMotor_ResetForTest() {
  fc = {};
  fc_Record = {};
}
