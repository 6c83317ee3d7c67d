// Application templates: archives of an application's subtree restored elsewhere in the tree.
#include "Application.h"
#include "PBReqPutParser.h"

#include <vector>

// The application a quoted template path names; the cursor moves behind what was read.
int Application_ResolveTemplatePath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

// CREATE_TEMPLATE and RESTORE_TEMPLATE; the result code of the command.
int application_TemplateCommand([[maybe_unused]] PutRequestItem* item, [[maybe_unused]] const char* command) {
  // PENDING: not built yet
  return 10;
}

// The quoted template path of an application below the template's root; its length.
int Application_PrintTemplatePath([[maybe_unused]] int app, [[maybe_unused]] int templateRoot,
                                  [[maybe_unused]] char* buffer) {
  // PENDING: not built yet
  return -1;
}

// The application and every application below it, depth first, children in ascending index order.
std::vector<int> Application_GetSubtreeIndices(int app) {
  std::vector<int> out;
  if (!Application_GetApplication(app)) return out;
  out.push_back(app);
  int last = Application_GetLastIndex();
  for (int i = 1; i <= last; i++) {
    const ApplicationRecord* rec = Application_GetApplication(i);
    if (rec && i != app && rec->ParentApp == app) {
      std::vector<int> sub = Application_GetSubtreeIndices(i);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}
