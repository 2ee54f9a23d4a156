#pragma once
// Symbol visibility. The plug-in is built with hidden visibility: it exports only what is
// marked QUOLIN_EXPORT. Interfaces that cross the plug-in boundary are marked
// QUOLIN_INTERFACE so that their type information stays one type on both sides.

#define QUOLIN_EXPORT __attribute__((visibility("default")))
#define QUOLIN_INTERFACE __attribute__((visibility("default")))
