/*
 * Keeps the root folder read from TORVANE_ROOT, loaded under a mutex on first use or on reload,
 * and puts it in front of absolute paths.
 */
#include "RootPath.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex rootPathLock;
std::string rootPathRoot;
bool rootPathLoaded = false;

void rootPathLoad() {
  const char* env = std::getenv("TORVANE_ROOT");
  rootPathRoot = env ? env : "";
  // A trailing slash would double the separator of every mapped path.
  while (rootPathRoot.size() > 1 && rootPathRoot.back() == '/') rootPathRoot.pop_back();
  // The loop above keeps a lone "/", so both "/" and "///" end here as "/" and are cleared to mean
  // no root.
  if (rootPathRoot == "/") rootPathRoot.clear();
  rootPathLoaded = true;
}
}  // namespace

const char* RootPath_Root() {
  std::lock_guard<std::mutex> lock(rootPathLock);
  if (!rootPathLoaded) rootPathLoad();
  return rootPathRoot.c_str();
}

bool RootPath_IsSet() { return RootPath_Root()[0] != '\0'; }

void RootPath_Reload() {
  std::lock_guard<std::mutex> lock(rootPathLock);
  rootPathLoad();
}

int RootPath_Map(const char* path, char* out, size_t outLen) {
  if (!out || outLen == 0) return -1;
  out[0] = '\0';
  if (!path) return -1;
  const char* root = path[0] == '/' ? RootPath_Root() : "";
  size_t rl = std::strlen(root), pl = std::strlen(path);
  // Example: root "/srv/t" and path "/run/x" need an outLen of at least 13, the terminator
  // included.
  if (rl + pl + 1 > outLen) return -1;
  std::memcpy(out, root, rl);
  std::memcpy(out + rl, path, pl + 1);
  return 0;
}

std::string RootPath_Str(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::string(path);
  return std::string(RootPath_Root()) + std::string(path);
}
