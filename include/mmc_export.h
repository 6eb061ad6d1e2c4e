// Portability: the one place that knows how each toolchain exports a symbol.
// Everything else in the plug-in is plain C++.
#ifndef MMC_EXPORT_H
#define MMC_EXPORT_H

#if defined(_WIN32)
#define MMC_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define MMC_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define MMC_PLUGIN_EXPORT
#endif

#endif
