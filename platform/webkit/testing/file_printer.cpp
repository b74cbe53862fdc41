/*
 * Prints to a PDF without a dialog and reads its text back. The callback from printToFile points
 * the print operation at the printer found by filePrinterName and at the output file, then reports
 * the choice as made. pdfText runs pdftotext only once complete finds the end marker, so an empty
 * result may just mean that the file is still being written.
 */
#include "testing/file_printer.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quillet::platform::testing {

std::string filePrinterName() {
  static const std::string name = [] {
    std::string found;
    // The last argument makes the call wait until the enumeration is over, so `found` is filled,
    // and still in scope, whenever the callback runs.
    gtk_enumerate_printers(
        +[](GtkPrinter* printer, gpointer data) -> gboolean {
          if (gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer)) {
            *static_cast<std::string*>(data) = gtk_printer_get_name(printer);
            // TRUE stops the enumeration: the first match wins.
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
  // The path is captured by copy, as the callback can run after the caller's own path is gone.
  return [pdf](void*, void* operation, std::function<void(bool)> done) {
    auto* op = static_cast<WebKitPrintOperation*>(operation);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, filePrinterName().c_str());
    // The setting takes a URI, and the conversion needs an absolute path.
    char* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    done(true);
  };
}

namespace {

// GTK's file printer may still be writing the PDF when the print operation has ended, and
// pdftotext makes what it can of a file cut short (a blank page, say): only a file whose end
// marker is written is read.
bool complete(const std::filesystem::path& pdf) {
  std::ifstream in(pdf, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // A file of 10000 bytes is read from offset 9936; one of 40 bytes is read whole, since the
  // offset must not go below 0.
  const std::streamoff tail = std::min<std::streamoff>(size, 64);
  in.seekg(size - tail);
  const std::string end{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return end.find("%%EOF") != std::string::npos;
}

}  // namespace

std::string pdfText(const std::filesystem::path& pdf) {
  if (!complete(pdf)) return "";
  // The "-" sends the text to standard output, which g_spawn_sync collects in `out` while it
  // blocks until the program ends.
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
