// The panel's requests as the serial thread sees them: the request texts its writes become, the
// checks made before anything is sent, the register map's failures, text blocks and the hidden
// neighbour counts. No parameter bank listens in the test root, so every send fails; the text that
// was about to go out is still recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "OpMenuDispatch.h"
#include "OpMenuRead.h"
#include "OpMenuRecords.h"
#include "OpMenuThreads.h"
#include "OpMenuTree.h"
#include "OpMenuWrite.h"
#include "TestRoot.h"

namespace {

int inUse(int) { return 0; }

struct PanelFixture : ::testing::Test {
  TestRoot root;
  void SetUp() override {
    opMenu_InitMutexes();
    OpMenuHooks h{};
    h.ChannelIsFree = inUse;
    h.AlarmIsFree = inUse;
    h.IOChannelIsFree = inUse;
    h.CurveIsFree = inUse;
    h.ScheduleRuleIsFree = inUse;
    OpMenu_SetHooks(&h);
    OpMenu_SetSerialHooks(nullptr);
  }
  void TearDown() override { OpMenu_SetHooks(nullptr); }
  // Sends whatever the writer builds; the request text, or "" when nothing was sent.
  template <typename F>
  std::string sent(F&& write, int* rc = nullptr) {
    opMenu_ClearLastWriteRequest();
    int r = write();
    if (rc) *rc = r;
    return opMenu_LastWriteRequest();
  }
};

std::vector<uint8_t> writeData(int itemType, uint32_t flags = 0) {
  std::vector<uint8_t> d(61, 0);
  d[0] = (uint8_t)itemType;
  d[1] = (uint8_t)(itemType >> 8);
  for (int i = 0; i < 4; i++) d[2 + i] = (uint8_t)(flags >> (8 * i));
  return d;
}
void putDouble(std::vector<uint8_t>& d, int at, double v) { memcpy(&d[at], &v, 8); }

TEST_F(PanelFixture, ChannelAlarmAndButtonWritesBuildTheirRequests) {
  OpMenu* ch = OpMenu_CreateMenu(9, 1, 1, 5, 1, 5, 0, OPMENU_FLAG_EDIT);
  auto d = writeData(1);
  putDouble(d, 6, 0.1);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(ch, d.data()); }), "{EDIT CHANNEL(5){Value=0.10000000000000001;}}");
  // Refused before any request: a wrong item type, a value that is no number, no write right.
  auto wrongType = writeData(2);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(ch, wrongType.data()); }), "");
  putDouble(d, 6, INFINITY);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(ch, d.data()); }), "");
  ch->Flags = 0;
  putDouble(d, 6, 1);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(ch, d.data()); }), "");

  OpMenu* alarm = OpMenu_CreateMenu(9, 1, 3, 3, 3, 3, 0, 0);
  auto a = writeData(3, 0x1000);
  a[32] = 7;
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(alarm, a.data()); }), "{EDIT ALARM(3){FilterOff=7;}}");
  auto none = writeData(3, 0);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(alarm, none.data()); }), "");
  auto limits = writeData(3, 0x300);
  putDouble(limits, 6, 1.5);
  putDouble(limits, 14, -2);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(alarm, limits.data()); }), "{EDIT ALARM(3){Limit1=1.5;Limit2=-2;}}");

  // A button's actions go out in one request; an action on an alarm sends nothing at all.
  OpMenu* button = OpMenu_CreateMenu(9, 1, 22, 1, 104, 0, 0, 0);
  OpMenu* act1 = OpMenu_CreateMenu(0, 0, 1, 2, 1, 2, 0, 0);
  OpMenu* act2 = OpMenu_CreateMenu(0, 0, 7, 4, 7, 4, 0, 0);
  act1->SetValue = 1;
  act2->SetValue = 0.5;
  OpMenu_AddMenuToSubMenuTree(act1, button);
  OpMenu_AddMenuToMenuTree(act2, act1);
  auto b = writeData(104);
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(button, b.data()); }),
            "{EDIT CHANNEL(2){Value=1;}EDIT IOCHANNEL(4){Value=0.5;}}");
  act2->ItemType = 3;
  EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(button, b.data()); }), "");
  OpMenu_DestroyMenuTree(&button);
  OpMenu_DestroyMenuTree(&alarm);
  OpMenu_DestroyMenuTree(&ch);
}

// A curve node with its points below it, the cache holding the given points.
struct Curve {
  OpMenu* curve;
  OpMenu* point;
  explicit Curve(std::vector<OpCurvePoint> pts) {
    curve = OpMenu_CreateMenu(9, 1, 4, 2, 4, 2, 0, 0);
    point = OpMenu_CreateMenu(4, 2, 4, 2, 202, 2, 0, 0);
    point->ParentSubMenu = curve;
    curve->CurveData = static_cast<OpCurveData*>(calloc(1, sizeof(OpCurveData)));
    curve->CurveData->PointCount = (int)pts.size();
    curve->CurveData->Points = static_cast<OpCurvePoint*>(calloc(pts.size() + 1, sizeof(OpCurvePoint)));
    for (size_t i = 0; i < pts.size(); i++) curve->CurveData->Points[i] = pts[i];
    curve->CurveData->MinX = 0, curve->CurveData->MaxX = 10;
    OpMenu_AddMenuToSubMenuTree(point, curve);
  }
  ~Curve() { OpMenu_DestroyMenuTree(&curve); }
};

TEST_F(PanelFixture, CurveWritesKeepTheCacheWhenRefusedOrFailed) {
  {
    Curve c({{1, 2}, {3, 4}, {5, 6}});
    c.point->ItemIndex = 4;  // the third point
    EXPECT_EQ(sent([&] { return opMenu_DeleteSingleData(c.point); }), "{EDIT CURVE(2){Points{[x=1;y=2;],[x=3;y=4;]}}}");
    // Moving the first point onto the x of the second is refused; a failed send restores the cache.
    c.point->ItemIndex = 2;
    auto d = writeData(202);
    putDouble(d, 6, 3);
    EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(c.point, d.data()); }), "");
    putDouble(d, 6, 2);
    putDouble(d, 14, 9);
    int rc = 0;
    EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(c.point, d.data()); }, &rc),
              "{EDIT CURVE(2){Points{[x=2;y=9;],[x=3;y=4;],[x=5;y=6;]}}}");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.curve->CurveData->Points[0].x, 1);
    EXPECT_EQ(c.curve->CurveData->Points[0].y, 2);
  }
  {
    Curve c({{1, 2}, {3, 4}});
    c.point->ItemIndex = 3;
    EXPECT_EQ(sent([&] { return opMenu_DeleteSingleData(c.point); }), "");  // would leave one point
    c.point->ItemIndex = 1;
    EXPECT_EQ(sent([&] { return opMenu_DeleteSingleData(c.point); }), "");  // the range entries stay
  }
  {
    Curve c({{1, 2}});
    c.point->ItemIndex = 0;  // the x range of a curve with one point
    auto d = writeData(202);
    putDouble(d, 6, -1);
    putDouble(d, 14, 1);
    EXPECT_EQ(sent([&] { return opMenu_WriteSingleData(c.point, d.data()); }), "");
    EXPECT_EQ(c.curve->CurveData->MinX, 0);
    EXPECT_EQ(c.curve->CurveData->MaxX, 10);
  }
}

TEST_F(PanelFixture, StaticItemTextsAreQuotedAndControlBytesRefused) {
  OpStaticMenu* s = OpMenu_CreateStaticMenu(215, 0);
  s->SetRequest = strdup("{EDIT OPPANEL(1){Password=\"%s\";}}");
  auto text = [](const char* t) {
    auto d = writeData(215);
    memcpy(&d[6], t, strlen(t));
    return d;
  };
  struct {
    const char* written;
    const char* request;  // "" for refused
  } cases[] = {
      {"1234", "{EDIT OPPANEL(1){Password=\"1234\";}}"},
      {"1\";}}{EDIT X(1){A=1;}}", "{EDIT OPPANEL(1){Password=\"1\\\";}}{EDIT X(1){A=1;}}\";}}"},
      {"a\\b", "{EDIT OPPANEL(1){Password=\"a\\\\b\";}}"},
      {"12\n4", ""},
      {"\x1b[2J", ""},
  };
  for (auto& c : cases) {
    auto d = text(c.written);
    EXPECT_EQ(sent([&] { return opMenu_WriteStaticMenu(s, d.data()); }), c.request) << c.written;
  }
  // Sixty-one bytes with no zero: the text ends at the frame's end.
  std::vector<uint8_t> full(61, 'x');
  full[0] = 215, full[1] = 0;
  EXPECT_EQ(sent([&] { return opMenu_WriteStaticMenu(s, full.data()); }),
            "{EDIT OPPANEL(1){Password=\"" + std::string(55, 'x') + "\";}}");
  // A request format with more than its one conversion is never filled.
  free(s->SetRequest);
  s->SetRequest = strdup("{EDIT OPPANEL(1){Password=\"%s\";Language=\"%s\";}}");
  auto d = text("1234");
  EXPECT_EQ(sent([&] { return opMenu_WriteStaticMenu(s, d.data()); }), "");
  // An integer item fills its conversion with the number.
  s->ItemType = 208;
  free(s->SetRequest);
  s->SetRequest = strdup("{EDIT MODBUSSLAVE(1){RtuSlaveId=%d;}}");
  auto n = writeData(208);
  n[6] = 0xF6, n[7] = 0xFF, n[8] = 0xFF, n[9] = 0xFF;
  EXPECT_EQ(sent([&] { return opMenu_WriteStaticMenu(s, n.data()); }), "{EDIT MODBUSSLAVE(1){RtuSlaveId=-10;}}");
  OpMenu_DestroyStaticMenuTree(&s);
}

// A register table in use of the given records (entry 0 the root), for the dispatcher.
struct Table {
  std::vector<void*> entries;
  OpMenu* root;
  explicit Table(std::vector<void*> records) {
    root = opMenu_CreateRootMenu();
    entries.push_back(root);
    for (void* r : records) entries.push_back(r);
    entries.push_back(root);
    OpMenuToUse = root;
    opMenu_RegTableToUse = entries.data();
    opMenu_HighestRegister = (int)entries.size() - 1;
    opMenu_Switched = 0;
  }
  ~Table() {
    opMenu_RegTableToUse = nullptr;
    opMenu_HighestRegister = 0;
    OpMenuToUse = nullptr;
    for (size_t i = 1; i + 1 < entries.size(); i++) {
      OpMenuHead* h = static_cast<OpMenuHead*>(entries[i]);
      opMenu_DestroyAnyTree(&h);
    }
    OpMenu_DestroyMenuTree(&root);
  }
};

struct Reply {
  uint8_t data[1016] = {};
  uint16_t length = 0;
  int call(int function, int reg, const uint8_t* write = nullptr, int block = 0) {
    return opMenu_OpCommCallback(function, write, reg, 16, block, function == 2 ? nullptr : data,
                                 function == 2 ? nullptr : &length, 3);
  }
};

TEST_F(PanelFixture, RegisterMapRefusals) {
  OpMenu* heading = OpMenu_CreateMenu(9, 1, 22, 1, 100, 0, 0, OPMENU_FLAG_SHOW);
  heading->NAME = strdup("Heading");
  Table t({heading});
  Reply r;
  EXPECT_EQ(r.call(1, 1), 1);
  EXPECT_EQ(r.length, 61 + 8 + 9);  // "Heading" and nine empty strings
  EXPECT_EQ(r.data[0], 100);
  auto w = writeData(100);
  struct {
    int function;
    int reg;
  } refused[] = {{1, 0}, {16, 1}, {17, 1}, {4, 1}, {1, 0xFF01}, {2, 0xE000}, {17, 0xE000}, {1, 0x7000}, {1, 0xFF05}};
  for (auto& c : refused) EXPECT_EQ(r.call(c.function, c.reg, c.function == 2 || c.function == 16 ? w.data() : nullptr), 0)
      << c.function << " " << c.reg;
  // A menu read is refused once while a new tree has just been switched in.
  opMenu_Switched = 1;
  EXPECT_EQ(r.call(1, 1), 0);
  opMenu_Switched = 0;
  EXPECT_EQ(r.call(1, 1), 1);
}

TEST_F(PanelFixture, HiddenNeighboursAreCountedUpToSixteen) {
  std::vector<void*> recs;
  for (int i = 0; i < 20; i++) recs.push_back(OpMenu_CreateMenu(9, 1, 22, 1, 100, 0, 0, i == 18 ? OPMENU_FLAG_SHOW : 0));
  static_cast<OpMenu*>(recs[0])->Flags = OPMENU_FLAG_SHOW;
  Table t(recs);
  Reply r;
  // Register 19 is shown; 2..18 are hidden (17 of them) and register 20 after it too.
  ASSERT_EQ(r.call(1, 19), 1);
  EXPECT_EQ(r.data[59], 16);
  EXPECT_EQ(r.data[60], 1);
  ASSERT_EQ(r.call(1, 1), 1);
  EXPECT_EQ(r.data[59], 0);
  EXPECT_EQ(r.data[60], 16);
}

TEST_F(PanelFixture, TextBlocksCoverTheTextAndItsEnd) {
  OpMenu* text = OpMenu_CreateMenu(9, 1, 22, 1, 101, 0, 0, OPMENU_FLAG_SHOW);
  text->LongText = strdup(std::string(600, 'a').c_str());
  OpMenu* heading = OpMenu_CreateMenu(9, 1, 22, 1, 100, 0, 0, OPMENU_FLAG_SHOW);
  Table t({text, heading});
  Reply r;
  std::pair<int, int> blocks[] = {{0, 512}, {1, 89}, {2, 0}, {7, 0}};
  for (auto [block, length] : blocks) {
    ASSERT_EQ(r.call(5, 1, nullptr, block), 1);
    EXPECT_EQ(r.length, length) << block;
  }
  EXPECT_EQ(r.call(5, 1, nullptr, 1), 1);
  EXPECT_EQ(r.data[88], 0);  // the terminating zero falls into the last block
  ASSERT_EQ(r.call(5, 2, nullptr, 0), 1);  // no long text: an empty block
  EXPECT_EQ(r.length, 0);
}

}  // namespace

namespace {

std::string firmwareImage(size_t size, uint32_t pointer, float version, size_t at) {
  std::string f(size, '\x5a');
  if (size >= 752) memcpy(&f[748], &pointer, 4);
  if (at + 4 <= size) memcpy(&f[at], &version, 4);
  return f;
}

TEST(OpMenuFirmware, VersionWordAndBlocks) {
  TestRoot root;
  const char* file = "/usr/local/lib/firmware/oppanel/KestoOP.prg";
  // Missing, too short for the pointer, a pointer below the load address, one past the end: the
  // version stays unknown.
  EXPECT_EQ(opMenu_ReadFirmwareVersionFromFile(file), -1);
  std::string bad[] = {firmwareImage(751, 0, 0, 0), firmwareImage(1200, 0x8FDFF, 2.5f, 1000),
                       firmwareImage(1200, 0x8FE00 + 1198, 2.5f, 0)};
  for (auto& image : bad) {
    root.write(file, image);
    EXPECT_EQ(opMenu_ReadFirmwareVersionFromFile(file), -1);
    EXPECT_EQ(OpMenu_GetFirmwareVersion(), -1.0);
  }
  std::string good = firmwareImage(1024, 0x8FE00 + 1000, 2.5f, 1000);
  root.write(file, good);
  EXPECT_EQ(opMenu_ReadFirmwareVersionFromFile(file), 0);
  EXPECT_EQ(OpMenu_GetFirmwareVersion(), 2.5);
  // Blocks of 512 bytes; the file size is a multiple of 512, so block 2 is already empty.
  uint8_t block[512];
  uint16_t length = 0;
  std::pair<int, int> blocks[] = {{0, 512}, {1, 512}, {2, 0}, {40, 0}};
  for (auto [n, size] : blocks) {
    ASSERT_EQ(opMenu_ReadFirmwareBlock(n, block, &length), 0) << n;
    EXPECT_EQ(length, size) << n;
  }
  ASSERT_EQ(opMenu_ReadFirmwareBlock(1, block, &length), 0);
  EXPECT_EQ(memcmp(block, good.data() + 512, 512), 0);
}

}  // namespace
