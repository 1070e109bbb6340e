#pragma once
// Texts from outside the client (the service's host list, the host, the clipboard) as the
// user interface shows them: cut to a bound of UTF-16 code units, never inside a surrogate
// pair. Laying out megabytes of text in one Qt Quick item stalls the GUI thread for
// seconds; whoever uses the text keeps it whole, only what is shown is cut.
//
// Thread contract: a pure function, callable from any thread.
#include <QString>

namespace zorvanesse::model {

// UTF-16 code units of a text of the service or the host (a host's name, OS and versions,
// the user's name and handle) as the interface shows it: far more than any real one has.
inline constexpr qsizetype kMaxShownServiceChars = 256;

inline QString ShownText(const QString& text, qsizetype maxChars) {
  if (text.size() <= maxChars) return text;
  qsizetype n = maxChars;
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

}  // namespace zorvanesse::model
