// Every absolute path the system uses goes through here. With TORVANE_ROOT set, the path is
// taken below that folder, so that a development or test root never touches the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The root folder ("" when unset). Read from the environment once, or again after RootPath_Reload.
const char* RootPath_Root();
bool RootPath_IsSet();
void RootPath_Reload();

// Maps an absolute path below the root; relative paths are returned unchanged.
// Returns 0, or -1 when the result does not fit (out then holds "").
int RootPath_Map(const char* path, char* out, size_t outLen);
std::string RootPath_Str(std::string_view path);
