// Feeds arbitrary text to the readers of restore texts, as an uploaded backup or template archive
// brings it: the head check, then every RESTORE item, or every TEMPLATE_NEW and TEMPLATE_EDIT
// item, the way the restore jobs walk the text (each item ended by a NUL before it is handed on);
// and the FILERES blocks that template items carry, from every brace on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BackupReader.h"
#include "FileRes.h"
#include "BackupRestoreState.h"
#include "SystemJobs.h"

namespace {

void fuzzRestore_Walk(std::string text, bool isTemplate) {
  char* p = text.data();
  char* keyword = nullptr;
  char* identifier = nullptr;
  while (*p && *p != '}') {
    int index = 0, kind = 0;
    char* end = isTemplate ? system_GetOneRestoreTemplateItem(p, &keyword, &kind, &identifier)
                           : system_GetOneRestoreItem(p, &keyword, &index);
    if (!end) break;
    if (end <= p || end > text.data() + text.size()) __builtin_trap();
    if (!*end) break;
    char saved = *end;
    *end = '\0';
    if (strlen(p) != static_cast<size_t>(end - p)) __builtin_trap();
    *end = saved;
    p = end;
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  }
  free(keyword);
  free(identifier);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the job reads the text as one NUL-terminated buffer
  System_JobState().RestoreActive = 1;
  int head = system_CheckRestoreFile(text.c_str(), "BACKUP", 6, 1.0, "/x/backup_data");
  if (head < -1 || head > 1) __builtin_trap();
  head = system_CheckRestoreFile(text.c_str(), "TEMPLATE", 8, 1.1, "/x/app_data");
  if (head < -1 || head > 1) __builtin_trap();
  fuzzRestore_Walk(text, false);
  fuzzRestore_Walk(text, true);
  std::string block = text;
  system_SkipBlock(block.data());
  for (size_t at = text.find('{'), n = 0; at != std::string::npos && n < 64; at = text.find('{', at + 1), n++) {
    FileResTemplateBlock b;
    if (fileRes_ReadTemplateBlock(text.c_str() + at, &b) && b.FileName.find('"') != std::string::npos) __builtin_trap();
  }
  return 0;
}
