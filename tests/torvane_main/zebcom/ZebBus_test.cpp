// The bus on a pseudo-terminal, cycle by cycle: acknowledgements in their segment windows,
// modules bound to devices, values both ways, silent, unknown and replaced modules.
#include <gtest/gtest.h>

#include "Crc.h"
#include "LIST.h"
#include "LogCapture.h"
#include "ZebTest.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

constexpr uint16_t ioType = 4450;

std::vector<uint8_t> ioFrame(uint32_t serial, int segment, int csn, int in1, int in2) {
  return ZebTest_Frame(serial, ioType, segment,
                       {static_cast<uint8_t>(csn), static_cast<uint8_t>(in1 >> 8), static_cast<uint8_t>(in1),
                        static_cast<uint8_t>(in2)});
}

int status(ZebBus& bus, void* dev, int code) { return ZEBCOM_Motor_GetDevStatus(bus.motor, dev, code); }

TEST(ZebBus, AcknowledgedOnlyInsideTheSegmentWindow) {
  LogCapture log;
  ZebBus bus;
  bus.startCycle();
  auto sync = bus.written();
  ASSERT_EQ(sync.size(), 31u);
  EXPECT_EQ(sync[10], 20);
  EXPECT_EQ(sync[12], 12);

  // Segment 1 spans 20..40 ms: a frame read at 30 ms is acknowledged at once, by default form.
  EXPECT_EQ(bus.deliver(ioFrame(0x0A0B0C0D, 1, 3, 0, 0), 30), 1);
  auto ack = bus.written();
  std::vector<uint8_t> expect = {0x0D, 0x0C, 0x0B, 0x0A, ioType & 0xFF, ioType >> 8, 1, 0};
  uint16_t crc = Crc_Modbus16(expect.data(), 8);
  expect.push_back(crc & 0xFF);
  expect.push_back(crc >> 8);
  EXPECT_EQ(ack, expect);
  EXPECT_EQ(bus.master->Stats.Transmitted, 1u);
  bus.endCycleAndUpdate();

  // The same module at 45 ms in segment 1 is late: counted, not acknowledged.
  bus.startCycle();
  bus.written();
  EXPECT_EQ(bus.deliver(ioFrame(0x0A0B0C0D, 1, 3, 0, 0), 45), 0);
  EXPECT_TRUE(bus.written().empty());
  EXPECT_EQ(bus.master->Stats.BadSegmentTime, 1u);
  EXPECT_EQ(bus.master->Stats.Errors, 1u);
  EXPECT_EQ(bus.master->Stats.Transmitted, 1u);
  bus.endCycleAndUpdate();
}

TEST(ZebBus, RefusedFramesAreCounted) {
  LogCapture log;
  ZebBus bus;
  bus.startCycle();
  bus.written();
  auto bad = ioFrame(5, 2, 1, 0, 0);
  bad.back() ^= 0x55;
  EXPECT_EQ(bus.deliver(bad, 50), 2);
  EXPECT_EQ(bus.master->Stats.NotReceived, 1u);
  EXPECT_EQ(bus.master->Stats.BadCRC, 1u);
  EXPECT_EQ(bus.master->Stats.Errors, 1u);
  EXPECT_EQ(bus.deliver(ioFrame(5, 0, 1, 0, 0), 60), 0);   // segment 0
  EXPECT_EQ(bus.deliver(ioFrame(5, 13, 1, 0, 0), 61), 0);  // above N
  EXPECT_EQ(bus.master->Stats.BadSegment, 2u);
  EXPECT_EQ(bus.master->Stats.Received, 2u);
  EXPECT_TRUE(bus.written().empty());
  // A second frame of one module in one cycle: its buffer goes straight back.
  int buffers = ZEBCOM_Master_GetABuffListSize(bus.master);
  EXPECT_EQ(bus.deliver(ioFrame(6, 3, 1, 0, 0), 70), 1);
  EXPECT_EQ(bus.deliver(ioFrame(6, 3, 1, 0, 0), 71), 0);
  EXPECT_EQ(ZEBCOM_Master_GetABuffListSize(bus.master), buffers - 1);
  EXPECT_EQ(bus.master->Stats.Error, 2);
  EXPECT_EQ(bus.master->Stats.Errors, 4u);
  EXPECT_EQ(bus.master->Stats.Transmitted, 1u);  // the refused second frame was not acknowledged
  bus.endCycleAndUpdate();
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 22, 0), 1);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 24, 0), 4);
}

TEST(ZebBus, ModuleBoundValuesBothWaysThenLostWhenSilent) {
  LogCapture log;
  ZebBus bus;
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  ASSERT_NE(def, nullptr);
  void* dev = bus.addDevice(def);
  EXPECT_EQ(status(bus, dev, 22), 2);

  ASSERT_EQ(bus.cycle({ioFrame(77, 2, 9, 0x0102, 5)}), 1);
  EXPECT_EQ(status(bus, dev, 26), 1);  // bound
  EXPECT_EQ(status(bus, dev, 1), 77);
  EXPECT_EQ(status(bus, dev, 2), 9);
  double v = 0;
  ASSERT_EQ(ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 0, &v), 1);
  EXPECT_EQ(v, 258);
  ASSERT_EQ(ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 1, &v), 1);
  EXPECT_EQ(v, 5);
  char text[16];
  EXPECT_EQ(ZEBCOM_Motor_GetDevPublicValString(bus.motor, dev, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "258.00");
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 1, 0), 1);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 3, 0), 1);

  // The PARAMETER goes out in the module's next acknowledgement, telegram form.
  ASSERT_EQ(ZEBCOM_Motor_SetDevParamVal(bus.motor, dev, 0, 42), 1);
  bus.startCycle();
  bus.written();
  EXPECT_EQ(bus.deliver(ioFrame(77, 2, 9, 0x0203, 6), 50), 1);
  auto ack = bus.written();
  ASSERT_EQ(ack.size(), 12u);
  EXPECT_EQ(ack[0], 77);
  EXPECT_EQ(ack[6], 2);
  EXPECT_EQ(ack[7], 2);
  EXPECT_EQ(ack[8], 42);
  EXPECT_EQ(ack[9], 7);
  EXPECT_TRUE(ZEBCOM_Frame_CrcOk(ack.data(), 10));
  bus.endCycleAndUpdate();
  EXPECT_EQ(status(bus, dev, 22), 0);
  ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 0, &v);
  EXPECT_EQ(v, 0x0203);
  EXPECT_EQ(status(bus, dev, 13), 2);  // Transmitted
  EXPECT_EQ(status(bus, dev, 15), 2);  // Received

  // Silent: answers missing from the third cycle on, lost at the fifth.
  std::vector<int> seen;
  for (int i = 0; i < 5; i++) {
    bus.cycle({});
    seen.push_back(status(bus, dev, 22));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 2}));
  EXPECT_EQ(status(bus, dev, 1), 0);  // not permanent: forgotten
  EXPECT_EQ(status(bus, dev, 26), 0);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 2, 0), 1);
  // Its segment is free again in the next sync frame.
  bus.startCycle();
  auto sync = bus.written();
  ASSERT_EQ(sync.size(), 31u);
  EXPECT_EQ(sync[13], 0xFF);
  bus.endCycleAndUpdate();
}

TEST(ZebBus, UnknownModulesAreListedAndTakeIdleInstances) {
  LogCapture log;
  ZebBus bus(2, 20);
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  void* dev = bus.addDevice(def, 100, 0);  // permanent serial 100
  ASSERT_EQ(bus.cycle({ioFrame(200, 1, 0, 0, 0), ZebTest_Frame(300, 1000, 2, {})}), 1);
  EXPECT_EQ(status(bus, dev, 26), 0);
  EXPECT_EQ(status(bus, dev, 22), 2);
  EXPECT_EQ(ZEBCOM_Motor_GetUnknownIdentityListSize(bus.motor), 2);
  LIST* l = ZEBCOM_Motor_GetUnknownIdentityList(bus.motor);
  LIST_First(l);
  auto* r = static_cast<ZEBCOM_IdentityRecord*>(LIST_CItem(l));
  EXPECT_EQ(r->Serial, 200u);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 4, 0), 2);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 5, 0), 0);
  // No idle instance is left: a third module gets no instance and no acknowledgement.
  bus.startCycle();
  bus.written();
  EXPECT_EQ(bus.deliver(ZebTest_Frame(400, 1000, 2, {}), 50), 0);
  EXPECT_EQ(bus.master->Stats.Error, 1);
  EXPECT_TRUE(bus.written().empty());
  bus.endCycleAndUpdate();
}

TEST(ZebBus, MessageReadsStopAtTheDataReceived) {
  LogCapture log;
  ZebBus bus(1, 20);  // one receive buffer: every frame lands where the last one was
  void* dev = bus.addDevice(bus.addDef(ZebTest_IoModuleDef));
  bus.cycle({ioFrame(9, 1, 0, 0x0304, 5)});
  bus.cycle({ioFrame(9, 1, 0, 0x0304, 5)});
  double v = 0;
  ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 1, &v);
  ASSERT_EQ(v, 5);
  // Three data bytes: data byte 3 reads as out of range (0, as the definition language gives
  // for any read past its buffer), not as the byte an older frame left in the receive buffer.
  bus.cycle({ZebTest_Frame(9, ioType, 1, {0, 1, 2})});
  ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 0, &v);
  EXPECT_EQ(v, 0x0102);
  ZEBCOM_Motor_GetDevPublicVal(bus.motor, dev, 1, &v);
  EXPECT_EQ(v, 0);
}

TEST(ZebBus, ShortAddressesPickTheirDevices) {
  LogCapture log;
  ZebBus bus(4, 20);
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  void* seven = bus.addDevice(def, 0, 7);  // permanent CSN 7, serial learned
  void* eight = bus.addDevice(def, 0, 8);
  // The module with CSN 8 is heard first; each module still binds the device of its address.
  ASSERT_EQ(bus.cycle({ioFrame(801, 1, 8, 0, 0), ioFrame(701, 2, 7, 0, 0)}), 1);
  EXPECT_EQ(status(bus, seven, 1), 701);
  EXPECT_EQ(status(bus, eight, 1), 801);
  EXPECT_EQ(status(bus, seven, 2), 7);
  EXPECT_EQ(status(bus, eight, 26), 1);
  EXPECT_EQ(ZEBCOM_Motor_GetUnknownIdentityListSize(bus.motor), 0);
}

TEST(ZebBus, ReplacedModuleBindsAfterTheOldOneIsLost) {
  LogCapture log;
  ZebBus bus(4, 20);
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  void* dev = bus.addDevice(def);  // only the type is permanent
  bus.cycle({ioFrame(1, 1, 0, 0, 0)});
  ASSERT_EQ(status(bus, dev, 1), 1);
  // The module is swapped for one with another serial number in another segment.
  std::vector<int> serials;
  for (int i = 0; i < 14; i++) {
    bus.cycle({ioFrame(2, 2, 0, 0, 0)});
    serials.push_back(status(bus, dev, 26) ? status(bus, dev, 1) : 0);
  }
  // Lost after five silent cycles, bound to the new module at once, separated once more by the
  // identity check (its identity changed while it was lost), then bound for good.
  EXPECT_EQ(serials, (std::vector<int>{1, 1, 1, 1, 2, 0, 2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_GE(log.Count("Expansion module 2 bound to the device that stood for module 1 (same type 4450)"), 1);
  EXPECT_EQ(status(bus, dev, 22), 0);
}

TEST(ZebBus, ChangedSerialRebindsAndSwitchingOffUnbinds) {
  LogCapture log;
  ZebBus bus(4, 20);
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  void* dev = bus.addDevice(def);
  bus.cycle({ioFrame(5, 1, 0, 0, 0)});
  ASSERT_EQ(status(bus, dev, 26), 1);
  EXPECT_EQ(ZEBCOM_Motor_SetDevSerialNo(bus.motor, dev, 5), 2);
  EXPECT_EQ(ZEBCOM_Motor_SetDevSerialNo(bus.motor, dev, 6), 1);
  bus.cycle({ioFrame(5, 1, 0, 0, 0)});
  EXPECT_EQ(status(bus, dev, 26), 0);
  EXPECT_EQ(status(bus, dev, 22), 2);
  bus.cycle({ioFrame(5, 1, 0, 0, 0)});
  EXPECT_EQ(status(bus, dev, 26), 1);

  ASSERT_EQ(ZEBCOM_Motor_SetDevOnOff(bus.motor, dev, 0), 1);
  EXPECT_EQ(status(bus, dev, 6), 1);  // until the next update
  EXPECT_EQ(ZEBCOM_Motor_RemoveDev(bus.motor, dev), 0);
  bus.cycle({ioFrame(5, 1, 0, 0, 0)});
  EXPECT_EQ(status(bus, dev, 6), 0);
  EXPECT_EQ(status(bus, dev, 22), 3);
  EXPECT_EQ(status(bus, dev, 26), 0);
  EXPECT_EQ(ZEBCOM_Motor_RemoveDev(bus.motor, dev), 1);
  bus.cycle({ioFrame(5, 1, 0, 0, 0)});
  EXPECT_EQ(ZEBCOM_Motor_GetUnknownIdentityListSize(bus.motor), 1);
}

}  // namespace
