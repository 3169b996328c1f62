#pragma once
// What the program sets up before anything else runs, and how it shows the
// dashboard: the parts of start-up that differ between the systems.

#include <string>

namespace cindra::service {

// Linux: a client that goes away must not end the process through a write,
// so SIGPIPE is ignored. Windows: libraries loaded from here on come from
// System32 only; standard output and error are binary, so a log line ends
// in a line feed alone, as on Linux; a console on either of them interprets
// colour sequences where it can and shows the UTF-8 the service writes as
// UTF-8.
void prepareProcess();

// Asks the desktop to open `url` in its browser (xdg-open; on Windows the
// URL protocol handler); what becomes of it is never looked at.
void openInBrowser(const std::string& url);

}  // namespace cindra::service
