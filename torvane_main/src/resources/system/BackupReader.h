// Reading restore items back out of a backup text. The readers work in place on the job's text:
// they may put a NUL into it to end a name or a number and restore the character before they
// return. Failures are recorded as the restore message and logged.
#pragma once

// Position after the brace that closes the block whose opening brace lies just before the given
// position, or null. Braces and semicolons inside double-quoted texts (with their backslash
// escapes) do not count, so any stored text can be carried.
char* system_SkipBlock(char* position);
// One item "{ RESTORE KEYWORD(index) { values } }": gives the position after its closing brace,
// a heap copy of the keyword (the previous copy in *keyword is freed first) and the index; null
// when the text holds no such item.
char* system_GetOneRestoreItem(char* position, char** keyword, int* index);
