/*
 * Tests the multipart form reader on bodies held in memory. A good form yields its putpar value,
 * its file name and the exact file bytes. Each kind of malformed form is refused with its own
 * error text. readForm feeds a body through a MultipartSource whose two callbacks read one byte or
 * a run of bytes from a string. It calls Multipart_ReadHeader with the boundary and the declared
 * length, and only on success copies form.fileLength bytes with Multipart_CopyFile, which the
 * header read must set first.
 */
#include "Multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The boundary every test body is built with and readForm passes to both reader calls.
const std::string B = "tvBoundary0123";

// Serves a string as the reader's input; pos only grows and never passes data.size().
struct MemoryInput {
  std::string data;
  size_t pos = 0;
  // The first callback returns one byte or -1 at the end; the second copies up to count bytes and
  // returns how many, 0 once the data is used up.
  MultipartSource source() {
    return {this,
            [](void* c) {
              auto* in = static_cast<MemoryInput*>(c);
              // The cast to unsigned char keeps a 0xFF byte apart from the -1 end marker.
              return in->pos < in->data.size() ? static_cast<unsigned char>(in->data[in->pos++]) : -1;
            },
            [](void* c, char* buf, int count) {
              auto* in = static_cast<MemoryInput*>(c);
              // pos never exceeds the size, so the subtraction cannot wrap; near the end fewer
              // than count bytes are returned.
              size_t n = std::min(in->data.size() - in->pos, static_cast<size_t>(count));
              in->data.copy(buf, n, in->pos);
              in->pos += n;
              return static_cast<int>(n);
            }};
  }
};

// Builds a whole putpar part whose value ends at the CRLF before the next boundary.
std::string putparPart(const std::string& value) {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"putpar\"\r\n\r\n" + value + "\r\n";
}
// Builds the file part's header rows up to its empty row; the file bytes must follow directly.
std::string filePart(const std::string& disposition = "filename=\"a.bin\"") {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"userfile\"; " + disposition +
         "\r\nContent-Type: image/png\r\n\r\n";
}
// A 22-byte closing line: CRLF, "--", the 14-byte boundary, "--", CRLF.
const std::string closing = "\r\n--" + B + "--\r\n";

// The bytes passed to the copy callback, and the error of the first step that failed, or null.
struct Copied {
  std::string file;
  const char* error;
};

// Reads the form and, when it is good, its file. The error of whichever step refused it.
Copied readForm(const std::string& body, MultipartForm* form, long long declared = -1) {
  MemoryInput in{body};
  MultipartSource src = in.source();
  // A negative declared length stands for the body's own size; tests pass a different one to cut
  // the input short or promise more than it holds.
  const char* error =
      Multipart_ReadHeader(&src, B.c_str(), declared < 0 ? static_cast<long long>(body.size()) : declared, form);
  if (error) return {"", error};
  // The copy reads through this one block, so a file longer than MULTIPART_BLOCK_SIZE takes
  // several rounds.
  std::vector<char> block(MULTIPART_BLOCK_SIZE);
  std::string file;
  error = Multipart_CopyFile(&src, B.c_str(), form->fileLength, block.data(),
                             [](void* ctx, const char* d, int n) {
                               static_cast<std::string*>(ctx)->append(d, static_cast<size_t>(n));
                               // The callback returns 0 for every block it is given.
                               return 0;
                             },
                             &file);
  return {file, error};
}

TEST(Multipart, GoodFormGivesTheRequestAndTheExactFile) {
  // Static storage, so the form is zero-initialised and lives outside the test's stack frame.
  static MultipartForm form;
  // File bytes that look like form lines and more than one block.
  std::string content = "\r\n--" + B + "\r\n" + std::string(MULTIPART_BLOCK_SIZE + 17, '\0') + "--" + B + "--";
  // The file bytes hold a CRLF-boundary line, NUL bytes and a closing-looking line, and run 17
  // bytes past one block, so only an exact length count can return them whole.
  Copied r = readForm(putparPart("{EDIT X(1)\r\n\r\n{A=1;}}") + filePart() + content + closing, &form);
  EXPECT_EQ(r.error, nullptr);
  // Each row of the value ends in one space in place of its CRLF: the two line breaks give two
  // spaces and the last row a trailing one.
  EXPECT_STREQ(form.putpar, "{EDIT X(1)  {A=1;}} ");
  EXPECT_STREQ(form.fileName, "a.bin");
  EXPECT_EQ(r.file, content);
}

// One malformed body, a name for the trace, and the exact error text it must give.
struct BadForm {
  const char* what;
  std::string body;
  const char* error;
};

TEST(Multipart, MalformedFormsAreRefusedWithTheirReason) {
  const std::string good = putparPart("{X}") + filePart();
  // "wrong closing" keeps the closing at 22 bytes by writing "-!" for "--", so the file length
  // still comes out as 4 and only the closing's content is wrong. "no room for closing" leaves 5
  // bytes after the header, too few for the 22-byte closing. Four 300-byte rows each pass the row
  // check yet together are refused, while one 400-byte row is refused alone.
  const std::vector<BadForm> cases = {
      {"other boundary", "--tvOtherBoundary\r\n" + good.substr(good.find('\n') + 1) + "1" + closing,
       "Could not find first boundary."},
      {"boundary without line end", "--" + B, "Could not find first boundary."},
      {"putpar name", "--" + B + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n", "Could not find C-disp for putpar."},
      {"no empty line", "--" + B + "\r\nContent-Disposition: form-data; name=\"putpar\"\r\nx\r\n",
       "Could not find row after C-disp for putpar."},
      {"value cut", putparPart("{X}").substr(0, putparPart("{X}").size() - 2), "Could not find value for putpar."},
      {"putpar too long", putparPart(std::string(300, 'a') + "\r\n" + std::string(300, 'b') + "\r\n" +
                                     std::string(300, 'c') + "\r\n" + std::string(300, 'd')),
       "Value of putpar to long."},
      {"empty file name", putparPart("{X}") + filePart("filename=\"\"") + "1" + closing,
       "Could not find C-disp/filename for file."},
      {"no file field", putparPart("{X}") + "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n",
       "Could not find C-disp/filename for file."},
      {"no content type", putparPart("{X}") + "--" + B +
                              "\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a\"\r\n\r\n",
       "Could not find C-type for file."},
      {"no empty row", good.substr(0, good.size() - 2) + "x\r\n", "Could not find empty row before file."},
      {"row too long", putparPart(std::string(400, 'a')), "Row to long."},
      {"ends in the form", putparPart("{X}"), "Form ends before the file."},
      {"no room for closing", good + "12345", "Form ends before the file."},
      {"wrong closing", good + "1234" + "\r\n--" + B + "-!\r\n", "Could not find last boundary."},
  };
  // The same form is reused for every case; each case reads a new body into it.
  static MultipartForm form;
  for (const BadForm& c : cases) {
    SCOPED_TRACE(c.what);
    // SCOPED_TRACE names the case in any failure, since the loop stops at the first null error.
    const char* error = readForm(c.body, &form).error;
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
  }
  // A declared length shorter than the body stops the reading there.
  std::string body = good + "1234" + closing;
  // One byte short of good drops the final LF of the file part's empty row, so that row is never
  // found.
  EXPECT_STREQ(readForm(body, &form, static_cast<long long>(good.size()) - 1).error, "Could not find empty row before file.");
  // Longer than the body: the file cannot be complete.
  EXPECT_STREQ(readForm(body, &form, static_cast<long long>(body.size()) + 10).error,
               "Not all bytes were received from standard input.");
}

// The value runs from after "name=" to the first separator character, and it is cut to fit out
// with its NUL.
TEST(Multipart, FormFieldReader) {
  char out[16];
  EXPECT_EQ(Multipart_GetFormField("multipart/form-data; boundary=----abc def=1", "boundary", out, " ", sizeof out), 0);
  EXPECT_STREQ(out, "----abc");
  // 15 characters plus the NUL fill the 16-byte buffer; the rest of the value is dropped.
  EXPECT_EQ(Multipart_GetFormField("a=1 boundary=0123456789abcdefXYZ", "boundary", out, " ", sizeof out), 0);
  EXPECT_STREQ(out, "0123456789abcde");  // cut to the out size
  // The name inside "xboundary" does not count, and the later bare "boundary" has no value, so the
  // call fails with -1.
  EXPECT_EQ(Multipart_GetFormField("xboundary=1 boundary", "boundary", out, " ", sizeof out), -1);
  // Quotes are not removed, and the value stops at the space inside them.
  EXPECT_EQ(Multipart_GetFormField("name=\"f\"; filename=\"my file\"", "filename", out, " ", sizeof out), 0);
  EXPECT_STREQ(out, "\"my");
}
}  // namespace
