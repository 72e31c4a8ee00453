#pragma once
// The permission report and PDF printing jobs.

#include <chrono>
#include <string>

#include "agent/protocol.hpp"
#include "platform/application.hpp"
#include "platform/permissions.hpp"
#include "platform/printing.hpp"

namespace corvane {

// {"screen":s,"accessibility":a}: the current state, read without asking the
// user anything and without changing how the application presents itself.
Packet permissionReport(platform::Permissions& permissions);

// Prints the PDF at `path` (taken as it is) through the print panel, scaled
// down to fit and rotated to suit the paper. {"printed":b} with the user's
// answer, or {"ok":false} when the document or its print cannot be made
// (a panel that cannot be shown, or a desktop that stops answering, included).
Packet printPdf(platform::Printing& printing, platform::Application& application, const std::string& path);

// How long the permission report waits for a desktop that does not answer
// before it reports both permissions as missing: the job has nothing else to
// do, so longer than the main loop's waits, but a host must get its answer.
inline constexpr std::chrono::milliseconds kPermissionReportWait{2000};

// The whole jobs: one result line each, status 0.
int runPermissionReport(platform::Permissions& permissions);
int runPrintPdf(platform::Printing& printing, platform::Application& application, const std::string& path);

}  // namespace corvane
