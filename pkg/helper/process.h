// Child processes of the server: the ML-DSA tool and the document opener.
//
// A child never inherits the server's environment, whose TL_* settings hold
// secrets (the default master password, the recovery wrapping key, the
// password of PKCS#12 data made for agents and phones). It gets what
// ChildEnvironment() picks for it and nothing else:
//   every child           PATH, HOME and the locale (LANG, LANGUAGE, LC_*)
//   a desktop program     also kDesktopSession: display, session bus and
//                         desktop variables, and the user's name
// A build with sanitizers also passes their settings, so that an
// instrumented child reports as the server does.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace helper {

// What a program that hands a file to the user's desktop (xdg-open and what
// it starts) needs to find the session. A name ending in "*" stands for every
// variable beginning with what precedes it.
inline constexpr std::string_view kDesktopSession[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",  "XAUTHORITY",       "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "XDG_DATA_HOME",    "XDG_CONFIG_HOME",  "DBUS_SESSION_BUS_ADDRESS", "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER", "USER", "LOGNAME",
};

// The environment of a child ("NAME=value" each): the variables of the
// server's environment that every child gets, and those named in more. A
// variable whose name begins with "TL_" is never included.
std::vector<std::string> ChildEnvironment(std::span<const std::string_view> more = {});

// Standard streams of a child: a descriptor of the server's to use, or -1
// for the server's own stream.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts program with args (program itself is argv[0]) and exactly the
// environment env, without a shell; a program name without "/" is looked up
// in the server's PATH. The child starts with no blocked signals and SIGPIPE
// at its default, whatever the server's threads have set. Failure: "start
// <program>: <reason>".
base::Result<pid_t> StartChild(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, ChildStreams streams);

// Waits for the child to end and returns its wait status. Failure: "wait
// <program>: <reason>".
base::Result<int> WaitChild(pid_t pid, std::string_view program);

}  // namespace helper
