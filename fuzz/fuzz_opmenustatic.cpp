// Arbitrary bytes as the panel's static menu file: the reader either builds the three lists or
// leaves all three empty, and everything it built is freed again.
#include <cstdint>
#include <cstdlib>

#include "LangUtils.h"
#include "OpMenuTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    LangUtils_Init();
    return true;
  }();
  (void)ready;
  OpStaticMenu* idle = opMenu_CreateEmptyStaticMenu();
  OpStaticMenu* pre = opMenu_CreateEmptyStaticMenu();
  OpStaticMenu* post = opMenu_CreateEmptyStaticMenu();
  int rc = opMenu_CreateStaticOpMenuFromText(reinterpret_cast<const char*>(data), size, idle, pre, post);
  if (rc != 0 && (idle->SubMenu || pre->SubMenu || post->SubMenu)) abort();
  if (rc == 0) {
    // The lists must be countable and numberable like the program does it.
    if (opMenu_CountStaticNodes(pre->SubMenu) < 0 || opMenu_CountStaticNodes(post->SubMenu) < 0) abort();
  }
  if (OpMenu_DestroyStaticMenuTree(&idle) != 0 || OpMenu_DestroyStaticMenuTree(&pre) != 0 ||
      OpMenu_DestroyStaticMenuTree(&post) != 0)
    abort();
  return 0;
}
