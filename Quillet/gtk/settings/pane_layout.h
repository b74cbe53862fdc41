// The layout both settings panes share: a two-column grid (captions right-aligned on one line,
// 12 apart, rows 10 apart) centred at the top of a container with 24-pixel margins, wrapping
// labels at most 420 pixels wide, check buttons on one line, and small dimmed explanations.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quillet::gtk {

class PaneGrid {
 public:
  PaneGrid();
  // The container that becomes the pane (floating until packed).
  GtkWidget* container() const { return container_; }
  // Adds a row: a caption (none when empty) and a control. Returns the row's index.
  int add(const char* caption, GtkWidget* control);
  // Hides or shows a row's caption and control.
  void showRow(int row, bool shown);

 private:
  GtkWidget* container_;
  GtkWidget* grid_;
  int rows_ = 0;
};

// A wrapping label at most 420 pixels wide.
GtkWidget* wrappingLabel(const std::string& text);
// A wrapping label in the dimmed colour and the small font.
GtkWidget* explanationLabel(const std::string& text);
// Sets an explanation's text: dimmed, or in red when `warning`.
void setLabel(GtkWidget* label, const std::string& text, bool warning = false);

}  // namespace quillet::gtk
