#pragma once
// The protobuf library writes its own diagnostics (for example an invalid UTF-8
// string met while serializing) through a process-wide handler. This routes them
// into the "zorvanesse.net" log category instead of bare standard error.

namespace zorvan::protocol {

// Installs the routing. Idempotent. The record codec library installs it while the
// program starts; start-up code may call it as well to make the dependency explicit.
void RouteProtobufLogging() noexcept;

}  // namespace zorvan::protocol
