#pragma once

// The host side's services, one small interface per concern, each found
// through its own accessor (tests install their own for one concern).
#include "core/host/AccessTokens.h"
#include "core/host/DataFiles.h"
#include "core/host/HostLogFile.h"
#include "core/host/HostSettings.h"
#include "core/host/HostTimers.h"
#include "core/host/ProductInfoBuilder.h"
#include "core/host/ProductUIThread.h"
#include "core/host/SiblingMessages.h"
