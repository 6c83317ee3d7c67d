// A compiled device definition over the real value services, with the parser messages kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Environment;
struct LocalEnvironment;
struct GFBI_DevDef;
struct GFBI_Checksum;

// Installs the field bus's script kinds and value services once per test program.
void GfbiTest_Setup();

class TestDef {
 public:
  TestDef();
  ~TestDef();
  TestDef(const TestDef&) = delete;
  TestDef& operator=(const TestDef&) = delete;
  GFBI_DevDef* compile(const std::string& text);
  const std::string& messages() const { return msg; }
  Environment* env = nullptr;
  LocalEnvironment* local = nullptr;
  GFBI_DevDef* def = nullptr;

 private:
  std::string msg;
};

// One CHECKSUM statement compiled on its own; null with the messages filled when refused.
GFBI_Checksum* GfbiTest_Checksum(const std::string& text, std::string* messages = nullptr);
std::vector<uint8_t> GfbiTest_Bytes(const std::string& hex);
