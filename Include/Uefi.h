// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once
#include "Uefi/UefiBaseType.h"
#include "Uefi/SystemTable.h"
