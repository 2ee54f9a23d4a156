#pragma once
// Symbol visibility. The plug-in is built with hidden visibility: it exports only what is
// marked QUOLIN_EXPORT. Interfaces that cross the plug-in boundary are marked
// QUOLIN_INTERFACE so that their type information stays one type on both sides.
//
// Every header of a reference-counted type includes this one, so it also says which language
// the headers are written in: C++17 or later, whatever standard the user's build chose.

#if __cplusplus < 201703L
#error "The CaptureUtil headers need C++17 or later (-std=c++17 or -std=c++20)"
#endif

#define QUOLIN_EXPORT __attribute__((visibility("default")))
#define QUOLIN_INTERFACE __attribute__((visibility("default")))
