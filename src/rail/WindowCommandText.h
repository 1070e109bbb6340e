#pragma once
// The user-facing texts of remote window commands: what was attempted, and why it failed by
// the Windows status the host returned. Pure functions; any thread.
#include <QString>
#include <cstdint>

namespace zorvanesse::rail {

// Statuses the client itself assigns or singles out.
inline constexpr std::uint32_t kStatusTimeout = 0x800705B4;             // ERROR_TIMEOUT
inline constexpr std::uint32_t kStatusInvalidWindowHandle = 0x80070578;  // the window is gone
inline constexpr int kMaxTitleCharsInText = 160;

// "Could not <action> <target>." with the window's title quoted (its first 160 characters),
// or "the remote window" when it has none.
QString WindowCommandActionText(int action, const QString& title);

// The action text, a reason chosen by status (or the host's own message when it says more
// than the generic ones) and " (Windows error 0x<8 lower-case hex digits>)".
QString WindowCommandErrorText(int action, const QString& title, std::uint32_t status,
                               const QString& hostMessage);

}  // namespace zorvanesse::rail
