/*
 * Checks the stack of local environments kept by an environment. It covers the app index given at
 * creation, the size bound on a local environment, push and pop order, the codes returned for bad
 * arguments, and that destroying a local environment also frees the buffers handed to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "LIST.h"
#include "Scope.h"

namespace {

TEST(Environment, LocalStackAndLimits) {
  Environment* env = Environment_Create(3);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->AppIndex, 3);
  // Popping with no local environment pushed returns 1 instead of 0.
  EXPECT_EQ(Environment_PopLocal(env), 1);  // empty stack

  LocalEnvironment* biggest = LocalEnvironment_Create(32768);
  ASSERT_NE(biggest, nullptr);
  EXPECT_EQ(biggest->Vars[32767], 0.0);
  biggest->Vars[32767] = 1.5;  // the variables lie inside the one allocation
  // (32768 + 4) * 8 = 262176 bytes: one 8-byte slot per variable plus four more, all in one block.
  EXPECT_EQ(LocalEnvironment_Size(biggest), (32768 + 4) * 8);
  // 32768 variables is the largest count accepted; one more gives null.
  EXPECT_EQ(LocalEnvironment_Create(32769), nullptr);

  LocalEnvironment* inner = LocalEnvironment_Create(2);
  EXPECT_EQ(Environment_PushLocal(env, biggest), 0);
  EXPECT_EQ(Environment_PushLocal(env, inner), 0);
  EXPECT_EQ(env->LocalEnv, inner);
  // The new top links to the previous top through Next, so a pop restores it.
  EXPECT_EQ(inner->Next, biggest);
  EXPECT_EQ(Environment_PopLocal(env), 0);
  EXPECT_EQ(env->LocalEnv, biggest);
  // A pointer that is not a local environment is refused with -3.
  EXPECT_EQ(Environment_PushLocal(env, reinterpret_cast<LocalEnvironment*>(env)), -3);
  EXPECT_EQ(Environment_PushLocal(nullptr, inner), -1);

  // Buffers handed to a local environment are freed with it.
  LIST_Append(inner->BuffList, calloc(1, 64));
  LIST_Append(inner->BuffList, calloc(1, 64));
  inner->BuffArray = static_cast<Statbuff**>(calloc(2, sizeof(Statbuff*)));
  inner->StatBuffCount = 2;
  EXPECT_EQ(LocalEnvironment_Destroy(inner), 0);
  EXPECT_EQ(LocalEnvironment_Destroy(biggest), 0);
  EXPECT_EQ(LocalEnvironment_Destroy(nullptr), -1);
  EXPECT_EQ(Environment_SetDeviceData(env, env), 0);
  EXPECT_EQ(Environment_SetTelegramInst(nullptr, env), -1);
  EXPECT_EQ(Environment_Destroy(env), 0);
  EXPECT_EQ(Environment_Destroy(nullptr), -1);
}

}  // namespace
