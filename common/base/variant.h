// variant.h -- which deliverable this copy of the shared code is built into.
// The module's differences from the shim are small branches on kModule; each
// deliverable compiles its own copy of the shared sources.
#pragma once

#ifndef VOSTREL_MODULE
#define VOSTREL_MODULE 0
#endif

namespace vostrel {
inline constexpr bool kModule = VOSTREL_MODULE != 0;
}  // namespace vostrel
