// IO units, IO channels, connections, sensor tables and formulas on a throw-away database, with
// the board's measurement tables standing in for the board: the scaling and conversion order of
// the value transfer, values moving between applications in one second, use flags, identifiers,
// the sensor files and the loading of stored units.
#include <gtest/gtest.h>


#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppScript.h"
#include "Application.h"
#include "Channel.h"
#include "Connection.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "IOUnitCreate.h"
#include "Interpolation.h"
#include "Measure_VB20.h"
#include "PBReqPutParser.h"
#include "ParserPrint.h"
#include "ResTest.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "ResourceType.h"
#include "ScriptFormula.h"
#include "SensorTypeDef.h"
#include "WatchDogStandIn.h"

namespace {

class IOFixture : public ResFixture {
 protected:
  void SetUp() override {
    ResFixture::SetUp();
    startIO();
    ASSERT_EQ(IOUnit_StartUpInit(), 1);
  }
  void TearDown() override {
    IOUnit_Shutdown();
    IOChannel_Shutdown();
    Connection_Init();
    IOChannel_Init();
    IOUnit_Init();
    SensorTypeDef_Init();
    ResFixture::TearDown();
  }
  void startIO() {
    IOUnit_Shutdown();
    IOChannel_Shutdown();
    IOUnit_Init();
    SensorTypeDef_Init();
    IOChannel_Init();
    Connection_Init();
    for (const ResourceTypeDesc* d : {&IOUnit_Type, &IOChannel_Type, &Connection_Type}) {
      ASSERT_EQ(ResourceType_CheckTable(d), 0) << d->Keyword;
      ResourceType_InitData(d);
    }
    ResourceType_InitData(&SensorTypeDef_Type);
  }
  int boardChannel(int direction, int connection) {
    for (int i = 1; i <= IOChannel_GetMaxIndex(); i++) {
      IOChannelRecord* r = IOChannel_Get(i);
      if (r && r->ParentIOUnit == 1 && r->Direction == direction && r->ConnectionIO == connection) return i;
    }
    return -1;
  }
  int newIndex(const std::string& text) {
    std::string reply = write(text);
    size_t at = reply.find("\"i\" : ");
    EXPECT_EQ(codes(reply), "0") << text << reply;
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
};

// A fresh database gets the board unit with its outputs, inputs and status channel; a second
// start finds it and makes nothing.
TEST_F(IOFixture, BaseUnitOnceWithOutputsThenInputsThenStatus) {
  ASSERT_EQ(IOUnit_GetType(1), 0);
  EXPECT_STREQ(IOUnit_GetIdentifier(1), "VandoBase30");
  EXPECT_EQ(IOChannel_GetMaxIndex(), 20 + 38 + 1);
  EXPECT_EQ(boardChannel(0, 0), 1);
  EXPECT_EQ(boardChannel(1, 0), 21);
  EXPECT_EQ(IOChannel_Get(59)->ConnectionIO, IOUNIT_STATUS_CONNECTION);
  EXPECT_EQ(rows("SELECT MOAllowed FROM IOCHANNEL WHERE i IN (20, 21)"), "1;0;");
  startIO();
  ASSERT_EQ(IOUnit_StartUpInit(), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM IOUNIT"), "1;");
  EXPECT_EQ(rows("SELECT count(*) FROM IOCHANNEL"), "59;");
}

// Inputs scale, convert and apply the formula; outputs apply override, formula and the inverse
// scale; a failed read keeps the value or falls back to the default.
TEST_F(IOFixture, TransferOrderOfBothDirections) {
  const int in = boardChannel(1, 14), out = boardChannel(0, 3);
  ASSERT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(in) + "){Scale=2;Offset=10;}}")), "0");
  ASSERT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(out) + "){Scale=2;Offset=10;}}")), "0");
  Measure_SetInputValue(14, 20);
  IOChannel_ReadInput(in);
  EXPECT_EQ(IOChannel_Get(in)->Value, 30);
  EXPECT_EQ(IOChannel_WriteOutput(out, 30), 1);
  EXPECT_EQ(IOChannel_Get(out)->RawValue, 20);
  double board = 0;
  Measure_GetOutputValue(3, &board);
  EXPECT_EQ(board, 20);
  EXPECT_EQ(IOChannel_WriteOutput(in, 1), 0);  // an input takes no value

  // An override of 5: the channel keeps what it was given, the unit gets (5 + 10) / 2.
  IOChannel_SetMOValue(out, 5);
  IOChannel_SetMOActive(out, 1);
  IOChannel_WriteOutput(out, 30);
  EXPECT_EQ(IOChannel_Get(out)->Value, 30);
  EXPECT_EQ(IOChannel_Get(out)->RawValue, 7.5);
  double effective = 0;
  ASSERT_EQ(IOChannel_GetValue(out, &effective), 1);
  EXPECT_EQ(effective, 5);

  // Formulas: a compiled one works both ways, after scaling on inputs and before it on outputs.
  ASSERT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(in) + "){ScriptFormula=\"x*2+1\";}}")), "0");
  IOChannel_ReadInput(in);
  EXPECT_EQ(IOChannel_Get(in)->Value, 61);
  IOChannel_SetMOActive(out, 0);
  ASSERT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(out) + "){ScriptFormula=\"x+\";}}")), "0");
  IOChannel_WriteOutput(out, 30);  // a formula that does not compile is skipped
  EXPECT_EQ(IOChannel_Get(out)->RawValue, 20);

  // A unit without bus never reads: the value stays, or becomes the default when asked for.
  const int spare = newIndex("{NEW IOUNIT{Name=\"s\";Type=4;}}");
  const int keep = newIndex("{NEW IOCHANNEL{ParentIOUnit=" + std::to_string(spare) +
                            ";ConnectionIO=0;Direction=1;DefaultValue=7;Value=3;}}");
  const int fall = newIndex("{NEW IOCHANNEL{ParentIOUnit=" + std::to_string(spare) +
                            ";ConnectionIO=1;Direction=1;DefaultValue=7;DefaultOnError=1;}}");
  IOChannel_ReadInput(keep);
  IOChannel_ReadInput(fall);
  EXPECT_EQ(IOChannel_Get(keep)->Value, 3);
  EXPECT_EQ(IOChannel_Get(keep)->State, 0);
  EXPECT_EQ(IOChannel_Get(fall)->Value, 7);
}

// A scaled-only target gets the connection's value and the inverse scale every second, and an
// output nobody targets is still written with its own value.
TEST_F(IOFixture, CycleHandlesEveryChannelOnce) {
  const int calc = newIndex("{NEW IOUNIT{Name=\"c\";Type=5;}}");
  const int scaled = newIndex("{NEW IOCHANNEL{ParentIOUnit=" + std::to_string(calc) +
                              ";ConnectionIO=0;Direction=2;Scale=4;Offset=2;}}");
  const int chan = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"src\";Value=10;}}");
  newIndex("{NEW CONNECTION{SourceType=1;SourceIndex=" + std::to_string(chan) + ";TargetType=7;TargetIndex=" +
           std::to_string(scaled) + ";}}");
  const int out = boardChannel(0, 5);
  IOChannel_SetValue(out, 1);
  Connection_UpdateIOChannelSources();
  Connection_TransferToIOChannels();
  EXPECT_EQ(IOChannel_Get(scaled)->Value, 10);
  EXPECT_EQ(IOChannel_Get(scaled)->RawValue, 3);
  EXPECT_EQ(IOChannel_Get(scaled)->State, 1);
  double board = 0;
  Measure_GetOutputValue(5, &board);
  EXPECT_EQ(board, 1);
  for (int i = 1; i <= IOChannel_GetMaxIndex(); i++) {
    const IOChannelRecord* r = IOChannel_Get(i);
    EXPECT_TRUE(!r || r->Handled == 1) << i;
  }
}

// IO channel -> X (application 3) -> Y (application 4): Y has this second's value as soon as
// application 3 has run, and the run order sees the two applications joined.
TEST_F(IOFixture, ChainSettlesWithinOneSecond) {
  const int in = boardChannel(1, 2);
  const int x = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"X\";}}");
  const int y = newIndex("{NEW CHANNEL{AppIndex=4;Identifier=\"Y\";}}");
  newIndex("{NEW CONNECTION{SourceType=7;SourceIndex=" + std::to_string(in) + ";TargetType=1;TargetIndex=" +
           std::to_string(x) + ";}}");
  const int xy = newIndex("{NEW CONNECTION{SourceType=1;SourceIndex=" + std::to_string(x) +
                          ";TargetType=1;TargetIndex=" + std::to_string(y) + ";}}");
  int source = 0, target = 0;
  ASSERT_EQ(Connection_GetChannelApps(xy, &source, &target), 1);
  EXPECT_EQ(source, 3);
  EXPECT_EQ(target, 4);
  EXPECT_EQ(Connection_GetMaxIndex(), xy);

  Measure_SetInputValue(2, 42);
  Connection_UpdateIOChannelSources();
  Connection_TransferToChannels();
  double got = 0;
  Channel_GetValue(x, &got);
  EXPECT_EQ(got, 42);
  // Application 3 computes X; only its own run passes X on before application 4 runs.
  Channel_SetValue(x, 50);
  Connection_TransferAppChannels(4);
  Channel_GetValue(y, &got);
  EXPECT_EQ(got, 42);
  Connection_TransferAppChannels(3);
  Channel_GetValue(y, &got);
  EXPECT_EQ(got, 50);
}

// Applications 2 -> 3 -> 4 and 3 -> 5 joined by channel connections whose indexes do not follow
// the chain, with the application module's own run order and run: after each application its
// channel connections pass on in ascending index, so a later connection of the same application
// sees what an earlier one wrote and an earlier one does not see a later one. Editing and deleting
// connections and moving a channel to another application change the next second's transfers.
std::vector<std::pair<int, int>> appTransfers;

TEST_F(IOFixture, ChainTransfersFollowRunOrderThenConnectionIndex) {
  for (int a = 2; a <= 5; a++) Application_Alloc(a)->ParentApp = APPLICATION_ROOT;
  appTransfers.clear();
  Connection_SetAppTransferTrace([](int app, int connection) { appTransfers.emplace_back(app, connection); });
  // The bank's stand-in tree knows only application 3; the channels move to their own in memory.
  auto channel = [&](int app, const char* name, int value) {
    int i = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"" + std::string(name) + "\";Value=" +
                     std::to_string(value) + ";}}");
    Channel_Get(i)->AppIndex = app;
    return i;
  };
  const int a1 = channel(2, "a1", 10), a2 = channel(2, "a2", 20), b1 = channel(3, "b1", 30);
  const int b2 = channel(3, "b2", 40), c1 = channel(4, "c1", 0), d1 = channel(5, "d1", 0);
  auto connect = [&](int sourceType, int source, int targetType, int target) {
    return newIndex("{NEW CONNECTION{SourceType=" + std::to_string(sourceType) + ";SourceIndex=" +
                    std::to_string(source) + ";TargetType=" + std::to_string(targetType) +
                    ";TargetIndex=" + std::to_string(target) + ";}}");
  };
  const int bc = connect(1, b1, 1, c1), ab = connect(1, a2, 1, b1), aa = connect(1, a1, 1, a2);
  const int bd = connect(1, b2, 1, d1);
  connect(1, a1, 7, boardChannel(0, 5));                      // to an output: not passed on here
  const int in = connect(7, boardChannel(1, 4), 1, newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"i\";}}"));
  auto value = [](int channel) {
    double v = -1;
    Channel_GetValue(channel, &v);
    return v;
  };
  auto tick = [] {
    appTransfers.clear();
    Application_ComputeRunOrder();
    Application_RunAll();
  };

  tick();
  using T = std::vector<std::pair<int, int>>;
  EXPECT_EQ(appTransfers, (T{{2, ab}, {2, aa}, {3, bc}, {3, bd}}));
  EXPECT_EQ(value(b1), 20);  // a2 before a1 reached it
  EXPECT_EQ(value(a2), 10);
  EXPECT_EQ(value(c1), 20);  // b1 as application 2 left it
  EXPECT_EQ(value(d1), 40);

  // b2 -> d1 now starts at a1; b1 -> c1 is gone; b1 moves to application 5.
  EXPECT_EQ(codes(write("{EDIT CONNECTION(" + std::to_string(bd) + "){SourceIndex=" + std::to_string(a1) + ";}}")),
            "0");
  EXPECT_EQ(codes(write("{DELETE CONNECTION(" + std::to_string(bc) + ");}")), "0");
  Channel_Get(b1)->AppIndex = 5;
  const int dc = connect(1, b1, 1, c1);
  EXPECT_EQ(dc, bc);  // the freed slot again
  tick();
  EXPECT_EQ(appTransfers, (T{{2, ab}, {2, aa}, {2, bd}, {5, dc}}));
  EXPECT_EQ(value(c1), 10);

  Connection_SetAppTransferTrace(nullptr);
  EXPECT_GT(in, 0);
  for (int a = 2; a <= 5; a++) Application_Free(a);
}

// The grouping of the connections by application and the run order are kept from second to
// second. Every change between two seconds shows in the next one: a connection added, retargeted
// or deleted, a channel moved to another application, an application removed.
TEST_F(IOFixture, KeptGroupingAndRunOrderFollowEveryChange) {
  for (int a = 2; a <= 4; a++) Application_Alloc(a)->ParentApp = APPLICATION_ROOT;
  Connection_SetAppTransferTrace([](int app, int connection) { appTransfers.emplace_back(app, connection); });
  auto channel = [&](int app, const char* name) {
    int i = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"" + std::string(name) + "\";}}");
    PutValue move{};
    move.ColumnId = CHANNEL_COL_APPINDEX;
    move.Value.Int = app;
    Channel_SetField(i, &move);  // the way a request writes the column
    return i;
  };
  const int p = channel(2, "p"), q = channel(3, "q"), r = channel(4, "r");
  auto connect = [&](int source, int target) {
    return newIndex("{NEW CONNECTION{SourceType=1;SourceIndex=" + std::to_string(source) +
                    ";TargetType=1;TargetIndex=" + std::to_string(target) + ";}}");
  };
  using T = std::vector<std::pair<int, int>>;
  auto tick = [] {
    appTransfers.clear();
    Application_ComputeRunOrder();
    Application_RunAll();
    int n = 0;
    auto table = Application_GetRunOrder(&n);
    std::vector<int> order;
    for (int k = 0; k < n; k++) order.push_back(table[k][0]);
    return order;
  };
  using O = std::vector<int>;

  const int qr = connect(q, r);
  EXPECT_EQ(tick(), (O{2, 3, 4}));
  EXPECT_EQ(appTransfers, (T{{3, qr}}));
  EXPECT_EQ(tick(), (O{2, 3, 4}));  // kept
  EXPECT_EQ(appTransfers, (T{{3, qr}}));

  const int rp = connect(r, p);  // added: application 2 now waits for 4
  EXPECT_EQ(tick(), (O{3, 4, 2}));
  EXPECT_EQ(appTransfers, (T{{3, qr}, {4, rp}}));

  EXPECT_EQ(codes(write("{EDIT CONNECTION(" + std::to_string(qr) + "){SourceIndex=" + std::to_string(p) + ";}}")),
            "0");  // retargeted: now p -> r
  EXPECT_EQ(tick(), (O{3, 4, 2}));
  EXPECT_EQ(appTransfers, (T{{4, rp}, {2, qr}}));

  PutValue move{};
  move.ColumnId = CHANNEL_COL_APPINDEX;
  move.Value.Int = 3;
  Channel_SetField(p, &move);  // p moves to application 3
  EXPECT_EQ(tick(), (O{2, 4, 3}));
  EXPECT_EQ(appTransfers, (T{{4, rp}, {3, qr}}));

  EXPECT_EQ(codes(write("{DELETE CONNECTION(" + std::to_string(rp) + ");}")), "0");
  EXPECT_EQ(tick(), (O{2, 3, 4}));
  EXPECT_EQ(appTransfers, (T{{3, qr}}));

  Application_Free(4);
  EXPECT_EQ(tick(), (O{2, 3}));
  EXPECT_EQ(appTransfers, (T{{3, qr}}));

  // The transfers keep the channel records at both ends: a new target, and a channel freed and
  // made again in the same slot (a record elsewhere in memory), get the next value, both after
  // the application's run and in the walk over all connections into channels.
  auto value = [](int c) {
    double v = -1;
    Channel_GetValue(c, &v);
    return v;
  };
  Channel_SetValue(p, 7);
  tick();
  EXPECT_EQ(value(r), 7);
  const int s = channel(3, "s");
  EXPECT_EQ(codes(write("{EDIT CONNECTION(" + std::to_string(qr) + "){TargetIndex=" + std::to_string(s) + ";}}")),
            "0");
  Channel_SetValue(p, 8);
  tick();
  EXPECT_EQ(appTransfers, (T{{3, qr}}));
  EXPECT_EQ(value(s), 8);
  EXPECT_EQ(value(r), 7);
  Channel_SetValue(p, 9);
  Connection_TransferToChannels();
  EXPECT_EQ(value(s), 9);
  for (const int remade : {s, p}) {
    ASSERT_EQ(Channel_Free(remade), 0);
    ASSERT_NE(Channel_Alloc(remade), nullptr);
    Channel_SetField(remade, &move);  // application 3, as before
  }
  Channel_SetValue(p, 10);
  tick();
  EXPECT_EQ(appTransfers, (T{{3, qr}}));
  EXPECT_EQ(value(s), 10);
  Channel_SetValue(p, 11);
  Connection_TransferToChannels();
  EXPECT_EQ(value(s), 11);

  Connection_SetAppTransferTrace(nullptr);
  for (int a = 2; a <= 3; a++) Application_Free(a);
}

// The use flag of an IO channel stays while any connection uses it.
TEST_F(IOFixture, UseFlagFollowsTheLastConnection) {
  const int in = boardChannel(1, 3);
  const int a = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"a\";}}");
  const int b = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"b\";}}");
  auto connect = [&](int target) {
    return newIndex("{NEW CONNECTION{SourceType=7;SourceIndex=" + std::to_string(in) +
                    ";TargetType=1;TargetIndex=" + std::to_string(target) + ";}}");
  };
  const int first = connect(a), second = connect(b);
  EXPECT_EQ(IOChannel_Get(in)->UseFlags, IOCHANNEL_USE_CONNECTION);
  EXPECT_EQ(codes(write("{DELETE CONNECTION(" + std::to_string(first) + ");}")), "0");
  EXPECT_EQ(IOChannel_Get(in)->UseFlags, IOCHANNEL_USE_CONNECTION);
  // Editing the other end only keeps the flag; moving the source away clears it.
  EXPECT_EQ(codes(write("{EDIT CONNECTION(" + std::to_string(second) + "){TargetIndex=" + std::to_string(a) + ";}}")),
            "0");
  EXPECT_EQ(IOChannel_Get(in)->UseFlags, IOCHANNEL_USE_CONNECTION);
  EXPECT_EQ(codes(write("{EDIT CONNECTION(" + std::to_string(second) + "){SourceType=7;SourceIndex=" +
                        std::to_string(boardChannel(1, 4)) + ";}}")),
            "0");
  EXPECT_EQ(IOChannel_Get(in)->UseFlags, 0);
  // Loaded again, the flags come from the stored connections.
  startIO();
  EXPECT_EQ(IOChannel_Get(boardChannel(1, 4))->UseFlags, IOCHANNEL_USE_CONNECTION);
  EXPECT_EQ(IOChannel_Get(in)->UseFlags, 0);
}

TEST_F(IOFixture, GeneratedAndUniqueIdentifiers) {
  const int spare = newIndex("{NEW IOUNIT{Name=\"s\";Type=4;}}");
  // The next free slot's default name is taken by another channel.
  const int seven = IOChannel_GetMaxIndex() + 1;
  snprintf(IOChannel_Get(1)->Identifier, 32, "IOChn%d", seven);
  const int made = IOChannel_New(nullptr, spare, 0, 2, nullptr, nullptr, 1, nullptr, nullptr);
  ASSERT_EQ(made, seven);
  EXPECT_EQ(std::string(IOChannel_Get(made)->Identifier), "IOChn" + std::to_string(seven) + "_0");
  // A creation by the program that asks for a taken name gets "%" and three capitals.
  const int again = IOChannel_New("IOUNIT_STATUS", spare, 1, 2, nullptr, nullptr, 1, nullptr, nullptr);
  const std::string id = IOChannel_Get(again)->Identifier;
  ASSERT_EQ(id.size(), strlen("IOUNIT_STATUS") + 4) << id;
  EXPECT_EQ(id.substr(0, 14), "IOUNIT_STATUS%");
  for (char c : id.substr(14)) EXPECT_TRUE(c >= 'A' && c <= 'Z') << id;
}

TEST(ScriptFormula, CompilesOneExpressionInX) {
  AppScript_Init();  // the expression kinds
  ScriptFormula* f = ScriptFormula_Create("", "x*2+1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Status, 1);
  EXPECT_EQ(ScriptFormula_Calc(f, 3), 7);
  ScriptFormula_Destroy(f);
  struct Case {
    const char* text;
    int status;
  } cases[] = {{"", 0}, {"x 2", 0}, {"y+1", 0}, {"(x-32)/1.8", 1}};
  for (const Case& c : cases) {
    f = ScriptFormula_Create("", c.text);
    EXPECT_EQ(f->Status, c.status) << c.text;
    ScriptFormula_Destroy(f);
  }
  std::string longText = "x" + std::string(299, ' ');
  longText[298] = '+';
  f = ScriptFormula_Create("", longText.c_str());  // cut to 255: the "+" is lost, the rest is blanks
  EXPECT_EQ(strlen(f->Formula), 255u);
  ScriptFormula_Destroy(f);
  EXPECT_EQ(ScriptFormula_VerifySyntax(SCRIPTFORMULA_DECLARATION, nullptr), 0);
  EXPECT_EQ(ScriptFormula_VerifySyntax(SCRIPTFORMULA_DECLARATION, "x/4"), 1);
}

class SensorFiles : public IOFixture {
 protected:
  std::string file(const std::string& name, const std::string& text) {
    root.write("/usr/local/www/default/files/SensorTypeDef/" + name, text);
    return root.path("/usr/local/www/default/files/SensorTypeDef/" + name);
  }
};

TEST_F(SensorFiles, LoadRulesAndConversion) {
  root.write("/usr/local/www/default/SensorTypeDef/sys.json",
             R"({"IDENTIFIER":"SYS","TABLE":[[0,0],[10,100]]})");
  SensorTypeDef_Init();
  ResourceType_InitData(&SensorTypeDef_Type);
  const int sys = SensorTypeDef_FindByIdentifier("SYS");
  ASSERT_GT(sys, 0);
  EXPECT_EQ(SensorTypeDef_Get(sys)->System, 1);

  // Descending x is sorted; outside the table the end values hold; extra members are skipped.
  const std::string ntc = file("ntc.json", R"({"IDENTIFIER":"NTC","NOTE":{"a":[[1,[2]],{"b":3}]},"FROMUNIT":"Ohm",
      "TOUNIT":"C","TABLE":[[300,0],[200,10],[100,40]]})");
  const int slot = SensorTypeDef_LoadFile(ntc.c_str(), 0);
  ASSERT_GT(slot, 0);
  double y = -1;
  struct Case {
    double x, y;
  } cases[] = {{150, 25}, {50, 40}, {400, 0}, {250, 5}};
  for (const Case& c : cases) {
    ASSERT_EQ(SensorTypeDef_Convert(slot, &y, c.x), 0);
    EXPECT_EQ(y, c.y) << c.x;
  }
  EXPECT_EQ(SensorTypeDef_Get(slot)->Table[0].x, 100);

  // Files that fail, and a second one with a known identifier; none keeps a slot.
  const char* bad[] = {
      R"({"TABLE":[[0,0]],"IDENTIFIER":"EARLY"})",  // table before the identifier
      R"({"IDENTIFIER":"E1","TABLE":[]})",
      R"({"IDENTIFIER":"E2","TABLE":[[1,2,3]]})",
      R"({"IDENTIFIER":"E3","TABLE":[5]})",
      R"({"IDENTIFIER":"NTC","TABLE":[[1,1]]})",
      R"({"IDENTIFIER":"SYS","TABLE":[[1,1]]})",
  };
  for (const char* text : bad) {
    const std::string path = file("bad.json", text);
    EXPECT_EQ(SensorTypeDef_LoadFile(path.c_str(), 0), -1) << text;
    EXPECT_EQ(SensorTypeDef_VerifyFile(path.c_str(), 3), -1) << text;
  }
  EXPECT_EQ(SensorTypeDef_FindByIdentifier("EARLY"), -1);
  EXPECT_EQ(SensorTypeDef_FindByIdentifier("E1"), -1);
  // A replacement may reuse its own identifier, never a system one.
  const std::string next = file("ntc2.json", R"({"IDENTIFIER":"NTC","TABLE":[[0,1]]})");
  EXPECT_EQ(SensorTypeDef_VerifyFile(next.c_str(), 4), 0);
  EXPECT_EQ(SensorTypeDef_Get(slot)->Count, 3);  // checking changed nothing
  EXPECT_EQ(SensorTypeDef_LoadFile(next.c_str(), 1), slot);
  EXPECT_EQ(SensorTypeDef_Get(slot)->Count, 1);
  EXPECT_EQ(SensorTypeDef_LoadFile(file("s.json", R"({"IDENTIFIER":"SYS","TABLE":[[0,1]]})").c_str(), 1), -1);

  // An IO channel converts through its table; an unknown name is refused and changes nothing.
  const int in = boardChannel(1, 15);
  EXPECT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(in) + "){SensorTypeDefId=\"NONE\";Scale=3;}}")), "3");
  EXPECT_EQ(IOChannel_Get(in)->Scale, 1);
  EXPECT_EQ(codes(write("{EDIT IOCHANNEL(" + std::to_string(in) + "){SensorTypeDefId=\"SYS\";}}")), "0");
  Measure_SetInputValue(15, 5);
  IOChannel_ReadInput(in);
  EXPECT_EQ(IOChannel_Get(in)->Value, 50);
}

// What the rows hold comes back as it was stored: a unit's timeout lists as a pair of one length
// (a message list starting with 0 is not pushed), its serial number in hex too, its settings marked
// to be pushed; a channel's override settings, unit and compiled formula.
TEST_F(IOFixture, LoadingStoredSettings) {
  exec("INSERT INTO IOUNIT (i, Identifier, Type, Active, DecSN, Baudrate, TelegramTimeouts, MsgTimeouts, AccessLevel) "
       "VALUES (7, 'pair', 5, 0, 255, 9600, x'64000000c8000000', x'0000000005000000', 50), "
       "(8, 'odd', 5, 0, 0, 0, x'64000000c8000000', x'05000000', 50)");
  exec("INSERT INTO IOCHANNEL (i, Identifier, Unit, ParentIOUnit, Direction, ConnectionIO, Scale, Offset, "
       "DefaultValue, DefaultOnError, MOAllowed, MODuration, MOValue, SensorTypeDefId, AccessLevel, ScriptFormula) "
       "VALUES (200, 'loaded', 'kW', 7, 1, 0, 2.5, 0, 1.5, 1, 1, 30, 4.5, '', 60, 'x*2')");
  startIO();
  const IOUnitRecord* pair = IOUnit_Get(7);
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->NoOfTelegrams, 2);
  EXPECT_EQ(pair->TelegramTimeouts[1], 200);
  EXPECT_EQ(pair->MsgTimeouts[1], 5);
  EXPECT_EQ(pair->PushTelegramTimeouts, 1);
  EXPECT_EQ(pair->PushMsgTimeouts, 0);
  EXPECT_STREQ(pair->HexSN, "000000ff");
  EXPECT_EQ(pair->Baudrate, 9600);
  EXPECT_EQ(pair->PushBaudrate, 1);
  const IOUnitRecord* odd = IOUnit_Get(8);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->NoOfTelegrams, 0);
  EXPECT_EQ(odd->TelegramTimeouts, nullptr);
  EXPECT_EQ(odd->MsgTimeouts, nullptr);
  const IOChannelRecord* c = IOChannel_Get(200);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->Unit, "kW");
  EXPECT_EQ(c->Scale, 2.5);
  EXPECT_EQ(c->Value, 1.5);  // the default until the first transfer
  EXPECT_EQ(c->DefaultOnError, 1);
  EXPECT_EQ(c->MO.MOAllowed, 1);
  EXPECT_EQ(c->MO.MODuration, 30);
  EXPECT_EQ(c->MO.MOValue, 4.5);
  EXPECT_EQ(c->MO.MOActive, 0);
  EXPECT_EQ(c->AccessLevel, 60);
  ASSERT_NE(c->Formula, nullptr);
  EXPECT_EQ(ScriptFormula_Calc(c->Formula, 3), 6);
}

// Stored units come back with their arrays only when they are whole; a unit whose bus is gone
// stays, marked in error, and the status pass shows it failed.
TEST_F(IOFixture, LoadingStoredUnits) {
  exec("INSERT INTO IOUNIT (i, Identifier, Type, Motor, DefIndex, Active, TelegramTimeouts, MsgTimeouts, AccessLevel) "
       "VALUES (5, 'bus', 1, 2, 3, 1, x'010000000200', x'010000000200', 50)");
  exec("INSERT INTO IOUNIT (i, Identifier, Type, Active, AccessLevel) VALUES (6, 'calc', 5, 0, 50)");
  startIO();
  IOUnitRecord* bus = IOUnit_Get(5);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->NoOfTelegrams, 0);
  EXPECT_EQ(bus->TelegramTimeouts, nullptr);
  EXPECT_EQ(bus->ErrorState, 1);
  EXPECT_EQ(IOUnit_UpdateStatusAll(), 0);  // no expansion module at all
  EXPECT_EQ(bus->AlarmStatus, 2);
  EXPECT_EQ(IOUnit_Get(6)->AlarmStatus, 0);
  EXPECT_EQ(IOUnit_Get(6)->ReceiveOk, 1);
  double status = -1;
  EXPECT_EQ(IOUnit_ReadValue(5, IOUNIT_STATUS_CONNECTION, &status), 1);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(IOUnit_FindByMotor(101), -1);
  EXPECT_EQ(IOUnit_FindByMotor(2), 5);

  // Erasing everything keeps the board unit, in memory and in the table.
  ASSERT_EQ(IOUnit_Type.Own.EraseAll(), 0);
  EXPECT_EQ(rows("SELECT i, Type FROM IOUNIT"), "1|0;");
  EXPECT_EQ(IOUnit_GetType(1), 0);
  EXPECT_EQ(IOUnit_IndexStatus(5), 1);
}

}  // namespace

namespace {

// What the creation thread sent to the parameter bank, in order; the NEW numbered failAt (from 1)
// is refused.
std::mutex sentLock;
std::vector<std::string> sent;
int failAt = 0;

int recordNew(const char*, const char* type, const char* assignments) {
  std::lock_guard<std::mutex> l(sentLock);
  sent.push_back(std::string("NEW ") + type + "{" + assignments + "}");
  return static_cast<int>(sent.size()) == failAt ? -1 : 100 + static_cast<int>(sent.size());
}

int recordDelete(const char*, const char* type, int index) {
  std::lock_guard<std::mutex> l(sentLock);
  sent.push_back(std::string("DELETE ") + type + "(" + std::to_string(index) + ")");
  return 0;
}

// The background creation of a module's channels: it waits for the request that made the unit,
// then sends one NEW per output and input; a refused NEW removes the unit again, and a unit whose
// own NEW failed meanwhile is left alone.
TEST_F(IOFixture, BackgroundCreationSendsOneNewPerValue) {
  root.write("/dev/watchdog", "");
  WatchDogStandIn watchdog;
  ASSERT_TRUE(watchdog.Running());
  const IOUnitDeps ioDeps{.create = recordNew, .remove = recordDelete};
  IOUnit_SetDeps(&ioDeps);

  const int unit = newIndex("{NEW IOUNIT{Name=\"m\";Type=5;}}");
  IOUnitRecord* u = IOUnit_Get(unit);
  ASSERT_NE(u, nullptr);
  u->Type = IOUNIT_TYPE_ZEBCOM;  // a module without device handles keeps the counts given here
  u->OutputCount = 2;
  u->InputCount = 3;
  const std::string ch = "ParentIOUnit=" + std::to_string(unit) + ";ConnectionIO=";
  const std::string del = "DELETE IOUNIT(" + std::to_string(unit) + ")";
  struct Case {
    int failAt;
    bool newFails;  // the unit's own NEW fails after the thread started
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      {0, false, 1,
       {"NEW IOCHANNEL{" + ch + "0;Direction=0;}", "NEW IOCHANNEL{" + ch + "1;Direction=0;}",
        "NEW IOCHANNEL{" + ch + "0;Direction=1;}", "NEW IOCHANNEL{" + ch + "1;Direction=1;}",
        "NEW IOCHANNEL{" + ch + "2;Direction=1;}"}},
      {2, false, -1, {"NEW IOCHANNEL{" + ch + "0;Direction=0;}", "NEW IOCHANNEL{" + ch + "1;Direction=0;}", del}},
      {0, true, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt * 10 + c.newFails);
    sent.clear();
    failAt = c.failAt;
    // As the unit's NEW sets it up.
    ioUnit_BackgroundStatus = 1;
    ioUnit_CreateUnit = unit;
    ioUnit_Handover = 1;
    ASSERT_EQ(ioUnit_StartCreateThread(unit), 0);
    EXPECT_EQ(IOUnit_CreateThreadIsRunning(), 1);
    EXPECT_EQ(IOUnit_IsBeingCreated(unit), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard<std::mutex> l(sentLock);
      EXPECT_TRUE(sent.empty());  // nothing before the NEW has ended
    }
    if (c.newFails) ioUnit_CreateUnit = 0;
    ioUnit_Handover = 0;
    for (int n = 0; n < 3000 && IOUnit_CreateThreadIsRunning(); n++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(IOUnit_CreateThreadIsRunning(), 0);
    EXPECT_EQ(ioUnit_BackgroundResult, c.result);
    EXPECT_EQ(ioUnit_BackgroundStatus, 0);
    EXPECT_EQ(IOUnit_IsBeingCreated(unit), 0);
    std::lock_guard<std::mutex> l(sentLock);
    EXPECT_EQ(sent, c.sent);
  }
  IOUnit_SetDeps(nullptr);
}

}  // namespace
