// Test program: the real parameter-bank socket server answered by the real read dispatcher and
// reply builder, over one small resource type (REPLYRES) with rows in memory and in a parameter
// database below TORVANE_ROOT. Not part of the product.
//
//   tv_pbreadsrv ROWS   (TORVANE_ROOT must be set) makes instances 1..ROWS (at most 4096), serves the socket and prints
//                       "READY" once listening.
//
// The program plays the application motor: it waits on its event group, hands requests to the
// read dispatcher and the reply events to the reply builder. Every request is accepted as one of
// the configuration level; requests of types with a handler of their own get the dispatcher's
// refusal, as they find no read handler.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "OwnHandlersType.h"
#include "DBInterf.h"
#include "EventGroup.h"
#include "LangRes.h"
#include "PBInterf.h"
#include "PBReqPutParser.h"
#include "ReplyTestType.h"
#include "RootPath.h"
#include "WatchDog.h"

namespace {

int pbReadSrv_GetRequest(Tokenizer* tok, int mode) {
  if (!tok || (mode != 1 && mode != 2)) return -1;
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest(replytest::Keyword, replytest::Columns, tok);
  if (!request) return -1;
  return PBReqReply_MakeReply(request, mode, replytest::Keyword, replytest::Columns, replytest::GetValue,
                              mode == 1 ? replytest::PrintJson<replytest::Columns> : replytest::PrintList);
}

// No user module here: every credential stands for a configuration-level session.
int pbReadSrv_Accept(uint8_t*, uint32_t) {
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 1, "", "tester");
  return 0;
}

int pbReadSrv_OpenDatabase(int rows) {
  std::string file = RootPath_Str("/usr/local/var/pbank.sqlite3");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::filesystem::create_directories(RootPath_Str("/tmp"), ec);
  std::ofstream(file, std::ios::trunc).close();
  if (DBInterf_Open(DBINTERF_PARBANK) != 0) return -1;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (DBInterf_Exec(db, replytest::CreateSql) != SQLITE_OK || LangRes_CheckTableHandler() != 0) return -1;
  replytest::Populate(rows, db);
  return 0;
}

int pbReadSrv_Serve(int rows) {
  if (pbReadSrv_OpenDatabase(rows) != 0) return 3;
  if (WatchDog_Run(getpid()) != 0) return 3;
  int group = EventGroup_Create();
  int requestEvent = EventGroup_AddEvent(group, 60);
  int failureEvent = EventGroup_AddEvent(group, 60);
  int dbDoneEvent = EventGroup_AddEvent(group, 20);
  int continueRamEvent = EventGroup_AddEvent(group, 21);
  int continueOutputEvent = EventGroup_AddEvent(group, 22);
  if (PBReqCommon_InitPool() != 0 ||
      ParBank_RegisterResourceType(ResourceType_Own({pbReadSrv_GetRequest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})) != 0)
    return 3;
  ParBankHooks hooks{};
  hooks.Authenticate = pbReadSrv_Accept;
  ParBank_SetHooks(&hooks);
  if (PBReqReply_Init(dbDoneEvent, -1, DBINTERF_PARBANK, continueOutputEvent, continueRamEvent) != 0) return 3;
  if (const char* ms = getenv("TV_PB_RECV_MS")) PBInterf_SetReceiveTimeout(atoi(ms));
  if (PBInterf_Init(requestEvent, failureEvent) != 0 || PBInterf_StartThread(-1) != 0) return 3;
  printf("READY\n");
  fflush(stdout);
  for (;;) {
    int ev = EventGroup_Wait(group);
    if (ev == requestEvent) {
      uint32_t length = 0, type = 0;
      if (uint8_t* request = PBInterf_GetRequest(&length, &type)) ParBank_ReadRequest(request, length, type);
    } else if (ev == dbDoneEvent) {
      PBReqReply_Continue();
    } else if (ev == continueOutputEvent) {
      PBReqReply_ContinueDbReply();
    } else if (ev == continueRamEvent) {
      PBReqReply_ContinueRamReply();
    } else if (ev == failureEvent) {
      // A server thread that ended is replaced, as the application motor does.
      PBInterf_Shutdown();
      if (PBInterf_Init(requestEvent, failureEvent) != 0 || PBInterf_StartThread(-1) != 0) return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc == 2 ? atoi(argv[1]) : -1;
  const char* root = getenv("TORVANE_ROOT");
  if (rows < 0 || rows > replytest::Capacity || !root || !*root) {
    fprintf(stderr, "usage: TORVANE_ROOT=DIR tv_pbreadsrv ROWS (0 to %d)\n", replytest::Capacity);
    return 2;
  }
  return pbReadSrv_Serve(rows);
}
