// The base board's own inputs and outputs as the rest of the main program sees them: start-up of
// the hardware abstraction, how many inputs and outputs this board variant has, their names and
// display formats from the board's IO definition file, and the start, status and output-off
// operations of the measurement thread.
#pragma once

struct Tokenizer;
struct Scope;
struct StringRes;
struct ShowResDefFormat;
struct PublicValuesDef;

constexpr const char* VANDOBASEMEASURE_IODEF_FILE = "/usr/local/www/default/lang/VandoBaseIO.def";
constexpr int VANDOBASEMEASURE_INPUTS = 38;
constexpr int VANDOBASEMEASURE_OUTPUTS = 20;

// 0 when the hardware abstraction came up, 1 when it reported a failure. A missing or faulty IO
// definition file does not count: the board then runs with unnamed values.
int VandoBaseMeasure_Init(int priority, int inputsEvent, int cycleEvent);
// The measurement thread's start result (0 ok).
int VandoBaseMeasure_Start();
// 1 once the measurement thread runs.
int VandoBaseMeasure_IsStarted();
int VandoBaseMeasure_GetHwErrors();
// All board outputs off, not subject to the command rate limit. 0.
int VandoBaseMeasure_SwitchOffOutputs();
int VandoBaseMeasure_OnInputsDone();

int VandoBaseMeasure_GetInputCount();
int VandoBaseMeasure_GetOutputCount();
// NULL outside the board's range or when the definition was not read.
const StringRes* VandoBaseMeasure_GetInputName(int i);
const StringRes* VandoBaseMeasure_GetOutputName(int i);
const ShowResDefFormat* VandoBaseMeasure_GetInputShowRes(int i);
const ShowResDefFormat* VandoBaseMeasure_GetOutputShowRes(int i);

// The board variant from the hardware code: the 4-output board reads and offers 16 outputs less.
void VandoBaseMeasure_SetHardwareVariant(int hardwareCode);
// Fills the definition slots from the tokenizer (inputs, then the outputs this variant has) with
// the given value parser; stops at the first definition that does not parse ("Syntax error" on
// standard output). Slots not read are NULL. Returns the number of definitions read.
using VandoBaseMeasureParseFn = PublicValuesDef* (*)(Tokenizer* tok, Scope* scope, int kind, int number);
int VandoBaseMeasure_ReadDefinitions(Tokenizer* tok, VandoBaseMeasureParseFn parse);
// Empties the slots; definitions read at start by the board measurement are freed with them.
void VandoBaseMeasure_FreeDefinitions();
