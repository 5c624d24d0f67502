// Shorthands of the join tests' tables of cases.
#pragma once
#include <cstdint>

#include "joins/PropertyType.h"

// The join types.
constexpr uint32_t D = kJoinDigital;
constexpr uint32_t A = kJoinAnalog;
constexpr uint32_t S = kJoinSerial;

// A value as a handler or feedback sender takes it: the address of a copy,
// good until the next call.
inline const void* V(uint32_t v)
{
    static uint32_t held;
    held = v;
    return &held;
}
