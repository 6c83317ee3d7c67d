// The table of module types whose firmware can be loaded, and the reader of a packet's manifest:
//   {"DevType": 21492, "Files": [{"IOChannelName": "...", "Name": "...", "Id": 1,
//     "Description": "...", "Version": 1.5, "Size": 300, "Crc32": 123456}]}
// Members in any order; DevType once, outside the file objects; one or two file objects with
// exactly those seven members, each once. Anything else refuses the whole manifest.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ExpModPacket.h"
#include "JsonReader.h"

namespace {

struct ExpModTypeRow {
  uint32_t TypeId;  // 0 ends the table
  const char* SerialChannel;
  int BootloaderBaudrate;
  double MinimumVersion;
  uint32_t MinimumSerial;
};

constexpr ExpModTypeRow expModTypes[] = {
    {21492, "Serial number", 460800, 0, 0},
    {64005, "", 460800, 0, 0},
    {21493, "Serial number", 460800, 0, 0},
    {30002, "Serial number", 19200, 0, 1},
    {0, "", 0, 0, 0},
};

const ExpModTypeRow* expModType_Find(uint32_t devType) {
  for (const ExpModTypeRow* r = expModTypes; r->TypeId; r++)
    if (r->TypeId == devType) return r;
  return nullptr;
}

// The reader's callbacks carry no context: one manifest is read at a time, on the
// application-motor thread (or the fuzzer's).
enum : unsigned {
  SEEN_IOCHANNELNAME = 1, SEEN_NAME = 2, SEEN_ID = 4, SEEN_DESCRIPTION = 8, SEEN_VERSION = 16, SEEN_SIZE = 32,
  SEEN_CRC32 = 64, SEEN_ALL = 127,
};
struct ManifestParse {
  ExpModPacketFile* Files;  // room for two
  int Count;                // file objects opened
  unsigned Seen;            // members of the current file object
  bool DevTypeSeen, FilesSeen, InFile;
  uint32_t DevType;
};
ManifestParse manifest;

// A whole number from lo to hi.
bool manifest_Whole(const JsonReaderValue* v, double lo, double hi, double* out) {
  if (v->Kind != JSON_NUMBER) return false;
  double d = v->Value.Number;
  if (!(d >= lo && d <= hi) || std::floor(d) != d) return false;
  *out = d;
  return true;
}

// A file name the upgrade may open in its own folder: no folders, no way out of it, no
// control characters.
bool manifest_FileNameOk(const char* s) {
  if (!*s || strcmp(s, ".") == 0 || strstr(s, "..") || strchr(s, '/')) return false;
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return false;
  return true;
}

char* manifest_Text(const JsonReaderValue* v, size_t max) {
  if (v->Kind != JSON_STRING || strlen(v->Value.Text) > max) return nullptr;
  return strdup(v->Value.Text);
}

JsonReaderNext manifest_FileMember(const char* name, JsonReaderValue* value);
JsonReaderNext manifest_FileObject(const char* name, JsonReaderValue* value);

JsonReaderNext manifest_TopMember(const char* name, JsonReaderValue* value) {
  ManifestParse& p = manifest;
  const JsonReaderNext stop{nullptr}, next{manifest_TopMember};
  if (!name) return stop;
  if (strcmp(name, "DevType") == 0 && !p.DevTypeSeen) {
    double d;
    if (!manifest_Whole(value, 1, 65535, &d) || !expModType_Find(static_cast<uint32_t>(d))) return stop;
    p.DevType = static_cast<uint32_t>(d);
    p.DevTypeSeen = true;
    return next;
  }
  if (strcmp(name, "Files") == 0 && !p.FilesSeen && value->Kind == JSON_ARRAY) {
    p.FilesSeen = true;
    return JsonReader_ParseArray(value->Value.Tok, manifest_FileObject) ? next : stop;
  }
  return stop;
}

JsonReaderNext manifest_FileObject(const char* name, JsonReaderValue* value) {
  ManifestParse& p = manifest;
  const JsonReaderNext stop{nullptr}, next{manifest_FileObject};
  if (name || value->Kind != JSON_OBJECT) return stop;
  if (p.Count > 0 && p.Seen != SEEN_ALL) return stop;  // the previous file object is incomplete
  if (p.Count >= EXPMODPACKET_MAX_FILES) return stop;
  p.Count++;
  p.Seen = 0;
  p.InFile = true;
  bool ok = JsonReader_ParseObject(value->Value.Tok, manifest_FileMember) != 0;
  p.InFile = false;
  return ok ? next : stop;
}

JsonReaderNext manifest_FileMember(const char* name, JsonReaderValue* value) {
  ManifestParse& p = manifest;
  const JsonReaderNext stop{nullptr}, next{manifest_FileMember};
  if (!name || p.Count < 1) return stop;
  ExpModPacketFile& f = p.Files[p.Count - 1];
  auto once = [&](unsigned bit) {
    if (p.Seen & bit) return false;
    p.Seen |= bit;
    return true;
  };
  double d;
  if (strcmp(name, "IOChannelName") == 0) {
    if (!once(SEEN_IOCHANNELNAME) || !(f.IOChannelName = manifest_Text(value, EXPMODPACKET_TEXT_MAX))) return stop;
  } else if (strcmp(name, "Name") == 0) {
    if (!once(SEEN_NAME) || !(f.Name = manifest_Text(value, EXPMODPACKET_TEXT_MAX))) return stop;
    if (!manifest_FileNameOk(f.Name)) return stop;
  } else if (strcmp(name, "Id") == 0) {
    if (!once(SEEN_ID) || !manifest_Whole(value, 0, 1, &d)) return stop;
    f.Id = static_cast<uint32_t>(d);
  } else if (strcmp(name, "Description") == 0) {
    if (!once(SEEN_DESCRIPTION) || !(f.Description = manifest_Text(value, EXPMODPACKET_DESCRIPTION_MAX))) return stop;
  } else if (strcmp(name, "Version") == 0) {
    if (!once(SEEN_VERSION) || value->Kind != JSON_NUMBER) return stop;
    d = value->Value.Number;
    if (!(d >= 0 && d <= EXPMODPACKET_VERSION_MAX)) return stop;
    f.Version = d;
  } else if (strcmp(name, "Size") == 0) {
    if (!once(SEEN_SIZE) || !manifest_Whole(value, 0, EXPMODPACKET_SIZE_MAX, &d)) return stop;
    f.Size = static_cast<uint32_t>(d);
  } else if (strcmp(name, "Crc32") == 0) {
    if (!once(SEEN_CRC32) || !manifest_Whole(value, 0, 4294967295.0, &d)) return stop;
    f.Crc32 = static_cast<uint32_t>(d);
  } else {
    return stop;
  }
  return next;
}

}  // namespace

int ExpModType_IsUpgradable(int comType, uint32_t devType) {
  if (!expModType_Find(devType)) return 0;
  if (comType == -1) return 1;
  if (devType >= 64000) return comType == 6 ? 1 : 0;
  return comType == 1 || comType == 2 ? 1 : 0;
}

const char* ExpModType_GetSerialChannelName(uint32_t devType) {
  const ExpModTypeRow* r = expModType_Find(devType);
  return r ? r->SerialChannel : "";
}
int ExpModType_GetBootloaderBaudrate(uint32_t devType) {
  const ExpModTypeRow* r = expModType_Find(devType);
  return r ? r->BootloaderBaudrate : 0;
}
double ExpModType_GetMinimumVersion(uint32_t devType) {
  const ExpModTypeRow* r = expModType_Find(devType);
  return r ? r->MinimumVersion : 0;
}
uint32_t ExpModType_GetMinimumSerial(uint32_t devType) {
  const ExpModTypeRow* r = expModType_Find(devType);
  return r ? r->MinimumSerial : 0;
}

void ExpModPacket_FreeFiles(ExpModPacketFile* files, int count) {
  for (int k = 0; files && k < count; k++) {
    free(files[k].IOChannelName);
    free(files[k].Name);
    free(files[k].Description);
  }
  free(files);
}

int ExpModPacket_ReadManifest(Tokenizer* tok, ExpModPacket* packet) {
  if (!tok || !packet) return -3;
  manifest = {};
  manifest.Files = static_cast<ExpModPacketFile*>(calloc(EXPMODPACKET_MAX_FILES, sizeof(ExpModPacketFile)));
  if (!manifest.Files) return -3;
  int rc = JsonReader_ParseObject(tok, manifest_TopMember);
  ManifestParse p = manifest;
  manifest = {};
  if (!rc || p.Count < 1 || p.Seen != SEEN_ALL || !p.DevTypeSeen) {
    // Every object opened so far may hold texts, also the one that failed half-way.
    ExpModPacket_FreeFiles(p.Files, EXPMODPACKET_MAX_FILES);
    packet->Files = nullptr;
    packet->FileCount = 0;
    packet->DevType = 0;
    return -3;
  }
  packet->DevType = p.DevType;
  packet->FileCount = p.Count;
  packet->Files = p.Files;
  return 0;
}
