// Fetched share documents from a hostile peer through the readers, and names through the SenML
// writer and back: a name the writer escaped is found again by the reader with its value, whatever
// its bytes, and no other entry takes its place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ShareFormat.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool json = data[0] & 1;
  std::string doc(reinterpret_cast<const char*>(data + 1), size - 1);
  // Keys to look up: the document's own "lines" split at NUL bytes, up to a few.
  std::vector<std::string> keys;
  for (size_t at = 0; at < doc.size() && keys.size() < 8;) {
    size_t end = doc.find('\0', at);
    if (end == std::string::npos) end = doc.size();
    keys.push_back(doc.substr(at, std::min<size_t>(end - at, 64)));
    at = end + 1;
  }
  ShareReader reader;
  ShareReadError e = json ? reader.OpenJson(doc.c_str()) : reader.OpenText(doc.c_str());
  if (e == ShareReadError::None)
    for (const std::string& k : keys) {
      double v = 0;
      reader.Find(k.c_str(), &v);
    }

  // Round trip: every key as an entry of a SenML document, found again in order.
  static char buffer[SHARE_BUFFER_SIZE];
  ShareText out(buffer, sizeof buffer);
  ShareFormat_JsonBegin(&out, 1);
  for (size_t i = 0; i < keys.size(); i++)
    ShareFormat_JsonEntry(&out, {keys[i].c_str(), ShareEntryKind::Measured, static_cast<double>(i), keys[i].c_str()},
                          i == 0);
  ShareFormat_JsonEnd(&out, keys.empty() ? "" : keys[0].c_str());
  check(!out.Overflow && strlen(buffer) == out.Length);
  if (keys.empty()) return 0;
  ShareReader back;
  check(back.OpenJson(buffer) == ShareReadError::None);
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i].empty()) continue;
    // An earlier equal key takes the earlier entry; find this key's first unused match.
    double v = -1;
    check(back.Find(keys[i].c_str(), &v) == ShareLookup::Found);
    bool earlier = false;
    for (size_t j = 0; j < i; j++) earlier = earlier || keys[j] == keys[i];
    if (!earlier) check(v == static_cast<double>(i));
  }
  return 0;
}
