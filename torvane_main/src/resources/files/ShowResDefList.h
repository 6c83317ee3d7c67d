// The List texts of show-resource definitions: the number list "{1, 2.5, 3}", the value-text list
// "{'0':'Auto'},{'1':'Closed'}" as the system writes it, and the older nested form
// "{{0,'Auto'},{1,'Closed'}}" that databases and backups may still hold.
#pragma once

#include <string>
#include <vector>

struct ShowResDefFormat;

struct ShowResDefListEntry {
  double Value;
  std::string Text;
};

// The numbers read (at most max), 0 for any error.
int ShowResDef_ParseNumberList(const char* text, double* numbers, int max);
// The entries in order, or false (and no entries) for any error.
bool ShowResDef_ParseValueTextList(const char* text, std::vector<ShowResDefListEntry>* entries);
// The value-text list of a format as List text: the characters written, 0 when nothing was.
int ShowResDef_WriteListText(const ShowResDefFormat* format, char* buffer, int size);
// Normalises a List text into *output (a caller's buffer of capacity + 1 bytes, or null to have
// one allocated): the length, 0 when the input was handed back as it is, -1 for an error.
int showResDef_ParseList(const char* input, char** output, int capacity);
