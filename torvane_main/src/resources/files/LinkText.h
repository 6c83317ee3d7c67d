// Link texts: the property text of a link row (summary rows and overview objects of type 103)
// names the kind of its target ('Type' 2 summary page, 3 overview page, 4 file), the target's
// index ('Target', -1 for none) and optionally the web tunnel it goes through ('Tunnel' 1..10).
// Inside the controller these are plain numbers. In a template they travel in a movable form: a
// target of the template's own application as its template path in single quotes, anything else
// as 'VANDO(<unit>).SUMMARY(<i>)', 'VANDO(<unit>).OVERVIEW(<i>)', 'VANDO(<unit>).FILERES(<i>)' or
// 'VANDO(<unit>).TUNNEL(<nn>)', where the unit is the number of the controller that wrote it. A
// restore turns them back into numbers; absolute forms of another controller become -1.
#pragma once

#include <cstddef>

// The text of a property text in template form, written into out (room bytes, at least 16384):
// the length, or -1 when the text cannot be written in template form.
int LinkText_TemplateForm(const char* text, int templateApp, char* out, size_t room);
// Turns a link text of a template being restored back into numbers, in place and never longer:
// true, or false when it is not a link text that can be restored (a syntax error of the request).
bool LinkText_RestoreForm(char* text);

// The template path of an overview page (as Summary_PrintTemplatePath is for summaries), set by
// the overview pages' type; without one, links to overview pages travel with target -1.
void LinkText_SetOverviewPathPrinter(int (*print)(int index, int templateApp, char* buffer, size_t room));
