// Parsing of the data-log socket's request text into a read request.
#pragma once

#include "DLDBHandler.h"

// 1 when the text is a valid request (a keyword, and lv, StartEpoch and EndEpoch given); the
// request is initialised first and filled as far as the text parsed.
int DLCgiRequest_Parse(const char* text, unsigned length, GetLogsRequest* r);
