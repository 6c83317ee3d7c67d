// The words the script parser knows, read back from the parsers' own tables, so that the language
// reference (docs/script.md) can be checked against what the compiler takes.
#pragma once

enum class ScriptWordList {
  Section,         // declaration sections of an application: INPUTS, CURVES, CONSTANTS, ...
  UnaryOperator,   // - NOT ~
  InfixOperator,   // = > < ... AND OR XOR & | BITXOR
  ReservedValue,   // PI, TIME..., RAND, RANDN
  Function,        // one-argument functions: SIN ... LOG10
  Statistic,       // MAX, MIN, MEAN of an argument list
  SysStat,         // the data names after SYSSTAT.
  BufferValue,     // values of a BUFFER: b.SIZE, b.MEDIAN, ...
  BufferMethod,    // methods of a BUFFER: b.CLEAR, b.INSERTLAST(x), ...
  GroupAggregate,  // aggregates of a GROUP's field: g.Field.MEAN, ...
  GroupIterator,   // the iterator's values inside an ITERATOR block: Index, Count, ...
};

// The i-th word (from 0) of a list, or nullptr past its end.
const char* Script_Word(ScriptWordList list, int i);

// Each parser's own table; Script_Word picks the one a list names.
const char* ExprBuiltin_Word(ScriptWordList list, int i);
const char* Infix_Word(int i);
const char* AppScript_SectionWord(int i);
const char* Buffer_Word(ScriptWordList list, int i);
const char* Group_Word(ScriptWordList list, int i);
