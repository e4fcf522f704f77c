#pragma once
#include "Uefi/UefiBaseType.h"
#include "Uefi/SystemTable.h"
