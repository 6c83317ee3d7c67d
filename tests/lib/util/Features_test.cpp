/*
 * Drives Features_Load through a table of feature files, each written under a test root at
 * FEATURES_FILE. After each load it checks the return code and both fields of the global Features
 * record. Success is 0 and failure -1, and a failed load leaves BRANDED empty and MCUDEBUG zero
 * even when earlier lines had set them. Cases run in order and expect unset fields to be empty or
 * zero, so each load also starts from a cleared record.
 */
#include "Features.h"

#include <gtest/gtest.h>

#include <string>

#include "TestRoot.h"

namespace {
// One file's text, with the expected return code and the BRANDED and MCUDEBUG values after loading
// it.
struct Case {
  const char* name;
  std::string file;
  int result;
  std::string branded;
  int mcudebug;
};

const std::string b63(63, 'b');
// 5 characters of key and opening quote, 1016 v's, the closing quote and the newline add up to
// 1023; the 1024 case below has one more v and is refused.
const std::string longValue = "\"X\":\"" + std::string(1023 - 7, 'v') + "\"\n";  // 1023 with "\n"

// A whole object on one line loads with 0 yet sets nothing, and unknown or differently cased keys
// are skipped. A 63-character brand fits, while 64 is refused.
const Case cases[] = {
    {"typical", "{\n  \"BRANDED\" : \"My  Brand\" ,\n  \"Other\": [1, 2],\n\t\"MCUDEBUG\" : 1 ,\n}\n", 0,
     "My  Brand", 1},
    {"crlf and quoted number", "{\r\n\"MCUDEBUG\":\"-7\"\r\n}\r\n", 0, "", -7},
    {"blank before a quoted number", "{\n\"MCUDEBUG\":\" +3\"\n}\n", 0, "", 3},
    {"empty file", "", 0, "", 0},
    {"whole object on one line", "{\"MCUDEBUG\":1,\"BRANDED\":\"x\"}\n", 0, "", 0},
    {"no closing brace", "{\n\"BRANDED\":\"x\",\n\"MCUDEBUG\":2", 0, "x", 2},
    {"empty lines after the object", "{\n\"MCUDEBUG\":1\n}\n\n  \n", 0, "", 1},
    {"keys are case sensitive", "{\n\"mcudebug\":\"x\"\n}\n", 0, "", 0},
    {"empty brand", "{\n\"BRANDED\":\"\"\n}\n", 0, "", 0},
    {"63-character brand", "{\n\"BRANDED\":\"" + b63 + "\"\n}\n", 0, b63, 0},
    {"line of 1023 characters", "{\n" + longValue + "\"MCUDEBUG\":1\n}\n", 0, "", 1},

    {"64-character brand clears earlier values", "{\n\"MCUDEBUG\":1,\n\"BRANDED\":\"" + b63 + "b\"\n}\n", -1,
     "", 0},
    {"empty line inside the object", "{\n\"BRANDED\":\"x\",\n\n\"MCUDEBUG\":1\n}\n", -1, "", 0},
    {"empty line before the object", "\n{\n}\n", -1, "", 0},
    {"text after the object", "{\n}\nx\n", -1, "", 0},
    {"line not starting with a quote", "{\nMCUDEBUG:1\n}\n", -1, "", 0},
    {"number followed by a letter", "{\n\"MCUDEBUG\" : 1a\n}\n", -1, "", 0},
    {"empty number", "{\n\"MCUDEBUG\":\n}\n", -1, "", 0},
    {"number out of range", "{\n\"MCUDEBUG\":99999999999\n}\n", -1, "", 0},
    {"characters after a quoted value", "{\n\"BRANDED\":\"x\"y\n}\n", -1, "", 0},
    {"lone quote as value", "{\n\"BRANDED\":\"\n}\n", -1, "", 0},
    {"empty key", "{\n\"\":1\n}\n", -1, "", 0},
    {"no key separator", "{\n\"MCUDEBUG\"=1\n}\n", -1, "", 0},
    {"line of 1024 characters", "{\n\"X\":\"" + std::string(1024 - 7, 'v') + "\"\n}\n", -1, "", 0},
};
}  // namespace

TEST(Features, FilesGoodAndBad) {
  TestRoot root;
  for (const Case& c : cases) {
    root.write(FEATURES_FILE, c.file);
    EXPECT_EQ(Features_Load(FEATURES_FILE), c.result) << c.name;
    EXPECT_EQ(std::string(Features.BRANDED), c.branded) << c.name;
    EXPECT_EQ(Features.MCUDEBUG, c.mcudebug) << c.name;
  }
}

TEST(Features, MissingFileClearsTheRecord) {
  TestRoot root;
  // A good file is loaded first so that the failing load has values to clear.
  root.write(FEATURES_FILE, "{\n\"BRANDED\":\"x\",\n\"MCUDEBUG\":1\n}\n");
  ASSERT_EQ(Features_Load(FEATURES_FILE), 0);
  ASSERT_EQ(Features.MCUDEBUG, 1);
  EXPECT_EQ(Features_Load("/usr/local/www/default/fcgi/missing.json"), -1);
  EXPECT_STREQ(Features.BRANDED, "");
  EXPECT_EQ(Features.MCUDEBUG, 0);
}

// The development root must start the program: its feature file has to load.
TEST(Features, DevRootFileLoads) {
  TestRoot root(true);
  EXPECT_EQ(Features_Load(FEATURES_FILE), 0);
  EXPECT_EQ(Features.MCUDEBUG, 0);
}
