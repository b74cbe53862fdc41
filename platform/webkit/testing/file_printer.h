// Print choices for tests: GTK's file printer writing a PDF to a given file, in place of the
// print dialog. The printer is found among GTK's printers by what it is (a virtual printer
// that takes PDF), not by its translated name.
#pragma once

#include <filesystem>
#include <string>

#include "quillet/platform/webkit_printer.h"

namespace quillet::platform::testing {

// The file printer's name; empty when GTK offers none.
std::string filePrinterName();

// Choices that print every job to `pdf` (replacing it) on the file printer, at once.
PrintChoices printToFile(const std::filesystem::path& pdf);

// The text of a PDF as pdftotext reads it; empty when it cannot, or while the file is not yet
// whole.
std::string pdfText(const std::filesystem::path& pdf);

}  // namespace quillet::platform::testing
