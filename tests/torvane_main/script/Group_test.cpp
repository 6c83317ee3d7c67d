#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "Scope.h"
#include "ScriptServices.h"
#include "ScriptTest.h"

namespace {

// Bus devices of one definition (index 3, type id PUMP_X) standing in for the IO units.
struct FakeUnit {
  int Unit, Type;
  bool Online;
  double Speed;
  int Status;
  double Private[1];
};
std::vector<FakeUnit> units;
std::vector<std::tuple<int, int, double>> parameterWrites, outputWrites;

int kindOf(const char* name) {
  static int parameter = IdentifierType_Register("GFBI PARAMETER");
  static int pub = IdentifierType_Register("GFBI PUBLIC");
  static int priv = IdentifierType_Register("GFBI PRIVATE");
  return !strcmp(name, "P") ? parameter : !strcmp(name, "U") ? pub : priv;
}
FakeUnit* find(int unit) {
  for (auto& u : units)
    if (u.Unit == unit) return &u;
  return nullptr;
}
Scope* definition() {
  static Scope* scope = [] {
    Scope* s = Scope_Create();
    Scope_AddIdentifier(s, "Setpoint", kindOf("P"), 0, 0, 0);
    Scope_AddIdentifier(s, "Enable", kindOf("P"), 1, 0, 0);
    Scope_AddIdentifier(s, "Speed", kindOf("U"), 0, 0, 0);
    Scope_AddIdentifier(s, "Hours", kindOf("R"), 0, 0, 0);
    return s;
  }();
  return scope;
}

const ScriptDeviceServices fakeDevices = {
    [](const char* typeId) { return strcmp(typeId, "PUMP_X") == 0 ? 3 : -1; },
    [](int def) { return def == 3 ? definition() : nullptr; },
    [] { return kindOf("P"); },
    [] { return kindOf("U"); },
    [] { return kindOf("R"); },
    [](int def, int online, int* list, int low, int high) {
      int n = 0;
      for (auto& u : units)
        if (def == 3 && u.Type >= low && u.Type <= high && (!online || u.Online)) list[n++] = u.Unit;
      return n;
    },
    [](int unit, int index, int kind, double* v) {
      FakeUnit* u = find(unit);
      *v = u && kind == kindOf("U") && index == 0 ? u->Speed : 0;
      return u ? 1 : 0;
    },
    [](int unit, int index, int, double v) {
      parameterWrites.emplace_back(unit, index, v);
      return 1;
    },
    [](int unit) { return find(unit) ? find(unit)->Type : -1; },
    [](int unit) { return find(unit) ? find(unit)->Status : 2; },
    [](int unit) { return find(unit) ? find(unit)->Private : nullptr; },
    [](int unit, int connection, double v) { outputWrites.emplace_back(unit, connection, v); },
};

using Writes = std::vector<std::tuple<int, int, double>>;

TEST(DeviceGroups, SelectSortMaxIteratorsAndAggregates) {
  // Listing order 5, 7, 9, 300, 301; 400 is an expansion module and never a field-bus member.
  units = {{5, 1, false, 1.00000001, 0, {0}}, {7, 1, true, 1.0, 1, {0}},   {9, 2, true, 3, 0, {0}},
           {300, 3, false, 0.5, 0, {0}},      {301, 3, true, 9, 1, {0}},    {400, 6, true, 2, 1, {0}}};
  TestApp app(&fakeDevices);
  ASSERT_EQ(app.compileFixture("pumps.ups"), 1) << app.messages();
  parameterWrites.clear();
  outputWrites.clear();
  ASSERT_EQ(app.run(), 1);

  // pumps: the three smallest speeds in ascending order; 1.0 and 1.00000001 are one single-precision
  // value but keep their order, and unit 300 keeps its index.
  const Writes stop = {{300, 0, 0}, {7, 0, 10}, {5, 0, 20}};
  // online: the communicating units only; slow: the first three in listing order with Speed < 2.
  const Writes enable = {{7, 1, 1}, {9, 1, 0}, {301, 1, 1}, {5, 1, 5}, {7, 1, 7}, {300, 1, 300}};
  Writes expected = stop;
  expected.insert(expected.end(), enable.begin(), enable.end());
  EXPECT_EQ(parameterWrites, expected);
  EXPECT_EQ(outputWrites, expected);  // a PARAMETER also goes to the connected output IO channel
  EXPECT_EQ(TestChannel_Get("Statuses"), 212);
  EXPECT_EQ(TestChannel_Get("Fastest"), 1.00000001);
  EXPECT_EQ(TestChannel_Get("Slowest"), 0.5);
  EXPECT_EQ(TestChannel_Get("Members"), 3);

  // PRIVATE values belong to the device and persist between runs.
  ASSERT_EQ(app.run(), 1);
  EXPECT_EQ(find(300)->Private[0], 2);
  EXPECT_EQ(find(5)->Private[0], 2);
  EXPECT_EQ(find(9)->Private[0], 0);

  // Devices that go away are followed without a recompile; with none every aggregate is 0.
  units.clear();
  parameterWrites.clear();
  ASSERT_EQ(app.run(), 1);
  EXPECT_TRUE(parameterWrites.empty());
  EXPECT_EQ(TestChannel_Get("Fastest"), 0);
  EXPECT_EQ(TestChannel_Get("Members"), 0);
}

TEST(DeviceGroups, FieldsOnlyInsideIterators) {
  const std::string head = "APPLICATION T\nOUTPUTS o;\nGROUP g OF GFBI PUMP_X SELECT ALL\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {head + "  ITERATOR it BEGIN Speed := 1; END;\nEND;\nEND APPLICATION;", "Expected a statement."},
      {head + "  ITERATOR it BEGIN Enable := 1; END;\nEND;\nROUTINE R BEGIN Enable := 1; END;\nEND APPLICATION;",
       "Error parsing executable in application!"},
      {head + "  ITERATOR it BEGIN Enable := ; END;\nEND;\nEND APPLICATION;", "Found 'Enable': Expected an expression!"},
      {head + "  ITERATOR it BEGIN Enable := 1; END;\nEND;\nROUTINE R BEGIN o <- g.Index.MEAN; END;\nEND APPLICATION;",
       "Found 'Index': Expected a identifier from the definition."},
  };
  for (const auto& c : cases) {
    TestApp app(&fakeDevices);
    EXPECT_EQ(app.compileText(c.text), 0) << c.text;
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << c.text << "\n" << app.messages();
  }
}

}  // namespace
