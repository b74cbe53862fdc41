// Printing web views with WebKitGTK: the print dialog (GtkPrintUnixDialog, modal on the
// view's window) and then webkit_print_operation_print() with the choices made there, so
// that no nested main loop runs. Markup is printed from a hidden view of the same web
// context in a GtkOffscreenWindow.
#pragma once

#include <functional>
#include <memory>

#include "quillet/platform/page_printer.h"

namespace quillet::platform {

// Makes a print's choices: gets the parent GtkWindow* and the WebKitPrintOperation*, sets
// the operation's print settings and page setup, and calls `done(true)` to print or
// `done(false)` to print nothing, later or at once. Never runs a nested main loop.
using PrintChoices = std::function<void(void* parentWindow, void* printOperation, std::function<void(bool print)> done)>;

// The print dialog: modal, transient for the parent window.
PrintChoices printDialogChoices();

std::unique_ptr<PagePrinter> createWebKitPrinter(PrintChoices choices = printDialogChoices());

}  // namespace quillet::platform
