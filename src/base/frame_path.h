#pragma once
// QUELT_FRAME_PATH marks the functions that every frame of a stream runs
// through, from the Python receive_data call down to the EEG packet buffer.
//
// Why: a stream hands over a frame every few milliseconds and the feeding
// thread sleeps in between, while other threads and processes run on its CPU;
// so these functions nearly always start with cold caches and a cold TLB, and
// what a frame costs is mostly the cache lines and pages it has to fetch, not
// the instructions it runs. The compiler puts functions marked hot into their
// own text section, which the linker places side by side: the path then spans
// a few pages of code instead of one page for each function.
#define QUELT_FRAME_PATH [[gnu::hot]]
