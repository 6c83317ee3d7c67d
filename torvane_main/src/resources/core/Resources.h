// The resource types as a whole: what the type table makes (start functions, type, reference and
// language-owner numbers, cascade order; ResourceTypes.h), the language strings' start entry, and
// what the parameter bank asks of the types that have no header of their own yet: dependent
// deletes, identifier paths, application membership and the panel menu's root kind. Every other
// function of a type is declared in the type's own header.
#pragma once

// The stand-ins of types not built yet register through the bank's pending-type macros with their
// reference types.
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceTypes.h"

struct PutRequestItem;

// LangRes (checks the language table; not a registered type)
int LangRes_Init();
// ShowResDef
int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain);
// Summary
int Summary_DeleteForApplication(int index, PutRequestItem** chain);
int Summary_DeleteForParentSummary(int index, PutRequestItem** chain);
int Summary_ParseRefPath(const char** cursor);
int Summary_IsInApplication(int index, int appIndex);
// SummaryRow
int SummaryRow_DeleteForSummary(int index, PutRequestItem** chain);
int SummaryRow_DeleteForResource(int refType, int index, PutRequestItem** chain);
int SummaryRow_ParseRefPath(const char** cursor);
// Overview
int Overview_DeleteForApplication(int index, PutRequestItem** chain);
// OverviewObject
int OverviewObject_DeleteForOverview(int index, PutRequestItem** chain);
int OverviewObject_DeleteForResource(int refType, int index, PutRequestItem** chain);
int OverviewObject_ParseRefPath(const char** cursor);
// ReferenceResource
int ReferenceResource_DeleteForParent(int refType, int index, PutRequestItem** chain);
int ReferenceResource_DeleteForResource(int refType, int index, PutRequestItem** chain);
// OpPanel
int OpMenu_GetMenuRootKind();  // the kind of the panel menu's root
