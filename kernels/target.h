// The one spelling for code built for an instruction set above the x86-64
// baseline:
//
//     KERNEL_TARGET_BEGIN("avx2")
//     ... every function defined here carries the target ...
//     KERNEL_TARGET_END
//
// Headers go before the region, so that what they define stays baseline and
// whichever copy of an inline function the linker keeps runs anywhere. Code
// in a region runs only where the registry found its instruction set. A region
// holds the vector code and nothing around it: with the copies and layouts of
// sad_tiles.cpp and small_search.cpp inside, integer SAD batches took 1.2 to
// 1.8 times as long (one run, one core, against the same code outside).
#ifndef KERNEL_TARGET_H
#define KERNEL_TARGET_H

#define KERNEL_PRAGMA(text) _Pragma(#text)
#define KERNEL_TARGET_BEGIN(isa) _Pragma("GCC push_options") KERNEL_PRAGMA(GCC target(isa))
#define KERNEL_TARGET_END _Pragma("GCC pop_options")

#endif
