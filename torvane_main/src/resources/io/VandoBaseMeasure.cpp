/*
 * Front end of the board measurement: Init brings up the hardware layer, sets the input and output
 * counts for the hardware variant, reads one value definition per point from the IO definition
 * file and hands the event numbers to the measurement layer, after which Start launches its
 * thread. The definitions sit in one fixed array, inputs first and outputs from slot
 * VANDOBASEMEASURE_INPUTS on, and the name and format accessors read them by index. They are freed
 * only while a flag says the real value parser made them, so a parser passed to ReadDefinitions by
 * a caller keeps ownership of what it returns.
 */
#include "VandoBaseMeasure.h"

#include <array>
#include <cstdio>

#include "GfbiDevDef.h"
#include "GfbiMotor.h"
#include "HAL.h"
#include "Measure_VB20.h"
#include "ParserPrint.h"
#include "RootPath.h"
#include "Scope.h"
#include "Tokenizer.h"

namespace {

// Sized for the full counts; a variant with fewer points leaves the tail null.
constexpr int vandoBaseMeasureSlots = VANDOBASEMEASURE_INPUTS + VANDOBASEMEASURE_OUTPUTS;
constexpr int vandoBaseMeasureCmdWait = 2;  // seconds the measurement thread waits for a command

// Stored by Init and used by Start.
int vandoBaseMeasurePriority = 0;
// Added to the full counts by the count getters; SetHardwareVariant keeps the input adjustment at
// 0.
int vandoBaseMeasureInputAdjust = 0;
int vandoBaseMeasureOutputAdjust = 0;
// Inputs 0..37, then outputs 0..19 at 38 + i. The definitions live as long as the process.
std::array<PublicValuesDef*, vandoBaseMeasureSlots> BoardIODef{};
// Set while the slots hold definitions of the real value parser, which are ours to free.
bool vandoBaseMeasureOwnsDefs = false;

// Checks against the full count, not the variant's count; a slot that was never read gives null,
// and so does the name or format.
const PublicValuesDef* vandoBaseMeasureInputDef(int i) {
  return i >= 0 && i < VANDOBASEMEASURE_INPUTS ? BoardIODef[i] : nullptr;
}

const PublicValuesDef* vandoBaseMeasureOutputDef(int i) {
  return i >= 0 && i < VANDOBASEMEASURE_OUTPUTS ? BoardIODef[VANDOBASEMEASURE_INPUTS + i] : nullptr;
}

}  // namespace

void VandoBaseMeasure_SetHardwareVariant(int hardwareCode) {
  // The R2 code cuts the outputs to VANDOBASEMEASURE_OUTPUTS - 16; any other code restores the
  // full counts.
  vandoBaseMeasureOutputAdjust = hardwareCode == HW_VANDOBASE_R2 ? -16 : 0;
  vandoBaseMeasureInputAdjust = 0;
}

// The array is emptied in both cases, so every accessor returns null until definitions are read
// again.
void VandoBaseMeasure_FreeDefinitions() {
  if (vandoBaseMeasureOwnsDefs)
    for (PublicValuesDef* def : BoardIODef)
      if (def) PublicValues_Destroy(def);
  vandoBaseMeasureOwnsDefs = false;
  BoardIODef.fill(nullptr);
}

int VandoBaseMeasure_ReadDefinitions(Tokenizer* tok, VandoBaseMeasureParseFn parse) {
  // Any earlier definitions are released first.
  VandoBaseMeasure_FreeDefinitions();
  Scope* scope = Scope_Create();
  int count = 0;
  if (tok && scope) {
    char message[256];
    // Parser messages go to the local buffer and the caller's buffer is put back afterwards.
    char* previous = ParserPrint_GetBuffer();
    ParserPrint_SetBuffer(message);
    const int total = VandoBaseMeasure_GetInputCount() + VandoBaseMeasure_GetOutputCount();
    // Stops at the first definition that fails; count is the number read before it.
    for (; count < total; count++) {
      // Outputs keep their slots from 38 on, also when the board has fewer inputs.
      const int slot = count < VandoBaseMeasure_GetInputCount()
                           ? count
                           : VANDOBASEMEASURE_INPUTS + count - VandoBaseMeasure_GetInputCount();
      // Example: with fewer inputs than VANDOBASEMEASURE_INPUTS, the first output still lands in
      // slot VANDOBASEMEASURE_INPUTS, leaving the slots in between null.
      BoardIODef[slot] = parse(tok, scope, 0, slot);
      if (!BoardIODef[slot]) {
        printf("VandoBaseMeasure_Init Syntax error: %s\n", message);
        break;
      }
    }
    ParserPrint_SetBuffer(previous);
  }
  if (scope) Scope_Destroy(scope);
  return count;
}

int VandoBaseMeasure_Init(int priority, int inputsEvent, int cycleEvent) {
  vandoBaseMeasurePriority = priority;
  // Runs before the variant is chosen, because the variant is read from HAL_HardwareCode
  // afterwards.
  const int status = HAL_Init(1, "/usr/local/etc/hardware.conf", "/usr/local/etc/hardware.rev");
  VandoBaseMeasure_SetHardwareVariant(HAL_HardwareCode);
  Tokenizer* tok = Tokenizer_CreateFromFile(RootPath_Str(VANDOBASEMEASURE_IODEF_FILE).c_str());
  VandoBaseMeasure_ReadDefinitions(tok, PublicValues_Parse);
  // Set after reading, so the parsed definitions are freed by the next read or free.
  vandoBaseMeasureOwnsDefs = true;
  if (tok) Tokenizer_Destroy(tok);
  // A failed hardware start still leaves the definitions read, but returns 1 without setting the
  // events.
  if (status != 0) return 1;
  Measure_SetEvents(inputsEvent, cycleEvent);
  return 0;
}

// The thread waits up to vandoBaseMeasureCmdWait seconds for a command.
int VandoBaseMeasure_Start() { return Measure_StartThread(vandoBaseMeasurePriority, vandoBaseMeasureCmdWait); }

// Any non-zero measurement state counts as started.
int VandoBaseMeasure_IsStarted() { return Measure_GetState() != 0 ? 1 : 0; }

int VandoBaseMeasure_GetHwErrors() { return Measure_GetHwErrors(); }

int VandoBaseMeasure_SwitchOffOutputs() {
  // The post's result is not checked; the call always reports 0.
  Measure_PostCommand(MEASURE_CMD_OUTPUTS_OFF, 0);
  return 0;
}

int VandoBaseMeasure_OnInputsDone() { return Measure_InputsDone(); }

// Both counts depend on the last SetHardwareVariant call.
int VandoBaseMeasure_GetInputCount() { return VANDOBASEMEASURE_INPUTS + vandoBaseMeasureInputAdjust; }

int VandoBaseMeasure_GetOutputCount() { return VANDOBASEMEASURE_OUTPUTS + vandoBaseMeasureOutputAdjust; }

const StringRes* VandoBaseMeasure_GetInputName(int i) {
  const PublicValuesDef* def = vandoBaseMeasureInputDef(i);
  return def ? def->Name : nullptr;
}

const StringRes* VandoBaseMeasure_GetOutputName(int i) {
  const PublicValuesDef* def = vandoBaseMeasureOutputDef(i);
  return def ? def->Name : nullptr;
}

const ShowResDefFormat* VandoBaseMeasure_GetInputShowRes(int i) {
  const PublicValuesDef* def = vandoBaseMeasureInputDef(i);
  return def ? def->Format : nullptr;
}

const ShowResDefFormat* VandoBaseMeasure_GetOutputShowRes(int i) {
  const PublicValuesDef* def = vandoBaseMeasureOutputDef(i);
  return def ? def->Format : nullptr;
}
