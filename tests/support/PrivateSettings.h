#pragma once
// Settings of a test program go to a private directory, never the user's: including this
// header points XDG_CONFIG_HOME (where QSettings keeps the client's settings on Linux) at a
// temporary directory of the program's own, once, before main() runs.
// Thread contract: static initialisation only.
#include <QByteArray>
#include <QTemporaryDir>

namespace zorvan::test {

inline const bool kPrivateSettings = [] {
  static QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  return true;
}();

}  // namespace zorvan::test
