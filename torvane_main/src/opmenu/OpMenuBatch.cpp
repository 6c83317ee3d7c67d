// Texts read ahead in batches (see OpMenuBatch.h).
#include "OpMenuBatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "JsonUtils.h"
#include "OpMenuGetters.h"
#include "OpMenuPace.h"
#include "OpMenuRecords.h"

namespace {

// Room for the reply of one batch: OPMENU_BATCH_ROWS rows whose texts each fit a single row's
// read (about 2 kB) fit twice over.
constexpr size_t kAnswerSize = 128 * 1024;

// Build thread only.
struct OpMenuBatchStore {
  std::unordered_map<std::string, std::string> Texts;  // "KEYWORD/index/field" -> text
  std::unordered_set<std::string> Marks;              // "what/index"
  size_t Bytes = 0;
  std::vector<char> Answer;
};
OpMenuBatchStore opMenuBatch;

std::string opMenuBatch_Key(const char* keyword, int index, const char* field) {
  return std::string(keyword) + "/" + std::to_string(index) + "/" + field;
}

bool opMenuBatch_Holds(const char* keyword, int index, const char* const* fields, int count) {
  for (int k = 0; k < count; k++)
    if (opMenuBatch.Texts.count(opMenuBatch_Key(keyword, index, fields[k])) == 0) return false;
  return true;
}

// One request for indexes[0..n), its reply halved while it does not fit the answer.
int opMenuBatch_ReadChunk(const char* keyword, const int* indexes, int n, const char* const* fields, int count) {
  OpMenuBatchStore& s = opMenuBatch;
  if (s.Answer.size() != kAnswerSize) s.Answer.assign(kAnswerSize, '\0');
  auto take = [&](int index, char** texts) {
    for (int k = 0; k < count; k++) {
      std::string key = opMenuBatch_Key(keyword, index, fields[k]);
      auto [at, added] = s.Texts.try_emplace(key);
      s.Bytes += (added ? key.size() : 0) + strlen(texts[k]) - at->second.size();
      at->second = texts[k];
    }
  };
  int rc;
  {
    OpMenuPacedRequest paced;
    rc = JsonUtils_GetStringRows(opMenu_BuildSession(), opMenu_GetPanelLanguage(), keyword, indexes, n, fields, count,
                                 s.Answer, take);
  }
  if (rc != 1) return rc;
  // One row too large for the answer is too large for its own read as well: that read answers it.
  if (n == 1) return 0;
  int half = n / 2;
  int a = opMenuBatch_ReadChunk(keyword, indexes, half, fields, count);
  int b = opMenuBatch_ReadChunk(keyword, indexes + half, n - half, fields, count);
  return a != 0 || b != 0 ? -1 : 0;
}

}  // namespace

int opMenu_BatchRead(const char* keyword, const std::vector<int>& indexes, const char* const* fields, int count) {
  if (keyword == nullptr || fields == nullptr || count <= 0) return -1;
  std::vector<int> ask;
  std::unordered_set<int> seen;
  for (int i : indexes)
    if (i > 0 && seen.insert(i).second && !opMenuBatch_Holds(keyword, i, fields, count)) ask.push_back(i);
  int rc = 0;
  for (size_t k = 0; k < ask.size(); k += OPMENU_BATCH_ROWS) {
    int n = static_cast<int>(std::min<size_t>(OPMENU_BATCH_ROWS, ask.size() - k));
    if (opMenuBatch_ReadChunk(keyword, ask.data() + k, n, fields, count) != 0) rc = -1;
  }
  return rc;
}

bool opMenu_BatchTake(const char* keyword, int index, const char* const* fields, char** texts, int count) {
  if (keyword == nullptr || fields == nullptr || texts == nullptr || count < 0 || opMenuBatch.Texts.empty() ||
      !opMenuBatch_Holds(keyword, index, fields, count))
    return false;
  std::vector<char*> copies(static_cast<size_t>(count), nullptr);
  for (int k = 0; k < count; k++) {
    copies[static_cast<size_t>(k)] = strdup(opMenuBatch.Texts.at(opMenuBatch_Key(keyword, index, fields[k])).c_str());
    if (copies[static_cast<size_t>(k)] == nullptr) {
      // Out of memory: the row's own read fails as it would have.
      for (char* c : copies) free(c);
      return false;
    }
  }
  for (int k = 0; k < count; k++) {
    free(texts[k]);
    texts[k] = copies[static_cast<size_t>(k)];
  }
  return true;
}

bool opMenu_BatchMark(const char* what, int index) {
  return opMenuBatch.Marks.insert(std::string(what) + "/" + std::to_string(index)).second;
}

bool opMenu_BatchMarked(const char* what, int index) {
  return opMenuBatch.Marks.count(std::string(what) + "/" + std::to_string(index)) != 0;
}

size_t opMenu_BatchBytes() { return opMenuBatch.Bytes; }

void opMenu_BatchClear() {
  opMenuBatch.Texts.clear();
  opMenuBatch.Marks.clear();
  opMenuBatch.Bytes = 0;
}
