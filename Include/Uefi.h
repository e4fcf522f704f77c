#pragma once
#include "Uefi/UefiBaseType.h"
#include "Uefi/UefiSpec.h"
