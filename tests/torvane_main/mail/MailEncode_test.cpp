// Quoted-printable bodies, encoded subjects and the queue list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msmtp_api.h"

namespace {

// Runs a writer on an in-memory stream and gives what it wrote.
template <typename Fn>
std::string captured(Fn fn, int* rc) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  *rc = fn(out);
  // buf and len are valid only after the stream is closed, and the buffer then belongs to the
  // caller, hence the free.
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Every case passes through three entry points that must agree: the string encoder, the stream
// encoder over a temporary file, and qp_check_file, which gives the same rc without writing; rc 1
// means the text needed encoding, 0 that it passed unchanged.
TEST(MailEncode, QuotedPrintableBody) {
  // The 100-character line comes out as 73 characters, '=' and a line feed, then the remaining 27;
  // a 72-character line stays whole.
  const std::string hundred(100, 'a');
  struct Case {
    std::string in, out;
    int rc;
  } const cases[] = {
      {"abc", "abc=\n", 1},                                   // a last line without line feed gets a soft break
      {"ok line\n", "ok line\n", 0},                          // plain text is left alone
      {"", "", 0},
      {"blank \nnext\n", "blank =\n\nnext\n", 1},             // a blank before a line end is protected
      {"x\nFrom me\n", "x\n=46rom me\n", 1},                  // no line may look like an mbox separator
      {"x\nFromage\n", "x\nFromage\n", 0},
      {"x\nFro", "x\nFro=\n", 1},                             // text ends inside the look-ahead
      {"From me\n", "From me\n", 0},                          // the first line is not after a line feed
      {".\n", "=2E\n", 1},                                    // a line of a point alone ends SMTP data
      {"a=b\r\n", "a=3Db=0D\n", 1},
      {"\xC3\xA5\n", "=C3=A5\n", 1},
      {"\ttab\n", "\ttab\n", 0},
      {hundred + "\n", std::string(73, 'a') + "=\n" + std::string(27, 'a') + "\n", 1},
      {std::string(72, 'a') + "\n", std::string(72, 'a') + "\n", 0},
  };
  for (const auto& c : cases) {
    int rc;
    EXPECT_EQ(captured([&](FILE* o) { return qp_encode_buf(c.in.c_str(), o); }, &rc), c.out) << c.in;
    EXPECT_EQ(rc, c.rc) << c.in;
    // The stream forms agree with the text form.
    FILE* in = tmpfile();
    // The same input is rewound before each reader, since both the encoder and the check read from
    // the current file position.
    fwrite(c.in.data(), 1, c.in.size(), in);
    rewind(in);
    EXPECT_EQ(captured([&](FILE* o) { return qp_encode_file(in, o); }, &rc), c.out) << c.in;
    EXPECT_EQ(rc, c.rc) << c.in;
    rewind(in);
    EXPECT_EQ(qp_check_file(in), c.rc) << c.in;
    fclose(in);
  }
}

// An encoded subject is a single UTF-8 Q word in which blanks become '_', which is why a literal
// '_' is escaped as =5F; CR and LF also each become '_', while the bell alone turns into a blank
// with rc 0.
TEST(MailEncode, Subject) {
  struct Case {
    const char* in;
    const char* out;
    int rc;
  } const cases[] = {
      {"Test mail", "Test mail\n", 0},
      {"Alarm. at 12:00", "=?UTF-8?Q?Alarm=2E_at_12=3A00?=\n", 1},
      {"Gr\xC3\xA5", "=?UTF-8?Q?Gr=C3=A5?=\n", 1},
      {"a_b", "=?UTF-8?Q?a=5Fb?=\n", 1},
      // Outside text never starts a header line of its own.
      {"x\r\nBcc: evil@example.net", "=?UTF-8?Q?x__Bcc=3A_evil=40example=2Enet?=\n", 1},
      {"bell\x07", "bell \n", 0},
  };
  for (const auto& c : cases) {
    int rc;
    EXPECT_EQ(captured([&](FILE* o) { return mime_encode_subject(c.in, o); }, &rc), c.out) << c.in;
    EXPECT_EQ(rc, c.rc) << c.in;
  }
  // A long subject is encoded whole.
  std::string longSubject(256, '.');
  int rc;
  std::string out = captured([&](FILE* o) { return mime_encode_subject(longSubject.c_str(), o); }, &rc);
  // The prefix "=?UTF-8?Q?" has 10 characters, every '.' becomes "=2E", and "?=" plus the line
  // feed add 3: one word, never split.
  EXPECT_EQ(out.size(), 10 + 256 * 3 + 3u);
}

// Payloads carry only a host index, so the callbacks can record which entries were released or
// notified; the static self lets these plain-function callbacks reach the running fixture.
class MailQueueList : public ::testing::Test {
 protected:
  MailQueue* q = mail_queue_create();
  std::vector<int> released, notified;
  static MailQueueList* self;
  void SetUp() override { self = this; }
  // Whatever a test leaves in the queue is released through release here; a test that frees the
  // queue itself sets q to null first.
  void TearDown() override { mail_queue_destroy(&q, release); }
  static void release(MailPayload* p) {
    self->released.push_back(p->mailHostIndex);
    delete p;
  }
  static void notify(MailPayload* p) { self->notified.push_back(p->mailHostIndex); }
  void add(int id, int sec) { ASSERT_EQ(mail_queue_append(q, sec, 0, new MailPayload{id, nullptr, nullptr}), 0); }
  int current() {
    MailPayload* p = mail_queue_get_current(q, nullptr, nullptr, nullptr);
    return p ? p->mailHostIndex : -1;
  }
};
MailQueueList* MailQueueList::self = nullptr;

TEST_F(MailQueueList, CursorWalksTheRingAndRemovalMovesIt) {
  // The cursor starts on the first appended entry 1; prev wraps to 3, and two next steps lead
  // through 1 to 2.
  add(1, 100), add(2, 50), add(3, 50);
  EXPECT_EQ(current(), 1);
  mail_queue_prev(q);
  EXPECT_EQ(current(), 3);
  mail_queue_next(q);
  mail_queue_next(q);
  mail_queue_save_cursor(q);
  mail_queue_remove_current(q, release);  // removes 2; cursor and saved cursor move to 3
  EXPECT_EQ(released, std::vector<int>{2});
  EXPECT_EQ(current(), 3);
  mail_queue_rewind(q);
  mail_queue_restore_cursor(q);
  EXPECT_EQ(current(), 3);
  int old, attempts, processed;
  mail_queue_set_processed(q);
  // Entry 3 was fetched after the prev step, after the removal, after the restore and here, which
  // makes four attempts.
  mail_queue_get_current(q, &old, &attempts, &processed);
  EXPECT_EQ(attempts, 4) << "every fetch counts";
  EXPECT_EQ(processed, 1);
  mail_queue_remove_current(q, release);
  mail_queue_remove_current(q, release);
  EXPECT_EQ(mail_queue_count(q), 0);
  EXPECT_EQ(mail_queue_get_current(q, &old, &attempts, &processed), nullptr);
  // On an empty queue the fetch gives null and still writes 0 to attempts.
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(mail_queue_free(q), 0);
  q = nullptr;
}

TEST_F(MailQueueList, OldestIsFirstAppendedOfTheSmallestSecondAndMarkingCountsOnce) {
  // 2 and 3 share the smallest second 50, and 2 wins as the first appended; marking before 71 then
  // catches 3 (50) and 4 (70) but not 2, which is already marked, so it returns 2 and leaves 1
  // (100) as the only entry remove_oldest can take.
  add(1, 100), add(2, 50), add(3, 50), add(4, 70);
  EXPECT_EQ(mail_queue_select_oldest(q)->mailHostIndex, 2);
  EXPECT_EQ(current(), 2);
  EXPECT_EQ(mail_queue_mark_oldest_old(q, notify), 1);
  EXPECT_EQ(mail_queue_select_oldest(q)->mailHostIndex, 3) << "marked entries are passed over";
  EXPECT_EQ(mail_queue_mark_old_before(q, 71, notify), 2);
  EXPECT_EQ(mail_queue_remove_oldest(q, release), 1);
  EXPECT_EQ(released, std::vector<int>{1});
  EXPECT_EQ(mail_queue_remove_oldest(q, release), 0) << "only marked ones left";
  EXPECT_EQ(mail_queue_mark_all_old(q, notify), 0);
  EXPECT_EQ(notified, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(mail_queue_old_count(q), mail_queue_count(q));
  // free refuses with -1 while entries remain and with -2 on null; destroy releases the rest and
  // clears the slot.
  EXPECT_EQ(mail_queue_free(q), -1) << "entries remain";
  EXPECT_EQ(mail_queue_free(nullptr), -2);
  EXPECT_EQ(mail_queue_destroy(&q, release), 0);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(released.size(), 4u);
  EXPECT_EQ(mail_queue_destroy(&q, release), 0) << "an empty slot";
}

TEST(MailTestSlot, OwnerAskingForTheOutcomeEndsTheTest) {
  // The slot is global: only the call with 7 and 3, matching its stored pair, resets state from 2
  // to 0, and the slot is reassigned before the test ends.
  mqueue_test_slot = {2, 0, 0, 0, 7, 3, nullptr};
  EXPECT_EQ(mqueue_api_get_test_send_state(8, 3), 0);
  EXPECT_EQ(mqueue_test_slot.state, 2) << "another resource does not end it";
  EXPECT_EQ(mqueue_api_get_test_send_state(7, 3), 0);
  EXPECT_EQ(mqueue_test_slot.state, 0);
  mqueue_test_slot = {0, 0, -1, 0, -1, 0, nullptr};
}

}  // namespace
