// Symbol visibility of the platform layer. The layer's own calls stay inside
// the module; the movie utility functions are exported with default ELF
// visibility, so a host process that already defines them is used instead.
#ifndef REELVIEW_PLATFORMEXPORT_H
#define REELVIEW_PLATFORMEXPORT_H

#define PLATFORM_API __attribute__((visibility("hidden")))
#define MOVIE_UTILITY_API __attribute__((visibility("default")))

#endif
