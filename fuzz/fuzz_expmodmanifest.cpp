// Feeds arbitrary bytes to the reader of module packet manifests and checks what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ExpModPacket.h"
#include "ParserPrint.h"
#include "Tokenizer.h"

// The size cap also keeps the count inside an int for the tokenizer, since 1 << 22 is far below
// INT_MAX.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  static char messages[4096];
  ParserPrint_SetBufferSize(messages, sizeof messages);
  Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz", reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (!tok) return 0;
  Tokenizer_SetBracesAsSymbols(tok);
  ExpModPacket packet{};
  int rc = ExpModPacket_ReadManifest(tok, &packet);
  Tokenizer_Destroy(tok);
  // An accepted manifest must hold 1 to EXPMODPACKET_MAX_FILES files, an upgradable device type,
  // and files with all three names set, an id of at most 1, and size and version in range. Each
  // file name must be non-empty, short enough, and free of '/' and "..".
  if (rc == 0) {
    if (packet.FileCount < 1 || packet.FileCount > EXPMODPACKET_MAX_FILES || !packet.Files) abort();
    if (!ExpModType_IsUpgradable(-1, packet.DevType)) abort();
    for (int k = 0; k < packet.FileCount; k++) {
      const ExpModPacketFile& f = packet.Files[k];
      if (!f.IOChannelName || !f.Name || !f.Description || f.Id > 1 || f.Size > EXPMODPACKET_SIZE_MAX) abort();
      if (!(f.Version >= 0 && f.Version <= EXPMODPACKET_VERSION_MAX)) abort();
      if (!f.Name[0] || strchr(f.Name, '/') || strstr(f.Name, "..") || strlen(f.Name) > EXPMODPACKET_TEXT_MAX) abort();
    }
  } else if (rc != -3 || packet.Files || packet.FileCount) {
    // A rejection must be -3 and leave the packet with no file list and a zero count.
    abort();
  }
  // Runs on both paths; after a rejection it gets a null list and a zero count.
  ExpModPacket_FreeFiles(packet.Files, packet.FileCount);
  return 0;
}
