#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ScriptTest.h"
#include "ScriptWords.h"
#include "TestRoot.h"

namespace {

struct DocList {
  const char* Heading;  // the "### " heading of the list in docs/script.md
  ScriptWordList List;
  bool Evaluated;  // its examples are expressions that compile as they stand
};

constexpr DocList docLists[] = {
    {"Declarations", ScriptWordList::Section, false},
    {"Unary operators", ScriptWordList::UnaryOperator, false},
    {"Infix operators", ScriptWordList::InfixOperator, false},
    {"Values", ScriptWordList::ReservedValue, true},
    {"Functions", ScriptWordList::Function, true},
    {"Functions of a list", ScriptWordList::Statistic, true},
    {"SYSSTAT", ScriptWordList::SysStat, true},
    {"BUFFER values", ScriptWordList::BufferValue, false},
    {"BUFFER methods", ScriptWordList::BufferMethod, false},
    {"GROUP aggregates", ScriptWordList::GroupAggregate, false},
    {"ITERATOR values", ScriptWordList::GroupIterator, false},
};

struct DocLine {
  std::string Word, Example, Result;  // Result: the number after "is", when the line gives one
};

// The word lines of docs/script.md by heading: "- `WORD`: text. Example: `...`[ is N]".
std::map<std::string, std::vector<DocLine>> readDoc(std::vector<std::string>* bad) {
  std::ifstream in(TestSourceDir() + "/docs/script.md");
  EXPECT_TRUE(in.good()) << "docs/script.md is missing";
  const std::regex item("^- `([^`]+)`: .*"), example(".*Example: `([^`]*)`(?: is (-?[0-9.]+))?$");
  std::map<std::string, std::vector<DocLine>> out;
  std::string heading, line;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) heading = line.substr(4);
    if (line.rfind("## ", 0) == 0) heading.clear();
    std::smatch m, e;
    if (heading.empty() || !std::regex_match(line, m, item)) continue;
    if (!std::regex_match(line, e, example)) {
      bad->push_back(line);
      continue;
    }
    out[heading].push_back({m[1], e[1], e[2]});
  }
  return out;
}

// The reference names every word each parser table holds, and no other, one line and one example
// each; the examples of the expression lists compile, and those that give a result work it out.
TEST(ScriptWords, DocumentedWordsAreTheCompilersWords) {
  std::vector<std::string> bad;
  auto doc = readDoc(&bad);
  for (const std::string& line : bad) ADD_FAILURE() << "a word line without its example: " << line;
  for (const DocList& d : docLists) {
    std::set<std::string> table, written;
    for (int i = 0; const char* w = Script_Word(d.List, i); i++) table.insert(w);
    ASSERT_FALSE(table.empty()) << d.Heading;
    for (const DocLine& l : doc[d.Heading]) {
      EXPECT_TRUE(written.insert(l.Word).second) << d.Heading << ": " << l.Word << " twice";
      if (!d.Evaluated) continue;
      bool ok = false;
      std::string messages;
      double v = TestEval(l.Example, &ok, &messages);
      EXPECT_TRUE(ok) << d.Heading << ": the example of " << l.Word << " does not compile: " << messages;
      if (!l.Result.empty()) {
        EXPECT_DOUBLE_EQ(v, std::strtod(l.Result.c_str(), nullptr)) << l.Example;
      }
    }
    for (const std::string& w : table)
      EXPECT_TRUE(written.count(w)) << "docs/script.md, \"### " << d.Heading << "\": no line for " << w;
    for (const std::string& w : written)
      EXPECT_TRUE(table.count(w)) << "docs/script.md, \"### " << d.Heading << "\": the compiler has no " << w;
  }
}

}  // namespace
