// The hand-over of an access from a slave thread to the application motor: performed on the
// motor's thread when it comes to it; when the motor cannot be reached or does not come in time,
// the access counts as not obtained in time (the master gets exception 6), never as done, and a
// motor that comes later touches nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "EventGroup.h"
#include "ModbusSlaveService.h"
#include "RootPath.h"
#include "TestRoot.h"

namespace {

TEST(ModbusHandOver, NoParameterBankMeansNotInTime) {
  TestRoot root;  // an empty root: no parameter-bank socket
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(modbusSlave_SendParamRequest(3, nullptr, 0, 2, out, 1), 0);
  EXPECT_EQ(out[0], 0xAA);  // nothing was written into the response
  EXPECT_EQ(modbusSlave_SendParamRequest(6, out, 0, 1, nullptr, 1), 0);
}

// A running flag, not a settings row, is what the map types ask; neither is set here.
TEST(ModbusHandOver, NothingRunsBeforeAStart) {
  EXPECT_EQ(ModbusSlave_IsRunning(), 0);
  EXPECT_EQ(ModbusSlave_GetRtuTimeout(), 0);
  EXPECT_EQ(ModbusSlave_IsEnabled(), 0);
}

std::atomic<int> motorReads{0};
std::thread::id readerThread;
int motorRead(int kind, int address, int count, uint8_t* out) {
  readerThread = std::this_thread::get_id();
  motorReads++;
  for (int i = 0; i < count * 2; i++) out[i] = static_cast<uint8_t>(kind + address + i);
  return 1;
}

// A stand-in for the application motor: takes the group's events and serves the access under way
// unless the test holds it (a motor busy with something else).
struct Motor {
  int group = EventGroup_Create();
  int event = EventGroup_AddEvent(group, 60);
  std::mutex busy;
  std::atomic<bool> stop{false};
  std::thread::id id;
  std::thread thread{[this] {
    id = std::this_thread::get_id();
    while (!stop) {
      if (EventGroup_TimedWait(group, 0, 50 * 1000 * 1000) != event) continue;
      std::lock_guard<std::mutex> hold(busy);
      ModbusSlave_ServeAccess();
    }
  }};
  ~Motor() {
    stop = true;
    thread.join();
    ModbusSlave_SetMotorEvent(-1);
    EventGroup_RemoveEvent(event);
    EventGroup_Destroy(group);
  }
};

TEST(ModbusHandOver, TheMotorPerformsTheAccessOnItsOwnThread) {
  ModbusSlaveHooks hooks{motorRead, nullptr, nullptr};
  ModbusSlave_SetHooks(&hooks);
  Motor motor;
  ASSERT_GE(motor.event, 0);
  ModbusSlave_SetMotorEvent(motor.event);
  uint8_t out[4] = {};
  motorReads = 0;
  ASSERT_EQ(modbusSlave_SendParamRequest(3, nullptr, 10, 2, out, 5), 1);
  EXPECT_EQ(out[0], 11);  // kind 1 (registers) + address 10
  EXPECT_EQ(out[3], 14);
  EXPECT_EQ(readerThread, motor.id);
  // A function the map does not serve is answered as refused.
  EXPECT_EQ(modbusSlave_SendParamRequest(7, nullptr, 0, 1, out, 5), -1);
  EXPECT_EQ(motorReads, 1);

  // A busy motor: the slave gives up after its time-out; when the motor comes to the stale event
  // later, the slave's buffers are no longer the access's and nothing is read.
  uint8_t late[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  {
    std::lock_guard<std::mutex> hold(motor.busy);
    EXPECT_EQ(modbusSlave_SendParamRequest(3, nullptr, 0, 2, late, 1), 0);
  }
  ASSERT_EQ(modbusSlave_SendParamRequest(4, nullptr, 20, 1, out, 5), 1);  // served after the stale event
  EXPECT_EQ(out[0], 21);
  EXPECT_EQ(late[0], 0xAA);
  EXPECT_EQ(motorReads, 2);
  ModbusSlave_SetHooks(nullptr);
}

}  // namespace
