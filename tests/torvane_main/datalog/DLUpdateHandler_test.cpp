// The update queue: refusal while full, binding events and extracts that always get in, and log
// extracts for the log views' mails, one held result at a time.
#include <cstdlib>
#include <cstring>
#include <string>

#include "DataLogFixture.h"
#include "LogCapture.h"

namespace {

// Builds a calloc'd mail request for one id over the given epochs. The subject is written with
// snprintf bounded by subjectSize, the 400-byte body starts with "Values\n", and a 400-byte CSV
// buffer is added only when csv is set. A refused request is freed by the caller, as at the end of
// the second test.
LogMailRequest* NewMail(uint16_t id, int start, int end, const char* subject, int subjectSize, bool csv) {
  auto* r = static_cast<LogMailRequest*>(calloc(1, sizeof(LogMailRequest)));
  r->ids[0] = id;
  r->idCount = 1;
  r->startEpoch = start;
  r->endEpoch = end;
  r->subjectSize = subjectSize;
  r->subject = static_cast<char*>(calloc(static_cast<size_t>(subjectSize) + 1, 1));
  snprintf(r->subject, static_cast<size_t>(subjectSize), "%s", subject);
  r->bodySize = 400;
  r->body = static_cast<char*>(calloc(400, 1));
  strcpy(r->body, "Values\n");
  if (csv) {
    r->csvSize = 400;
    r->csv_attachment = static_cast<char*>(calloc(400, 1));
  }
  return r;
}

TEST_F(DataLogTest, FullQueueRefusesValueBatchesUntilItDrainsToHalf) {
  LogCapture log;
  DataLogValue v{1, 1.0};
  // DLUPDATE_QUEUE_FULL + 1 batches are accepted before the first refusal.
  for (int i = 0; i < DLUPDATE_QUEUE_FULL + 1; i++) ASSERT_EQ(DLUpdateHandler_AddValues(1, 1, &v, true), 1) << i;
  EXPECT_EQ(DLUpdateHandler_AddValues(1, 1, &v, true), 0);
  EXPECT_EQ(DLUpdateHandler_AddNoValues(1), 0);
  // The refusal is logged once, not once per refused batch.
  EXPECT_EQ(log.Count("refusing to insert any more"), 1);
  // Binding events and extracts still get in.
  EXPECT_EQ(DLUpdateHandler_AddLogBinding(1, 0, 1, 0), 1);
  while (DLUpdateHandler_QueueLength() > DLUPDATE_QUEUE_RESUME + 1) DLUpdateHandler_ProcessOne();
  // At DLUPDATE_QUEUE_RESUME + 1 items the queue still refuses values; one more processed item
  // lets them in again, and the recovery is logged once.
  EXPECT_EQ(DLUpdateHandler_AddValues(1, 1, &v, true), 0);
  DLUpdateHandler_ProcessOne();
  EXPECT_EQ(DLUpdateHandler_AddValues(1, 1, &v, true), 1);
  EXPECT_EQ(log.Count("has dropped from being filled"), 1);
  EXPECT_EQ(log.Count("refusing to insert any more"), 1);
}

TEST_F(DataLogTest, LogExtractsWaitForTheHeldResultWithoutHoldingBackValues) {
  Bind(1, 0, 1);
  int64_t t0 = DataLogClock::now;
  Values({{1, 1.5}});
  Values({{1, 2.25}});
  DBInterf_Commit(db);
  LogMailRequest* first = NewMail(1, static_cast<int>(t0), static_cast<int>(t0) + 100, "Log %Y", 50, false);
  ASSERT_EQ(DLUpdateHandler_RequestLogMail(first), 1);
  Drain();
  // The held result is the request itself, filled in: status 1, rows found, and lastEpoch at the
  // last row, t0 + 1.
  ASSERT_EQ(DLUpdateHandler_GetLogMailResult(), first);
  EXPECT_EQ(first->status, 1);
  EXPECT_EQ(first->hasRows, 1);
  EXPECT_EQ(first->lastEpoch, t0 + 1);
  char year[8];
  time_t last = static_cast<time_t>(t0 + 1);
  struct tm tmv;
  // The subject's %Y is filled from the last row's epoch in local time, so the expected text is
  // built the same way.
  strftime(year, sizeof year, "%Y", localtime_r(&last, &tmv));
  EXPECT_EQ(std::string(first->subject), std::string("Log ") + year);
  std::string body = first->body;
  EXPECT_EQ(body.substr(0, 7), "Values\n");
  EXPECT_NE(body.find("\t1.5\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\t2.25\n"), std::string::npos) << body;

  // Another request waits while the first result is held; values behind it are written.
  LogMailRequest* second = NewMail(1, static_cast<int>(t0), static_cast<int>(t0) + 100, "x", 20, true);
  ASSERT_EQ(DLUpdateHandler_RequestLogMail(second), 1);
  Values({{1, 3.0}});
  // The second request waits at status 0 while the first result is held, yet QueueLength is 0: the
  // batch queued behind it was already written.
  EXPECT_EQ(second->status, 0);
  EXPECT_EQ(DLUpdateHandler_QueueLength(), 0);
  // Freeing the held result lets the waiting request run at the next processing.
  DLUpdateHandler_FreeLogMailResult();
  EXPECT_EQ(DLUpdateHandler_GetLogMailResult(), nullptr);
  Drain();
  ASSERT_EQ(DLUpdateHandler_GetLogMailResult(), second);
  EXPECT_EQ(second->status, 1);
  EXPECT_STREQ(second->body, "Values\n");  // the rows went into the attachment
  EXPECT_NE(std::string(second->csv_attachment).find(";3\n"), std::string::npos) << second->csv_attachment;
  DLUpdateHandler_FreeLogMailResult();

  // A subject buffer above 200 bytes fails the request; it is still handed back to be freed.
  LogMailRequest* third = NewMail(1, static_cast<int>(t0), static_cast<int>(t0) + 100, "x", 201, false);
  ASSERT_EQ(DLUpdateHandler_RequestLogMail(third), 1);
  Drain();
  ASSERT_EQ(DLUpdateHandler_GetLogMailResult(), third);
  // The failure shows as status -1; the request must still be fetched and freed.
  EXPECT_EQ(third->status, -1);
  DLUpdateHandler_FreeLogMailResult();
  LogMailRequest* none = NewMail(1, 0, 1, "x", 20, false);
  none->idCount = 0;
  // A request with no ids is refused outright, so it is never handed back and its buffers are
  // freed here.
  EXPECT_EQ(DLUpdateHandler_RequestLogMail(none), 0);
  free(none->subject);
  free(none->body);
  free(none);
}

}  // namespace
