// The message boxes of the sharing and recording layers: those layers only
// report (CaptureEngine's and RecordingNotice's handlers); the
// user-interface host installs these when it makes its view, and the boxes
// open from the GUI thread's event loop, so a report from any thread never
// waits for the user.
#pragma once

// Installs the box handlers; with uninstall, takes them back out.
void installUserNotices();
void uninstallUserNotices();
