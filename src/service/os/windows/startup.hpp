#pragma once
// What a Windows process of the service sets up before anything else runs.

namespace cindra::service {

// Libraries loaded from here on come from System32 only; standard output
// and error are binary, so a log line ends in a line feed alone, as on
// Linux; a console on either of them interprets colour sequences where it
// can and shows the UTF-8 the service writes as UTF-8.
void prepareProcess();

}  // namespace cindra::service
