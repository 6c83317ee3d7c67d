// The slave thread's side of the hand-over when the application motor cannot be reached: the
// access counts as not obtained in time (the master gets exception 6), never as done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
