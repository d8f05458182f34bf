// Everything of the firmware core that the modules reach.
#pragma once

#include "uefi/base.h"
#include "uefi/boot_script.h"
#include "uefi/device_path.h"
#include "uefi/framework_smm.h"
#include "uefi/simple_text_output.h"
#include "uefi/system_table.h"
#include "uefi/type_utils.h"
