// The operator panel's line: bytes as they arrive from the panel, split into frames by the frame
// layer and answered through the register dispatcher, over a small menu (a heading, a long text,
// a writable text item) and the status record.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OpComm.h"
#include "OpMenuDispatch.h"
#include "OpMenuRecords.h"
#include "OpMenuTree.h"

namespace {

void* fuzzPanel_Table[5];  // a plain array: nothing frees the menu at exit

void fuzzPanel_Setup() {
  setenv("TORVANE_ROOT", "/nonexistent-fuzz-root", 1);  // no bank answers: every request fails fast
  opMenu_InitMutexes();
  opMenu_StatusRecord = OpMenu_CreateStaticMenu(216, 0);
  OpMenu* root = opMenu_CreateRootMenu();
  OpMenu* heading = OpMenu_CreateMenu(9, 1, 22, 1, 100, 0, 0, 0);
  OpMenu* text = OpMenu_CreateMenu(9, 1, 22, 1, 101, 0, 0, OPMENU_FLAG_SHOW);
  text->LongText = strdup(std::string(700, 't').c_str());
  OpStaticMenu* item = OpMenu_CreateStaticMenu(206, OPMENU_FLAG_SHOW);
  item->SetRequest = strdup("{EDIT SYSTEM(1){ModuleName=\"%s\";}}");
  void* table[5] = {root, heading, text, item, root};
  memcpy(fuzzPanel_Table, table, sizeof table);
  OpMenuToUse = root;
  opMenu_RegTableToUse = fuzzPanel_Table;
  opMenu_HighestRegister = 4;
}

}  // namespace

// The menu is made once, before the first input, so that it never counts as an input's leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzPanel_Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size > 0 && write(sv[1], data, size) != (ssize_t)size) abort();
  shutdown(sv[1], SHUT_WR);
  op_comm_ctx* ctx = op_comm_new("/dev/null", 115200, 'N', 8, 1);
  ctx->fd = sv[0];
  op_comm_set_response_timeout(ctx, 0, 1000);
  uint8_t frame[OP_COMM_MAX_FRAME], sink[4096];
  for (;;) {
    int n = op_comm_receive(ctx, frame);
    if (n < 0) {
      if (errno == OP_COMM_EMBBADCRC) continue;
      break;  // the input is used up (or timed out)
    }
    if (n > OP_COMM_MAX_FRAME) abort();
    op_comm_reply(ctx, frame, n, opMenu_OpCommCallback, nullptr, 3);
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ctx->fd = -1;
  op_comm_free(ctx);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
