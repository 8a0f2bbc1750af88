// Precompiled per unit test program (LUMORA_PCH): the core set plus GoogleTest and GoogleMock.
#pragma once
#include "core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
