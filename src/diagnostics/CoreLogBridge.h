#pragma once

namespace zorvanesse::diagnostics {

// Routes the log lines of the Qt-free libraries (session library, codecs, peer layer)
// into the program's logging categories.
void InstallCoreLogBridge();

}  // namespace zorvanesse::diagnostics
