// The print module: GTK 3's print dialog with pages drawn by Poppler. Loaded
// by the printing job alone, so agent mode never maps GTK, GLib or Poppler.

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <string>

#include "platform/linux/page_fit.hpp"
#include "platform/linux/print_module.hpp"

namespace {

using corvane::platform::PageScaling;
using corvane::platform::linux_desktop::fitPage;
using corvane::platform::linux_desktop::PageMatrix;

struct Run {
  PopplerDocument* document;
  const CorvanePrintRequest* request;
  bool shown = false;
  bool previewed = false;
};

void* openDocument(const char* absolutePath) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolutePath, nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  g_clear_error(&error);
  return document;
}

int pageCount(void* document) { return poppler_document_get_n_pages(static_cast<PopplerDocument*>(document)); }

void closeDocument(void* document) {
  if (document != nullptr) g_object_unref(static_cast<PopplerDocument*>(document));
}

void announceShown(Run& run) {
  if (run.shown) return;
  run.shown = true;
  if (run.request->shown != nullptr) run.request->shown(run.request->context);
}

// The dialog is made inside gtk_print_operation_run, out of our reach; the
// first map-event of a print dialog is the server's word that it is on screen.
gboolean onMapEvent(GSignalInvocationHint* /*hint*/, guint count, const GValue* params, gpointer data) {
  if (count == 0) return TRUE;
  GObject* object = G_VALUE_HOLDS_OBJECT(&params[0]) ? static_cast<GObject*>(g_value_get_object(&params[0])) : nullptr;
  if (object == nullptr || !GTK_IS_PRINT_UNIX_DIALOG(object)) return TRUE;
  Run& run = *static_cast<Run*>(data);
  // Presenting a mapped window raises it and gives it the focus (through the
  // window manager's activation request when there is one), so the dialog
  // does not open behind the host's windows.
  if (run.request->bringToFront && !run.shown) gtk_window_present(GTK_WINDOW(object));
  announceShown(run);
  return TRUE;
}

void drawPage(GtkPrintOperation* /*operation*/, GtkPrintContext* context, gint pageNumber, gpointer data) {
  Run& run = *static_cast<Run*>(data);
  PopplerPage* page = poppler_document_get_page(run.document, pageNumber);
  if (page == nullptr) return;
  double width = 0;
  double height = 0;
  poppler_page_get_size(page, &width, &height);
  const PageMatrix m =
      fitPage(width, height, gtk_print_context_get_width(context), gtk_print_context_get_height(context),
              static_cast<PageScaling>(run.request->scaling), run.request->autoRotate != 0);
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_save(cr);
  cairo_matrix_t matrix;
  cairo_matrix_init(&matrix, m.xx, m.yx, m.xy, m.yy, m.x0, m.y0);
  cairo_transform(cr, &matrix);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_clip(cr);
  poppler_page_render_for_printing(page, cr);
  cairo_restore(cr);
  g_object_unref(page);
}

// The dialog's Preview button hands the pages to a viewer and ends the run as
// if printed; nothing reached a printer, so the run must not say it did.
gboolean onPreview(GtkPrintOperation* /*operation*/, GtkPrintOperationPreview* /*preview*/,
                   GtkPrintContext* /*context*/, GtkWindow* /*parent*/, gpointer data) {
  static_cast<Run*>(data)->previewed = true;
  return FALSE;  // the toolkit's own viewer shows it
}

int runPrint(void* document, const CorvanePrintRequest* request) {
  // GTK picks the display system from the session; the job checked one
  // server, so the dialog goes to that one.
  if (request->gdkBackend != nullptr) gdk_set_allowed_backends(request->gdkBackend);
  if (!gtk_init_check(nullptr, nullptr)) return corvanePrintFailed;

  Run run{static_cast<PopplerDocument*>(document), request};
  const guint mapEvent = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(mapEvent, 0, onMapEvent, &run, nullptr);

  GtkPrintOperation* operation = gtk_print_operation_new();
  gtk_print_operation_set_n_pages(operation, poppler_document_get_n_pages(run.document));
  gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
  gtk_print_operation_set_embed_page_setup(operation, TRUE);
  gtk_print_operation_set_show_progress(operation, request->showProgressPanel != 0);
  if (request->jobName != nullptr) gtk_print_operation_set_job_name(operation, request->jobName);
  g_signal_connect(operation, "draw-page", G_CALLBACK(drawPage), &run);
  g_signal_connect(operation, "preview", G_CALLBACK(onPreview), &run);

  GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
  if (request->showPrintPanel == 0) {
    action = GTK_PRINT_OPERATION_ACTION_PRINT;
    announceShown(run);
  }
  GError* error = nullptr;
  const GtkPrintOperationResult result = gtk_print_operation_run(operation, action, nullptr, &error);
  g_clear_error(&error);
  g_signal_remove_emission_hook(mapEvent, hook);
  g_object_unref(operation);

  switch (result) {
    case GTK_PRINT_OPERATION_RESULT_APPLY:
    case GTK_PRINT_OPERATION_RESULT_IN_PROGRESS:
      return run.previewed ? corvanePrintCancelled : corvanePrintPrinted;
    case GTK_PRINT_OPERATION_RESULT_CANCEL:
    case GTK_PRINT_OPERATION_RESULT_ERROR:
      // The dialog was answered; a print that then failed was not printed.
      return run.shown ? corvanePrintCancelled : corvanePrintFailed;
  }
  return corvanePrintFailed;
}

const CorvanePrintModule module = {kCorvanePrintModuleVersion, openDocument, pageCount, closeDocument, runPrint};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CorvanePrintModule* corvane_print_module(void) {
  return &module;
}
