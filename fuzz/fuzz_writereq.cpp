// Feeds arbitrary bytes to the parameter bank's write dispatcher as a socket request would reach
// it: the real start list registers every resource type on a parameter database in a throw-away
// root, and each input runs parse, verify, execute and reply to the end. The first byte chooses
// the requester (access level, system mode) and which verbs are recognised. The database and the
// objects in memory carry over from input to input, as they do in the program.
#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DBInterf.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ParBank.h"
#include "ResourcesConnect.h"
#include "RootPath.h"

namespace {

char fuzzWriteReq_Root[] = "/tmp/tvfz.XXXXXX";
bool fuzzWriteReq_Ready;
size_t fuzzWriteReq_Sum;  // keeps the replies from being optimised away

void fuzzWriteReq_Reply(const char* body, uint32_t length, uint32_t status) {
  fuzzWriteReq_Sum += status + (body ? strnlen(body, length) : 0);
}
int fuzzWriteReq_Accept(uint8_t*, uint32_t) { return 0; }
int fuzzWriteReq_Post(int) { return 0; }

int fuzzWriteReq_RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void fuzzWriteReq_RemoveRoot() { nftw(fuzzWriteReq_Root, fuzzWriteReq_RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

// Gives the step that failed, or null.
const char* fuzzWriteReq_Start() {
  if (!mkdtemp(fuzzWriteReq_Root)) return "mkdtemp";
  atexit(fuzzWriteReq_RemoveRoot);
  setenv("TORVANE_ROOT", fuzzWriteReq_Root, 1);
  setenv("TORVANE_RT", "0", 1);
  RootPath_Reload();
  std::string var = std::string(fuzzWriteReq_Root) + "/usr/local/var";
  std::string tmp = std::string(fuzzWriteReq_Root) + "/tmp";
  for (const std::string& dir : {std::string(fuzzWriteReq_Root) + "/usr", std::string(fuzzWriteReq_Root) + "/usr/local", var, tmp})
    mkdir(dir.c_str(), 0700);
  // The program finds its parameter database in place; it does not make one.
  if (FILE* f = fopen((var + "/pbank.sqlite3").c_str(), "w")) fclose(f);
  if (DBInterf_Open(DBINTERF_PARBANK) != 0) return "database";
  // Nothing here has to survive a power cut; the inputs run many times faster without syncing.
  DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "PRAGMA synchronous = OFF");
  ParBankHooks hooks{};
  hooks.SetReply = fuzzWriteReq_Reply;
  hooks.Authenticate = fuzzWriteReq_Accept;
  hooks.PostEvent = fuzzWriteReq_Post;
  ParBank_SetHooks(&hooks);
  const PBReqReplyDeps replyDeps{.post = fuzzWriteReq_Post, .reply = fuzzWriteReq_Reply};
  PBReqReply_SetDeps(&replyDeps);
  Resources_Connect();
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "fuzzer");
  if (PBReqCommon_InitPool() != 0) return "request pool";
  return ParBank_Init(Resources_GetStartList(), -1) == 0 ? nullptr : "start list";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed values are reported on standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  const char* failed = fuzzWriteReq_Start();
  fuzzWriteReq_Ready = !failed;
  if (failed) fprintf(stderr, "fuzz_writereq: the parameter bank did not start (%s)\n", failed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzWriteReq_Ready || size < 2 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  const uint8_t mode = data[0];
  static const unsigned levels[] = {PB_ACCESS_VIEW, PB_ACCESS_OPERATOR, PB_ACCESS_SYSTEM, PB_ACCESS_SYSTEM};
  PBAccess_SetContext(levels[mode & 3], 1, "en", "fuzzer");
  PBReqPutParser_EnableAllVerbs();
  if (mode & 8) PBReqPutParser_DisableVerb(PB_VERB_DELETE);
  if (mode & 16) PBReqPutParser_DisableEditNewCmd();
  if (mode & 32)
    PBAccess_SetSystemMode();
  else
    PBAccess_ClearSystemMode();

  std::string request(PBINTERF_HEADER_SIZE, '\0');
  request.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto length = static_cast<uint32_t>(size - 1);
  if (ParBank_WriteRequest(reinterpret_cast<uint8_t*>(request.data()), length, 6) == 0)
    for (int steps = 0; ParBank_GetWriteState() != 0 && steps < 100000; steps++) ParBank_WriteRequestStep();
  return 0;
}
