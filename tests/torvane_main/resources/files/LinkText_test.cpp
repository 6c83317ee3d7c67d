// Link texts that need no page of the bank: tunnels, file targets, targets of kinds without one,
// and the texts that cannot travel or come back. Pages of summaries go through the system test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LinkText.h"
#include "System.h"

namespace {

// Turns the unit number into plain decimal text through an unsigned cast, so the expected template
// paths can be built as VANDO(<unit>) for whatever unit the test runs on.
std::string Unit() { return std::to_string(static_cast<unsigned>(System_GetUnitNumber())); }

// The template form's text between "=\"" and "\";", or "ERROR".
std::string ToTemplate(const std::string& text) {
  // The template form is written into this fixed buffer; a negative length from the call is
  // treated as failure and reported as "ERROR".
  char out[16384];
  int n = LinkText_TemplateForm(text.c_str(), 0, out, sizeof out);
  if (n < 0) return "ERROR";
  std::string s(out, static_cast<size_t>(n));
  // Every successful template form is checked to be wrapped as =" ... "; and the wrapper is
  // stripped, so for an output of ="abc"; (7 bytes) substr(2, 3) hands back abc.
  EXPECT_EQ(s.substr(0, 2), "=\"");
  EXPECT_EQ(s.substr(s.size() - 2), "\";");
  return s.substr(2, s.size() - 4);
}

std::string FromTemplate(const std::string& text) {
  char buffer[2048];
  // The text is copied into a writable buffer because the restored form comes back in the same
  // buffer; input longer than 2047 bytes would be cut here.
  snprintf(buffer, sizeof buffer, "%s", text.c_str());
  return LinkText_RestoreForm(buffer) ? buffer : "ERROR";
}

TEST(LinkText, TemplateForm) {
  const std::string u = Unit();
  // Each pair is the input and its expected inner text: targets and tunnels of -1 pass unchanged,
  // a file target of 1025, a target of 257 under kind 2, a tunnel of 11 or a non-number is
  // refused, and tunnel 3 comes out zero-padded as 03.
  const std::pair<std::string, std::string> cases[] = {
      {"{'Type':4,'Target':12}", "{'Type':4,'Target':'VANDO(" + u + ").FILERES(12)'}"},
      {"{'Type':4,'Target':-1}", "{'Type':4,'Target':-1}"},
      {"{'Type':4,'Target':1025}", "ERROR"},
      {"{'Type':2,'Target':5,'Tunnel':'3'}", "{'Type':2,'Target':5,'Tunnel':'VANDO(" + u + ").TUNNEL(03)'}"},
      {"{'Type':2,'Target':5,'Tunnel':'-1'}", "{'Type':2,'Target':5,'Tunnel':'-1'}"},
      {"{'Type':2,'Target':5,'Tunnel':'11'}", "ERROR"},
      {"{'Type':2,'Target':5,'Tunnel':'x'}", "ERROR"},
      {"{'Type':2,'Target':-1}", "{'Type':2,'Target':-1}"},
      {"{'Type':2,'Target':257}", "ERROR"},
      {"{'Type':7,'Target':'web'}", "{'Type':7,'Target':'web'}"},
      {"{'Target':3}", "ERROR"},   // no kind
      {"{'Type':2}", "ERROR"},     // no target
      // A quote in a text travels escaped.
      {"{'Type':9,'Target':0,'Label':'a\"b'}", "{'Type':9,'Target':0,'Label':'a\\\"b'}"},
  };
  // Streaming the input into the failure message names the row of the table that went wrong.
  for (const auto& [text, want] : cases) EXPECT_EQ(ToTemplate(text), want) << text;
}

TEST(LinkText, RestoreForm) {
  const std::string u = Unit();
  // Any unit other than this one works; paths naming it restore to -1 instead of failing.
  const std::string other = std::to_string(static_cast<unsigned>(System_GetUnitNumber()) + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"{'Type':4,'Target':'VANDO(" + u + ").FILERES(12)'}", "{'Type':4,'Target':12}"},
      {"{'Type':4,'Target':'VANDO(" + other + ").FILERES(12)'}", "{'Type':4,'Target':-1}"},
      {"{'Type':4,'Target':'VANDO(" + u + ").FILERES(2000)'}", "ERROR"},
      {"{'Type':4,'Target':'somewhere'}", "ERROR"},
      {"{'Type':2,'Target':5,'Tunnel':'VANDO(" + u + ").TUNNEL(03)'}", "{'Type':2,'Target':5,'Tunnel':'03'}"},
      {"{'Type':2,'Target':5,'Tunnel':'VANDO(" + other + ").TUNNEL(03)'}", "{'Type':2,'Target':5,'Tunnel':'-1'}"},
      {"{'Type':2,'Target':5,'Tunnel':'VANDO(" + u + ").TUNNEL(12)'}", "ERROR"},
      {"{'Type':2,'Target':5,'Tunnel':'7'}", "{'Type':2,'Target':5,'Tunnel':'7'}"},
      {"{'Type':2,'Target':-1}", "{'Type':2,'Target':-1}"},
      {"{'Type':2,'Target':'VANDO(" + other + ").SUMMARY(9)'}", "{'Type':2,'Target':-1}"},
      {"{'Type':2,'Target':'VANDO(" + u + ").SUMMARY(9)'}", "{'Type':2,'Target':9}"},
      // A path that names no summary here.
      {"{'Type':2,'Target':'TEMPLATE_ROOT(X).SUMMARY(Y)'}", "ERROR"},
      {"{'Type':7,'Target':'web'}", "{'Type':7,'Target':'web'}"},
      {"{'Target':'VANDO(" + u + ").FILERES(1)'}", "ERROR"},
  };
  // As with the template table, a mismatch reports the input text alongside the two values.
  for (const auto& [text, want] : cases) EXPECT_EQ(FromTemplate(text), want) << text;
}

}  // namespace
