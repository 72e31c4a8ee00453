#include "agent/printing.hpp"

#include <asio/io_context.hpp>

#include "agent/modes.hpp"

namespace corvane {

Packet permissionReport(platform::Permissions& permissions) {
  // The silent checks only: a report must never pop up a system dialogue.
  const bool screen = permissions.screenRecordingAllowed();
  const bool accessibility = permissions.accessibilityTrusted(/*prompt=*/false);
  return {{"screen", screen}, {"accessibility", accessibility}};
}

Packet printPdf(platform::Printing& printing, platform::Application& application, const std::string& path) {
  // A print panel belongs to an application the user can see and switch to.
  application.setActivationPolicy(platform::ActivationPolicy::regular);

  auto document = printing.openDocument(path);
  if (!document) return {{"ok", false}};
  auto operation = document->printOperation(printing.sharedPrintInfo(), platform::PageScaling::downToFit,
                                            /*autoRotate=*/true);
  if (!operation) return {{"ok", false}};
  operation->setShowsPrintPanel(true);
  operation->setShowsProgressPanel(true);

  printing.activateIgnoringOtherApps();
  // A run that never got an answer from the user says nothing about printing:
  // the print could not be made.
  const platform::PrintResult result = operation->run();
  if (result == platform::PrintResult::failed) return {{"ok", false}};
  return {{"printed", result == platform::PrintResult::printed}};
}

int runPermissionReport(platform::Permissions& permissions) {
  emitPacket(permissionReport(permissions));
  return 0;
}

int runPrintPdf(platform::Printing& printing, platform::Application& application, const std::string& path) {
  emitPacket(printPdf(printing, application, path));
  return 0;
}

int runPermissionsMode() {
  auto permissions = platform::makeSystemPermissions(kPermissionReportWait);
  return runPermissionReport(*permissions);
}

int runPrintPdfMode(const std::string& path) {
  asio::io_context main;
  auto application = platform::makeSystemApplication(main);
  auto printing = platform::makeSystemPrinting();
  return runPrintPdf(*printing, *application, path);
}

}  // namespace corvane
