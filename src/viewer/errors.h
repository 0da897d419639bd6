// Outcomes of a session attempt that the viewer tells apart by identity.
#pragma once

#include "core/error.h"

namespace quendo::viewer {

// The relay refused the user name or password (or the user may not reach
// the device, or is briefly locked out).
inline const Error kErrLoginRefused = Error::Fixed("login refused");
// The device reports another key than the one pinned in "known.dat".
inline const Error kErrDeviceKeyChanged = Error::Fixed("the device key changed");
// The device sent "bye".
inline const Error kErrEndedAtPC = Error::Fixed("the session was ended at the PC");
// "consent" with anything but "granted" or "locked".
inline const Error kErrAccessRefused = Error::Fixed("the person at the PC refused access");
// "consent" "locked": the device locked password entry.
inline const Error kErrPasswordLocked = Error::Fixed("too many wrong access passwords");
// A message to the device while no channel is up.
inline const Error kErrNotConnected = Error::Fixed("not connected");
// File data for the device while no channel is up.
inline const Error kErrClosedPipe = Error::Fixed("io: read/write on closed pipe");

}  // namespace quendo::viewer
