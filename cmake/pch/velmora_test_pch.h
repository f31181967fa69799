// The libraries' precompiled headers and GoogleTest, which every test executable parses.
#pragma once

#include "velmora_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
