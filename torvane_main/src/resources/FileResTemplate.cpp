// File resources in application templates.
#include <cstddef>

int fileRes_ResolveTemplateFileName(const char*, char*, size_t) {
  // PENDING: not built yet
  return -1;
}
