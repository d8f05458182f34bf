// The setup item store: the board's setup options, read from SMM. Each option (a setup item) is a
// byte or a word at a fixed offset in one of fourteen UEFI variables, the setup channels. The
// store keeps one SMRAM copy of each channel's variable and copies an option's bytes out of it;
// item 116 is derived instead: the index of the current platform language.
//
// Every variable access goes through the SMM variable services in SetupVariableProtocol, which
// the module sets before its first read.
#pragma once

#include "board/smm_variable.h"
#include "uefi/base.h"

using SetupItemId = UINT32;

// The SMM variable services the store reads and writes variables through.
extern constinit SMM_VARIABLE_PROTOCOL* SetupVariableProtocol;

// Reads a setup item into Buffer, always refreshing its channel from the variable store first.
// Size must be the item's size (1, or 2 for items 104 to 106), else EFI_UNSUPPORTED; for item
// 116 it is not looked at and one byte is written. On success exactly the item's bytes are
// written, in variable order; on failure nothing is. Errors: EFI_UNSUPPORTED for an unknown
// id or a size mismatch (and while SetupVariableProtocol is not set), otherwise the status of
// the failing variable service.
EFI_STATUS ReadSetupItem(SetupItemId Id, void* Buffer, UINT8 Size);

// The same, but a channel already read successfully (or created by the store) is served from
// its SMRAM copy without touching the variable store.
EFI_STATUS ReadSetupItemCached(SetupItemId Id, void* Buffer, UINT8 Size);
