// Module firmware packets: the manifest rules, and packets from upload to start-up through the
// whole parameter bank (file resources of the packet kind carry them), including the refused
// ones: a bad trailer, hostile archive members, a second packet for the same module type.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Crc.h"
#include "DBInterf.h"
#include "ExpModPacket.h"
#include "ExpModPacketTestUtil.h"
#include "ExpModUpgrade.h"
#include "FileRes.h"
#include "FileSignature.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "ParBankModules.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "TestRoot.h"
#include "Tokenizer.h"
#include "WholeBank.h"

namespace {

// Builds a tokenizer over the text, reads the manifest into p and destroys the tokenizer again,
// returning the reader's code unchanged: the cases below expect 0 for an accepted manifest and -3
// for every refused one.
int ReadManifestText(const std::string& text, ExpModPacket* p) {
  Tokenizer* tok = Tokenizer_CreateFromBuff("manifest", text.c_str(), static_cast<int>(text.size()));
  // The request parsing in the index test sets braces as symbols the same way before handing the
  // tokenizer on.
  Tokenizer_SetBracesAsSymbols(tok);
  int rc = ExpModPacket_ReadManifest(tok, p);
  Tokenizer_Destroy(tok);
  return rc;
}

// Builds one element of the manifest's Files array from seven members in a fixed order. drop
// leaves out the member with that key, and extra is pasted in raw before the closing brace, so it
// must begin with ", ". For example, FileObject("a", 1, ", \"Version\": 70", "Version") moves
// Version to the end with the value 70.
std::string FileObject(const std::string& name, int id, const std::string& extra = "",
                       const std::string& drop = "") {
  std::string members[] = {"\"IOChannelName\": \"Firmware version\"", "\"Name\": \"" + name + "\"",
                           "\"Id\": " + std::to_string(id), "\"Description\": \"fw\"", "\"Version\": 1.5",
                           "\"Size\": 300", "\"Crc32\": 12345"};
  std::string out = "{";
  for (const std::string& m : members) {
    // The quoted key must stand at the very start of the member. Dropping "Id" therefore matches
    // only "\"Id\"" and leaves "\"IOChannelName\"" in place, even though both keys begin with I.
    if (!drop.empty() && m.find("\"" + drop + "\"") == 0) continue;
    // A size above 1 means a member already follows the "{", so the separator goes before every
    // kept member but the first, even when the first member is the one dropped.
    out += (out.size() > 1 ? ", " : "") + m;
  }
  return out + extra + "}";
}

// The index each verb may name in the two module types' write items: CMD of a packet may also
// name 0 (the test commands), RESTORE a taken slot as well as a free one, the rest a valid instance.
TEST(ExpModIndexRules, EachVerbNamesTheIndexItMay) {
  // The saved modules are put back at the end. The copy differs only in reporting a running system
  // restore, because RESTORE items are accepted only from one.
  const ParBankModules saved = ParBank_GetModules();
  ParBankModules restoring = saved;
  restoring.IsSystemRestoreRunning = [] { return 1; };  // RESTORE items come only from a restore,
  ParBank_SetModules(&restoring);                       // in system mode
  PBAccess_SetSystemMode();
  ASSERT_EQ(PBReqCommon_InitPool(), 0);
  // A packet and an upgrade record with valid struct IDs are placed in slot 2 of both tables, so 2
  // counts as taken and 3 stays free. The table entries point at these locals and are cleared
  // before the test returns.
  ExpModPacket packet{};
  packet.StructID = EXPMODPACKET_STRUCT_ID;
  ExpModUpgradeRecord candidate{};
  candidate.StructID = EXPMODUPGRADE_STRUCT_ID;
  ExpModPacket_GetTable()[2] = &packet;
  ExpModUpgrade_GetTable()[2] = &candidate;
  struct Case {
    const ResourceTypeDesc* type;
    const char* text;
    int code;
  } cases[] = {
      {&ExpModPacket_Type, "CMD EXPMODPACKET(0){Cmd=\"x\";}", 0},
      {&ExpModPacket_Type, "CMD EXPMODPACKET(2){Cmd=\"x\";}", 0},
      {&ExpModPacket_Type, "CMD EXPMODPACKET(3){Cmd=\"x\";}", PB_RESULT_INDEX},
      {&ExpModPacket_Type, "EDIT EXPMODPACKET(0){AccessLevel=50;}", PB_RESULT_INDEX},
      {&ExpModPacket_Type, "RESTORE EXPMODPACKET(2){}", 0},
      {&ExpModPacket_Type, "RESTORE EXPMODPACKET(3){}", 0},
      {&ExpModUpgrade_Type, "CMD EXPMODUPGRADE(0){Cmd=\"x\";}", PB_RESULT_INDEX},
      {&ExpModUpgrade_Type, "CMD EXPMODUPGRADE(2){Cmd=\"x\";}", 0},
      {&ExpModUpgrade_Type, "DELETE EXPMODUPGRADE(3);", PB_RESULT_INDEX},
      {&ExpModUpgrade_Type, "RESTORE EXPMODUPGRADE(2){}", 0},
      {&ExpModUpgrade_Type, "RESTORE EXPMODUPGRADE(3){}", 0},
  };
  // Each case gets a fresh tokenizer, and the pools are reset so that items from earlier cases do
  // not pile up. status starts at 1 so that the check proves the parser wrote it: -2 for a refused
  // index, 0 otherwise.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", c.text, static_cast<int>(strlen(c.text)));
    Tokenizer_SetBracesAsSymbols(tok);
    PBReqCommon_ResetPools();
    int status = 1;
    PutRequestItem* item = ResourceType_PutParser(c.type, tok, &status);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ResultCode, c.code);
    EXPECT_EQ(status, c.code ? -2 : 0);
    Tokenizer_Destroy(tok);
  }
  // Undoes the set-up in reverse: system mode off, the slot-2 pointers to the stack objects
  // removed, and the saved modules back.
  PBAccess_ClearSystemMode();
  ExpModPacket_GetTable()[2] = nullptr;
  ExpModUpgrade_GetTable()[2] = nullptr;
  ParBank_SetModules(&saved);
}

// Each case gives the reader's code and the file count it must leave. An accepted manifest must
// have a non-zero DevType and end with the file of Id 1, while a refused one must leave Files
// null. The limits shown are at most two files, a Name of at most 31 characters with no folder
// part, each member only once, DevType only at the top level, and only known DevTypes.
TEST(ExpModPacketManifest, AcceptsWhatTheRulesAllowAndRefusesTheRest) {
  // f0 has Id 0 and f1 has Id 1. In every accepted case the file of Id 1 comes last, which the
  // Files[c.files - 1] check relies on.
  const std::string f0 = FileObject("boot.bin", 0), f1 = FileObject("fw.bin", 1);
  struct Case {
    const char* what;
    std::string text;
    int rc, files;
  } cases[] = {
      {"one file", R"({"DevType": 21492, "Files": [)" + f1 + "]}", 0, 1},
      {"two files, DevType last", R"({"Files": [)" + f0 + "," + f1 + R"(], "DevType": 64005})", 0, 2},
      {"three files", R"({"DevType": 21492, "Files": [)" + f0 + "," + f1 + "," + f1 + "]}", -3, 0},
      {"no Crc32 before a whole one", R"({"DevType": 21492, "Files": [)" + FileObject("a", 0, "", "Crc32") + "," +
                                          f1 + "]}", -3, 0},
      {"no Crc32 last", R"({"DevType": 21492, "Files": [)" + FileObject("a", 0, "", "Crc32") + "]}", -3, 0},
      {"Version 70", R"({"DevType": 21492, "Files": [)" + FileObject("a", 1, ", \"Version\": 70", "Version") + "]}",
       -3, 0},
      {"Id 2", R"({"DevType": 21492, "Files": [)" + FileObject("a", 2) + "]}", -3, 0},
      {"Name of 32", R"({"DevType": 21492, "Files": [)" + FileObject(std::string(32, 'n'), 1) + "]}", -3, 0},
      {"Name of 31", R"({"DevType": 21492, "Files": [)" + FileObject(std::string(31, 'n'), 1) + "]}", 0, 1},
      {"Version twice", R"({"DevType": 21492, "Files": [)" + FileObject("a", 1, ", \"Version\": 2") + "]}", -3, 0},
      {"Size 10000001", R"({"DevType": 21492, "Files": [)" + FileObject("a", 1, ", \"Size\": 10000001", "Size") + "]}",
       -3, 0},
      {"unknown DevType", R"({"DevType": 4450, "Files": [)" + f1 + "]}", -3, 0},
      {"DevType twice", R"({"DevType": 21492, "DevType": 21492, "Files": [)" + f1 + "]}", -3, 0},
      {"DevType in a file", R"({"DevType": 21492, "Files": [)" + FileObject("a", 1, ", \"DevType\": 21492") + "]}",
       -3, 0},
      {"no DevType", R"({"Files": [)" + f1 + "]}", -3, 0},
      {"other member", R"({"DevType": 21492, "Note": 1, "Files": [)" + f1 + "]}", -3, 0},
      {"element not an object", R"({"DevType": 21492, "Files": [1])", -3, 0},
      {"no files", R"({"DevType": 21492, "Files": []})", -3, 0},
      {"Name with a folder", R"({"DevType": 21492, "Files": [)" + FileObject("x/fw.bin", 1) + "]}", -3, 0},
      {"Name leaving the folder", R"({"DevType": 21492, "Files": [)" + FileObject("..", 1) + "]}", -3, 0},
      {"Id as text", R"({"DevType": 21492, "Files": [)" + FileObject("a", 1, ", \"Id\": \"1\"", "Id") + "]}", -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero-initialised for each case, so the count and the null Files seen after a refusal come
    // from this read alone.
    ExpModPacket p{};
    EXPECT_EQ(ReadManifestText(c.text, &p), c.rc) << c.text;
    EXPECT_EQ(p.FileCount, c.files);
    if (c.rc == 0) {
      EXPECT_NE(p.DevType, 0u);
      EXPECT_EQ(p.Files[c.files - 1].Id, 1u);
    } else {
      EXPECT_EQ(p.Files, nullptr);
    }
    // Called on both outcomes, which on a refusal means a null Files with a count of 0.
    ExpModPacket_FreeFiles(p.Files, p.FileCount);
  }
}

// The whole bank on a throw-away root, with packets uploaded as file resources.
class ExpModPacketTest : public WholeBankTest {
 protected:
  // Opens the whole bank on the test's root, then starts it the same way a restart in the tests
  // does.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WholeBank::Open(root));
    Start();
  }
  // The update thread is stopped before the bank starts. Tests call this again to simulate a
  // restart, which rebuilds the packets.
  void Start() {
    StopUpkeep();
    WholeBank::Start();
  }
  // Asks the file resources' update thread to stop, then polls at most 500 times 10 ms, about 5 s.
  // It carries on even if the thread is still running then.
  static void StopUpkeep() {
    FileRes_StopUpdateThread(nullptr);
    for (int i = 0; i < 500 && FileRes_IsUpdateThreadRunning(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Writes the packet's members to the fixed upload path, with a trailer only when sign is true.
  // The "bad trailer" cases pass false.
  std::string upload(const std::vector<PacketMember>& members, bool sign = true) {
    std::string path = root.path("/usr/local/www/default/upload/upload.bin");
    WritePacket(path, members, sign);
    return path;
  }
  // A FILERES item's reply codes.
  std::string newFile(const std::string& name, const std::string& extra = "") {
    // Type 12 is the file resource kind these tests give their packets, and the file name always
    // ends in .tar.gz. A name without that ending is refused by the parser with -6, as the
    // refused-packets test shows.
    return RequestHarness::Codes(RequestHarness::Write("{NEW FILERES{Name=\"" + name + "\";FileName=\"" + name +
                                                       ".tar.gz\";Type=12;" + extra + "}}"));
  }
  std::string packets() { return RequestHarness::Read("EXPMODPACKET{i>0;i;DevType;FileResIndex;FileCount;Files;}"); }
  // Folders the unpacking left below the root's /tmp.
  int leftovers() {
    int n = 0;
    if (DIR* d = opendir(root.path("/tmp").c_str())) {
      while (dirent* e = readdir(d)) n += strncmp(e->d_name, "expmod", 6) == 0;
      closedir(d);
    }
    return n;
  }
};

TEST_F(ExpModPacketTest, UploadedPacketIsStoredListedAndRebuiltAtStart) {
  const std::string fw(300, 'f'), boot(100, 'b');
  // Type 64005 with boot.bin (Id 0, version 1.0) and fw.bin (Id 1, version 2.25), followed by the
  // two members with their contents.
  upload({Manifest(64005, {{"boot.bin", 0, boot, 1.0}, {"fw.bin", 1, fw, 2.25}}), {"boot.bin", boot}, {"fw.bin", fw}});
  ASSERT_EQ(newFile("fw64005"), "0");
  std::string reply = packets();
  EXPECT_NE(reply.find("\"DevType\" : 64005"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"FileCount\" : 2"), std::string::npos) << reply;
  // The second file is listed with i 2, its Description is its name, and its Crc32 is the one
  // computed over the 300 content bytes with a start value of 0.
  EXPECT_NE(reply.find("{\"i\" : 2,\"IOChannelName\" : \"Firmware version\",\"Name\" : \"fw.bin\",\"Id\" : 1,"
                       "\"Description\" : \"fw.bin\",\"Version\" : 2.25,\"Size\" : 300,\"Crc32\" : " +
                       std::to_string(Crc_Crc32(0, fw.data(), fw.size())) + "}"),
            std::string::npos)
      << reply;
  const std::string json = "/usr/local/www/default/files/expmodpackets/fw64005.json";
  EXPECT_NE(root.read(json).find("\"DevType\""), std::string::npos);
  EXPECT_EQ(leftovers(), 0);

  // At start the packet comes from its manifest copy, or from the packet when the copy is gone.
  for (bool withCopy : {true, false}) {
    SCOPED_TRACE(withCopy);
    if (!withCopy) {
      ASSERT_EQ(remove(root.path(json).c_str()), 0);
    }
    Start();
    EXPECT_NE(packets().find("\"DevType\" : 64005"), std::string::npos);
    EXPECT_TRUE(root.exists(json));
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(ExpModPacketTest, SecondPacketForTheSameTypeNeedsForceAndThenReplacesTheFirst) {
  const std::string fw(40, 'a');
  std::vector<PacketMember> packet = {Manifest(21492, {{"fw.bin", 1, fw, 1.0}}), {"fw.bin", fw}};
  upload(packet);
  ASSERT_EQ(newFile("first"), "0");
  upload(packet);
  // Code 39 means the type already has a packet. Without Force the first packet, on file resource
  // 1, stays.
  EXPECT_EQ(newFile("second"), "39");  // another packet serves the type
  EXPECT_NE(packets().find("\"FileResIndex\" : 1"), std::string::npos);
  EXPECT_EQ(newFile("second", "Force=1;"), "0");
  std::string reply = packets();
  // The trailing comma keeps the search from matching a longer index such as 12.
  EXPECT_EQ(reply.find("\"FileResIndex\" : 1,"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"FileResIndex\" : 2"), std::string::npos) << reply;
  // 1 is the status of a free index, so the forced replacement also removed the first packet's
  // file resource and its archive.
  EXPECT_EQ(FileRes_IndexStatus(1), 1);  // the first packet's file resource went with it
  EXPECT_FALSE(root.exists("/usr/local/www/default/files/expmodpackets/first.tar.gz"));
}

TEST_F(ExpModPacketTest, RefusedPacketsLeaveNothingBehind) {
  const std::string fw(40, 'a');
  const PacketMember manifest = Manifest(21493, {{"fw.bin", 1, fw, 1.0}});
  struct Case {
    const char* what;
    std::vector<PacketMember> members;
    bool sign;
    // The expected result of ExpModPacket_ParseFile: 1 for a packet it accepts, -1 for a bad
    // trailer, -2 for a hostile member, and -3 for a missing or refused manifest.
    int rc;
  } cases[] = {
      {"good", {manifest, {"fw.bin", fw}}, true, 1},
      {"bad trailer", {manifest, {"fw.bin", fw}}, false, -1},
      {"bad trailer on a hostile packet", {manifest, {"../../evil", "x"}}, false, -1},  // checked first
      {"member leaving the folder", {manifest, {"../../evil", "x"}}, true, -2},
      {"absolute member", {manifest, {root.path("/evil"), "x"}}, true, -2},
      {"link member", {manifest, {"fw.bin", "", "/etc/passwd"}}, true, -2},
      {"no manifest", {{"fw.bin", fw}}, true, -3},
      {"manifest of three files",
       {Manifest(21493, {{"a", 0, fw, 1}, {"b", 1, fw, 1}, {"c", 1, fw, 1}}), {"fw.bin", fw}}, true, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upload(c.members, c.sign);
    // The same upload path is overwritten for each case. After every case nothing may appear at
    // either target the hostile members aim for, and no unpacking folder may remain.
    EXPECT_EQ(ExpModPacket_ParseFile("p.tar.gz", 0, 0, 0), c.rc);
    EXPECT_FALSE(root.exists("/evil"));
    EXPECT_FALSE(root.exists("/usr/local/www/default/evil"));
    EXPECT_EQ(leftovers(), 0);
  }
  EXPECT_EQ(ExpModPacket_ParseFile("p.zip", 0, 0, 0), -6);  // not a packet's name
  // Even the case that returned 1 added no packet to the list.
  EXPECT_EQ(packets().find("DevType"), std::string::npos);   // checks store nothing
}

TEST_F(ExpModPacketTest, CommandsAndDeleteKeepToTheirLimits) {
  const std::string fw(40, 'a');
  upload({Manifest(30002, {{"fw.bin", 1, fw, 1.0}}), {"fw.bin", fw}});
  ASSERT_EQ(newFile("p30002"), "0");
  using RequestHarness::Codes;
  using RequestHarness::Write;
  // Code 10 answers an unknown command, 21 an edit of DevType, and 1 a NEW item for this type.
  EXPECT_EQ(Codes(Write("{CMD EXPMODPACKET(1){Cmd=\"OTHER\";}}")), "10");
  EXPECT_EQ(Codes(Write("{EDIT EXPMODPACKET(1){DevType=5;}}")), "21");
  EXPECT_EQ(Codes(Write("{NEW EXPMODPACKET{Cmd=\"x\";}}")), "1");

  // A packet whose file resource is in use stays.
  ASSERT_EQ(ExpModPacket_SetFileResInUse(1, 1), 1);
  EXPECT_EQ(Codes(Write("{DELETE EXPMODPACKET(1);}")), "25");
  ASSERT_EQ(ExpModPacket_SetFileResInUse(1, 0), 1);
  EXPECT_EQ(Codes(Write("{DELETE EXPMODPACKET(1);}")), "0");
  EXPECT_EQ(ExpModPacket_Get(1), nullptr);

  // The test command reads only packets of the packet folder, from their manifest copies.
  EXPECT_EQ(Codes(Write("{CMD EXPMODPACKET(0){Cmd=\"TEST_PARSEFILE=../../../etc/x.tar.gz\";}}")), "1");
  EXPECT_EQ(Codes(Write("{CMD EXPMODPACKET(0){Cmd=\"TEST_PARSEFILE=/etc/x.tar.gz\";}}")), "1");
  EXPECT_EQ(ExpModPacket_FindFreeIndex(), 1);
  // Parsing by file name refills the free slot 1. The packet it makes has FileResIndex 0, since it
  // belongs to no file resource.
  EXPECT_EQ(Codes(Write("{CMD EXPMODPACKET(0){Cmd=\"TEST_PARSEFILE=p30002.tar.gz\";}}")), "0");
  ASSERT_NE(ExpModPacket_Get(1), nullptr);
  EXPECT_EQ(ExpModPacket_Get(1)->FileResIndex, 0);
  EXPECT_EQ(ExpModPacket_Get(1)->DevType, 30002u);
}

}  // namespace
