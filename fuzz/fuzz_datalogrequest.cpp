// Feeds arbitrary text to the data-log socket's request reader and checks what a client could
// steer: at most 100 ids, decimals within 0..10, a row limit and epochs that stay non-negative,
// and a keyword kind the answer knows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DLCgiRequest.h"

namespace {
void fuzzDatalog_Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto request = std::make_unique<GetLogsRequest>();
  std::string text(reinterpret_cast<const char*>(data), size);
  int valid = DLCgiRequest_Parse(text.c_str(), static_cast<unsigned>(text.size() + 1), request.get());
  const GetLogsRequest& r = *request;
  fuzzDatalog_Check(valid == 0 || valid == 1);
  fuzzDatalog_Check(r.id_count >= 0 && r.id_count <= DLDB_MAX_IDS);
  fuzzDatalog_Check(r.num_decimals >= -1 && r.num_decimals <= 10);
  fuzzDatalog_Check(r.max_num_rows == -1 || r.max_num_rows > 0);
  fuzzDatalog_Check(r.start_epoch >= 0 && r.end_epoch >= 0);
  if (valid) {
    fuzzDatalog_Check(r.kind >= 0 && r.kind <= 2 && r.id_count >= 1);
    fuzzDatalog_Check(r.json ? r.current_id == 0 : r.current_id == -1);
  }
  return 0;
}
