// Marks the plain C symbols the host finds by name. Everything else stays hidden: the build
// compiles with hidden visibility and links through a version script that lists these names.
#ifndef SPALLOW_HOST_EXPORT_H
#define SPALLOW_HOST_EXPORT_H

#define SPALLOW_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // SPALLOW_HOST_EXPORT_H
