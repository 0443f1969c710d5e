// One failure injected at the single place where the plug-in makes a file durable or puts it in
// place: fsync and rename are replaced for the whole test program, the plug-in included.
#pragma once

#include <string>
#include <vector>

namespace injected {
// The nth call from now (1 for the next) of "fsync" or "rename" fails with the given errno.
void failCall(const std::string& function, int nth, int error);
// Records each fsync (with the path of its descriptor) and rename from now on.
void startTrace();
std::vector<std::string> trace();
// No failure pending, no tracing.
void clear();
}  // namespace injected
