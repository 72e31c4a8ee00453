#pragma once
// The boundary between the printing job and the shared module that holds GTK
// and Poppler. Only the printing job loads the module (dlopen), so agent mode
// never maps those libraries. Plain C types only: the module and the job agree
// on this table and nothing else.

#include <cstdint>

extern "C" {

// What one run of the print panel is asked to do.
struct CorvanePrintRequest {
  const char* gdkBackend;  // the display system the job checked ("x11")
  const char* jobName;     // shown in the printer's queue
  int scaling;             // corvane::platform::PageScaling
  int autoRotate;
  int showPrintPanel;
  int showProgressPanel;
  int bringToFront;
  // Called once the panel is on screen (the server has mapped it), or, without
  // a panel, once printing starts: the set-up is over.
  void (*shown)(void* context);
  void* context;
};

enum CorvanePrintOutcome { corvanePrintPrinted = 0, corvanePrintCancelled = 1, corvanePrintFailed = 2 };

struct CorvanePrintModule {
  int version;  // kCorvanePrintModuleVersion
  // Opens a PDF by its absolute path; null when it is missing or not a
  // readable PDF. Needs no display.
  void* (*open)(const char* absolutePath);
  int (*pageCount)(void* document);
  void (*close)(void* document);
  // Initialises the toolkit and runs the print operation to its end, on the
  // calling thread. Once per process: the job runs it in a child of its own.
  int (*run)(void* document, const CorvanePrintRequest* request);
};

// The one symbol the module exports.
const CorvanePrintModule* corvane_print_module(void);
}

inline constexpr int kCorvanePrintModuleVersion = 1;
inline constexpr const char* kCorvanePrintModuleSymbol = "corvane_print_module";
