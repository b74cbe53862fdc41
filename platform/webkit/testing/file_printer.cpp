#include "testing/file_printer.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>


namespace quillet::platform::testing {

std::string filePrinterName() {
  static const std::string name = [] {
    std::string found;
    gtk_enumerate_printers(
        +[](GtkPrinter* printer, gpointer data) -> gboolean {
          if (gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer)) {
            *static_cast<std::string*>(data) = gtk_printer_get_name(printer);
            return TRUE;
          }
          return FALSE;
        },
        &found, nullptr, TRUE);
    return found;
  }();
  return name;
}

PrintChoices printToFile(const std::filesystem::path& pdf) {
  return [pdf](void*, void* operation, std::function<void(bool)> done) {
    auto* op = static_cast<WebKitPrintOperation*>(operation);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, filePrinterName().c_str());
    char* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    done(true);
  };
}

std::string pdfText(const std::filesystem::path& pdf) {
  const char* argv[] = {"pdftotext", "-q", pdf.c_str(), "-", nullptr};
  char* out = nullptr;
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    &status, nullptr)) {
    return "";
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

}  // namespace quillet::platform::testing
